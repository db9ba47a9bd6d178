/*
 * Checks single parameters and parameter lists by setting values through the public interface and
 * reading back type, value and text. The TParam tests go from the typed setters and the untyped
 * SetValue to reading nulls, rounding and copying; the TParams tests cover lookup, ownership and
 * copying of lists. Rounding is compared with Python through RunPythonTable, while the other
 * expectations are written out in the tests.
 */
#include "rtl/RtlDBParams.h"

#include <gtest/gtest.h>

#include <functional>

#include "RtlPythonOracle.h"
#include "rtl/RtlStrings.h"

namespace {

// One row of the setter table: set runs on a fresh parameter, then type and varType are compared
// with DataType() and Value().VarType(). They are separate columns because several data types
// share one variant type, as ftDateTime, ftDate and ftTime all hold varDate.
struct TypedSetterCase {
  const char* name;
  std::function<void(TParam&)> set;
  TFieldType type;
  TVarType varType;
  String text;  // AsString afterwards
};

}  // namespace

TEST(TParam, TypedSettersSetTheirDataTypeAndValue) {
  // Some rows sit at the end of a range, such as 65535 for a word and INT64_MIN for a large
  // integer, so a narrowing or a wrong sign shows in the text. The fmtbcd value has 23 digits,
  // more than a double can carry.
  const TypedSetterCase cases[] = {
      {"string", [](TParam& p) { p.SetAsString(u"abc"); }, ftString, varUString, u"abc"},
      {"wide", [](TParam& p) { p.SetAsWideString(u"\u00e9t\u00e9"); }, ftWideString, varUString, u"\u00e9t\u00e9"},
      {"ansi", [](TParam& p) { p.SetAsAnsiString(AnsiString("xy")); }, ftString, varString, u"xy"},
      {"memo", [](TParam& p) { p.SetAsMemo(u"m"); }, ftMemo, varUString, u"m"},
      {"integer", [](TParam& p) { p.SetAsInteger(-7); }, ftInteger, varInteger, u"-7"},
      {"smallint", [](TParam& p) { p.SetAsSmallInt(-300); }, ftSmallint, varSmallint, u"-300"},
      {"word", [](TParam& p) { p.SetAsWord(65535); }, ftWord, varWord, u"65535"},
      {"largeint", [](TParam& p) { p.SetAsLargeInt(INT64_MIN); }, ftLargeint, varInt64, u"-9223372036854775808"},
      {"float", [](TParam& p) { p.SetAsFloat(2.5); }, ftFloat, varDouble, u"2.5"},
      {"currency", [](TParam& p) { p.SetAsCurrency(StrToCurr(u"12.3456")); }, ftCurrency, varCurrency, u"12.3456"},
      {"bcd", [](TParam& p) { p.SetAsBCD(StrToCurr(u"-1.5")); }, ftBCD, varCurrency, u"-1.5"},
      {"fmtbcd", [](TParam& p) { p.SetAsFMTBCD(StrToBcd(u"123456789012345678901.25")); }, ftFMTBcd, varFMTBcd,
       u"123456789012345678901.25"},
      {"boolean", [](TParam& p) { p.SetAsBoolean(true); }, ftBoolean, varBoolean, u"True"},
      {"datetime", [](TParam& p) { p.SetAsDateTime(EncodeDateTime(2024, 2, 29, 13, 5, 0, 0)); }, ftDateTime,
       varDate, u"2024-02-29 13:05:00"},
      {"date", [](TParam& p) { p.SetAsDate(EncodeDate(1999, 12, 31)); }, ftDate, varDate, u"1999-12-31"},
      {"time", [](TParam& p) { p.SetAsTime(EncodeTime(6, 30, 0, 0)); }, ftTime, varDate, u"06:30:00"},
      {"timestamp", [](TParam& p) { p.SetAsSQLTimeStamp(TSQLTimeStamp{2001, 2, 3, 4, 5, 6, 7}); }, ftTimeStamp,
       varSQLTimeStamp, u"2001-02-03 04:05:06.007"},
      {"bytes", [](TParam& p) { p.SetAsBytes({1, 2, 3}); }, ftVarBytes, varArray | varByte, u""},
      {"blob", [](TParam& p) { p.SetAsBlob({9}); }, ftBlob, varArray | varByte, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from ftUnknown and unbound, the type and the Bound flag found afterwards can only
    // come from the setter.
    TParam p(u"p", ftUnknown, ptInput);
    EXPECT_FALSE(p.Bound());
    c.set(p);
    EXPECT_EQ(p.DataType(), c.type);
    EXPECT_EQ(p.Value().VarType(), c.varType);
    EXPECT_TRUE(p.Bound());
    EXPECT_FALSE(p.IsNull());
    // Byte arrays are left out of the text comparison, so the empty text in the bytes and blob
    // rows is not checked.
    if (!p.Value().IsArray()) {
      EXPECT_EQ(p.AsString(), c.text);
    }
  }
}

// While the type is ftUnknown, SetValue derives it from the variant: a plain 1 gives ftInteger, an
// int64_t 1 gives ftLargeint. Null and empty variants leave it unknown.
TEST(TParam, ValueTakesItsTypeOnlyWhileUnknown) {
  const std::pair<Variant, TFieldType> cases[] = {
      {Variant(1), ftInteger},          {Variant(int64_t(1)), ftLargeint},  {Variant(1.0), ftFloat},
      {Variant(u"x"), ftWideString},    {Variant(AnsiString("x")), ftString}, {Variant(true), ftBoolean},
      {Variant::FromDateTime(1), ftDateTime}, {Variant(StrToBcd(u"1")), ftFMTBcd},
      {BytesToVariant({1}), ftVarBytes}, {Null(), ftUnknown},               {Variant(), ftUnknown},
  };
  for (const auto& [value, type] : cases) {
    TParam p;
    p.SetValue(value);
    EXPECT_EQ(p.DataType(), type) << StringToUtf8(VarTypeAsText(value.VarType()));
  }
  // With the type already ftInteger, a text value does not turn it into ftWideString; AsInteger
  // converts the text when it is read.
  TParam typed(u"n", ftInteger, ptInput);
  typed.SetValue(u"42");
  EXPECT_EQ(typed.DataType(), ftInteger);
  EXPECT_EQ(typed.AsInteger(), 42);
}

// Clear drops the value but not the data type. The getters then return zero, false or empty
// instead of raising, so a caller who must tell null from a real 0 has to ask IsNull.
TEST(TParam, NullReadsAsZeroValuesAndClearKeepsTheType) {
  TParam p(u"p", ftFloat, ptInput);
  EXPECT_TRUE(p.IsNull());
  p.SetAsFloat(1.25);
  p.Clear();
  EXPECT_TRUE(p.IsNull());
  EXPECT_EQ(p.DataType(), ftFloat);
  EXPECT_EQ(p.AsInteger(), 0);
  EXPECT_EQ(p.AsFloat(), 0.0);
  EXPECT_EQ(p.AsString(), u"");
  EXPECT_FALSE(p.AsBoolean());
  EXPECT_TRUE(p.AsBytes().empty());
  EXPECT_TRUE(p.Value().IsNull());
}

// Reading a float parameter as an integer rounds half to even, as python's round does.
TEST(TParam, FloatToIntegerRoundingMatchesPython) {
  // Halves on both sides of zero set half-to-even apart from other rules: 0.5 gives 0, 1.5 and 2.5
  // both give 2, and -7.5 gives -8.
  const double values[] = {0.5, 1.5, 2.5, -2.5, -0.5, 3.4999, 1e9 + 0.5, -7.5};
  std::string script = "for v in [";
  // std::to_string writes six decimals, enough for Python to read each of these values as the same
  // double.
  for (double v : values) script += std::to_string(v) + ",";
  script += "]: print(round(v))\n";
  auto rows = RunPythonTable(script);
  // A table of another length would leave values untested or index past the array, so the count is
  // asserted before the loop.
  ASSERT_EQ(rows.size(), std::size(values));
  for (size_t i = 0; i < rows.size(); ++i) {
    TParam p;
    p.SetAsFloat(values[i]);
    EXPECT_EQ(p.AsInteger(), std::stoi(rows[i][0])) << values[i];
  }
}

TEST(TParam, AssignCopiesEverythingAndIsEqualComparesIt) {
  TParam src(u"Amount", ftUnknown, ptInputOutput);
  src.SetAsCurrency(StrToCurr(u"9.99"));
  src.SetSize(8);
  src.SetPrecision(19);
  src.SetNumericScale(4);
  TParam dst;
  dst.Assign(&src);
  EXPECT_EQ(dst.Name(), u"Amount");
  EXPECT_EQ(dst.DataType(), ftCurrency);
  EXPECT_EQ(dst.ParamType(), ptInputOutput);
  EXPECT_EQ(dst.AsString(), u"9.99");
  EXPECT_EQ(dst.Size(), 8);
  EXPECT_EQ(dst.Precision(), 19);
  EXPECT_EQ(dst.NumericScale(), 4);
  EXPECT_TRUE(dst.Bound());
  EXPECT_TRUE(dst.IsEqual(src));
  // Changing the copy must leave the source at 9.99, which shows that the two share no value.
  dst.SetAsCurrency(StrToCurr(u"1"));
  EXPECT_FALSE(dst.IsEqual(src));
  EXPECT_EQ(src.AsString(), u"9.99");
  TStringList notAParam;
  EXPECT_THROW(dst.Assign(&notAParam), EConvertError);
}

// CreateParam returns a pointer while the list stays the owner. Names match without regard to
// case; for an unknown name FindParam returns nullptr and ParamByName raises.
TEST(TParams, LookupsAndOwnership) {
  TParams params;
  TParam* a = params.CreateParam(ftInteger, u"Id", ptInput);
  TParam* b = params.CreateParam(ftString, u"Name", ptOutput);
  EXPECT_EQ(params.Count(), 2);
  EXPECT_EQ(b->Index(), 1);
  EXPECT_EQ(b->Collection(), &params);
  EXPECT_EQ(params.FindParam(u"id"), a);
  EXPECT_EQ(params.ParamByName(u"NAME"), b);
  EXPECT_EQ(params.FindParam(u"missing"), nullptr);
  try {
    params.ParamByName(u"missing");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Parameter 'missing' not found");
  }
  EXPECT_THROW(params.Items(2), EListError);
  EXPECT_THROW(params.Items(-1), EListError);
  EXPECT_THROW(params.Delete(5), EListError);

  // RemoveParam passes ownership to the caller: a lives on in out, its Collection is cleared and b
  // moves from index 1 to 0.
  std::unique_ptr<TParam> out = params.RemoveParam(a);
  ASSERT_EQ(out.get(), a);
  EXPECT_EQ(a->Collection(), nullptr);
  EXPECT_EQ(params.Count(), 1);
  EXPECT_EQ(b->Index(), 0);
  // The parameter is no longer in the list, so a second removal returns an empty pointer.
  EXPECT_EQ(params.RemoveParam(a), nullptr);
  // AddParam takes ownership back and appends, which puts a behind b at index 1.
  params.AddParam(std::move(out));
  EXPECT_EQ(params.Items(1), a);
  EXPECT_THROW(params.AddParam(nullptr), EAssertionFailed);
}

TEST(TParams, AssignMakesIndependentEqualCopies) {
  TParams src, dst;
  src.CreateParam(ftInteger, u"A", ptInput)->SetAsInteger(1);
  src.CreateParam(ftWideString, u"B", ptOutput)->SetAsWideString(u"b");
  dst.CreateParam(ftFloat, u"Old", ptInput);
  // Assign replaces the former content: Old disappears and two new objects take its place, equal
  // to the source but at other addresses.
  dst.Assign(&src);
  ASSERT_EQ(dst.Count(), 2);
  EXPECT_TRUE(dst.IsEqual(src));
  EXPECT_NE(dst.Items(0), src.Items(0));
  dst.Items(0)->SetAsInteger(5);
  EXPECT_EQ(src.Items(0)->AsInteger(), 1);
  EXPECT_FALSE(dst.IsEqual(src));

  // AssignValues pairs parameters by name, here b with B, and carries the type along, so B changes
  // from ftWideString to ftInteger. A has no partner in values and keeps its 5.
  TParams values;
  values.CreateParam(ftUnknown, u"b", ptInput)->SetAsInteger(77);
  dst.AssignValues(values);
  EXPECT_EQ(dst.ParamByName(u"B")->AsInteger(), 77);
  EXPECT_EQ(dst.ParamByName(u"B")->DataType(), ftInteger);
  EXPECT_EQ(dst.ParamByName(u"A")->AsInteger(), 5);
}
