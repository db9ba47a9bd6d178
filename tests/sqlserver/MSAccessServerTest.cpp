// The connection component against the test server: connect, ExecSQL with its Result
// value, the server process id, information messages reaching OnInfoMessage and the
// monitor, transactions over two connections, pooling, a lost connection, and what the
// login and the after-connect batch look like to tshark's TDS dissector.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MSTestServer.h"
#include "MSComponentTestUtil.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSConnectionPool.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSSQLMonitor.h"
#include "sqlserver/MSTransaction.h"
#include "sqlserver/Tds7Classes.h"
#include "../PeerTestUtil.h"

namespace {

int CountOf(const std::vector<String>& batches, const String& part) {
  int n = 0;
  for (const String& b : batches) n += b.find(part) != String::npos;
  return n;
}

class TMSConnectionServer : public TServerSuite<TMSTestServer> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    PointAtTestServer(c_, server_->Port());
  }
  TMSConnection c_;
};

TEST_F(TMSConnectionServer, ConnectExecSqlAndTheServerProcessId) {
  c_.Connect();
  ASSERT_TRUE(c_.Connected());
  EXPECT_FALSE(c_.Database().empty());  // the server's current database
  EXPECT_GE(c_.GetServerMajorVer(), 9);
  c_.ExecSQL(u"CREATE TABLE t_exec (id INT, name NVARCHAR(20))");
  c_.ExecSQL(u"INSERT INTO t_exec VALUES (:id, :name)", {Variant(7), Variant(String(u"seven"))});
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT name FROM t_exec WHERE id = :id)", {Null(), Variant(7)}).AsString(),
            u"seven");
  const int spid = c_.GetSPID();
  EXPECT_GT(spid, 0);
  const int asked = CountOf(server_->Batches(), u"@@SPID") + server_->Count(3);
  EXPECT_EQ(c_.GetSPID(), spid);
  EXPECT_EQ(CountOf(server_->Batches(), u"@@SPID") + server_->Count(3), asked);  // cached
  // Another session gets another id: the cache does not outlive the connection.
  TMSConnection other;
  PointAtTestServer(other, server_->Port());
  other.Connect();
  c_.Disconnect();
  c_.Connect();
  EXPECT_NE(c_.GetSPID(), other.GetSPID());
  // The new session's id, not the old one's.
  const int now = c_.ExecSQL(u"SET :Result = @@SPID").AsInteger();
  EXPECT_NE(now, spid);
  EXPECT_EQ(c_.GetSPID(), now);
}

TEST_F(TMSConnectionServer, VersionReadersConnectOnlyForTheReading) {
  EXPECT_FALSE(c_.GetServerVersion().empty());
  EXPECT_FALSE(c_.Connected());
}

TEST_F(TMSConnectionServer, InfoMessagesReachOnInfoMessageAndTheMonitor) {
  TMSSQLMonitor monitor;
  std::vector<String> shown;
  monitor.OnSQL = [&shown](TObject*, const String& text, TYKTraceFlag flag) {
    if (flag == tfMessage) shown.push_back(text);
  };
  std::vector<String> messages;
  c_.OnInfoMessage = [&messages](TMSConnection*, EYKError& e) { messages.push_back(e.Message()); };
  c_.Connect();
  c_.ExecSQL(u"PRINT 'hello there'");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), u"hello there");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), u"Info Message: hello there: test@127.0.0.1");
}

TEST_F(TMSConnectionServer, StatementsAndConnectsReachTheMonitor) {
  TMSSQLMonitor monitor;
  std::vector<std::pair<TYKTraceFlag, String>> seen;
  monitor.OnSQL = [&seen](TObject*, const String& text, TYKTraceFlag flag) { seen.emplace_back(flag, text); };
  c_.Connect();
  c_.ExecSQL(u"SELECT 1");
  EXPECT_THROW(c_.ExecSQL(u"SELECT * FROM no_such_table"), EDatabaseError);
  c_.Disconnect();
  auto has = [&seen](TYKTraceFlag f, const String& part) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const auto& e) { return e.first == f && e.second.find(part) != String::npos; });
  };
  EXPECT_TRUE(has(tfConnect, u"Connect: test@127.0.0.1"));
  EXPECT_TRUE(has(tfExecute, u"SELECT 1"));
  EXPECT_TRUE(has(tfError, u"no_such_table"));
  EXPECT_TRUE(has(tfConnect, u"Disconnect: test@127.0.0.1"));
  // The password is never shown.
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(),
                           [](const auto& e) { return e.second.find(u"Test-Passw0rd") != String::npos; }));
}

// The server locks a database a transaction wrote to: the two connections work in two.
TEST_F(TMSConnectionServer, TransactionOverTwoConnections) {
  TMSConnection second;
  PointAtTestServer(second, server_->Port());
  c_.SetDatabase(u"master");
  second.SetDatabase(u"testdb");
  c_.ExecSQL(u"CREATE TABLE t_tx (id INT)");
  second.ExecSQL(u"CREATE TABLE t_tx (id INT)");
  TMSTransaction t;
  t.AddConnection(&c_);
  t.AddConnection(&second);
  std::vector<std::string> events;
  t.OnStart = [&events](TObject*) { events.push_back("start"); };
  t.OnCommit = [&events](TObject*) { events.push_back("commit"); };
  t.OnRollback = [&events](TObject*) { events.push_back("rollback"); };
  auto rows = [](TMSConnection& c) { return c.ExecSQL(u"SET :Result = (SELECT COUNT(*) FROM t_tx)").AsInteger(); };

  second.Disconnect();
  t.StartTransaction();
  EXPECT_TRUE(second.Connected());  // starting connects a closed connection
  EXPECT_TRUE(c_.InTransaction() && second.InTransaction());
  c_.ExecSQL(u"INSERT INTO t_tx VALUES (1)");
  second.ExecSQL(u"INSERT INTO t_tx VALUES (2)");
  EXPECT_THROW(t.StartTransaction(), EDatabaseError);
  t.Rollback();
  EXPECT_EQ(rows(c_) + rows(second), 0);

  t.StartTransaction();
  c_.ExecSQL(u"INSERT INTO t_tx VALUES (1)");
  t.Savepoint(u"sp 1");
  c_.ExecSQL(u"INSERT INTO t_tx VALUES (3)");
  t.RollbackToSavepoint(u"sp 1");
  second.ExecSQL(u"INSERT INTO t_tx VALUES (2)");
  t.Commit();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(rows(c_), 1);
  EXPECT_EQ(rows(second), 1);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "rollback", "start", "commit"}));

  // Disconnecting one connection ends the transaction with its close action (rollback).
  t.StartTransaction();
  c_.ExecSQL(u"INSERT INTO t_tx VALUES (8)");
  second.ExecSQL(u"INSERT INTO t_tx VALUES (9)");
  second.Disconnect();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(rows(c_), 1);
  EXPECT_EQ(rows(second), 1);
}

TEST_F(TMSConnectionServer, DefaultTransactionOfTheConnection) {
  c_.Connect();
  c_.ExecSQL(u"CREATE TABLE t_dtx (id INT)");
  c_.StartTransaction();
  c_.ExecSQL(u"INSERT INTO t_dtx VALUES (1)");
  c_.Rollback();
  c_.StartTransaction();
  c_.ExecSQL(u"INSERT INTO t_dtx VALUES (2)");
  c_.Commit();
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT SUM(id) FROM t_dtx)").AsInteger(), 2);
}

// Under MARS two datasets and a statement share one connection: each command has an
// SMP session of its own, and the rows of both datasets are read in turn.
TEST_F(TMSConnectionServer, MarsKeepsTwoResultsOpenOnOneConnection) {
  c_.Options().SetMultipleActiveResultSets(true);
  c_.Options().SetMultipleConnections(false);  // no extra connection to fall back on
  c_.Connect();
  ASSERT_NE(c_.MSConnection()->Connector()->Protocol().SmpMultiplexer(), nullptr);
  const int logins = server_->Count(0x10);
  c_.ExecSQL(u"CREATE TABLE t_mars (id INT); INSERT t_mars VALUES (1), (2), (3), (4)");
  TMSQuery a, b;
  const std::pair<TMSQuery*, const char16_t*> queries[] = {{&a, u"SELECT id FROM t_mars ORDER BY id"},
                                                           {&b, u"SELECT id * 10 FROM t_mars ORDER BY id"}};
  for (const auto& [q, text] : queries) {
    q->SetConnection(&c_);
    q->SetFetchAll(false);
    q->SetFetchRows(1);  // the rest of each response stays on the wire
    q->SetSQLText(text);
    q->Open();
  }
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = (SELECT MAX(id) FROM t_mars)").AsInteger(), 4);
  std::vector<int> seenA, seenB;
  while (!a.Eof() || !b.Eof()) {
    for (auto [q, seen] : {std::pair{&a, &seenA}, std::pair{&b, &seenB}}) {
      if (q->Eof()) continue;
      seen->push_back(q->Fields().Fields(0)->AsInteger());
      q->Next();
    }
  }
  EXPECT_EQ(seenA, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(seenB, (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(server_->Count(0x10), logins);  // no second login
}

// The TDS record set cannot hand a batch's next result to another dataset, so
// OpenDatasets refuses before any handler runs or anything is sent; a dataset with a
// server cursor is named in the error first.
TEST_F(TMSConnectionServer, OpenDatasetsRefusesBeforeSending) {
  c_.Connect();
  struct TCase {
    const char* Name;
    TMSCursorType SecondCursor;
    String Message;
  };
  const TCase cases[] = {
      {"default result sets", ctDefaultResultSet,
       u"OpenDatasets is not supported: the provider cannot open a batch's results in several datasets"},
      {"a keyset cursor", ctKeyset, u"q2: Unallowable cursor type. Supported only ctDefaultResultSet."},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMSQuery q1, q2;
    q1.SetName(u"q1");
    q2.SetName(u"q2");
    int handlers = 0;
    for (TMSQuery* q : {&q1, &q2}) {
      q->SetConnection(&c_);
      q->SetSQLText(u"SELECT :id");
      q->ParamByName(u"id")->SetAsInteger(1);
      q->BeforeOpen = [&handlers](TDataSet*) { ++handlers; };
    }
    q2.SetCursorType(k.SecondCursor);
    const size_t sent = server_->Received().size();
    try {
      c_.OpenDatasets({&q1, &q2});
      ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), k.Message);
    }
    EXPECT_EQ(server_->Received().size(), sent);
    EXPECT_EQ(handlers, 0);
    EXPECT_FALSE(q1.Active() || q2.Active());
    EXPECT_TRUE(q1.BeforeOpen && q2.BeforeOpen);
  }
  c_.OpenDatasets({});  // nothing to open
}

TEST_F(TMSConnectionServer, PoolingHandsTheSessionOutAgainWithItsSettings) {
  TMSConnectionPoolManager::ClearPools();
  c_.SetPooling(true);
  c_.SetDatabase(u"master");  // the key: an empty name would become the server's after connecting
  c_.Options().SetDefaultLockTimeout(1234);
  c_.Options().SetFailoverPartner(u"mirror");
  c_.Options().SetMultipleActiveResultSets(true);
  c_.Connect();
  ASSERT_NE(c_.MSConnection(), nullptr);
  EXPECT_EQ(c_.MSConnection()->Options.DefaultLockTimeout, 1234);
  EXPECT_EQ(c_.MSConnection()->Options.FailoverPartner, u"mirror");
  EXPECT_TRUE(c_.MSConnection()->Options.MultipleActiveResultSets);
  EXPECT_NE(c_.MSConnection()->Connector()->Protocol().SmpMultiplexer(), nullptr);
  const int spid = c_.GetSPID();
  c_.Disconnect();
  EXPECT_EQ(c_.IConnection(), nullptr);  // back in the pool
  c_.Connect();
  EXPECT_EQ(c_.GetSPID(), spid);
  // The pooled session still multiplexes: two results open at once.
  TMSQuery a, b;
  for (TMSQuery* q : {&a, &b}) {
    q->SetConnection(&c_);
    q->SetFetchAll(false);
    q->SetFetchRows(1);
    q->SetSQLText(u"SELECT 1 UNION ALL SELECT 2");
    q->Open();
  }
  for (TMSQuery* q : {&a, &b}) {
    q->Next();
    EXPECT_EQ(q->Fields().Fields(0)->AsInteger(), 2);
  }
  // The session goes back to the pool: the datasets on it close first.
  c_.Disconnect();
  EXPECT_FALSE(a.Active() || b.Active());
  TMSConnectionPoolManager::ClearPools();
}

// A component destroyed while connected disconnects through its own overrides: a
// pooled session goes back to its pool (and is handed out again), an open dataset on it
// closes first.
TEST_F(TMSConnectionServer, DestroyedWhileConnected) {
  for (const bool pooling : {false, true}) {
    SCOPED_TRACE(pooling ? "pooled" : "own session");
    TMSConnectionPoolManager::ClearPools();
    TMSQuery q;
    int spid = 0;
    {
      TMSConnection c;
      PointAtTestServer(c, server_->Port());
      c.SetPooling(pooling);
      c.Connect();
      spid = c.GetSPID();
      q.SetConnection(&c);
      q.SetSQLText(u"SELECT 1 UNION ALL SELECT 2");
      q.SetFetchAll(false);
      q.SetFetchRows(1);
      q.Open();
    }
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(q.Connection(), nullptr);
    TMSConnection next;
    PointAtTestServer(next, server_->Port());
    next.SetPooling(pooling);
    next.Connect();
    EXPECT_EQ(next.GetSPID() == spid, pooling);
    EXPECT_EQ(next.ExecSQL(u"SET :Result = 5", {Null()}).AsInteger(), 5);
  }
  TMSConnectionPoolManager::ClearPools();
}

// A pooled take costs no round trip of its own: the session is already in the
// component's database, so no USE goes out; one that was moved elsewhere is moved back.
TEST_F(TMSConnectionServer, PooledTakeSendsNoUseForTheCurrentDatabase) {
  TMSConnectionPoolManager::ClearPools();
  c_.SetPooling(true);
  c_.SetDatabase(u"testdb");
  c_.Connect();
  c_.Disconnect();
  const int before = CountOf(server_->Batches(), u"USE ");
  for (int i = 0; i < 3; ++i) {
    c_.Connect();
    c_.Disconnect();
  }
  EXPECT_EQ(CountOf(server_->Batches(), u"USE "), before);
  c_.Connect();
  c_.ExecSQL(u"USE master");
  c_.Disconnect();
  c_.Connect();
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = DB_NAME()", {Null()}).AsString(), u"testdb");
  c_.Disconnect();
  TMSConnectionPoolManager::ClearPools();
}

// A component that asked for no database shows the server's after connecting, yet its
// next connect looks in the same pool and takes the session it gave back, without a
// second login; a session moved by USE comes back in the database first shown.
TEST_F(TMSConnectionServer, PooledSessionOfAnEmptyDatabaseIsTakenAgain) {
  TMSConnectionPoolManager::ClearPools();
  c_.SetPooling(true);
  c_.Connect();
  const String shown = c_.Database();
  EXPECT_FALSE(shown.empty());
  const int spid = c_.GetSPID();
  const int logins = server_->Count(0x10);
  c_.Disconnect();
  c_.Connect();
  EXPECT_EQ(c_.GetSPID(), spid);
  EXPECT_EQ(server_->Count(0x10), logins);
  const String other = SameText(shown, u"master") ? u"testdb" : u"master";
  c_.ExecSQL(u"USE " + other);
  c_.Disconnect();
  c_.Connect();
  EXPECT_EQ(c_.GetSPID(), spid);
  EXPECT_EQ(c_.ExecSQL(u"SET :Result = DB_NAME()", {Null()}).AsString(), shown);
  c_.ExecSQL(u"USE " + other);
  c_.Disconnect();
  // Another component asking for no database is handed the session in the login's.
  TMSConnection fresh;
  PointAtTestServer(fresh, server_->Port());
  fresh.SetPooling(true);
  fresh.Connect();
  EXPECT_EQ(fresh.GetSPID(), spid);
  EXPECT_EQ(fresh.Database(), shown);
  EXPECT_EQ(fresh.ExecSQL(u"SET :Result = DB_NAME()", {Null()}).AsString(), shown);
  fresh.Disconnect();
  // Asked for by name now, even the same one: a pool of its own.
  c_.SetDatabase(shown);
  c_.Connect();
  EXPECT_NE(c_.GetSPID(), spid);
  c_.Disconnect();
  TMSConnectionPoolManager::ClearPools();
}

TEST(TMSConnectionLost, StatementOnALostConnectionFailsAndTheComponentKnows) {
  auto server = std::make_unique<TMSTestServer>();
  ASSERT_NE(server->Port(), 0);
  TMSConnection c;
  PointAtTestServer(c, server->Port());
  c.Options().SetLocalFailover(true);
  std::vector<TConnLostCause> causes;
  c.OnConnectionLost = [&causes](TObject*, TComponent*, TConnLostCause cause, TRetryMode& mode) {
    causes.push_back(cause);
    mode = rmRaise;
  };
  std::vector<bool> heard;
  TObject client;
  TDBAccessUtils::RegisterClient(c, &client, [&heard](bool connecting) { heard.push_back(connecting); });
  c.Connect();
  c.StartTransaction();
  server.reset();  // the server goes away with the session
  EXPECT_THROW(c.ExecSQL(u"SELECT 1"), Exception);
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(causes, std::vector<TConnLostCause>{clExecute});
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  EXPECT_THROW(c.Connect(), Exception);  // nothing listens any more
}

// A pooled session found lost: the datasets on it close while it still exists, and it
// does not go back to the pool as usable: the next connect logs in anew.
TEST(TMSConnectionLost, PooledSessionClosesItsClientsFirstAndIsNotReused) {
  TMSTestServer server(R"js({"scripts": [{"sql": "SELECT 2", "fault": {"close": true}}]})js");
  ASSERT_NE(server.Port(), 0);
  TMSConnectionPoolManager::ClearPools();
  TMSConnection c;
  PointAtTestServer(c, server.Port());
  c.SetPooling(true);
  c.Options().SetMultipleActiveResultSets(true);
  c.Connect();
  const int spid = c.GetSPID();
  TMSQuery q;
  q.SetConnection(&c);
  q.SetFetchAll(false);
  q.SetFetchRows(1);
  q.SetSQLText(u"SELECT 1 UNION ALL SELECT 3");
  q.Open();
  EXPECT_THROW(c.ExecSQL(u"SELECT 2"), Exception);
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(q.Active());
  c.Connect();
  EXPECT_NE(c.GetSPID(), spid);
  q.Open();
  q.Next();
  EXPECT_EQ(q.Fields().Fields(0)->AsInteger(), 3);
  q.Close();
  c.Disconnect();
  TMSConnectionPoolManager::ClearPools();
}

// The LOGIN7 records and SQL batches the server received, as tshark's dissector reads
// the fields asked for: a line per message.
std::string DissectLoginAndBatches(const TMSTestServer& server, const std::string& fields) {
  const std::string in = "/tmp/kvor_msaccess_" + std::to_string(getpid()) + ".hex";
  {
    std::ofstream f(in);
    for (const TMSTestServer::TMessage& m : server.Received()) {
      if (m.Type != 0x10 && m.Type != 0x01) continue;
      const size_t length = m.Payload.size() + 8;
      char header[32];
      std::snprintf(header, sizeof header, "%02x01%04zx00000100", m.Type, length);
      f << header;
      for (uint8_t b : m.Payload) {
        std::snprintf(header, sizeof header, "%02x", b);
        f << header;
      }
      f << "\n";
    }
  }
  const std::string out = Shell("python3 " KVOR_SOURCE_DIR "/tests/sqlserver/tds_pcap.py " + fields + " < " + in);
  std::remove(in.c_str());
  return out;
}

// The LOGIN7 record and the after-connect batch, as tshark's dissector reads them.
TEST(TMSConnectionWire, LoginFieldsAndAfterConnectBatch) {
  if (Shell("command -v tshark").empty()) KVOR_PEER_MISSING() << "tshark missing";
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSConnection c;
  PointAtTestServer(c, server.Port());
  c.SetDatabase(u"testdb");
  c.Options().SetApplicationName(u"kvor-component");
  c.Options().SetLanguage(u"Deutsch");
  c.Options().SetWorkstationID(u"ws-42");
  c.Options().SetPacketSize(8192);
  c.Options().SetApplicationIntent(aiReadOnly);
  c.Options().SetQuotedIdentifier(false);
  c.Options().SetDefaultLockTimeout(3000);
  c.SetIsolationLevel(ilSnapshot);
  c.Connect();
  c.Disconnect();
  const std::string out = DissectLoginAndBatches(
      server, "-e tds.7login.packet_size -e tds.7login.username -e tds.7login.appname "
              "-e tds.7login.databasename -e tds.7login.version -e tds.7login.servername "
              "-e tds.7login.password -e tds.7login.sql_type_flags -e tds.7login.clientname -e tds.7login.locale "
              "-e tds.query");
  const size_t lineEnd = out.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << out;
  // TDS 7.4; the password as the dissector unscrambles it; ReadOnlyIntent in the type
  // flags; the workstation and language set on the component.
  EXPECT_EQ(out.substr(0, lineEnd),
            "8192;test;kvor-component;testdb;0x74000004;127.0.0.1;Test-Passw0rd;0x20;ws-42;Deutsch;");
  // tshark shows each carriage return as \r.
  EXPECT_NE(out.find("\n;;;;;;;;;;SET NO_BROWSETABLE ON;\\rSET QUOTED_IDENTIFIER OFF;\\rSET LOCK_TIMEOUT 3000;\\r"
                     "SET TRANSACTION ISOLATION LEVEL SNAPSHOT;\\r\n"),
            std::string::npos)
      << out;
}

// Without a workstation on the component the environment's computer name goes, and
// without a language none (the server's default).
TEST(TMSConnectionWire, WorkstationFromTheEnvironmentOnlyWhenNoneIsGiven) {
  if (Shell("command -v tshark").empty()) KVOR_PEER_MISSING() << "tshark missing";
  const char* saved = std::getenv("COMPUTERNAME");
  const std::string kept = saved ? saved : "";
  setenv("COMPUTERNAME", "env-pc", 1);
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  for (const char16_t* workstation : {u"", u"ws-7"}) {
    TMSConnection c;
    PointAtTestServer(c, server.Port());
    c.Options().SetWorkstationID(workstation);
    c.Connect();
    c.Disconnect();
  }
  if (saved)
    setenv("COMPUTERNAME", kept.c_str(), 1);
  else
    unsetenv("COMPUTERNAME");
  std::string logins;
  std::istringstream lines(DissectLoginAndBatches(server, "-e tds.7login.clientname -e tds.7login.locale"));
  for (std::string line; std::getline(lines, line);)
    if (line != ";") logins += line + "\n";
  EXPECT_EQ(logins, "env-pc;\nws-7;\n");
}

}  // namespace
