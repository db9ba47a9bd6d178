// Commands under MARS: each command's context sends on an SMP session of its own, so a
// second command runs on the same connection while the first one's rows are still being
// read, and a server cursor fetches in between.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Tds7ServerSuite.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"
#include "tds/TdsSMPProtocol.h"

namespace {

TEST(TTDS7MarsCommandServer, InterleavedResultsOnOneConnection) {
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  c.Options.MultipleActiveResultSets = true;
  c.Options.MultipleConnections = false;  // no extra connection to fall back on
  ConnectTestLogin(c, server.Port());
  ASSERT_NE(c.Connector()->Protocol().SmpMultiplexer(), nullptr);
  c.ExecuteSQL(u"CREATE TABLE mt (id int PRIMARY KEY); INSERT mt VALUES (1), (2), (3), (4)");

  auto query = [&](const String& sql, int fetchRows) {
    auto rs = std::make_unique<TTDS7RecordSet>();
    rs->CreateCommand();
    rs->GetCommand()->SetConnection(&c);
    rs->GetCommand()->SetSQL(sql);
    rs->SetFetchAllSwitch(false);
    rs->SetFetchRows(fetchRows);
    return rs;
  };
  auto ids = [](TTDS7RecordSet& rs) {
    std::vector<int> out;
    for (int i = 0; i < rs.Data().RecordCount(); ++i)
      out.push_back(int(rs.Data().GetFieldValue(rs.Data().Record(i), *rs.Data().Fields().Items(0)).AsInt64()));
    return out;
  };
  auto first = query(u"SELECT id FROM mt ORDER BY id", 1);
  first->Open();  // one row read, the rest of the response still pending
  auto cursor = query(u"SELECT id FROM mt ORDER BY id", 1);
  cursor->SetProp(TTDS7RecordSet::prCursorType, Variant(int(ctKeyset)));
  cursor->Open();
  auto second = query(u"SELECT id * 10 FROM mt ORDER BY id", 25);
  second->Open();
  EXPECT_FALSE(second->Command7().OnExtraConnection());
  EXPECT_EQ(ids(*second), (std::vector<int>{10, 20, 30, 40}));
  cursor->Fetch();
  first->Fetch();
  cursor->Fetch();
  while (first->Fetch()) {
  }
  EXPECT_EQ(ids(*first), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ids(*cursor), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(first->Command7().OnExtraConnection());
  EXPECT_FALSE(cursor->Command7().OnExtraConnection());
  second->Close();
  cursor->Close();
  first->Close();
  c.Disconnect();
}

// A command gives its SMP session back (FIN) when it goes: a thousand commands made and
// freed one after another leave no session behind them, on the connection and on the
// wire, where the server saw a FIN for every SYN but the connection's own session's.
TEST(TTDS7MarsCommandServer, FreedCommandsCloseTheirSessions) {
  constexpr int commands = 1000;
  TMSTestServer server;
  ASSERT_NE(server.Port(), 0);
  TMSSQLConnection c;
  c.Options.MultipleActiveResultSets = true;
  c.Options.MultipleConnections = false;
  ConnectTestLogin(c, server.Port());
  auto* smp = dynamic_cast<TSmpMultiplexer*>(c.Connector()->Protocol().SmpMultiplexer());
  ASSERT_NE(smp, nullptr);
  c.ExecuteSQL(u"SELECT 1");
  const int before = smp->SessionCount();
  const TMSTestServer::TSmpSessions start = server.SmpSessions();
  for (int i = 0; i < commands; ++i) {
    auto rs = std::make_unique<TTDS7RecordSet>();
    rs->CreateCommand();
    rs->GetCommand()->SetConnection(&c);
    rs->GetCommand()->SetSQL(u"SELECT " + IntToStr(i));
    rs->Open();
    ASSERT_EQ(rs->Data().RecordCount(), 1);
    rs->Close();
  }
  c.ExecuteSQL(u"SELECT 2");  // the server's answers to our FINs come before its reply
  EXPECT_EQ(smp->SessionCount(), before);
  const TMSTestServer::TSmpSessions wire = server.SmpSessions();
  EXPECT_GE(wire.Opened - start.Opened, commands);
  EXPECT_EQ(wire.Opened - wire.Closed, start.Opened - start.Closed);
  EXPECT_LE(wire.Peak, start.Peak + 1);
  c.Disconnect();
}

// Two commands on one MARS connection, each on its own session and thread and under its
// own time-out: the one whose server stalls among its rows is cancelled after about its
// time-out, while the other, running longer than that under a longer time-out, completes.
// Neither's time-out ends, lengthens or drops the other's.
class TTDS7MarsTimeoutThreads : public TServerSuite<TMSTestServer> {
 protected:
  static void SetUpTestSuite() {
    StartServer(R"({"scripts": [)" + StalledRowsScript("SELECT i FROM stalled", 3000, kStallSeconds) + "]}");
  }
  static constexpr int kStallSeconds = 20;
};

TEST_F(TTDS7MarsTimeoutThreads, EachSessionKeepsItsOwnTimeout) {
  using TClock = std::chrono::steady_clock;
  constexpr int shortTimeout = 1, longTimeout = 30;
  constexpr double margin = 4.0;  // what a loaded machine under the sanitizers may add
  ASSERT_NE(server_->Port(), 0);
  TMSSQLConnection c;
  c.Options.MultipleActiveResultSets = true;
  c.Options.MultipleConnections = false;  // both on the one connection
  ConnectTestLogin(c, server_->Port());
  auto query = [&](const String& sql, int timeout) {
    auto rs = std::make_unique<TTDS7RecordSet>();
    rs->CreateCommand();
    rs->GetCommand()->SetConnection(&c);
    rs->GetCommand()->SetSQL(sql);
    rs->Command7().SetCommandTimeout(timeout);
    rs->SetFetchAllSwitch(false);
    rs->SetFetchRows(25);
    return rs;
  };
  auto stalled = query(u"SELECT i FROM stalled", shortTimeout);
  stalled->Open();  // the first rows; the rest stall on the server
  auto slow = query(u"WAITFOR DELAY '00:00:03'; SELECT 5 AS v", longTimeout);
  String slowError;
  Variant slowValue;
  std::thread other([&] {
    try {
      slow->Open();
      slowValue = slow->Data().GetFieldValue(slow->Data().Record(0), *slow->Data().Fields().Items(0));
      slow->Close();
    } catch (const Exception& e) {
      slowError = e.Message();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the slow one is waiting by now
  String error;
  const TClock::time_point start = TClock::now();
  try {
    while (stalled->Fetch()) {
    }
  } catch (const Exception& e) {
    error = e.Message();
  }
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  other.join();
  EXPECT_EQ(error, u"Query timeout expired");
  EXPECT_LT(seconds, shortTimeout + margin);
  EXPECT_EQ(slowError, u"");
  EXPECT_EQ(slowValue.AsInt64(), 5);
  EXPECT_FALSE(slow->Command7().OnExtraConnection());
  EXPECT_FALSE(c.Connector()->Protocol().Broken());
  stalled->Close();
  auto after = query(u"SELECT 7", longTimeout);
  after->Open();
  EXPECT_EQ(after->Data().GetFieldValue(after->Data().Record(0), *after->Data().Fields().Items(0)).AsInt64(), 7);
  after->Close();
  c.Disconnect();
}

}  // namespace
