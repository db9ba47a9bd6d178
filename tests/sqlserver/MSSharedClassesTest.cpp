// The shared SQL Server classes: metadata kind names, the array-DML batch text,
// parameter value conversions and blobs, table-valued parameter values and the OLE DB
// type codes of catalog procedures.
#include <gtest/gtest.h>

#include "sqlserver/MSClasses.h"

namespace {

// A command that only parses its text into parameter references.
class TParsedCommand : public TKXCommand {
 public:
  explicit TParsedCommand(const String& sql) { SetSQL(sql); }
  bool GetPrepared() override { return false; }
  void Execute() override {}
  TCursorState GetCursorState() override { return csInactive; }
  void SetCursorState(TCursorState) override {}
};

TEST(TMSMetaDataKinds, NamesSelectKinds) {
  EXPECT_EQ(ConvertToMetaDataType(u"IndexColumns"), _otIndexColumns);
  EXPECT_EQ(ConvertToMetaDataType(u"PROCEDUREPARAMETERS"), _otStoredProcParams);
  EXPECT_EQ(ConvertToMetaDataType(u"constraints"), _otTableConstraints);
  EXPECT_EQ(ConvertToMetaDataType(u"TableTypeColumns"), _otTableTypeColumns);
  EXPECT_EQ(ConvertToMetaDataType(u"foo"), _otUnknown);
  EXPECT_EQ(ConvertToMetaDataType(u""), _otUnknown);
  for (int k = 0; k < _otUnknown; ++k)
    EXPECT_EQ(ConvertToMetaDataType(MetaDataKindName(TMSMetaDataType(k))), TMSMetaDataType(k));
}

TEST(TMSSQLCommandHelper, BatchSQL) {
  const struct {
    const char16_t* SQL;
    int Iters;
    const char16_t* Expected;
  } cases[] = {
      {u"INSERT INTO t (a, b) VALUES (:a, :b) ", 3, u"INSERT INTO t (a, b) VALUES (?, ?),(?, ?),(?, ?)"},
      {u"INSERT INTO t VALUES (:a, 1) OPTION (MAXDOP 1)", 2, u"INSERT INTO t VALUES (?, 1),(?, 1) OPTION (MAXDOP 1)"},
      {u"  UPDATE t SET a = :a WHERE b = :b;", 2, u"UPDATE t SET a = ? WHERE b = ?;UPDATE t SET a = ? WHERE b = ?;"},
      {u"DELETE FROM t WHERE a = :a", 2, u"DELETE FROM t WHERE a = ?;DELETE FROM t WHERE a = ?;"},
      {u"INSERT INTO t DEFAULT VALUES", 2, u"INSERT INTO t DEFAULT VALUES;INSERT INTO t DEFAULT VALUES;"},
      {u"SELECT :a", 2, u""},
  };
  for (const auto& k : cases) {
    TParsedCommand command(k.SQL);
    EXPECT_EQ(TMSSQLCommandHelper::GetBatchSQL(k.SQL, command.SQLType(), command.ParamsInfo(), k.Iters), k.Expected)
        << StringToUtf8(k.SQL);
  }
}

TEST(TMSParamDesc, SetValueConversions) {
  const struct {
    const char* Name;
    int DataType;
    int Direction;
    Variant Value;
    Variant Stored;
  } cases[] = {
      {"int32 to bytes", dtVarBytes, pdInput, Variant(258), BytesToVariant({0, 0, 1, 2})},
      {"int16 to bytes", dtBytes, pdInput, Variant(int16_t(258)), BytesToVariant({1, 2})},
      {"uint8 to bytes", dtBytes, pdOutput, Variant(uint8_t(7)), BytesToVariant({7})},
      {"int64 to bytes", dtVarBytes, pdInput, Variant(int64_t(0x0102030405060708)),
       BytesToVariant({1, 2, 3, 4, 5, 6, 7, 8})},
      {"text to bytes", dtBytes, pdInput, Variant(String(u"ab")), BytesToVariant({'a', 'b'})},
      {"double to bytes", dtBytes, pdInput, Variant(1.5), Variant(1.5)},
      {"date", dtDate, pdInput, Variant::FromDateTime(45000.75), Variant(45000)},
      {"input text", dtString, pdInput, Variant(5), Variant(AnsiString("5"))},
      {"input wide text", dtWideString, pdInput, Variant(5), Variant(String(u"5"))},
      {"output text unchanged", dtString, pdOutput, Variant(5), Variant(5)},
      {"output memo converted", dtMemo, pdOutput, Variant(5), Variant(AnsiString("5"))},
      {"bytes kept", dtString, pdInput, BytesToVariant({1}), BytesToVariant({1})},
      {"null kept", dtDate, pdInput, Null(), Null()},
      {"integer param", dtInt32, pdInput, Variant(String(u"5")), Variant(String(u"5"))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    TMSParamDesc p;
    p.DataType = k.DataType;
    p.Direction = k.Direction;
    p.SetValue(k.Value);
    EXPECT_EQ(p.Value().VarType(), k.Stored.VarType());
    if (k.Stored.IsArray())
      EXPECT_EQ(VariantToBytes(p.Value()), VariantToBytes(k.Stored));
    else
      EXPECT_EQ(VarToStr(p.Value()), VarToStr(k.Stored));
  }
}

TEST(TMSParamDesc, BlobValues) {
  TBlob* blob = new TBlob(true);  // one reference, dropped below
  TMSParamDesc p;
  p.DataType = dtWideMemo;
  p.Object = blob;
  EXPECT_TRUE(p.GetNull());
  blob->SetAsWideString(u"text");
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(p.GetValue().AsString(), u"text");
  p.SetNull(true);
  EXPECT_TRUE(blob->IsNull());
  EXPECT_TRUE(p.GetNull());
  blob->Release();
  TMSSQLTableObject table;
  EXPECT_TRUE(table.GetIsNull());
}

TEST(TMSOLEDBTypes, DataTypesAndDirections) {
  TOLEDBTypeMapping plain;
  TOLEDBTypeMapping longWide;
  longWide.IsLong = longWide.WideStrings = longWide.WideMemos = true;
  TOLEDBTypeMapping fixedWide;
  fixedWide.FixedLength = fixedWide.WideStrings = true;
  TOLEDBTypeMapping bcd;
  bcd.EnableBCD = true;
  TOLEDBTypeMapping sensible = bcd;
  sensible.SensibleBCDMapping = true;
  sensible.Precision = 15;
  sensible.Scale = 4;
  TOLEDBTypeMapping wideSensible = sensible;
  wideSensible.Precision = 16;
  wideSensible.EnableFMTBCD = true;
  const struct {
    int Type;
    const TOLEDBTypeMapping& Mapping;
    int DataType;
  } cases[] = {
      {2, plain, dtInt16},       {19, plain, dtInt32},        {4, plain, dtSingle},     {146, plain, dtDateTime},
      {17, plain, dtUInt8},      {21, plain, dtUInt64},       {72, plain, dtGuid},      {128, plain, dtVarBytes},
      {128, fixedWide, dtBytes}, {128, longWide, dtBlob},     {129, longWide, dtMemo},  {129, fixedWide, dtString},
      {130, longWide, dtWideMemo}, {130, fixedWide, dtWideString}, {130, plain, dtString}, {131, plain, dtFloat},
      {131, bcd, dtBCD},         {131, sensible, dtBCD},      {131, wideSensible, dtFMTBCD}, {132, plain, dtBlob},
      {133, plain, dtDate},      {141, plain, dtXML},         {143, plain, dtTable},    {145, plain, dtTime},
  };
  for (const auto& k : cases) {
    int dataType = -1;
    EXPECT_TRUE(ConvertOLEDBTypeToInternalFormat(k.Type, k.Mapping, dataType)) << k.Type;
    EXPECT_EQ(dataType, k.DataType) << k.Type;
  }
  int dataType = -1;
  EXPECT_FALSE(ConvertOLEDBTypeToInternalFormat(0, plain, dataType));
  EXPECT_EQ(ConvertOLEDBParamTypeToKX(1), pdInput);
  EXPECT_EQ(ConvertOLEDBParamTypeToKX(2), pdInputOutput);
  EXPECT_EQ(ConvertOLEDBParamTypeToKX(4), pdResult);
  try {
    ConvertOLEDBParamTypeToKX(3);
    ADD_FAILURE() << "3 accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind(u"Invalid value 3", 0), 0u);
  }
}

}  // namespace
