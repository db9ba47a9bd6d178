// The command component against the test server: statements and batches with their
// row counts, procedure calls with input, output and Result parameters, array DML,
// table-valued parameters, non-blocking execution and its break, the statement on the
// SQL monitor, and what it sends for a parameterised statement and for a table-valued
// parameter next to what tedious sends for the same.
#include <gtest/gtest.h>

#include <chrono>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "TvpTestUtil.h"
#include "base/KXThreads.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/MSSQLMonitor.h"
#include "sqlserver/Tds7Classes.h"
#include "../PeerTestUtil.h"

namespace {

const char* kConfig = R"({
  "procedures": [
    {"name": "add_one", "params": [{"name": "@a", "type": "int"}, {"name": "@b", "type": "int", "output": true}],
     "body": "SET @b = @a + 1; RETURN 7"},
    {"name": "echo_big", "params": [{"name": "@a", "type": "bigint"}, {"name": "@b", "type": "bigint", "output": true}],
     "body": "SET @b = @a"}
  ]
})";

class TMSSQLServer : public TServerSuite<TMSTestServer> {
 protected:
  static void SetUpTestSuite() { StartServer(kConfig); }
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    PointAtTestServer(c_, server_->Port());
    sql_.SetConnection(&c_);
  }
  void Run(const String& text) {
    sql_.SQL().SetText(text);
    sql_.Execute();
  }
  TMSConnection c_;
  TMSSQL sql_;
};

TEST_F(TMSSQLServer, StatementsBatchesAndRowsAffected) {
  Run(u"CREATE TABLE t_sql (id INT, name NVARCHAR(20))");
  // An internal connect: the connection closes again after the statement.
  EXPECT_FALSE(c_.Connected());
  c_.Connect();
  sql_.SQL().SetText(u"INSERT INTO t_sql VALUES (:id, :name)");
  for (int id : {1, 2, 3}) {
    sql_.ParamByName(u"id")->SetAsInteger(id);
    sql_.ParamByName(u"@name")->SetAsWideString(u"n\u00e9" + IntToStr(id));
    sql_.Execute();
    EXPECT_EQ(sql_.RowsAffected(), 1);
  }
  Run(u"UPDATE t_sql SET name = 'x' WHERE id >= 2");
  EXPECT_EQ(sql_.RowsAffected(), 2);
  // A batch of several statements: the count of the last one.
  Run(u"UPDATE t_sql SET name = 'x' WHERE id >= 2; UPDATE t_sql SET name = 'x' WHERE id = 3");
  EXPECT_EQ(sql_.RowsAffected(), 1);
  Run(u"DELETE FROM t_sql WHERE id = 1; SELECT 1");
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT COUNT(*) FROM t_sql WHERE name = :n)", {Null(), Variant(u"x")})
                .AsInt64(),
            2);
  // A server error arrives as such, and the component can run again.
  EXPECT_THROW(Run(u"SELECT * FROM no_such_table"), Exception);
  Run(u"DELETE FROM t_sql");
  EXPECT_EQ(sql_.RowsAffected(), 2);
}

TEST_F(TMSSQLServer, ProcedureCallsWithOutputAndResult) {
  sql_.Params().CreateParam(ftInteger, u"Result", ptResult);
  sql_.Params().CreateParam(ftInteger, u"a", ptInput)->SetAsInteger(10);
  sql_.Params().CreateParam(ftInteger, u"b", ptOutput);
  EXPECT_EQ(sql_.CreateProcCall(u"add_one"), u"EXEC :Result = add_one :a, :b");
  sql_.Execute();
  EXPECT_EQ(sql_.ParamByName(u"Result")->AsInteger(), 7);
  EXPECT_EQ(sql_.ParamByName(u"b")->AsInteger(), 11);
  sql_.ParamByName(u"a")->SetAsInteger(41);
  sql_.Execute();
  EXPECT_EQ(sql_.ParamByName(u"b")->AsInteger(), 42);
  // The same call as text, with the output marker in the text.
  sql_.SQL().SetText(u"EXEC add_one :a, :b OUTPUT");
  sql_.ParamByName(u"a")->SetAsInteger(1);
  sql_.ParamByName(u"b")->SetParamType(ptInputOutput);
  sql_.Execute();
  EXPECT_EQ(sql_.ParamByName(u"b")->AsInteger(), 2);
  // No parameters: the server describes them.
  TMSSQL bare;
  bare.SetConnection(&c_);
  EXPECT_EQ(bare.CreateProcCall(u"add_one"), u"EXEC :RETURN_VALUE = add_one :a, :b");
  ASSERT_EQ(bare.Params().Count(), 3);
  EXPECT_EQ(bare.Params()[0]->ParamType(), ptResult);
  EXPECT_EQ(bare.ParamByName(u"a")->ParamType(), ptInput);
  EXPECT_EQ(bare.ParamByName(u"b")->ParamType(), ptInputOutput);
  EXPECT_EQ(bare.ParamByName(u"a")->DataType(), ftInteger);
  bare.ParamByName(u"a")->SetAsInteger(99);
  bare.Execute();
  EXPECT_EQ(bare.ParamByName(u"b")->AsInteger(), 100);
  EXPECT_EQ(bare.Params()[0]->AsInteger(), 7);
}

// Integers of every width arrive as the values they hold: a signed byte is no TINYINT
// (-5 would be 251), the unsigned tops do not wrap. In a parameterised statement (read back
// by us and by tedious and tsql) and in a procedure call.
TEST_F(TMSSQLServer, IntegerParametersOfEveryWidthKeepTheirValues) {
  struct TCase {
    TFieldType type;
    int64_t value;
  };
  const TCase cases[] = {{ftShortint, -128}, {ftShortint, -5},    {ftShortint, 127},
                         {ftByte, 255},      {ftWord, 65535},     {ftLongWord, 4294967295LL},
                         {ftSmallint, -32768}, {ftInteger, -2147483647 - 1}, {ftLargeint, INT64_MIN}};
  Run(u"CREATE TABLE t_ints (id INT, v BIGINT)");
  c_.Connect();
  TMSSQL proc;
  proc.SetConnection(&c_);
  sql_.SQL().SetText(u"INSERT INTO t_ints VALUES (:id, :v)");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Variant value(static_cast<long long>(cases[i].value));
    proc.Params().Clear();
    proc.Params().CreateParam(cases[i].type, u"a", ptInput)->SetValue(value);
    proc.Params().CreateParam(ftLargeint, u"b", ptOutput);
    proc.CreateProcCall(u"echo_big");
    proc.Execute();
    EXPECT_EQ(proc.ParamByName(u"b")->Value().AsInt64(), cases[i].value);

    sql_.ParamByName(u"id")->SetAsInteger(int(i));
    sql_.ParamByName(u"v")->SetDataType(cases[i].type);
    sql_.ParamByName(u"v")->SetValue(value);
    sql_.Execute();
  }
  TMSQuery q;
  q.SetConnection(&c_);
  q.SetSQLText(u"SELECT id, v FROM t_ints ORDER BY id");
  q.Open();
  for (const TCase& c : cases) {
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName(u"v")->AsLargeInt(), c.value) << q.FieldByName(u"id")->AsInteger();
    q.Next();
  }
  EXPECT_TRUE(q.Eof());
  if (!HavePeers()) KVOR_PEER_MISSING() << "tsql or tedious missing (npm ci in tools/tdsserver/peers)";
  const auto peers = PeerValues(server_->Port(), "SELECT id, v FROM t_ints ORDER BY id");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto at = peers.find({int(i), "v"});
    ASSERT_NE(at, peers.end()) << i;
    EXPECT_EQ(at->second.first, std::to_string(cases[i].value)) << "tedious, row " << i;
    EXPECT_EQ(at->second.second, std::to_string(cases[i].value)) << "tsql, row " << i;
  }
}

// National text parameters and statement texts at every TDS version: the values come back
// whole (the collation of their TYPE_INFO only from 7.1 on, PLP from 7.2 on); before 7.2 a
// value over 4000 characters is refused before anything is sent, and a statement over 4000
// characters goes as NTEXT.
TEST(TMSSQLVersions, NationalTextParametersAtEveryVersion) {
  const String hello(u"h\u00e9llo \u4e16\u754c"), full(4000, u'y'), over(4001, u'z');
  const String longText = u"SELECT :s AS v, :n AS w -- " + String(4000, u'c');
  for (const char* version : {"7.0", "7.1", "7.2", "7.4"}) {
    SCOPED_TRACE(version);
    TMSTestServer server(std::string(R"({"tds_version": ")") + version + "\"}");
    ASSERT_NE(server.Port(), 0);
    TMSConnection c;
    PointAtTestServer(c, server.Port());
    c.Connect();
    const bool plp = std::string(version) >= "7.2";
    for (const String& sql : {String(u"SELECT :s AS v, :n AS w"), longText}) {
      for (const String& n : {full, over}) {
        SCOPED_TRACE(n.size());
        TMSQuery q;
        q.SetConnection(&c);
        q.SetSQLText(sql);
        q.ParamByName(u"s")->SetAsWideString(hello);
        q.ParamByName(u"n")->SetAsWideString(n);
        if (n.size() > 4000 && !plp) {
          try {
            q.Open();
            ADD_FAILURE() << "accepted";
          } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), u"US_VARBYTE size 4001 exceeds max length 4000");
          }
          continue;
        }
        q.Open();
        EXPECT_EQ(q.FieldByName(u"v")->AsString(), hello);
        EXPECT_EQ(q.FieldByName(u"w")->AsString(), n);
      }
    }
    EXPECT_EQ(ScalarValue(c, u"SELECT 5 AS v"), 5);
    c.Disconnect();
  }
}

// A sql_variant value longer than the type holds (8016 bytes; 8000 bytes of varchar or
// varbinary, 4000 characters of nvarchar) is refused by name before anything is sent; the
// connection runs the next statement.
TEST_F(TMSSQLServer, OversizedVariantParameterIsRefusedByName) {
  c_.Connect();
  const Variant kCases[] = {Variant(String(4001, u'x')), Variant(AnsiString(std::string(8001, 'x'), 1252)),
                            BytesToVariant(TBytes(8001, 7))};
  for (const Variant& value : kCases) {
    sql_.SQL().SetText(u"SELECT :big AS v");
    TMSParam& p = *sql_.ParamByName(u"big");
    p.SetDataType(ftVariant);
    p.SetValue(value);
    const size_t sent = server_->Received().size();
    try {
      sql_.Execute();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      const std::string m = StringToUtf8(e.Message());
      EXPECT_NE(m.find("big"), std::string::npos) << m;
      EXPECT_NE(m.find("8016"), std::string::npos) << m;
      EXPECT_EQ(m.find("Assertion"), std::string::npos) << m;
    }
    EXPECT_EQ(server_->Received().size(), sent);
    EXPECT_EQ(c_.ExecSQL(u"SET :Result = 6 * 7").AsInteger(), 42);
  }
  // At the limit the value goes through whole.
  TMSQuery q;
  q.SetConnection(&c_);
  q.SetSQLText(u"SELECT :v AS v");
  q.ParamByName(u"v")->SetDataType(ftVariant);
  q.ParamByName(u"v")->SetValue(Variant(String(4000, u'y')));
  q.Open();
  EXPECT_EQ(q.FieldByName(u"v")->AsString(), String(4000, u'y'));
}

// A parameter named in the text whose object the application removed afterwards is an
// error that names it; nothing is sent and the component runs again once it is back.
TEST_F(TMSSQLServer, ParameterRemovedAfterTheTextIsNamed) {
  c_.Connect();
  sql_.SQL().SetText(u"SELECT :a AS v");
  sql_.Params().Clear();
  const size_t sent = server_->Received().size();
  try {
    sql_.Execute();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Parameter 'a' not found");
  }
  EXPECT_EQ(server_->Received().size(), sent);
  sql_.SQL().SetText(u"SELECT :a AS v");
  sql_.ParamByName(u"a")->SetAsInteger(5);
  sql_.Execute();
}

TEST_F(TMSSQLServer, ArrayDmlFromAnOffset) {
  Run(u"CREATE TABLE t_arr (a INT, b NVARCHAR(10))");
  sql_.SQL().SetText(u"INSERT INTO t_arr VALUES (:a, :b)");
  TMSParam& a = *sql_.ParamByName(u"a");
  TMSParam& b = *sql_.ParamByName(u"b");
  a.SetDataType(ftInteger);
  b.SetDataType(ftWideString);
  a.SetValueCount(5);
  b.SetValueCount(5);
  for (int i = 0; i < 5; ++i) {
    a.SetValues(i, Variant(i * 10));
    b.SetValues(i, Variant(String(u"r") + IntToStr(i)));
  }
  sql_.Execute(3, 2);  // rows 2, 3 and 4
  EXPECT_EQ(sql_.RowsAffected(), 3);
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT SUM(a) FROM t_arr)").AsInt64(), 20 + 30 + 40);
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT MIN(b) FROM t_arr)", {Null()}).AsString(), u"r2");
}

// The provider command has no output stream: ExecuteForXML fails with its error, once,
// before anything is sent, and the component runs the next statement.
TEST_F(TMSSQLServer, ExecuteForXmlFailsOnceBeforeSending) {
  c_.Connect();
  sql_.SQL().SetText(u"SELECT 1 AS a FOR XML RAW");
  const size_t sent = server_->Received().size();
  for (int round = 0; round < 2; ++round) {
    try {
      sql_.ExecuteForXML();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Property OutputStream is not implemented");
    }
  }
  EXPECT_EQ(server_->Received().size(), sent);
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = 6 * 7").AsInteger(), 42);
}

// The rows of a table type as the application fills them, for the parameter's table.
std::unique_ptr<TTDSTableTypeRecordSet> TableRows(TMSConnection& c, const String& typeName,
                                                  const std::vector<std::pair<int32_t, const char16_t*>>& rows) {
  auto tt = std::make_unique<TTDSTableTypeRecordSet>();
  tt->CreateCommand();
  tt->GetCommand()->SetConnection(c.MSConnection());
  tt->SetProp(TTDSTableTypeRecordSet::prTableTypeName, Variant(typeName));
  tt->Open();
  AddTvpRows(tt->Data(), rows);
  return tt;
}

TEST_F(TMSSQLServer, TableValuedParameterRowsReachTheServer) {
  c_.Connect();
  Run(u"CREATE TYPE dbo.KvRows AS TABLE (v int NOT NULL, s nvarchar(10))");
  Run(u"CREATE TABLE t_tvp (v INT, s NVARCHAR(10))");
  const auto rows = TableRows(c_, u"dbo.KvRows", {{1, u"one"}, {2, nullptr}, {-7, u"\u00e9t\u00e9"}});
  sql_.SQL().SetText(u"INSERT INTO t_tvp SELECT v, s FROM :rows");
  TMSParam* p = sql_.ParamByName(u"rows");
  p->SetTableTypeName(u"dbo.KvRows");
  TMSSQLTableObject* table = p->AsTable();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(p->IsNull());  // no rows attached yet
  table->SetData(rows.get());
  EXPECT_FALSE(p->IsNull());
  sql_.Execute();
  EXPECT_EQ(sql_.RowsAffected(), 3);
  struct TCase {
    const char16_t* Expr;
    Variant Want;
  };
  const TCase cases[] = {
      {u"SELECT COUNT(*) FROM t_tvp", Variant(3)},
      {u"SELECT SUM(v) FROM t_tvp", Variant(-4)},
      {u"SELECT s FROM t_tvp WHERE v = 1", Variant(u"one")},
      {u"SELECT s FROM t_tvp WHERE v = -7", Variant(u"\u00e9t\u00e9")},
      {u"SELECT COUNT(*) FROM t_tvp WHERE v = 2 AND s IS NULL", Variant(1)},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Expr));
    EXPECT_EQ(c_.ExecSQL(String(u"SET :Result = (") + k.Expr + u")", {Null()}).AsString(), k.Want.AsString());
  }
  // The same parameter runs again with the rows the application added since.
  AddTvpRows(rows->Data(), {{10, u"ten"}});
  sql_.Execute();
  EXPECT_EQ(sql_.RowsAffected(), 4);
}

// An empty byte string arrives empty, not null, whichever length form carries it: the
// 2-byte length of an input or the PLP form of an input-output parameter.
TEST_F(TMSSQLServer, EmptyBytesStayEmptyInEveryLengthForm) {
  c_.Connect();
  for (TParamType dir : {ptInput, ptInputOutput}) {
    SCOPED_TRACE(int(dir));
    sql_.SQL().SetText(u"SET :r = ISNULL(DATALENGTH(:b), -1)");
    TMSParam& r = *sql_.ParamByName(u"r");
    r.SetDataType(ftInteger);
    r.SetParamType(ptOutput);
    TMSParam& b = *sql_.ParamByName(u"b");
    b.SetParamType(dir);
    b.SetAsBytes(TBytes());
    sql_.Execute();
    EXPECT_EQ(r.Value().AsInteger(), 0);
  }
}

// The table-valued parameter of a statement run by the command component, next to what
// tedious sends for the same rows.
TEST(TMSSQLTedious, TvpAsTediousSendsIt) {
  const std::string tedious = TvpPart(TediousTvp("tvp"));
  if (tedious.empty()) KVOR_PEER_MISSING() << "no tedious recording of the TVP in " KVOR_TEDIOUS_REQUESTS;
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSConnection c;
  PointAtTestServer(c, server.Port());
  c.Connect();
  c.ExecSQL(u"CREATE TYPE dbo.KvList AS TABLE (v int, s nvarchar(10))");
  const auto rows = TableRows(c, u"dbo.KvList", {{1, u"one"}, {2, nullptr}});
  TMSSQL sql;
  sql.SetConnection(&c);
  sql.SQL().SetText(u"SELECT v, s FROM :t");
  sql.ParamByName(u"t")->AsTable()->SetData(rows.get());
  sql.Execute();
  std::string ours;
  for (const auto& m : server.Received())
    if (m.Type == 3) ours = TvpPart(Hex(m.Payload));
  EXPECT_EQ(ours, kKvListTvp);
  EXPECT_EQ(tedious, AsTediousSendsIt(ours));
}

// The non-blocking execute reads its response on a worker thread.
class TMSSQLServerThreads : public TMSSQLServer {};

TEST_F(TMSSQLServerThreads, NonBlockingExecuteEndsOnTheMainThreadOrByBreak) {
  c_.Connect();
  sql_.SetNonBlocking(true);
  bool ended = false, ok = false;
  sql_.AfterExecute = [&](TObject*, bool result) { ended = true, ok = result; };
  sql_.SQL().SetText(u"SET :r = 6 * 7");
  sql_.ParamByName(u"r")->SetDataType(ftInteger);
  sql_.ParamByName(u"r")->SetParamType(ptOutput);
  sql_.Execute();
  for (int i = 0; i < 200 && !ended; ++i) TKXDispatcher::WaitAndProcess(50);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(sql_.Executing());
  EXPECT_EQ(sql_.ParamByName(u"r")->AsInteger(), 42);

  ended = false;
  Run(u"WAITFOR DELAY '00:00:20'");
  EXPECT_TRUE(sql_.Executing());
  try {
    sql_.Execute();
    ADD_FAILURE() << "a second execute ran";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Operation cannot be performed while executing asynchronously");
  }
  const auto start = std::chrono::steady_clock::now();
  sql_.BreakExec();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(sql_.Executing());
  EXPECT_TRUE(ended);
  // The connection serves the next statement.
  sql_.SetNonBlocking(false);
  bool okAfter = false;
  sql_.AfterExecute = [&](TObject*, bool result) { okAfter = result; };
  sql_.SQL().SetText(u"SET :r = 1");
  sql_.ParamByName(u"r")->SetDataType(ftInteger);  // a new parameter: the last text had none
  sql_.ParamByName(u"r")->SetParamType(ptOutput);
  sql_.Execute();
  EXPECT_TRUE(okAfter);
  EXPECT_EQ(sql_.ParamByName(u"r")->AsInteger(), 1);
}

TEST_F(TMSSQLServer, StatementAndDebugParametersReachTheMonitor) {
  TMSSQLMonitor monitor;
  std::vector<std::pair<TYKTraceFlag, String>> seen;
  monitor.OnSQL = [&](TObject*, const String& text, TYKTraceFlag flag) { seen.emplace_back(flag, text); };
  sql_.SQL().SetText(u"SELECT :v");
  sql_.ParamByName(u"v")->SetAsInteger(5);
  sql_.Execute();
  sql_.SetDebug(true);
  sql_.Execute();
  int statements = 0;
  bool params = false;
  for (const auto& [flag, text] : seen) {
    statements += flag == tfExecute && text.find(u"SELECT @v") != String::npos;
    params = params || (flag == tfParams && text.find(u":v") != String::npos && text.find(u"5") != String::npos);
  }
  EXPECT_EQ(statements, 2);
  EXPECT_TRUE(params);
}

// What we send for a statement with an integer and a text parameter, next to what
// tedious sends for the same statement: both an sp_executesql RPC (procedure id 10) with
// the same statement text and the same parameter values, as tshark decodes them.
TEST(TMSSQLTedious, ExecuteSqlAsTediousSendsIt) {
  if (Shell("test -d " KVOR_SOURCE_DIR "/tools/tdsserver/peers/node_modules/tedious && echo y") != "y\n")
    KVOR_PEER_MISSING() << "tedious is not installed (npm ci in tools/tdsserver/peers)";
  const auto lastRequest = [](const TMSTestServer& s) {
    const std::vector<TMSTestServer::TMessage> all = s.Received();
    for (size_t i = all.size(); i-- > 0;)
      if (all[i].Type == 3) return all[i];
    return TMSTestServer::TMessage{};
  };
  const auto decode = [](const TMSTestServer::TMessage& m) {
    std::vector<uint8_t> b = {m.Type, 1, uint8_t((m.Payload.size() + 8) >> 8), uint8_t(m.Payload.size() + 8), 0, 0, 1, 0};
    b.insert(b.end(), m.Payload.begin(), m.Payload.end());
    return Shell("echo " + Hex(b) + " | python3 " KVOR_SOURCE_DIR
                 "/tests/sqlserver/tds_pcap.py -e tds.rpc.proc_id -e tds.type_varbyte.data.int");
  };
  const std::string statement = "UPDATE t SET v = @v WHERE id = @id";

  TMSTestServer theirs("{}");
  ASSERT_NE(theirs.Port(), 0);
  const std::string job = R"J({"port": )J" + std::to_string(theirs.Port()) +
                          R"J(, "user": "test", "password": "Test-Passw0rd", "steps": [)J"
                          R"J({"executesql": "CREATE TABLE t (id INT, v INT)"}, {"executesql": ")J" + statement +
                          R"J(", "params": [{"name": "v", "type": "Int", "value": 5}, {"name": "id", "type": "Int", "value": 7}]}]})J";
  Shell("echo '" + job + "' | node " KVOR_SOURCE_DIR "/tools/tdsserver/peers/client.js - >/dev/null");
  const TMSTestServer::TMessage tedious = lastRequest(theirs);
  ASSERT_EQ(tedious.Type, 3);

  TMSTestServer ours("{}");
  ASSERT_NE(ours.Port(), 0);
  TMSConnection c;
  PointAtTestServer(c, ours.Port());
  c.ExecSQL(u"CREATE TABLE t (id INT, v INT)");
  TMSSQL sql;
  sql.SetConnection(&c);
  sql.SQL().SetText(u"UPDATE t SET v = :v WHERE id = :id");
  sql.ParamByName(u"v")->SetAsInteger(5);
  sql.ParamByName(u"id")->SetAsInteger(7);
  sql.Execute();
  const TMSTestServer::TMessage mine = lastRequest(ours);
  ASSERT_EQ(mine.Type, 3);

  EXPECT_EQ(decode(mine), decode(tedious));
  EXPECT_EQ(decode(mine), "10;5|7\n");
  // The statement text is the same UTF-16 run in both requests.
  std::vector<uint8_t> text;
  for (char ch : statement) text.insert(text.end(), {uint8_t(ch), 0});
  for (const auto* m : {&mine, &tedious})
    EXPECT_NE(std::search(m->Payload.begin(), m->Payload.end(), text.begin(), text.end()), m->Payload.end());
}

}  // namespace
