// The shared SQL Server classes: metadata kind names, the array-DML batch text,
// parameter value conversions and blobs, table-valued parameter values and the OLE DB
// type codes of catalog procedures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "../tds/TdsTestServer.h"
#include "sqlserver/MSClasses.h"

namespace {

// A command that only parses its text into parameter references.
class TParsedCommand : public TKXCommand {
 public:
  // Setting the text is enough to fill SQLType and ParamsInfo, the two things GetBatchSQL needs
  // besides the text. The command is never executed.
  explicit TParsedCommand(const String& sql) { SetSQL(sql); }
  bool GetPrepared() override { return false; }
  void Execute() override {}
  TCursorState GetCursorState() override { return csInactive; }
  void SetCursorState(TCursorState) override {}
};

// Names are matched without regard to case, and some kinds answer to another name than that of
// their constant, such as "constraints". An unknown or empty name gives _otUnknown and no
// exception.
TEST(TMSMetaDataKinds, NamesSelectKinds) {
  EXPECT_EQ(ConvertToMetaDataType(u"IndexColumns"), _otIndexColumns);
  EXPECT_EQ(ConvertToMetaDataType(u"PROCEDUREPARAMETERS"), _otStoredProcParams);
  EXPECT_EQ(ConvertToMetaDataType(u"constraints"), _otTableConstraints);
  EXPECT_EQ(ConvertToMetaDataType(u"TableTypeColumns"), _otTableTypeColumns);
  EXPECT_EQ(ConvertToMetaDataType(u"foo"), _otUnknown);
  EXPECT_EQ(ConvertToMetaDataType(u""), _otUnknown);
  // The loop relies on _otUnknown being the last kind and on the others being numbered from 0
  // without gaps. A kind added after it would escape this round trip.
  for (int k = 0; k < _otUnknown; ++k)
    EXPECT_EQ(ConvertToMetaDataType(MetaDataKindName(TMSMetaDataType(k))), TMSMetaDataType(k));
}

// An INSERT with a VALUES list is repeated by its row only: three iterations of (:a, :b) give (?,
// ?),(?, ?),(?, ?), and an OPTION clause after the row stays once at the end. Other statements are
// repeated whole, each closed by one semicolon even where the text already had one. A SELECT can't
// be batched and gives an empty text.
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
    // The references must come from parsing the very text that is passed on below, since the
    // helper is given both and replaces the markers in that text.
    TParsedCommand command(k.SQL);
    EXPECT_EQ(TMSSQLCommandHelper::GetBatchSQL(k.SQL, command.SQLType(), command.ParamsInfo(), k.Iters), k.Expected)
        << StringToUtf8(k.SQL);
  }
}

TEST(TMSParamDesc, SetValueConversions) {
  // An integer meant for a bytes parameter is stored high byte first, in the width of its own
  // variant type: 258 is 0x0102, so an int32 gives 0, 0, 1, 2 and an int16 gives 1, 2. A date
  // loses its time, 45000.75 becoming 45000. Plain text is converted for input only, a memo also
  // for output. Values without a rule, such as a double for bytes, stay as they are.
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
    // Type and direction come before the value, because SetValue decides on the conversion from
    // them.
    p.DataType = k.DataType;
    p.Direction = k.Direction;
    p.SetValue(k.Value);
    // The variant type is compared first, since as text the number 5 and the string "5" would look
    // equal.
    EXPECT_EQ(p.Value().VarType(), k.Stored.VarType());
    // Byte arrays have no useful text form, so their contents are compared as bytes.
    if (k.Stored.IsArray())
      EXPECT_EQ(VariantToBytes(p.Value()), VariantToBytes(k.Stored));
    else
      EXPECT_EQ(VarToStr(p.Value()), VarToStr(k.Stored));
  }
}

// The descriptor keeps no null state of its own for a blob: GetNull asks the object, and
// SetNull(true) empties the object itself. Whoever shares the blob sees the change.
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
  // A table object with no data behind it counts as null.
  EXPECT_TRUE(table.GetIsNull());
}

TEST(TMSOLEDBTypes, DataTypesAndDirections) {
  // The mappings build on each other by copying: sensible keeps EnableBCD from bcd, and
  // wideSensible keeps the scale of 4 from sensible. A change to an earlier one before its copy
  // reaches the later ones too.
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
  // Binary and text types depend on two flags: 128 gives dtVarBytes by default, dtBytes when the
  // length is fixed and dtBlob when it is long. Type 130 falls back to dtString without
  // WideStrings. For 131 the precision decides as well: 15 with scale 4 still fits dtBCD, 16 goes
  // to dtFMTBCD. The table holds references, so the mappings must outlive it.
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
    // The variable starts at -1 for each case, so a result left from the case before can't pass.
    int dataType = -1;
    EXPECT_TRUE(ConvertOLEDBTypeToInternalFormat(k.Type, k.Mapping, dataType)) << k.Type;
    EXPECT_EQ(dataType, k.DataType) << k.Type;
  }
  int dataType = -1;
  EXPECT_FALSE(ConvertOLEDBTypeToInternalFormat(0, plain, dataType));
  EXPECT_EQ(ConvertOLEDBParamTypeToKX(1), pdInput);
  EXPECT_EQ(ConvertOLEDBParamTypeToKX(2), pdInputOutput);
  EXPECT_EQ(ConvertOLEDBParamTypeToKX(4), pdResult);
  // A plain EXPECT_THROW would not show the message. The rfind from position 0 tests that the text
  // begins with the value that was refused.
  try {
    ConvertOLEDBParamTypeToKX(3);
    ADD_FAILURE() << "3 accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind(u"Invalid value 3", 0), 0u);
  }
}

}  // namespace

namespace {

TEST(TMSSQLMetaData, IndexStatements) {
  EXPECT_EQ(TMSSQLMetaData::GetSchemaNameFunc(8), u"user_name");
  EXPECT_EQ(TMSSQLMetaData::GetSchemaNameFunc(9), u"schema_name");
  // Blanks around the schema name are trimmed and the apostrophe in the table name is doubled.
  // Conditions appear only for the names that are given.
  EXPECT_EQ(TMSSQLMetaData::IndexesSQL(u"", u" dbo ", u"O'Brien", u"", true, 12),
            u"SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
            u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
            u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
            u"  CAST(db_name() AS VARCHAR(128)) AS INDEX_CATALOG,\r\n"
            u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
            u"  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
            u"  CASE x.is_unique \r\n    WHEN 0 THEN 0 ELSE 1 \r\n  END AS [UNIQUE] \r\n"
            u"FROM sysobjects o, sys.indexes x \r\nWHERE \r\n  o.id = x.object_id \r\n  AND o.xtype <> 'S' \r\n"
            u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
            u"   AND schema_name(o.uid) = 'dbo' AND o.name = 'O''Brien' \r\nORDER BY o.uid, o.name, x.name");
  // The catalog names the tables as a quoted identifier and the catalog columns as a literal.
  const String other = TMSSQLMetaData::IndexesSQL(u"[my]]db]", u"", u"", u"ix", false, 8);
  EXPECT_NE(other.find(u"FROM [my]]db]..sysobjects o, [my]]db]..sysindexes x"), String::npos);
  EXPECT_NE(other.find(u"'my]db' AS TABLE_CATALOG"), String::npos);
  EXPECT_NE(other.find(u"CAST(user_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA"), String::npos);
  EXPECT_NE(other.find(u"AND x.name = 'ix' \r\nORDER BY"), String::npos);
  // Version 15 reads sysindexes here, while the first statement, with the flag set, reads
  // sys.indexes: the version alone does not choose the newer view.
  const String current = TMSSQLMetaData::IndexesSQL(u"", u"", u"", u"", false, 15);
  EXPECT_NE(current.find(u"FROM sysobjects o, sysindexes x"), String::npos);
  EXPECT_NE(current.find(u"CAST(db_name() AS VARCHAR(128)) AS INDEX_CATALOG"), String::npos);
}

// What the test server's T-SQL parser makes of a batch: the statement count, then the
// table name parts of the first statement's FROM list, one table a line.
std::string ParsedTables(const String& sql) {
  char path[] = "/tmp/kvor-meta-XXXXXX";
  const int fd = mkstemp(path);
  // An empty result can't match an expected text, so a failure to make the file fails the test.
  if (fd < 0) return "";
  close(fd);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // parser opens the file. A named stream would need an explicit close.
  std::ofstream(path, std::ios::binary) << StringToUtf8(sql);
  // The SQL reaches Python through the file and only the path stands on the command line, so
  // quotes in the statement never meet the shell.
  const std::string cmd = std::string("cd ") + KVOR_SOURCE_DIR + "/tools/tdsserver && python3 -c \"import sys, "
                          "sqlengine_parse as p; b = p.parse_batch(open(sys.argv[1], encoding='utf-8').read()); "
                          "print(len(b)); [print(t.parts) for t in b[0].q.parts[0].frm]\" " + path;
  const std::string out = Shell(cmd);
  std::remove(path);
  return out;
}

// The names hold quotes, brackets and comment marks. A count of 1 and an unchanged table list show
// that they stayed inside their identifier or literal. With a catalog the name has three parts,
// the schema between the two dots being empty.
TEST(TMSSQLMetaData, StatementsReadAsOneQueryByAnIndependentParser) {
  EXPECT_EQ(ParsedTables(TMSSQLMetaData::IndexesSQL(u"a]; DROP TABLE t; --", u"", u"x' OR 1=1 --", u"", false, 15)),
            "1\n['a]; DROP TABLE t; --', '', 'sysobjects']\n['a]; DROP TABLE t; --', '', 'sysindexes']\n");
  EXPECT_EQ(ParsedTables(TMSSQLMetaData::IndexesSQL(u"", u"s", u"t", u"i", true, 12)),
            "1\n['sysobjects']\n['sys', 'indexes']\n");
  EXPECT_EQ(ParsedTables(TMSSQLMetaData::ConstraintColumnsSQL(u"d'bo", u"t", u"c", u"x", 15)),
            "1\n['information_schema', 'KEY_COLUMN_USAGE']\n");
}

TEST(TMSSQLMetaData, ConstraintColumnsFromVersion8) {
  const String head =
      u"SELECT   TABLE_CATALOG AS TABLE_CATALOG,   TABLE_SCHEMA AS TABLE_SCHEMA,   TABLE_NAME AS TABLE_NAME,"
      u"   CONSTRAINT_NAME AS CONSTRAINT_NAME,   COLUMN_NAME AS COLUMN_NAME,   ORDINAL_POSITION AS COLUMN_POSITION"
      u" FROM information_schema.KEY_COLUMN_USAGE ";
  const String tail = u" ORDER BY   TABLE_SCHEMA,   TABLE_NAME,   CONSTRAINT_NAME";
  EXPECT_EQ(TMSSQLMetaData::ConstraintColumnsSQL(u"", u"", u"", u"", 8), head + tail);
  // The brackets of [t] are taken off, because the view is searched by the plain name as a
  // literal. The constraint name is empty and adds no condition.
  EXPECT_EQ(TMSSQLMetaData::ConstraintColumnsSQL(u"dbo", u"[t]", u"", u"a'b", 15),
            head + u"WHERE TABLE_SCHEMA = 'dbo' AND TABLE_NAME = 't' AND COLUMN_NAME = 'a''b'" + tail);
  // Below version 8 there is no such statement, and the empty text tells the caller so.
  EXPECT_EQ(TMSSQLMetaData::ConstraintColumnsSQL(u"dbo", u"t", u"", u"", 7), u"");
}

}  // namespace
