// SQL Server connection pooling: the pool key, pooled connections counted as logins at
// the test server, the maximum size, connections that failed or outlived their
// lifetime, and a pool shared by several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MSTestServer.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSConnectionPool.h"
#include "sqlserver/Tds7Requests.h"

namespace {

// Drives pool managers against a test server object and judges reuse by how many logins it
// counted, since a pooled connection handed out again makes no new one. Params gives common
// settings, the tests change what they study, and connections travel by unique_ptr out of
// GetConnection and back through PutConnection. Tests that count logins build their own server and
// manager, so the numbers start at zero. The other two compare parameter sets and check the shared
// manager instance.
TMSConnectionParameters Params(int port) {
  TMSConnectionParameters p;
  p.Server = u"127.0.0.1";
  p.Username = u"test";
  p.Password = u"Test-Passw0rd";
  p.Port = port;
  p.PoolTimeout = 100;
  return p;
}

// A manager of its own, so that tests do not share pools.
class TTestPoolManager : public TMSConnectionPoolManager {
 public:
  // Stays at -1 whatever is set, so the local manager claims no index; the shared instance must
  // have one of 0 or more.
  int GetPoolManagerIndex() const override { return -1; }
  void SetPoolManagerIndex(int) override {}
};

int Logins(const TMSTestServer& server) { return server.Count(0x10); }

}  // namespace

TEST(TMSConnectionParameters, PoolKey) {
  struct TCase {
    const char* Name;
    std::function<void(TMSConnectionParameters&)> Change;
    bool Same;
  };
  // Letter case is ignored for server, database and application name but kept for the password, so
  // "SECRET" against "secret" is another key. Pool size and time-outs are part of the key too.
  const TCase cases[] = {
      {"database case", [](auto& p) { p.Database = u"TESTDB"; }, true},
      {"application name case", [](auto& p) { p.ApplicationName = u"APP"; }, true},
      {"server case", [](auto& p) { p.Server = u"LOCALHOST"; }, true},
      {"port", [](auto& p) { p.Port = 1434; }, false},
      {"packet size", [](auto& p) { p.PacketSize = 8192; }, false},
      {"application intent", [](auto& p) { p.ApplicationIntent = aiReadOnly; }, false},
      {"password", [](auto& p) { p.Password = u"other"; }, false},
      {"password case", [](auto& p) { p.Password = u"SECRET"; }, false},
      {"user", [](auto& p) { p.Username = u"sa"; }, false},
      {"MARS", [](auto& p) { p.MultipleActiveResultSets = true; }, false},
      {"lock time-out", [](auto& p) { p.DefaultLockTimeout = 10; }, false},
      {"set lock time-out", [](auto& p) { p.SetLockTimeout = true; }, false},
      {"wide memos", [](auto& p) { p.WideMemos = false; }, false},
      {"connection time-out", [](auto& p) { p.ConnectionTimeout = 30; }, false},
      {"authentication", [](auto& p) { p.Authentication = auWindows; }, false},
      {"isolation", [](auto& p) { p.IsolationLevel = ilSnapshot; }, false},
      {"max pool size", [](auto& p) { p.MaxPoolSize = 5; }, false},
  };
  TMSConnectionParameters base;
  base.Server = u"localhost";
  base.Username = u"test";
  base.Password = u"secret";
  base.Database = u"testdb";
  base.ApplicationName = u"app";
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TMSConnectionParameters other;
    base.AssignTo(other);
    // The copy has to equal base before the change, or a false result below could come from
    // AssignTo and not from the one altered field. Equals is then asked from both sides to catch a
    // lopsided comparison.
    EXPECT_TRUE(base.Equals(other));
    k.Change(other);
    EXPECT_EQ(base.Equals(other), k.Same);
    EXPECT_EQ(other.Equals(base), k.Same);
  }
  // Set by property id, as the connection component pushes them.
  TMSConnectionParameters byId;
  byId.SetProp(propServer, Variant(String(u"localhost")));
  byId.SetProp(propUsername, Variant(String(u"test")));
  byId.SetProp(propPassword, Variant(String(u"secret")));
  // Database and application name differ from base in case alone, so the sets must still be equal.
  byId.SetProp(propDatabase, Variant(String(u"TestDB")));
  byId.SetProp(propApplicationName, Variant(String(u"App")));
  EXPECT_TRUE(byId.Equals(base));
  byId.SetProp(propMultipleActiveResultSets, Variant(true));
  EXPECT_FALSE(byId.Equals(base));
  // The monitor text names no password.
  EXPECT_EQ(base.ConnectParamsToString(), u"Server=localhost\rUsername=test\rDatabase=testdb\r");
}

TEST(TMSConnectionPoolServer, ReuseAndSeparationAsLogins) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TTestPoolManager manager;
  TMSConnectionParameters p = Params(server.Port());
  p.IsolationLevel = ilSnapshot;
  p.Database = u"testdb";
  auto c = manager.GetConnection(p);
  ASSERT_TRUE(c->GetConnected());
  Variant level;
  ASSERT_TRUE(c->InternalTransaction().GetProp(propIsolationLevel, level));
  EXPECT_EQ(level.AsInteger(), ilSnapshot);
  // Kept for comparing addresses only: ownership moves to the manager on the next line.
  TKXConnection* first = c.get();
  manager.PutConnection(std::move(c));
  TMSConnectionParameters sameInOtherCase = p;
  sameInOtherCase.Database = u"TESTDB";
  auto again = manager.GetConnection(sameInOtherCase);
  EXPECT_EQ(again.get(), first);
  manager.PutConnection(std::move(again));
  TMSConnectionParameters otherDatabase = p;
  otherDatabase.Database = u"master";
  auto m = manager.GetConnection(otherDatabase);
  EXPECT_NE(m.get(), first);
  EXPECT_EQ(static_cast<TMSSQLConnection&>(*m).CurrentDatabase(), u"master");
  manager.PutConnection(std::move(m));
  // One login served both testdb and TESTDB, the second was for master; each of the two keys has
  // its own pool.
  EXPECT_EQ(Logins(server), 2);
  EXPECT_EQ(manager.PoolCount(), 2);
}

// The first request fills the pool to MinPoolSize (never above MaxPoolSize); the
// connections made ahead are handed out before any new login.
TEST(TMSConnectionPoolServer, FilledToMinimumSizeAsLogins) {
  // With {3, 100, 4, 4} the first request makes three connections, the next two takes use them up
  // and the fourth logs in once more. With {5, 2, 1, 2} the minimum is cut to the maximum, so a
  // single take costs two logins.
  struct TCase {
    int min, max, take, logins;
  } cases[] = {{3, 100, 1, 3}, {3, 100, 3, 3}, {3, 100, 4, 4}, {0, 100, 2, 2}, {5, 2, 1, 2}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(testing::Message() << k.min << " " << k.max << " " << k.take);
    TMSTestServer server;
    ASSERT_NE(server.Port(), 0);
    TTestPoolManager manager;
    TMSConnectionParameters p = Params(server.Port());
    p.MinPoolSize = k.min;
    p.MaxPoolSize = k.max;
    std::vector<std::unique_ptr<TKXConnection>> taken;
    for (int i = 0; i < k.take; ++i) {
      taken.push_back(manager.GetConnection(p));
      ASSERT_TRUE(taken.back()->GetConnected());
    }
    EXPECT_EQ(Logins(server), k.logins);
    for (auto& c : taken) manager.PutConnection(std::move(c));
    EXPECT_EQ(Logins(server), k.logins);
  }
}

TEST(TMSConnectionPoolServer, MaximumSizeWaitsThenFails) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TTestPoolManager manager;
  TMSConnectionParameters p = Params(server.Port());
  p.MaxPoolSize = 1;
  p.PoolTimeout = 2000;  // the pool's: long enough for the thread below to start
  auto c = manager.GetConnection(p);
  try {
    manager.GetConnection(p);
    ADD_FAILURE() << "a second connection beyond the maximum";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Maximum connections reached");
  }
  // A waiting caller gets the connection another thread returns.
  TKXConnection* held = c.get();
  // Works in either order: if the connection comes back before GetConnection runs it is found
  // idle, otherwise the caller is waiting for it. The main thread leaves c alone until the join,
  // as the giver moves it away.
  std::thread giver([&] { manager.PutConnection(std::move(c)); });
  auto got = manager.GetConnection(p);
  giver.join();
  EXPECT_EQ(got.get(), held);
  manager.PutConnection(std::move(got));
  EXPECT_EQ(Logins(server), 1);
}

TEST(TMSConnectionPoolServer, FailedOrExpiredConnectionsAreNotKept) {
  TMSTestServer server(R"js({"scripts": [{"sql": "SELECT 2", "fault": {"close": true}}]})js");
  ASSERT_NE(server.Port(), 0);
  TTestPoolManager manager;
  TMSConnectionParameters p = Params(server.Port());
  auto c = manager.GetConnection(p);
  // The scripted close breaks this connection in use; PutConnection must then drop it, which makes
  // the login for fresh the second.
  EXPECT_ANY_THROW(c->ExecuteSQL(u"SELECT 2"));
  EXPECT_FALSE(c->CheckIsValid());
  manager.PutConnection(std::move(c));
  auto fresh = manager.GetConnection(p);
  EXPECT_TRUE(fresh->CheckIsValid());
  manager.PutConnection(std::move(fresh));
  EXPECT_EQ(Logins(server), 2);

  TMSConnectionParameters shortLived = Params(server.Port());
  shortLived.ConnectionLifetime = 1;
  auto s = manager.GetConnection(shortLived);
  // Sleeping makes the connection outlive its lifetime before it is returned. Logins then run to
  // four: two from above, one for s and one for next.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  manager.PutConnection(std::move(s));
  auto next = manager.GetConnection(shortLived);  // a new login: the old one was freed
  EXPECT_EQ(Logins(server), 4);
  manager.PutConnection(std::move(next));
}

TEST(TMSConnectionPoolThreads, SharedBySeveralThreads) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TTestPoolManager manager;
  TMSConnectionParameters p = Params(server.Port());
  p.MaxPoolSize = 3;
  // Six threads with five rounds each make thirty requests for at most three connections; the long
  // time-out keeps a slow wait from counting as a failure.
  p.PoolTimeout = 60000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          auto c = manager.GetConnection(p);
          c->Ping();
          manager.PutConnection(std::move(c));
        } catch (...) {
          // An exception leaving a thread's function would end the whole process, so it is counted
          // here and checked after the joins.
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // An upper bound, since scheduling decides how many connections are out at once.
  EXPECT_LE(Logins(server), 3);
  EXPECT_EQ(manager.PoolCount(), 1);
}

TEST(TMSConnectionPoolManager, RegisteredOnce) {
  TMSConnectionPoolManager& m = TMSConnectionPoolManager::Instance();
  EXPECT_GE(m.GetPoolManagerIndex(), 0);
  EXPECT_EQ(&TMSConnectionPoolManager::Instance(), &m);
  EXPECT_EQ(TKXConnectionPoolManager::Manager(m.GetPoolManagerIndex()), &m);
  TMSConnectionPoolManager::ClearPools();
  EXPECT_EQ(m.PoolCount(), 0);
}

TEST(TMSConnectionPoolServer, ValidationDropsADeadIdleConnection) {
  // The server hangs up on the validation query alone, so the idle connection looks sound until
  // Validate makes the manager probe it.
  TMSTestServer server(R"js({"scripts": [{"sql": "/* Check connection */", "fault": {"close": true}}]})js");
  ASSERT_NE(server.Port(), 0);
  TTestPoolManager manager;
  TMSConnectionParameters p = Params(server.Port());
  p.Validate = true;
  manager.PutConnection(manager.GetConnection(p));
  auto c = manager.GetConnection(p);  // the probe of the idle one fails: a new login
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(Logins(server), 2);
  manager.PutConnection(std::move(c));
}
