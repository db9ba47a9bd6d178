// A prepared query across a disconnect of its connection, pooled or not: the
// preparation is forgotten without a word to the session that goes, the hold on the
// connection is given back, and the next open prepares again on the new session.
#include <memory>

#include "MSDataSetTestUtil.h"
#include "sqlserver/MSConnectionPool.h"

namespace {

class TMSPreparedReconnect : public TMSDataSetServer, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    TMSConnectionPoolManager::ClearPools();
    c_.SetPooling(GetParam());
    TMSDataSetServer::SetUp();
    c_.ExecSQL(u"CREATE TABLE t_prep (id INT PRIMARY KEY, name NVARCHAR(10))");
    c_.ExecSQL(u"INSERT INTO t_prep VALUES (1, N'one'), (2, N'two'), (3, N'three')");
  }
  void TearDown() override {
    c_.ExecSQL(u"DROP TABLE t_prep");
    c_.Disconnect();
    TMSConnectionPoolManager::ClearPools();
  }
  // The query, prepared, for the rows above a bound.
  void Prepare(TMSQuery& q, int low) {
    Bind(q, u"SELECT name FROM t_prep WHERE id > :low ORDER BY id");
    q.ParamByName(u"low")->SetAsInteger(low);
    q.Prepare();
    ASSERT_TRUE(q.Prepared());
  }
  static String Names(TMSQuery& q) {
    String names;
    for (q.Open(); !q.Eof(); q.Next()) names += q.FieldByName(u"name")->AsString() + u";";
    q.Close();
    return names;
  }
  // The sp_unprepare calls the server has received (RPC by procedure id 15).
  static int Unprepares() { return server_->ProcCalls(15); }
};

TEST_P(TMSPreparedReconnect, OpensAgainOnTheNewSession) {
  TMSQuery q;
  Prepare(q, 1);
  EXPECT_EQ(Names(q), u"two;three;");
  int unprepares = Unprepares();
  c_.Disconnect();
  EXPECT_FALSE(q.Prepared());
  EXPECT_EQ(Unprepares(), unprepares);
  // The pooled session is handed out to another component, or freed.
  {
    TMSConnection other;
    other.Assign(&c_);
    TMSQuery mine;
    Bind(mine, u"SELECT N'mine' AS name");
    mine.SetConnection(&other);
    mine.Prepare();
    EXPECT_EQ(Names(mine), u"mine;");
    mine.UnPrepare();
    other.Disconnect();
  }
  TMSConnectionPoolManager::ClearPools();
  unprepares = Unprepares();
  c_.Connect();
  q.ParamByName(u"low")->SetAsInteger(2);
  EXPECT_EQ(Names(q), u"three;");
  EXPECT_TRUE(q.Prepared());
  // Opened anew by the query itself, with no session in between.
  c_.Disconnect();
  EXPECT_EQ(Names(q), u"three;");
  EXPECT_TRUE(q.Prepared());
  q.UnPrepare();
  EXPECT_FALSE(c_.Connected());
  EXPECT_EQ(Unprepares(), unprepares + 1);
  c_.Connect();
}

TEST_P(TMSPreparedReconnect, DestroyedAfterTheDisconnect) {
  auto q = std::make_unique<TMSQuery>();
  Prepare(*q, 0);
  const int unprepares = Unprepares();
  c_.Disconnect();
  TMSConnectionPoolManager::ClearPools();
  q.reset();
  EXPECT_EQ(Unprepares(), unprepares);
  c_.Connect();
}

TEST_P(TMSPreparedReconnect, GivesBackItsHoldOnTheConnection) {
  TMSQuery q, other;
  Prepare(q, 0);
  c_.Disconnect();
  // Another query opens the connection for itself and closes it again: the query
  // prepared before holds it no more.
  Bind(other, u"SELECT name FROM t_prep WHERE id = 1");
  EXPECT_EQ(Names(other), u"one;");
  EXPECT_FALSE(c_.Connected());
  c_.Connect();
}

TEST_P(TMSPreparedReconnect, DisconnectOfAConnectionTheQueryOpened) {
  c_.Disconnect();
  int disconnects = 0;
  c_.AfterDisconnect = [&](TObject*) { ++disconnects; };
  TMSQuery q;
  Prepare(q, 2);  // connects the connection for the preparation
  ASSERT_TRUE(c_.Connected());
  c_.Disconnect();
  EXPECT_FALSE(c_.Connected());
  EXPECT_EQ(disconnects, 1);  // the notice gives the hold back without a second disconnect
  EXPECT_EQ(Names(q), u"three;");
  q.UnPrepare();
  EXPECT_FALSE(c_.Connected());
  c_.AfterDisconnect = nullptr;
  c_.Connect();
}

INSTANTIATE_TEST_SUITE_P(Pooling, TMSPreparedReconnect, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pooled" : "Own"; });

}  // namespace
