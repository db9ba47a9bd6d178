// The TDS 7 command and record set against the test server: parameterised statements
// through sp_executesql, stored procedures with output parameters and a return status,
// prepared statements, and a record set that fetches the SQL Server types.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "../tds/TdsTestPeer.h"
#include "Tds7ServerSuite.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSDataTypeMap.h"
#include "sqlserver/Tds7Classes.h"
#include "tds/TdsErrors.h"

namespace {

// The procedure gives its output parameter and its return status different values, so a test can
// tell them apart: with @a = 10, @b becomes 11 while the status is 7.
const char* kConfig = R"({
  "procedures": [
    {"name": "add_one", "params": [{"name": "@a", "type": "int"}, {"name": "@b", "type": "int", "output": true}],
     "body": "SET @b = @a + 1; RETURN 7"}
  ]
})";

class TTDS7CommandServer : public TTDS7ServerSuite {
 protected:
  // GoogleTest runs this once, before the first test of the suite, so the tests share one server
  // and its configured procedure.
  static void SetUpTestSuite() { StartServer(kConfig); }

  // The command points at the fixture's connection and starts without parameters. A test adds them
  // by bare name (u"id") although the statement text writes @id.
  std::unique_ptr<TTDS7Command> Command(const String& sql) {
    auto cmd = std::make_unique<TTDS7Command>();
    cmd->SetConnection(&c_);
    cmd->SetSQL(sql);
    return cmd;
  }
  // The record set is returned unopened, so a caller can still set map rules or options before
  // Open(). Fetching everything lets a test read the full row count straight after Open().
  std::unique_ptr<TTDS7RecordSet> Query(const String& sql) {
    auto rs = std::make_unique<TTDS7RecordSet>();
    rs->CreateCommand();
    rs->GetCommand()->SetConnection(&c_);
    rs->GetCommand()->SetSQL(sql);
    rs->SetFetchAllSwitch(true);
    return rs;
  }
  // The first row's field values of a query through the record set's fields.
  static const uint8_t* FirstRow(TTDS7RecordSet& rs) { return rs.Data().Record(0); }
};

// Parameters of three types travel in one statement. The integer makes the round trip with a
// change on the server, 41 going in and 42 coming back, so an echoed input could not pass.
TEST_F(TTDS7CommandServer, ParameterisedSelectWithTypedInputs) {
  auto cmd = Command(u"SELECT @i + 1 AS i, @s AS s, @f * 2 AS f");
  cmd->AddParam(u"i", pdInput, dtInt32)->SetValue(Variant(41));
  cmd->AddParam(u"s", pdInput, dtWideString)->SetValue(Variant(String(u"h\u00e9llo")));
  cmd->AddParam(u"f", pdInput, dtFloat)->SetValue(Variant(1.25));
  auto rs = std::make_unique<TTDS7RecordSet>();
  // The record set takes ownership of the command here; cmd is null afterwards and must not be
  // used.
  rs->SetCommand(std::move(cmd));
  rs->SetFetchAllSwitch(true);
  rs->Open();
  ASSERT_EQ(rs->Data().RecordCount(), 1);
  const auto& fields = rs->Data().Fields();
  const uint8_t* rec = FirstRow(*rs);
  int32_t i = 0;
  // Copying the four bytes avoids assuming that a field's address inside the record is aligned for
  // an int32_t. The copy is made before Close(), while rec still points into an open record set.
  std::memcpy(&i, TKXRecordBuffer::FieldData(rec, *fields.Items(0)), 4);
  EXPECT_EQ(fields.Items(0)->DataType, dtInt32);
  EXPECT_EQ(i, 42);
  rs->Close();
  // The request was an RPC (sp_executesql), not a batch.
  EXPECT_GE(server_->Count(3), 1);
}

// One command object is executed twice with new values and without Prepare(). The affected count
// must be 1 after the second run too, which shows that it belongs to the last execution and does
// not add up to 2.
TEST_F(TTDS7CommandServer, InsertThroughExecuteSql) {
  Command(u"CREATE TABLE t_ins (id INT, name NVARCHAR(20))")->Execute();
  auto ins = Command(u"INSERT INTO t_ins (id, name) VALUES (@id, @name)");
  // Name, direction and type are set once; the loop then replaces the values alone, addressing the
  // parameters by the order in which they were added.
  ins->AddParam(u"id", pdInput, dtInt32);
  ins->AddParam(u"name", pdInput, dtWideString);
  for (int k : {1, 2}) {
    ins->Params()[0]->SetValue(Variant(k));
    ins->Params()[1]->SetValue(Variant(String(u"n") + IntToStr(k)));
    ins->Execute();
    EXPECT_EQ(ins->GetRowsAffected(), 1);
  }
  auto rs = Query(u"SELECT id, name FROM t_ins ORDER BY id");
  rs->Open();
  EXPECT_EQ(rs->Data().RecordCount(), 2);
  rs->Close();
}

// Parameters are found again by position after the call: 0 is the return status, 1 the input and 2
// the output.
TEST_F(TTDS7CommandServer, StoredProcedureOutputAndReturnStatus) {
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(&c_);
  // A pdResult parameter becomes the target in front of the procedure name, not an argument, which
  // is why the argument list starts at a.
  cmd->AddParam(u"ret", pdResult, dtInt32);
  cmd->AddParam(u"a", pdInput, dtInt32)->SetValue(Variant(10));
  cmd->AddParam(u"b", pdOutput, dtInt32);
  // CreateProcCall() returns the call with colon markers and also stores it as the command's
  // statement, where the markers have become @. Execute() below relies on that stored text, since
  // no SetSQL() is called.
  EXPECT_EQ(cmd->CreateProcCall(u"add_one", false), u"EXEC :ret = add_one :a, :b");
  EXPECT_EQ(cmd->SQL(), u"EXEC @ret = add_one @a, @b");
  cmd->Execute();
  // The input 10 makes the output 11, and the body's RETURN gives 7; swapped result slots would
  // fail both checks.
  EXPECT_EQ(cmd->Params()[0]->Value().AsInt64(), 7);
  EXPECT_EQ(cmd->Params()[2]->Value().AsInt64(), 11);
}

// Nothing is executed here; only the generated call text matters.
TEST_F(TTDS7CommandServer, ProcCallNamesUnnamedParameters) {
  TTDS7Command cmd;
  cmd.SetConnection(&c_);
  cmd.AddParam(u"", pdInput, dtInt32);
  cmd.AddParam(u"x", pdInput, dtInt32);
  cmd.AddParam(u"", pdInput, dtInt32);
  // Generated names count the unnamed parameters alone: the third parameter becomes p2, not p3,
  // because x uses up no number. The space forces brackets around the procedure name, and the ;2
  // group number has to stay outside them.
  EXPECT_EQ(cmd.CreateProcCall(u"my proc;2", false), u"EXEC [my proc];2 :p1, :x, :p2");
}

// The table is created first because the prepared statement refers to it. One preparation then
// serves two executions, and the final query confirms that both rows arrived.
TEST_F(TTDS7CommandServer, PrepareExecuteTwiceUnprepare) {
  Command(u"CREATE TABLE t_prep (id INT)")->Execute();
  auto cmd = Command(u"INSERT INTO t_prep (id) VALUES (@id)");
  // The parameter needs its type before Prepare(), but no value yet; values are set between the
  // executions.
  cmd->AddParam(u"id", pdInput, dtInt32);
  cmd->Prepare();
  EXPECT_TRUE(cmd->GetPrepared());
  EXPECT_GT(cmd->StatementHandle(), 0);
  for (int k : {5, 6}) {
    cmd->Params()[0]->SetValue(Variant(k));
    cmd->Execute();
    EXPECT_EQ(cmd->GetRowsAffected(), 1);
  }
  cmd->Unprepare();
  EXPECT_FALSE(cmd->GetPrepared());
  auto rs = Query(u"SELECT id FROM t_prep");
  rs->Open();
  EXPECT_EQ(rs->Data().RecordCount(), 2);
  rs->Close();
}

// Each case runs a query of one row and one column and compares the data type and the database
// type the field ends up with.
TEST_F(TTDS7CommandServer, RecordSetFetchesEverySqlServerType) {
  struct TCase {
    const char16_t* Expr;
    int DataType;
    int DBType;
  };
  // The two type columns do not move together. VARCHAR(10) and VARCHAR(MAX) share 318 but differ
  // as dtString and dtMemo, while MONEY and SMALLMONEY share dtCurrency but differ as 308 and 307.
  // Checking one column alone would miss a mix-up.
  const TCase cases[] = {
      {u"CAST(1 AS BIT)", dtBoolean, 301},
      {u"CAST(200 AS TINYINT)", dtUInt8, 302},
      {u"CAST(-3 AS SMALLINT)", dtInt16, 303},
      {u"CAST(70000 AS INT)", dtInt32, 304},
      {u"CAST(5000000000 AS BIGINT)", dtInt64, 305},
      {u"CAST(12.5 AS REAL)", dtSingle, 310},
      {u"CAST(12.5 AS FLOAT)", dtFloat, 309},
      {u"CAST(12.34 AS MONEY)", dtCurrency, 308},
      {u"CAST(12.34 AS SMALLMONEY)", dtCurrency, 307},
      {u"CAST('2024-02-29' AS DATE)", dtDate, 313},
      {u"CAST('2024-02-29 10:11:12' AS DATETIME)", dtDateTime, 311},
      {u"CAST('2024-02-29 10:11:12.1234567' AS DATETIME2)", dtSQLTimeStamp, 315},
      {u"CAST('2024-02-29 10:11:12 +01:00' AS DATETIMEOFFSET)", dtSQLTimeStampOffset, 316},
      {u"CAST('abc' AS VARCHAR(10))", dtString, 318},
      {u"CAST('abc' AS CHAR(3))", dtString, 317},
      {u"CAST(N'abc' AS NVARCHAR(10))", dtWideString, 321},
      {u"CAST('abc' AS VARCHAR(MAX))", dtMemo, 318},
      {u"CAST(N'abc' AS NVARCHAR(MAX))", dtWideMemo, 321},
      {u"CAST(0x0102 AS VARBINARY(10))", dtVarBytes, 324},
      {u"CAST(0x0102 AS VARBINARY(MAX))", dtBlob, 325},
      {u"CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS UNIQUEIDENTIFIER)", dtGuid, 327},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Expr));
    auto rs = Query(String(u"SELECT ") + k.Expr + u" AS v");
    rs->Open();
    // A fatal assertion is needed because the lines below read field 0 and row 0, which an empty
    // result would not have.
    ASSERT_EQ(rs->Data().RecordCount(), 1);
    // DBType is read through TMSFieldDesc, so the base descriptor is cast down; the cast is
    // unchecked and relies on the record set creating fields of that class.
    const auto& f = static_cast<const TMSFieldDesc&>(*rs->Data().Fields().Items(0));
    EXPECT_EQ(f.DataType, k.DataType);
    EXPECT_EQ(f.DBType, k.DBType);
    EXPECT_FALSE(TKXRecordBuffer::GetNull(FirstRow(*rs), f));
    rs->Close();
  }
}

// What a field takes from its column's type once map rules, wide strings and the decimal
// options have chosen its data type: text sub types (national 0x8000, fixed 5), a decimal's
// mark (202) and its BCD, FMTBCD or float, a time stamp's length and scale, XML's mark.
TEST_F(TTDS7CommandServer, FieldsTakeWhatTheirColumnsSayAfterMapRules) {
  // One value stands for a whole set of switches, applied in the loop. kSensibleBcd turns on BCD
  // as well as the sensible mapping, kNarrow turns wide strings off, and the others leave wide
  // strings on.
  enum TOptions { kPlain, kBcd, kFmtBcd, kSensibleBcd, kNarrow };
  // FetchType is dtUnknown where no separate fetch type is expected. Otherwise it names the type
  // used to fetch before conversion, as for TINYINT mapped to dtString, which is fetched as
  // dtUInt8. A null Text skips the value check.
  struct TCase {
    const char16_t* Expr;
    int RuleFrom, RuleTo;  // a map rule; RuleFrom 0 none
    TOptions Options;
    int DataType, SubDataType, Length, Scale, FetchType;
    const char16_t* Text;  // the value as text
  };
  constexpr int kLong = TTDS7RecordSet::kMappedLongTextLength;
  // The national mark follows the column, not the mapped type: NCHAR keeps 0x8000 as dtString, and
  // CHAR does not gain it as dtWideString. 0x8005 is that mark plus the fixed one. Plain BCD
  // reduces DECIMAL(20,6) to 18 and 4, whereas the sensible mapping keeps 20 and 6 and falls back
  // to dtFloat. Mapped to text, DECIMAL(10,2) gets length 13.
  const TCase cases[] = {
      {u"CAST(N'ab' AS NCHAR(3))", 0, 0, kPlain, dtWideString, 0x8005, 3, 0, dtUnknown, u"ab"},
      {u"CAST(N'ab' AS NCHAR(3))", 0, 0, kNarrow, dtString, 0x8005, 3, 0, dtUnknown, u"ab"},
      {u"CAST(N'ab' AS NCHAR(3))", msNChar, dtString, kPlain, dtString, 0x8005, 3, 0, dtUnknown, u"ab"},
      {u"CAST('ab' AS CHAR(40))", 0, 0, kPlain, dtExtString, 5, 40, 0, dtUnknown, nullptr},
      {u"CAST('ab' AS CHAR(3))", msChar, dtWideString, kPlain, dtWideString, 5, 3, 0, dtUnknown, u"ab"},
      {u"CAST(N'ab' AS NVARCHAR(10))", 0, 0, kNarrow, dtString, 0x8000, 10, 0, dtUnknown, u"ab"},
      {u"CAST('2024-02-29 10:11:12.125' AS DATETIME2(3))", 0, 0, kPlain, dtSQLTimeStamp, 0, 27, 3, dtUnknown,
       nullptr},
      {u"CAST('2024-02-29 10:11:12.125' AS DATETIME2(3))", msDatetime2, dtString, kPlain, dtString, 0, 27, 3,
       dtSQLTimeStamp, u"2024-02-29 10:11:12.125"},
      {u"CAST(-1234.56 AS DECIMAL(10,2))", 0, 0, kPlain, dtFloat, 202, 10, 2, dtUnknown, u"-1234.56"},
      {u"CAST(-1234.56 AS DECIMAL(10,2))", 0, 0, kBcd, dtBCD, 202, 10, 2, dtUnknown, u"-1234.56"},
      {u"CAST(-1234.56 AS DECIMAL(10,2))", 0, 0, kFmtBcd, dtFMTBCD, 202, 10, 2, dtUnknown, u"-1234.56"},
      {u"CAST(-1234.56 AS DECIMAL(10,2))", 0, 0, kSensibleBcd, dtBCD, 202, 10, 2, dtUnknown, u"-1234.56"},
      {u"CAST(-1.5 AS DECIMAL(20,6))", 0, 0, kBcd, dtBCD, 202, 18, 4, dtUnknown, u"-1.5"},
      {u"CAST(-1.5 AS DECIMAL(20,6))", 0, 0, kSensibleBcd, dtFloat, 202, 20, 6, dtUnknown, u"-1.5"},
      // A rule onto the decimal's own type leaves the choice to the options.
      {u"CAST(-1234.56 AS DECIMAL(10,2))", msDecimal, dtFMTBCD, kPlain, dtFloat, 202, 10, 2, dtUnknown, u"-1234.56"},
      {u"CAST(-1234.56 AS DECIMAL(10,2))", msDecimal, dtBCD, kFmtBcd, dtBCD, 202, 10, 2, dtFloat, u"-1234.56"},
      {u"CAST(-1234.56 AS DECIMAL(10,2))", msDecimal, dtFloat, kFmtBcd, dtFloat, 202, 10, 2, dtUnknown, u"-1234.56"},
      {u"CAST(-1234.56 AS DECIMAL(10,2))", msDecimal, dtString, kPlain, dtString, 0, 13, 2, dtFMTBCD, u"-1234.56"},
      {u"CAST('<a/>' AS XML)", 0, 0, kPlain, dtXML, 0x8000, 0, 0, dtUnknown, u"<a/>"},
      {u"CAST('<a/>' AS XML)", msXml, dtString, kPlain, dtExtString, 0x8000, kLong, 0, dtWideMemo, u"<a/>"},
      {u"CAST(N'ab' AS NTEXT)", msNText, dtWideString, kPlain, dtExtWideString, 0x8000, kLong, 0, dtWideMemo,
       u"ab"},
      {u"CAST('ab' AS TEXT)", msText, dtString, kPlain, dtExtString, 0, kLong, 0, dtMemo, u"ab"},
      {u"CAST(N'ab' AS NVARCHAR(MAX))", 0, 0, kPlain, dtWideMemo, 0x8000, 0, 0, dtUnknown, u"ab"},
      {u"CAST(0x0102 AS VARBINARY(MAX))", 0, 0, kPlain, dtBlob, 0, 0, 0, dtUnknown, nullptr},
      {u"CAST(200 AS TINYINT)", msTinyint, dtString, kPlain, dtString, 0, 3, 0, dtUInt8, u"200"},
  };
  // A new record set and command for every case keep one case's rule and switches from reaching
  // the next.
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Expr) + " rule " + std::to_string(k.RuleFrom) + " options " +
                 std::to_string(k.Options));
    auto rs = Query(String(u"SELECT ") + k.Expr + u" AS v");
    // Without a rule the result depends on the column and the switches alone, which is the
    // baseline the rule cases are read against.
    if (k.RuleFrom) rs->SetMapRules({TKXMapRule{k.RuleFrom, -1, -1, -1, -1, k.RuleTo}});
    // The rule and all switches are set before Open(), because the field descriptors checked below
    // are built from the columns of the opened result.
    rs->SetProp(TTDS7RecordSet::prWideStrings, Variant(k.Options != kNarrow));
    TSqlCommand& cmd = static_cast<TSqlCommand&>(*rs->GetCommand());
    cmd.SetEnableBCD(k.Options == kBcd || k.Options == kSensibleBcd);
    cmd.SetEnableFMTBCD(k.Options == kFmtBcd);
    cmd.FSensibleBCDMapping = k.Options == kSensibleBcd;
    rs->Open();
    ASSERT_EQ(rs->Data().RecordCount(), 1);
    const auto& f = static_cast<const TMSFieldDesc&>(*rs->Data().Fields().Items(0));
    EXPECT_EQ(f.DataType, k.DataType);
    EXPECT_EQ(f.SubDataType, k.SubDataType);
    EXPECT_EQ(f.Length, k.Length);
    EXPECT_EQ(f.Scale, k.Scale);
    EXPECT_EQ(f.FetchType, k.FetchType);
    if (k.Text) {
      // Both sides are converted to UTF-8 so that a failure prints readable text.
      EXPECT_EQ(StringToUtf8(rs->Data().GetFieldValue(FirstRow(*rs), f).AsString()), StringToUtf8(k.Text));
    }
    rs->Close();
  }
}

// No server is needed for these lookups, so this is a plain TEST. The wire type depends on the
// protocol version as well as the data type: dtBlob is 0x22 under TDS7Version71 and 0xA5 under
// TDS7Version72.
TEST(TTDS7Command, TypeMapsAndCursorKinds) {
  EXPECT_EQ(Tds7ParamTdsType(dtDate, TDS7Version74), 0x28);
  EXPECT_EQ(Tds7ParamTdsType(dtDate, TDS7Version72), 0x6F);
  EXPECT_EQ(Tds7ParamTdsType(dtSQLTimeStampOffset, TDS7Version71), 0);
  EXPECT_EQ(Tds7ParamTdsType(dtBlob, TDS7Version71), 0x22);
  EXPECT_EQ(Tds7ParamTdsType(dtBlob, TDS7Version72), 0xA5);
  EXPECT_EQ(Tds7DataTypeOf(0xE7), dtWideString);
  // An unknown wire type gives dtUnknown without an exception, unlike CursorKindOf() below, which
  // throws for a value it does not know.
  EXPECT_EQ(Tds7DataTypeOf(0x99), dtUnknown);
  EXPECT_EQ(TTDS7Command::CursorKindOf(0x1), ctKeyset);
  EXPECT_EQ(TTDS7Command::CursorKindOf(0x2), ctDynamic);
  EXPECT_EQ(TTDS7Command::CursorKindOf(0x8), ctStatic);
  EXPECT_THROW(TTDS7Command::CursorKindOf(0x10), Exception);
  EXPECT_FALSE(IsServerCursorType(ctBaseTable));
  TTDS7Command cmd;
  try {
    cmd.SetProp(TTDS7Command::prOutputStream, Variant(true));
    // Reached only if SetProp() returned normally.
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Property OutputStream is not implemented");
  }
}

}  // namespace

namespace {

// GUIDs come back as their text in the record: the wire's mixed byte order (the test
// server writes python3 uuid's bytes_le) against python3's text of the same value.
TEST_F(TTDS7CommandServer, GuidTextMatchesPythonUuid) {
  // The bytes of the first value are all different, so any wrong swap shows. In bytes_le its first
  // three groups are reversed, 00112233 becoming 33 22 11 00 and 4455 becoming 55 44, while the
  // last eight bytes keep their order.
  const char* values[] = {"00112233-4455-6677-8899-aabbccddeeff", "ffeeddcc-bbaa-9988-7766-554433221100",
                          "6f9619ff-8b86-d011-b42d-00c04fc964ff", "00000000-0000-0000-0000-000000000000",
                          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"};
  std::string list;
  for (const char* v : values) list += std::string("'") + v + "',";
  // One python3 run prints all values in list order, one to a line. The comma left after the last
  // item is legal in a Python list, and upper() matches the case of the record's text.
  const std::string want = RunCommand("python3 -c \"import uuid\nfor v in [" + list +
                                      "]: print(str(uuid.UUID(v)).upper())\"");
  std::istringstream in(want);
  for (const char* v : values) {
    SCOPED_TRACE(v);
    std::string expected;
    // Stops the test when python3 gave fewer lines than there are values, instead of comparing
    // with an empty string.
    ASSERT_TRUE(in >> expected);
    auto rs = Query(u"SELECT CAST('" + Utf8ToString(v) + u"' AS UNIQUEIDENTIFIER) AS v");
    rs->Open();
    ASSERT_EQ(rs->Data().RecordCount(), 1);
    const TKXFieldDesc& f = *rs->Data().Fields().Items(0);
    std::string text(reinterpret_cast<const char*>(TKXRecordBuffer::FieldData(FirstRow(*rs), f)));
    // The record may hold the text in braces: 36 characters plus two make 38, and the middle 36
    // are compared.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    EXPECT_EQ(text, expected);
    rs->Close();
  }
}

}  // namespace
