// The provider transaction against the test server: transaction-manager requests from
// TDS 7.2 on (their bytes as received, the descriptor in ALL_HEADERS), T-SQL on TDS 7.1,
// savepoints, isolation levels, and the connection checks.
#include <gtest/gtest.h>

#include "Tds7ServerSuite.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Requests.h"
#include "sqlserver/Tds7Transaction.h"
#include "tds/TdsErrors.h"

namespace {

// Pastes its arguments into the JSON text unescaped, so scripts must itself be a JSON array. The
// default [] scripts no answers.
std::string Config(const char* tdsVersion, const char* serverVersion = "15.0.2000", const char* scripts = "[]") {
  return std::string(R"({"tds_version": ")") + tdsVersion + R"(", "server_version": ")" + serverVersion +
         R"(", "scripts": )" + scripts + "}";
}

// Needs table t to exist. The query is an ordinary SQL batch, so a call also shows up in the
// server's batch list, where StatementsBelowTds72 expects it.
int32_t Count(TMSSQLConnection& c) { return c.Connector()->ExecuteBatch(u"SELECT COUNT(*) FROM t")[0].AsInteger(); }

// The transaction-manager requests received, each without its ALL_HEADERS; and the
// transaction descriptor each carried there.
struct TTmRequest {
  // What follows the 22 header bytes: a two-byte request type, low byte first, then the fields of
  // that request.
  TBytes Body;
  // Zero for a request sent while no transaction is open.
  uint64_t Descriptor;
};
std::vector<TTmRequest> TmRequests(const TMSTestServer& server) {
  std::vector<TTmRequest> out;
  for (const auto& m : server.Received()) {
    if (m.Type != 0x0E) continue;
    // ALL_HEADERS with its one transaction descriptor header takes 22 bytes: total length 4,
    // header length 4, header type 2, descriptor 8, outstanding request count 4. EXPECT is used
    // because ASSERT needs a function that returns void.
    EXPECT_GE(m.Payload.size(), 22u);
    uint64_t d = 0;
    // The descriptor lies in bytes 10 to 17, low byte first, so the loop starts at the top byte:
    // 01 02 and six zeros give 0x0201.
    for (int i = 7; i >= 0; --i) d = d << 8 | m.Payload[10 + i];
    out.push_back({TBytes(m.Payload.begin() + 22, m.Payload.end()), d});
  }
  return out;
}

}  // namespace

// Runs two transactions on one connection, the first committed around a savepoint and the second
// rolled back, then compares the requests the server received byte for byte.
TEST(TTDS7TransactionServer, RequestsFromTds74) {
  TMSTestServer server(Config("7.4"));
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  ConnectTestLogin(c, server.Port());
  c.ExecuteSQL(u"CREATE TABLE t (a INT)");
  TKXTransaction& t = c.InternalTransaction();
  t.SetIsolationLevel(ilSnapshot);
  t.StartTransaction();
  EXPECT_TRUE(t.GetInTransaction());
  EXPECT_TRUE(t.StartedHere());
  // Read while the transaction is open, since the commit below sets it back to 0; the requests are
  // checked against it at the end.
  const uint64_t descriptor = c.Connector()->TDS7Protocol().TransactionDescriptor();
  EXPECT_NE(descriptor, 0u);
  c.ExecuteSQL(u"INSERT INTO t VALUES (1)");
  t.Savepoint(u"sp");
  c.ExecuteSQL(u"INSERT INTO t VALUES (2)");
  t.RollbackToSavepoint(u"sp");
  // Row 2 was inserted after the savepoint, so only row 1 is left.
  EXPECT_EQ(Count(c), 1);
  t.Commit();
  EXPECT_FALSE(t.GetInTransaction());
  EXPECT_EQ(c.Connector()->TDS7Protocol().TransactionDescriptor(), 0u);
  t.SetIsolationLevel(ilReadCommitted);
  t.StartTransaction();
  c.ExecuteSQL(u"INSERT INTO t VALUES (3)");
  t.Rollback();
  EXPECT_EQ(Count(c), 1);
  // Nothing open on the server: a commit sends nothing and ends inactive.
  t.Commit();
  EXPECT_FALSE(t.GetInTransaction());

  const std::vector<TTmRequest> got = TmRequests(server);
  // MS-TDS TM_BEGIN_XACT (isolation 5 snapshot, 2 read committed), TM_SAVE_XACT,
  // TM_ROLLBACK_XACT with and without a name, TM_COMMIT_XACT.
  const std::vector<TBytes> expected = {
      {5, 0, 5, 0}, {9, 0, 4, 's', 0, 'p', 0}, {8, 0, 4, 's', 0, 'p', 0, 0}, {7, 0, 0, 0}, {5, 0, 2, 0}, {8, 0, 0, 0},
  };
  // Six requests: begin, save, rollback to sp, commit, begin, rollback. The last Commit would have
  // made a seventh. In 9,0,4,'s',0,'p',0 the 4 counts the bytes of the UTF-16 name, not its
  // characters. ASSERT, because the loop below indexes both lists by the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Body, expected[i]) << i;
  // A begin has no transaction to name yet; the save, the named rollback and the commit carry the
  // one it opened.
  EXPECT_EQ(got[0].Descriptor, 0u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(got[i].Descriptor, descriptor) << i;
  // The second transaction's descriptor was not recorded, so its rollback is only checked to carry
  // one.
  EXPECT_NE(got[5].Descriptor, 0u);
}

// Below TDS 7.2 the same calls must go out as SQL text, so the batches are compared in order and
// no transaction-manager request may appear.
TEST(TTDS7TransactionServer, StatementsBelowTds72) {
  struct TCase {
    const char* Name;
    const char* ServerVersion;
    // The savepoint statement expected for name s]p. Quoting doubles the closing bracket, giving
    // [s]]p]; for server version 8 a check of @@TRANCOUNT goes in front.
    const char16_t* Savepoint;
  };
  const TCase cases[] = {
      {"SQL Server 2000", "8.0.2039", u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; SAVE TRANSACTION [s]]p]"},
      {"SQL Server 2005 on", "9.0.1399", u"SAVE TRANSACTION [s]]p]"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMSTestServer server(Config("7.1", k.ServerVersion));
    ASSERT_NE(server.Port(), 0);
    TMSSQLConnection c;
    ConnectTestLogin(c, server.Port());
    c.ExecuteSQL(u"CREATE TABLE t (a INT)");
    TKXTransaction& t = c.InternalTransaction();
    t.SetIsolationLevel(ilRepeatableRead);
    t.StartTransaction();
    c.ExecuteSQL(u"INSERT INTO t VALUES (1)");
    t.Savepoint(u"s]p");
    c.ExecuteSQL(u"INSERT INTO t VALUES (2)");
    t.RollbackToSavepoint(u"[s]]p]");  // already quoted: kept
    t.Commit();
    EXPECT_FALSE(t.GetInTransaction());
    EXPECT_EQ(Count(c), 1);
    // An empty transaction still sends its level, BEGIN and ROLLBACK. The level is sent again
    // although it has not changed since the first start.
    t.StartTransaction();
    t.Rollback();
    EXPECT_EQ(server.Count(0x0E), 0);
    std::vector<String> batches = server.Batches();
    // Connecting sends a batch of its own first, so two entries come before the transaction's
    // statements.
    batches.erase(batches.begin(), batches.begin() + 2);  // the SET batch and CREATE TABLE
    const std::vector<String> expected = {u"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                          u"BEGIN TRANSACTION",
                                          u"INSERT INTO t VALUES (1)",
                                          k.Savepoint,
                                          u"INSERT INTO t VALUES (2)",
                                          u"ROLLBACK TRANSACTION [s]]p]",
                                          u"COMMIT",
                                          u"SELECT COUNT(*) FROM t",
                                          u"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                                          u"BEGIN TRANSACTION",
                                          u"ROLLBACK"};
    EXPECT_EQ(batches, expected);
  }
}

// T-SQL ends what T-SQL began even when the server reported no descriptor: the
// transaction must not stay open on the server while it is reported ended.
TEST(TTDS7TransactionServer, StatementsSentWithoutDescriptor) {
  // The scripted answers are bare DONE tokens, so the client is never told of a transaction
  // descriptor and has only its own record of the start to go by.
  TMSTestServer server(Config("7.1", "9.0.1399",
                              R"([{"sql": "BEGIN TRANSACTION", "tokens": [{"done": {}}]},
                                  {"sql": "COMMIT", "tokens": [{"done": {}}]},
                                  {"sql": "ROLLBACK", "tokens": [{"done": {}}]}])"));
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  ConnectTestLogin(c, server.Port());
  TKXTransaction& t = c.InternalTransaction();
  // The first pass rolls back and the second commits, on the same connection, so the second also
  // shows that a new start works after the first end.
  for (int commit = 0; commit < 2; ++commit) {
    t.StartTransaction();
    EXPECT_EQ(c.Connector()->TDS7Protocol().TransactionDescriptor(), 0u);
    commit ? t.Commit() : t.Rollback();
    EXPECT_FALSE(t.GetInTransaction());
  }
  std::vector<String> batches = server.Batches();
  // Drops the batch sent on connecting. The READ COMMITTED expected below is the level used when
  // SetIsolationLevel was not called.
  batches.erase(batches.begin());
  const String level = u"SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
  EXPECT_EQ(batches, (std::vector<String>{level, u"BEGIN TRANSACTION", u"ROLLBACK", level, u"BEGIN TRANSACTION", u"COMMIT"}));
}

// A failed rollback to a savepoint must not mark the transaction as ended: it is still open on the
// server, and the full rollback after it has to work.
TEST(TTDS7TransactionServer, ServerErrorLeavesFlags) {
  TMSTestServer server(Config("7.4"));
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  ConnectTestLogin(c, server.Port());
  TKXTransaction& t = c.InternalTransaction();
  t.StartTransaction();
  EXPECT_THROW(t.RollbackToSavepoint(u"nosuch"), ETDSError);
  EXPECT_TRUE(t.GetInTransaction());
  t.Rollback();
  EXPECT_FALSE(t.GetInTransaction());
}

TEST(TTDS7Transaction, ConnectionChecks) {
  // Neither connection is opened. They are declared before the transactions, so they are destroyed
  // after the transactions that refer to them.
  TMSSQLConnection a, b;
  TTDS7Transaction none, two, idle;
  two.AddConnection(&a);
  two.AddConnection(&b);
  idle.AddConnection(&a);
  struct TCase {
    TTDS7Transaction* Transaction;
    const String* Text;
  };
  // Three transactions by five operations: with no connection, with two, and with one that is not
  // active, each operation must throw the message for that state.
  for (const TCase& k : {TCase{&none, &SNoConnectionsInTransaction}, TCase{&two, &SMultiConnectionsInTransaction},
                         TCase{&idle, &SConnectionInTransactionNotActive}}) {
    TTDS7Transaction& t = *k.Transaction;
    const std::function<void()> ops[] = {[&] { t.StartTransaction(); }, [&] { t.Commit(); }, [&] { t.Rollback(); },
                                         [&] { t.Savepoint(u"s"); }, [&] { t.RollbackToSavepoint(u"s"); }};
    for (const auto& op : ops) {
      try {
        op();
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), *k.Text);
      }
    }
    // Failed calls, StartTransaction among them, must leave the transaction inactive.
    EXPECT_FALSE(t.GetInTransaction());
  }
}
