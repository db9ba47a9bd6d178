// The TDS 7 token handling against the test server: every type written and read back by
// us, compared value by value with what tedious and FreeTDS tsql read from the same
// server; returned values (wanted, unwanted, the statement handle), table names, column
// information and ORDER of a browse query, ENVCHANGE during requests, refused tokens;
// output values as the context delivers them to parameter items.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "Tds7ServerTestUtil.h"
#include "rtl/RtlDateTime.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7MemoryTransport.h"
#include "../tds/TdsTestPeer.h"
#include "../PeerTestUtil.h"

namespace {

// A logged-in protocol and a batch context on the test server.
class TSession {
 public:
  explicit TSession(int port, uint32_t version = TDS7Version74) {
    protocol.SetTdsVersion(version);
    Login(protocol, port, DefaultLogin());
    context = std::make_unique<TBatchContext>(&protocol);
  }
  ~TSession() {
    context.reset();
    protocol.Disconnect();
  }
  TTDS7Protocol protocol;
  std::unique_ptr<TBatchContext> context;
};

bool IsDateTimeType(uint8_t t) {
  return t == TDS_DATENTYPE || t == TDS_TIMENTYPE || t == TDS_DATETIME2NTYPE || t == TDS_DATETIMEOFFSETNTYPE ||
         t == TDS_DATETIMETYPE || t == TDS_DATETIM4TYPE;
}

// Our value in the canonical form of peer_values.py.
std::string Canonical(const TTDSColumnInfo& c, const Variant& v) {
  if (v.IsNull()) return "NULL";
  if (v.IsArray()) return Hex(VariantToBytes(v));
  char buf[64];
  switch (v.VarType()) {
    case varBoolean: return v.AsBoolean() ? "1" : "0";
    case varSingle:
    case varDouble: std::snprintf(buf, sizeof buf, "%.17g", v.AsDouble()); return buf;
    case varDate: {
      int y, mo, d, h, mi, s, ms;
      DecodeDate(v.AsDateTime(), y, mo, d);
      DecodeTime(v.AsDateTime(), h, mi, s, ms);
      if (c.TypeByte == TDS_DATENTYPE) std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
      else if (c.TypeByte == TDS_TIMENTYPE) std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, mi, s, ms);
      else std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
      return buf;
    }
    default: break;
  }
  std::string text = StringToUtf8(v.AsString());
  if (c.TypeByte == TDS_GUIDTYPE && text.size() == 38) text = text.substr(1, 36);
  return text;
}

// Column, type and literal of every type the server keeps in a table.
const std::vector<std::array<const char*, 3>> kEveryType = {
    {"c_bit", "bit", "1"},
    {"c_tiny", "tinyint", "255"},
    {"c_small", "smallint", "-32768"},
    {"c_int", "int", "-2147483648"},
    {"c_big", "bigint", "9223372036854775807"},
    {"c_real", "real", "3.5"},
    {"c_float", "float", "-1.25e300"},
    {"c_dec", "decimal(38,10)", "1234567890123456789012345678.0123456789"},
    {"c_num", "numeric(5,2)", "-999.99"},
    {"c_money", "money", "-922337203685477.5808"},
    {"c_smallmoney", "smallmoney", "214748.3647"},
    {"c_char", "char(5)", "'ab'"},
    {"c_varchar", "varchar(20)", "'caf\xc3\xa9'"},
    {"c_varmax", "varchar(max)", "'long'"},
    {"c_nchar", "nchar(5)", "N'\xc3\xa9t\xc3\xa9'"},
    {"c_nvarchar", "nvarchar(20)", "N'\xe4\xb8\x96\xe7\x95\x8c'"},
    {"c_nvarmax", "nvarchar(max)", "N'\xc3\xbc'"},
    {"c_binary", "binary(4)", "0x01020304"},
    {"c_varbinary", "varbinary(10)", "0xdeadbeef"},
    {"c_varbinmax", "varbinary(max)", "0x7878"},
    {"c_date", "date", "'0001-01-01'"},
    {"c_time", "time(7)", "'23:59:59.9999999'"},
    {"c_dt2", "datetime2(7)", "'2026-12-21 10:11:12.1234567'"},
    {"c_dt2s3", "datetime2(3)", "'9999-12-31 23:59:59.999'"},
    {"c_dt", "datetime", "'1753-01-01 00:00:00.003'"},
    {"c_sdt", "smalldatetime", "'2079-06-06 23:59'"},
    {"c_dto", "datetimeoffset(7)", "'2026-12-21 10:11:12.1234567 +08:00'"},
    {"c_guid", "uniqueidentifier", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'"},
    {"c_xml", "xml", "'<a b=\"1\">x</a>'"},
    {"c_text", "text", "'text value'"},
    {"c_ntext", "ntext", "N'ntext value'"},
    {"c_image", "image", "0xcafe"},
    {"c_variant", "sql_variant", "42"},
};

}  // namespace

// A table of every type created, filled (values and nulls) and selected by us; each value
// as tedious and tsql read it. tedious reads decimals and money as doubles and
// DATETIMEOFFSET in UTC: those go by tsql alone; tsql shows date-times to the minute.
TEST(TTDS7CommandContext, EveryTypeAsTediousAndTsql) {
  if (!HavePeers()) KVOR_PEER_MISSING() << "tsql or tedious missing (npm ci in tools/tdsserver/peers)";
  TTestServer server("{}");
  ASSERT_NE(server.Port(), 0);
  TSession s(server.Port());
  std::string create = "CREATE TABLE all_t (id int", insert = "INSERT INTO all_t VALUES (1";
  for (const auto& [name, type, literal] : kEveryType) {
    create += std::string(", ") + name + " " + type;
    insert += std::string(", ") + literal;
  }
  s.context->Run(Utf8ToString(create + ")"));
  s.context->Run(Utf8ToString(insert + ")"));
  s.context->Run(u"INSERT INTO all_t (id) VALUES (2)");
  EXPECT_EQ(s.context->RowsAffected(), 1);
  const std::string select = "SELECT * FROM all_t ORDER BY id";
  const auto results = s.context->Run(Utf8ToString(select));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].Rows.size(), 2u);
  const auto peers = PeerValues(server.Port(), select);
  ASSERT_EQ(peers.size(), 2 * (kEveryType.size() + 1));
  for (int r = 0; r < 2; ++r) {
    for (size_t i = 0; i < results[0].Columns.size(); ++i) {
      const TTDSColumnInfo& c = results[0].Columns[i];
      const std::string name = StringToUtf8(c.Name);
      SCOPED_TRACE(name + " row " + std::to_string(r));
      const std::string ours = Canonical(c, s.context->Codec().ValueToVariant(c, results[0].Rows[r][i]));
      const auto& [tedious, tsql] = peers.at({r, name});
      const bool exactInTedious = !c.TypeInfo->PrecisionScale && c.TypeByte != TDS_MONEYTYPE &&
                                  c.TypeByte != TDS_MONEY4TYPE && c.TypeByte != TDS_DATETIMEOFFSETNTYPE;
      if (exactInTedious || ours == "NULL") {
        EXPECT_EQ(ours, tedious);
      }
      EXPECT_EQ(IsDateTimeType(c.TypeByte) ? ours.substr(0, tsql.size()) : ours, tsql);
    }
  }
  // The column metadata of the long types names their table.
  EXPECT_EQ(results[0].Columns[30].TableName, u"dbo.all_t");
  EXPECT_TRUE(results[0].Columns[30].TypeInfo->LongData);
}

// Output values: by name (leading @ removed, two of them too) and by ordinal past the
// leading RPC parameters, after RETURNSTATUS (which takes the return-value reference out
// of the count); the statement handle; values nobody asked for are read and dropped,
// PLP ones included, and the rows behind them arrive whole.
TEST(TTDS7CommandContext, ReturnValues) {
  const std::string config = R"({"scripts": [
    {"sql": "exec outputs", "tokens": [
      {"returnstatus": 3},
      {"returnvalue": {"ordinal": 1, "name": "@@x", "column": {"type": "int"}, "value": 99}},
      {"returnvalue": {"ordinal": 2, "name": "", "column": {"type": "nvarchar", "length": -1}, "value": "long"}},
      {"returnvalue": {"ordinal": 0, "name": "", "column": {"type": "int"}, "value": 12}},
      {"doneproc": {"status": 0, "curcmd": 224, "count": 0}}]},
    {"sql": "exec stray", "tokens": [
      {"returnvalue": {"ordinal": 1, "name": "", "column": {"type": "nvarchar", "length": -1}, "value": "dropped"}},
      {"returnvalue": {"ordinal": 2, "name": "@y", "column": {"type": "varbinary", "length": 10}, "value": "0x0102"}},
      {"result": {"columns": [{"name": "c", "type": "int"}], "rows": [[7], [8]]}},
      {"done": {"status": 16, "curcmd": 193, "count": 2}}]},
    {"sql": "exec input", "tokens": [
      {"returnvalue": {"ordinal": 1, "name": "@a", "column": {"type": "int"}, "value": 5}},
      {"doneproc": {"status": 0, "curcmd": 224, "count": 0}}]}]})";
  TTestServer server(config);
  ASSERT_NE(server.Port(), 0);
  TSession s(server.Port());
  TBatchContext& ctx = *s.context;
  std::map<int, Variant> got;
  ctx.OnSetParamNull = [&](int, int, bool) {};
  ctx.OnSetParamValue = [&](int index, int, const Variant& v) { got[index] = v; };
  auto ref = [](const char16_t* name, uint8_t direction, int index) {
    TTDSParamRef r;
    r.Name = name;
    r.Direction = direction;
    r.ParamIndex = index;
    return r;
  };
  ctx.ParamRefs() = {ref(u"ret", pdResult, 10), ref(u"a", pdInput, 11), ref(u"x", pdOutput, 12),
                     ref(u"z", pdInputOutput, 13)};
  ctx.SetOrdinalOffset(0);
  ctx.SetExpectHandle(true);
  ctx.Run(u"exec outputs");
  EXPECT_EQ(ctx.ReturnStatus(), 3);
  EXPECT_EQ(got[10].AsInteger(), 3);
  EXPECT_EQ(got[12].AsInteger(), 99);
  EXPECT_EQ(got[13].AsString(), u"long");  // ordinal 2 - offset (-1): the fourth reference
  EXPECT_EQ(ctx.StatementHandle(), 12);

  ctx.ParamRefs().clear();
  ctx.SetExpectHandle(false);
  const auto results = ctx.Run(u"exec stray");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].Rows.size(), 2u);
  EXPECT_EQ(ctx.Codec().ValueToVariant(results[0].Columns[0], results[0].Rows[1][0]).AsInteger(), 8);
  EXPECT_EQ(ctx.RowsAffected(), 2);

  // An input reference cannot take a value: the error comes after the value was read.
  ctx.ParamRefs() = {ref(u"a", pdInput, 11)};
  try {
    ctx.Run(u"exec input");
    ADD_FAILURE() << "value for an input parameter accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"ParamIdx 0 param is pdInput or wrong index");
  }
  EXPECT_EQ(ctx.Reader().PeekByte(), TDS_TOKEN_DONEPROC);
}

// A browse query: TABNAME, COLINFO (table number, key and different-name bits) and ORDER.
TEST(TTDS7CommandContext, BrowseInformation) {
  TTestServer server("{}");
  ASSERT_NE(server.Port(), 0);
  TSession s(server.Port());
  TBatchContext& ctx = *s.context;
  ctx.Run(u"CREATE TABLE k (id int PRIMARY KEY, v varchar(10))");
  ctx.Run(u"INSERT INTO k VALUES (1, 'a')");
  ctx.Run(u"SET NO_BROWSETABLE ON");
  const auto results = ctx.Run(u"SELECT v AS vv, id FROM k ORDER BY id");
  ASSERT_EQ(results.size(), 1u);
  const auto& cols = ctx.Columns();
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(ctx.TableNames(), std::vector<String>{u"k"});
  EXPECT_EQ(cols[0].TableNumber, 1);
  EXPECT_EQ(cols[0].BaseColumnName, u"v");
  EXPECT_FALSE(cols[0].IsKey);
  EXPECT_TRUE(cols[1].IsKey);
  EXPECT_FALSE(cols[0].InOrderBy);
  EXPECT_TRUE(cols[1].InOrderBy);
}

// ENVCHANGE inside responses: transaction descriptors begun and cleared, the database,
// the packet size (a number or not) and the collation, which the codec follows.
TEST(TTDS7CommandContext, EnvironmentChanges) {
  const std::string config = R"({"scripts": [
    {"sql": "packet", "tokens": [{"envchange": {"type": 4, "new": "8192", "old": "4096"}},
                                 {"envchange": {"type": 4, "new": "abc", "old": "8192"}},
                                 {"raw": "e30d0007051904d00000050904d00034"},
                                 {"done": {"status": 0, "curcmd": 0, "count": 0}}]}]})";
  TTestServer server(config);
  ASSERT_NE(server.Port(), 0);
  TSession s(server.Port());
  TBatchContext& ctx = *s.context;
  std::vector<Variant> database;
  s.protocol.OnDatabaseChange = [&](const std::vector<Variant>& v) { database = v; };
  ctx.Run(u"BEGIN TRANSACTION");
  EXPECT_NE(s.protocol.TransactionDescriptor(), 0u);
  ctx.Run(u"COMMIT");
  EXPECT_EQ(s.protocol.TransactionDescriptor(), 0u);
  ctx.Run(u"USE master");
  ASSERT_EQ(database.size(), 2u);
  EXPECT_EQ(database[0].AsString(), u"master");
  ctx.Run(u"packet");
  EXPECT_EQ(s.protocol.PacketSize(), 8192);
  EXPECT_EQ(s.protocol.ServerCollation().Lcid(), 0x0419u);
  EXPECT_EQ(s.protocol.GetCodePage(), 1251);
  ctx.Run(u"SELECT 1");
  EXPECT_EQ(ctx.Codec().ServerCollation(), s.protocol.ServerCollation());
  EXPECT_EQ(ctx.Codec().AnsiParamEncoding().CodePage(), ctx.AutoTranslate() ? 1252 : 1251);
}

// Tokens refused by their class and byte; the text names the byte.
TEST(TTDS7CommandContext, RefusedTokens) {
  const std::pair<const char*, const char16_t*> cases[] = {
      {"220000", u"Token 22 Not implemented yet"}, {"20", u"Token 20 below minimal"},
      {"880000", u"Token 88 Not implemented yet"}, {"d3", u"Token D3 Not implemented yet"},
      {"3000", u"Unknown Token 30"},           {"e70000", u"Unknown Token E7"},
  };
  std::string scripts;
  for (const auto& [hex, text] : cases)
    scripts += std::string(scripts.empty() ? "" : ",") + R"({"sql": "t)" + hex + R"(", "tokens": [{"raw": ")" +
               hex + R"("}]})";
  TTestServer server(R"({"scripts": [)" + scripts + "]}");
  ASSERT_NE(server.Port(), 0);
  for (const auto& [hex, text] : cases) {
    SCOPED_TRACE(hex);
    TSession s(server.Port());
    try {
      s.context->Run(u"t" + Utf8ToString(hex));
      ADD_FAILURE() << "token accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), text);
    }
  }
}

// --- output values ---

namespace {

struct TDelivered {
  Variant value;
  bool isNull = false;
  int calls = 0;
};

// One output value as the server returns it (RETURNVALUE of "@p" at TDS 7.4: TYPE_INFO,
// then the value with its length), delivered to an output reference of the data type.
TDelivered Deliver(const TBytes& typeInfo, const TBytes& value, int32_t dataType = 0) {
  TBytes tokens{TDS7_TOKEN_RETURNVALUE, 1, 0, 2, '@', 0, 'p', 0, 1, 0, 0, 0, 0, 0, 0};
  tokens.insert(tokens.end(), typeInfo.begin(), typeInfo.end());
  tokens.insert(tokens.end(), value.begin(), value.end());
  tokens.insert(tokens.end(), {TDS_TOKEN_DONEPROC, 0, 0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  TMemoryProtocol protocol(MakeMessage(tokens, 4096));
  TMemoryDecodeContext ctx(&protocol);
  TTDSParamRef ref;
  ref.Name = u"p";
  ref.Direction = pdOutput;
  ref.DataType = dataType;
  ctx.ParamRefs() = {ref};
  TDelivered out;
  ctx.OnSetParamNull = [&](int, int, bool isNull) { out.isNull = isNull; };
  ctx.OnSetParamValue = [&](int, int, const Variant& v) {
    out.value = v;
    ++out.calls;
  };
  std::vector<TTDSValue> values;
  ctx.ReadAll(values);
  return out;
}

}  // namespace

// Integers keep their width (an INTN of 2 bytes is a smallint); a decimal goes to a float
// item as a double and to any other as an exact FMTBcd.
TEST(TTDS7CommandContext, OutputValueConversions) {
  EXPECT_EQ(Deliver({TDS_INT1TYPE}, {200}).value.AsInteger(), 200);
  EXPECT_EQ(Deliver({TDS_INTNTYPE, 2}, {2, 0xFE, 0xFF}).value.VarType(), varSmallint);
  EXPECT_EQ(Deliver({TDS_INT8TYPE}, {1, 0, 0, 0, 0, 0, 0, 0x80}).value.AsInt64(), INT64_MIN + 1);
  EXPECT_EQ(Deliver({TDS_BITTYPE}, {2}).value.AsBoolean(), true);
  // 12.34 as DECIMAL(4,2): sign byte, then 1234 in four bytes.
  const TBytes decimal{TDS_DECIMALNTYPE, 5, 4, 2}, twelve{5, 1, 0xD2, 0x04, 0, 0};
  EXPECT_EQ(Deliver(decimal, twelve, dtFloat).value.VarType(), varDouble);
  EXPECT_DOUBLE_EQ(Deliver(decimal, twelve, dtFloat).value.AsDouble(), 12.34);
  EXPECT_EQ(Deliver(decimal, twelve, dtInt16).value.VarType(), varFMTBcd);
  EXPECT_EQ(Deliver(decimal, twelve, dtInt16).value.AsString(), u"12.34");
}

// A non-null binary output value of no bytes replaces the item's value with an empty
// array; a null one only reports the null flag.
TEST(TTDS7CommandContext, EmptyBinaryOutputIsAnEmptyArray) {
  for (uint8_t type : {TDS7_BIGVARBINTYPE, TDS7_BIGBINARYTYPE}) {
    SCOPED_TRACE(int(type));
    const TBytes typeInfo{type, 10, 0};
    TDelivered out = Deliver(typeInfo, {0, 0});
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.isNull);
    ASSERT_TRUE(out.value.IsArray());
    EXPECT_EQ(out.value.ElementCount(), 0);
    EXPECT_EQ(Deliver(typeInfo, {3, 0, 1, 2, 3}).value.ElementCount(), 3);
    out = Deliver(typeInfo, {0xFF, 0xFF});
    EXPECT_TRUE(out.isNull);
    EXPECT_EQ(out.calls, 0);
  }
}

// A value of a size its resolved type does not have, or of a type the table does not
// know, raises: nothing is read past the value's bytes.
TEST(TTDS7CommandContext, OutputValueOfWrongSizeRaises) {
  const struct {
    TBytes typeInfo, value;
    std::u16string text;
  } cases[] = {
      {{TDS_INTNTYPE, 4}, {3, 1, 2, 3}, u"Broken packet, data length 3 differs from field length 4"},
      {{TDS_FLTNTYPE, 8}, {2, 1, 2}, u"Broken packet, data length 2 differs from field length 8"},
      {{TDS_INTNTYPE, 2}, {4, 1, 2, 3, 4}, u"Broken packet, data length 4 exceeds field length 2"},
      {{0x99}, {1}, u"Unknown Sql type 99"},
  };
  for (const auto& c : cases) {
    try {
      Deliver(c.typeInfo, c.value);
      ADD_FAILURE() << StringToUtf8(c.text);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
}
