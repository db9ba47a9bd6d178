#include "base/KXRecordBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "rtl/RtlException.h"

namespace {

struct TRecordBufferFixture : ::testing::Test {
  TKXRecordBuffer buf;
  TKXFieldDesc* id = nullptr;
  TKXFieldDesc* name = nullptr;
  TKXFieldDesc* memo = nullptr;

  void SetUp() override {
    id = Add(u"ID", dtInt32, 0);
    name = Add(u"NAME", dtString, 10);
    memo = Add(u"NOTE", dtMemo, 0);
    buf.InitFields();
  }
  TKXFieldDesc* Add(const String& n, int type, int length) {
    auto* f = new TKXFieldDesc;
    f->Name = n;
    f->DataType = type;
    f->Length = length;
    buf.Fields().Add(f);
    return f;
  }
  // Appends rows with ids from ids, name "n<id>", and a blob on every row.
  void Fill(std::initializer_list<int> ids) {
    auto* block = buf.AllocBlock(int(ids.size()) + 2);
    int i = 0;
    for (int v : ids) {
      uint8_t* rec = buf.BlockRecord(block, i++);
      std::memcpy(TKXRecordBuffer::FieldData(rec, *id), &v, 4);
      TKXRecordBuffer::SetNull(rec, *id, false);
      std::string s = "n" + std::to_string(v);
      TKXRecordBuffer::PutText(buf.StringHeap(), rec, *name, s);
      TKXRecordBuffer::SetNull(rec, *name, false);
      auto* blob = new TBlob;
      blob->SetAsString(AnsiString(s));
      TKXRecordBuffer::SetObject(rec, *memo, blob);
      TKXRecordBuffer::SetNull(rec, *memo, false);
    }
    buf.AppendItems(block, i);  // the two spare slots stay invisible
  }
  int IdAt(int pos) { return static_cast<int>(buf.GetFieldValue(buf.Record(pos), *id).AsInt64()); }
};

TEST_F(TRecordBufferFixture, LayoutNullFlagsFirstThenDataByType) {
  EXPECT_EQ(id->Offset, 3);
  EXPECT_EQ(name->Offset, 7);
  EXPECT_EQ(memo->Offset, 22);  // 10 characters, a zero, the 4-byte length slot
  EXPECT_EQ(buf.RecordSize(), 22 + int(sizeof(void*)));
  auto rec = buf.AllocRecord();
  EXPECT_TRUE(TKXRecordBuffer::GetNull(rec.get(), *name));
  EXPECT_TRUE(buf.GetFieldValue(rec.get(), *id).IsNull());
}

// Text holding NULs, in the record and in the string heap, 8-bit and UTF-16: read back
// whole, copied whole; text written over them keeps its own length.
TEST(TRecordBufferText, NulsStayInEveryTextField) {
  TKXRecordBuffer buf;
  for (const auto& [n, type] : {std::pair{u"A", dtString}, {u"EA", dtExtString}, {u"W", dtWideString},
                                {u"EW", dtExtWideString}, {u"FA", dtFixedChar}, {u"FW", dtFixedWideChar}}) {
    auto* f = new TKXFieldDesc;
    f->Name = n;
    f->DataType = type;
    f->Length = 6;
    buf.Fields().Add(f);
  }
  buf.InitFields();
  const std::string bytes("a\0b\0", 4);
  const String wide(u"\0x\0y", 4);
  auto rec = buf.AllocRecord();
  auto copy = buf.AllocRecord();
  for (int i = 0; i < buf.Fields().Count(); ++i) {
    const TKXFieldDesc& f = *buf.Fields().Items(i);
    TKXRecordBuffer::SetNull(rec.get(), f, false);
    const bool isWide = f.DataType == dtWideString || f.DataType == dtExtWideString || f.DataType == dtFixedWideChar;
    if (isWide)
      TKXRecordBuffer::PutWideText(buf.StringHeap(), rec.get(), f, wide);
    else
      TKXRecordBuffer::PutText(buf.StringHeap(), rec.get(), f, bytes);
  }
  buf.CopyRecord(rec.get(), copy.get());
  for (const auto* r : {rec.get(), copy.get()}) {
    for (int i = 0; i < buf.Fields().Count(); ++i) {
      const TKXFieldDesc& f = *buf.Fields().Items(i);
      SCOPED_TRACE(StringToUtf8(f.Name));
      const Variant v = buf.GetFieldValue(r, f);
      if (v.VarType() == varString)
        EXPECT_EQ(v.AsAnsiString().Bytes, bytes);
      else
        EXPECT_EQ(v.AsString(), wide);
    }
  }
  // Longer than the field: refused, the value before kept.
  const TKXFieldDesc& a = *buf.Fields().Items(0);
  EXPECT_THROW(TKXRecordBuffer::PutText(buf.StringHeap(), rec.get(), a, "1234567"), EDatabaseError);
  EXPECT_EQ(TKXRecordBuffer::GetText(rec.get(), a), bytes);
  // Text without NULs over text with them, shorter and longer: the slot follows.
  for (const char* over : {"xyz", "x", "xyzuv", ""}) {
    TKXRecordBuffer::PutText(buf.StringHeap(), copy.get(), a, over);
    EXPECT_EQ(TKXRecordBuffer::GetText(copy.get(), a), over);
  }
  // A record no writer has touched reads up to its first zero: empty.
  auto fresh = buf.AllocRecord();
  TKXRecordBuffer::SetNull(fresh.get(), a, false);
  EXPECT_EQ(TKXRecordBuffer::GetText(fresh.get(), a), "");
  buf.FreeComplexFields(rec.get());
  buf.FreeComplexFields(copy.get());
}

TEST_F(TRecordBufferFixture, ItemsBookmarksAndNavigation) {
  Fill({5, 3, 9});
  ASSERT_EQ(buf.RecordCount(), 3);
  EXPECT_EQ(buf.Bookmark(0), 1);
  EXPECT_EQ(buf.Bookmark(2), 3);
  EXPECT_TRUE(buf.Bof());
  int seen = 0;
  while (buf.GetNextRecord()) ++seen;
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(buf.Eof());
  ASSERT_TRUE(buf.SetToBookmark(2));
  EXPECT_EQ(buf.GetFieldValue(buf.CurrentRecord(), *name), Variant(AnsiString("n3")));
  EXPECT_EQ(buf.GetFieldValue(buf.CurrentRecord(), *memo), Variant(AnsiString("n3")));
  EXPECT_EQ(buf.CompareBookmarks(1, 3), -1);
  EXPECT_EQ(buf.CompareBookmarks(0, 3), -1);
  buf.DeleteItem();  // the next one becomes current
  EXPECT_EQ(buf.RecordCount(), 2);
  EXPECT_EQ(buf.CurrentPosition(), 1);
  EXPECT_FALSE(buf.SetToBookmark(2));
}

TEST_F(TRecordBufferFixture, InsertCopiesHandlesWithTheirOwnReference) {
  Fill({1});
  buf.SetToEnd();
  buf.InsertItem(buf.Record(0));
  ASSERT_EQ(buf.RecordCount(), 2);
  TBlob* a = TKXRecordBuffer::GetBlob(buf.Record(0), *memo);
  EXPECT_EQ(a, TKXRecordBuffer::GetBlob(buf.Record(1), *memo));
  EXPECT_EQ(a->RefCount(), 2);
  buf.DeleteItem();
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(buf.Bookmark(0), 1);
}

TEST_F(TRecordBufferFixture, SortKeepsBookmarksAndRestoresFetchOrder) {
  Fill({5, 3, 9, 3});
  buf.SetIndexFieldNames(u"ID:D; NAME");
  buf.SortItems();
  EXPECT_EQ(IdAt(0), 9);
  EXPECT_EQ(IdAt(3), 3);
  EXPECT_EQ(buf.Bookmark(2), 2);  // stable: the first 3 stays before the second
  buf.SetIndexFieldNames(u"");
  buf.SortItems();
  EXPECT_EQ(IdAt(0), 5);
  EXPECT_THROW(buf.SetIndexFieldNames(u"NOPE"), EDatabaseError);
}

// Blocks share larger allocations: many blocks of every size, written whole, keep
// their bytes apart; after ClearItems the memory serves again, handed out null and zero.
TEST(TKXRecordBuffer, BlocksApartAndCleanAfterClear) {
  TKXRecordBuffer buf;
  for (auto [n, len] : {std::pair{u"A", 3}, {u"B", 500}}) {
    auto* f = new TKXFieldDesc;
    f->Name = n;
    f->DataType = dtBytes;
    f->Length = len;
    buf.Fields().Add(f);
  }
  buf.InitFields();
  const size_t size = size_t(buf.RecordSize());
  for (int round = 0; round < 2; ++round) {
    for (int rows : {1, 25, 7, 200, 25, 1, 300, 25, 25, 10000, 3}) {
      auto* b = buf.AllocBlock(rows);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(buf.BlockRecord(b, 0)) % 16, 0u);
      for (int i = 0; i < rows; ++i) {
        uint8_t* rec = buf.BlockRecord(b, i);
        ASSERT_TRUE(std::all_of(rec, rec + 2, [](uint8_t v) { return v == 1; }));  // null
        ASSERT_TRUE(std::all_of(rec + 2, rec + size, [](uint8_t v) { return v == 0; }));
        std::memset(rec, (buf.RecordCount() + i) & 0xFF, size);  // its position to be
      }
      buf.AppendItems(b, rows);
    }
    for (int pos = 0; pos < buf.RecordCount(); ++pos) {
      const uint8_t* rec = buf.Record(pos);
      ASSERT_TRUE(std::all_of(rec, rec + size, [&](uint8_t v) { return v == (pos & 0xFF); })) << pos;
    }
    buf.ClearItems();
    EXPECT_EQ(buf.RecordCount(), 0);
  }
}

}  // namespace

namespace {

// Fields a filler declares it writes are not cleared in reused block memory; every other
// field (and a declared handle field) comes back zero, and every null flag is set.
TEST_F(TRecordBufferFixture, FilledFieldsLeftToTheFiller) {
  auto* extra = Add(u"CALC", dtInt64, 0);  // written by nobody
  buf.InitFields();
  const size_t size = size_t(buf.RecordSize());
  auto dirtyBlock = [&] {
    auto* b = buf.AllocBlock(30);
    for (int i = 0; i < 30; ++i) std::memset(buf.BlockRecord(b, i), 0xA5, size);
    buf.AppendItems(b, 0);
    buf.ClearItems();  // the chunk serves again
  };
  auto zero = [](const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t v) { return v == 0; }); };
  buf.SetFilledFields({id->FieldNo, name->FieldNo, memo->FieldNo});
  dirtyBlock();
  auto* b = buf.AllocBlock(30);
  for (int i = 0; i < 30; ++i) {
    const uint8_t* rec = buf.BlockRecord(b, i);
    ASSERT_TRUE(std::all_of(rec, rec + 4, [](uint8_t v) { return v == 1; }));
    EXPECT_EQ(TKXRecordBuffer::GetObject(rec, *memo), nullptr);
    EXPECT_TRUE(zero(TKXRecordBuffer::FieldData(rec, *extra), 8));
    EXPECT_EQ(TKXRecordBuffer::FieldData(rec, *id)[0], 0xA5);  // left to the filler
  }
  buf.AppendItems(b, 0);
  buf.ClearItems();
  // InitFields forgets the declaration: all of a record is cleared again.
  buf.InitFields();
  dirtyBlock();
  b = buf.AllocBlock(30);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(zero(buf.BlockRecord(b, i) + 4, size - 4));
  EXPECT_THROW(buf.SetFilledFields({5}), EAssertionFailed);
}

}  // namespace
