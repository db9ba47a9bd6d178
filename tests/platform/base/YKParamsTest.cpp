/*
 * Checks a parameter class that keeps blob and memo values in a shared object and other values
 * directly. The tests follow that object through its life: it exists as soon as the type calls for
 * it, is replaced or dropped when the type changes, and on Assign is copied for blobs but shared
 * for other objects. They also cover parameters with several values and the list that holds
 * parameters.
 */
#include "base/YKParams.h"

#include <gtest/gtest.h>

namespace {
// An object of a non-blob shared type, as table-valued parameters hold.
class TTestTable : public TSharedObject {};
}  // namespace

// Text put into a plain blob comes back as bytes, while a memo returns text, with code page 1252
// bytes turned into Unicode.
TEST(TYKParam, BlobTypesHoldTheirValueInABlob) {
  struct Case {
    TFieldType type;
    Variant in;
    bool unicode;
    Variant out;
  };
  const Case cases[] = {
      {ftBlob, BytesToVariant({0, 1, 255}), false, BytesToVariant({0, 1, 255})},
      {ftBlob, Variant(u"ab"), false, BytesToVariant({'a', 'b'})},
      {ftMemo, Variant(u"line"), false, Variant(u"line")},
      {ftMemo, Variant(AnsiString("x\xE9", 1252)), false, Variant(AnsiToUnicode(AnsiString("x\xE9", 1252)))},
      {ftWideMemo, Variant(u"\u4e2d\u6587"), true, Variant(u"\u4e2d\u6587")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TYKParam p(u"b", c.type, ptInput);
    ASSERT_NE(p.Blob(), nullptr);
    EXPECT_EQ(p.Blob()->IsUnicode(), c.unicode);
    // The blob object is there from construction but counts as null until a value is set.
    EXPECT_TRUE(p.IsNull());
    p.SetValue(c.in);
    EXPECT_TRUE(p.Bound());
    EXPECT_FALSE(p.IsNull());
    if (c.out.IsArray()) {
      EXPECT_EQ(VariantToBytes(p.Value()), VariantToBytes(c.out));
    } else {
      EXPECT_EQ(p.Value().AsString(), c.out.AsString());
    }
    p.SetValue(Null());
    EXPECT_TRUE(p.IsNull());
    EXPECT_TRUE(p.Value().IsNull());
  }
}

TEST(TYKParam, ChangingTheTypeCarriesOrDropsTheObject) {
  TYKParam p(u"m", ftMemo, ptInput);
  p.SetAsMemo(u"text");
  EXPECT_EQ(p.DataType(), ftMemo);
  TSharedObject* memo = p.ParamObject();
  p.SetDataType(ftWideMemo);
  ASSERT_NE(p.Blob(), nullptr);
  // The old pointer is only compared as an address, since its object may be gone after the type
  // change.
  EXPECT_NE(p.ParamObject(), memo);
  EXPECT_TRUE(p.Blob()->IsUnicode());
  EXPECT_EQ(p.AsString(), u"text");
  p.SetDataType(ftWideMemo);  // unchanged: same object
  EXPECT_EQ(p.AsString(), u"text");
  // Setting an integer also moves the parameter to a type without a blob, so the object is
  // dropped.
  p.SetAsInteger(3);
  EXPECT_EQ(p.ParamObject(), nullptr);
  EXPECT_EQ(p.AsInteger(), 3);
}

TEST(TYKParam, AssignCopiesBlobsAndSharesOtherObjects) {
  TYKParam src(u"doc", ftBlob, ptInput);
  src.SetAsBlob({1, 2, 3});
  src.SetSubDataType(101);
  src.SetTableTypeName(u"dbo.T");
  src.SetValueCount(3);
  src.SetValues(2, 9);
  TYKParam dst;
  dst.Assign(&src);
  EXPECT_EQ(dst.SubDataType(), 101);
  EXPECT_EQ(dst.TableTypeName(), u"dbo.T");
  EXPECT_EQ(dst.ValueCount(), 3);
  EXPECT_EQ(dst.Values(2).AsInteger(), 9);
  ASSERT_NE(dst.Blob(), nullptr);
  EXPECT_NE(dst.Blob(), src.Blob());
  // Writing to the copy must leave the source's bytes alone, which holds because each has its own
  // blob.
  dst.SetAsBlob({7});
  EXPECT_EQ(src.AsBytes(), (TBytes{1, 2, 3}));

  TYKParam table(u"t", ftDataSet, ptInput);
  auto* object = new TTestTable;
  table.SetParamObject(object);
  // The count goes from 1 at creation to 2 in SetParamObject and back to 1 here. Assign then
  // shares the same object and makes it 2.
  object->Release();  // the parameter holds its own reference
  EXPECT_EQ(object->RefCount(), 1);
  TYKParam copy;
  copy.Assign(&table);
  EXPECT_EQ(copy.ParamObject(), object);
  EXPECT_EQ(object->RefCount(), 2);
}

TEST(TYKParam, ArrayValues) {
  TYKParam p;
  EXPECT_EQ(p.ValueCount(), 1);
  p.SetValueCount(3);
  p.SetValues(0, 10);
  p.SetValues(1, u"b");
  // The plain value is the element at index 0, so AsInteger gives 10.
  EXPECT_EQ(p.AsInteger(), 10);
  EXPECT_EQ(p.Values(1).AsString(), u"b");
  EXPECT_TRUE(p.Values(2).IsEmpty());
  EXPECT_THROW(p.Values(3), EListError);
  EXPECT_THROW(p.SetValues(-1, 1), EListError);
  // A parameter keeps at least one value: asking for 0 leaves a count of 1, with the first value
  // unchanged.
  p.SetValueCount(0);
  EXPECT_EQ(p.ValueCount(), 1);
  EXPECT_EQ(p.Values(0).AsInteger(), 10);
}

TEST(TYKParams, ItemsAreOfTheLayersClass) {
  TYKParams params;
  params.CreateParam(ftMemo, u"Note", ptInput);
  TYKParam* p = params.Items(0);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->Blob(), nullptr);
  EXPECT_EQ(params.FindParam(u"note"), p);
  EXPECT_EQ(params.ParamByName(u"NOTE"), p);
  // A plain TParam is refused, as Items hands out each entry as a TYKParam. The lookups above
  // ignore letter case.
  EXPECT_THROW(params.AddParam(std::make_unique<TParam>()), EAssertionFailed);
  TYKParams copy;
  copy.Assign(&params);
  EXPECT_NE(copy.Items(0)->Blob(), nullptr);
}
