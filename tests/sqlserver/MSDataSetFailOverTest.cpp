// Datasets whose session is lost while they open, refresh or apply cached updates: with
// LocalFailover and an OnConnectionLost that asks for a reconnect, the connection comes
// back and the dataset opens (or refreshes) on the new session, back on the row it was
// on, or applies every change once; otherwise, or inside a transaction, the loss is
// reported and nothing is lost.
#include <memory>

#include "MSDataSetTestUtil.h"

namespace {

// The test server closes the session at the n-th request of the query.
std::string Config(int at) {
  return R"({"scripts": [{"sql": "SELECT id FROM fo_t ORDER BY id", "fault": {"close": true, "at": )" +
         std::to_string(at) + "}}]}";
}

class TMSDataSetFailOver : public ::testing::Test {
 protected:
  void Start(int closeAt) { Start(Config(closeAt)); }
  void Start(const std::string& config) {
    server_ = std::make_unique<TMSTestServer>(config);
    ASSERT_NE(server_->Port(), 0);
    PointAtTestServer(c_, server_->Port());
    c_.OnConnectionLost = [this](TObject*, TComponent*, TConnLostCause cause, TRetryMode& mode) {
      causes_.push_back(cause);
      mode = mode_;
    };
    c_.Connect();
    c_.ExecSQL(u"IF OBJECT_ID('fo_t') IS NULL CREATE TABLE fo_t (id int PRIMARY KEY); "
               u"DELETE FROM fo_t; INSERT INTO fo_t VALUES (1), (2), (3)");
    q_.SetConnection(&c_);
    q_.SetSQLText(u"SELECT id FROM fo_t ORDER BY id");
  }
  void TearDown() override {
    q_.Close();
    c_.Disconnect();
  }

  // The ids the table holds, as another statement reads them.
  std::vector<int> Ids() {
    TMSQuery r;
    r.SetConnection(&c_);
    r.SetSQLText(u"SELECT id FROM fo_t ORDER BY id");
    r.Open();
    std::vector<int> ids;
    for (; !r.Eof(); r.Next()) ids.push_back(r.Fields().Fields(0)->AsInteger());
    return ids;
  }

  std::unique_ptr<TMSTestServer> server_;
  TMSConnection c_;
  TMSQuery q_;
  TRetryMode mode_ = rmReconnect;
  std::vector<TConnLostCause> causes_;
};

TEST_F(TMSDataSetFailOver, OpenRunsAgainOnlyWhenTheApplicationAsks) {
  struct TCase {
    const char* Name;
    bool LocalFailover;
    TRetryMode Mode;
    bool InTransaction;
    bool Opens;
    std::vector<TConnLostCause> Causes;
  } cases[] = {
      {"reconnect", true, rmReconnect, false, true, {clOpen}},
      {"reconnect and execute", true, rmReconnectExecute, false, true, {clOpen}},
      {"raise", true, rmRaise, false, false, {clOpen}},
      {"no local fail-over", false, rmReconnect, false, false, {}},
      {"a transaction went with the session", true, rmReconnect, true, false, {clOpen}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    Start(1);
    c_.Options().SetLocalFailover(k.LocalFailover);
    mode_ = k.Mode;
    if (k.InTransaction) c_.StartTransaction();
    if (k.Opens) {
      q_.Open();
      EXPECT_EQ(q_.Fields().Fields(0)->AsInteger(), 1);
      EXPECT_TRUE(c_.Connected());
    } else {
      EXPECT_THROW(q_.Open(), Exception);
      EXPECT_FALSE(q_.Active());
    }
    EXPECT_EQ(causes_, k.Causes);
    TearDown();
    causes_.clear();
    server_.reset();
  }
}

TEST_F(TMSDataSetFailOver, RefreshComesBackOnTheRowItWasOn) {
  Start(2);  // the open goes through; the refresh loses the session
  c_.Options().SetLocalFailover(true);
  q_.Open();
  q_.Next();
  q_.Next();
  ASSERT_EQ(q_.Fields().Fields(0)->AsInteger(), 3);
  q_.Refresh();
  EXPECT_TRUE(q_.Active());
  EXPECT_EQ(q_.Fields().Fields(0)->AsInteger(), 3);
  EXPECT_EQ(causes_, std::vector<TConnLostCause>{clRefresh});
  q_.First();
  EXPECT_EQ(q_.Fields().Fields(0)->AsInteger(), 1);
}

TEST_F(TMSDataSetFailOver, ApplyUpdatesAppliesEachChangeOnce) {
  // The session closes at the second insert the server receives: before the statement
  // runs, or after it ran with its reply lost on the way. Inside the application's
  // transaction nothing runs again: the transaction is gone, the changes stay pending.
  struct TCase {
    const char* Name;
    const char* Fault;
    TRetryMode Mode;
    bool InTransaction;
    TConnLostCause Cause;
  } cases[] = {
      {"closed before the insert ran", R"({"close": true, "at": 2})", rmReconnect, false, clApply},
      {"closed after it ran", R"({"close_after_bytes": 0, "at": 2})", rmReconnect, false, clApply},
      {"closed after it ran, no reconnect", R"({"close_after_bytes": 0, "at": 2})", rmRaise, false, clApply},
      {"inside a transaction", R"({"close_after_bytes": 0, "at": 2})", rmReconnect, true, clExecute},
  };
  const std::vector<int> applied = {2, 3, 10, 11, 12};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    Start(std::string(R"({"scripts": [{"sql": "INSERT INTO fo_t", "match": "prefix", "fault": )") + k.Fault + "}]}");
    c_.Options().SetLocalFailover(true);
    mode_ = k.Mode;
    q_.SetCachedUpdates(true);
    q_.Open();
    q_.Delete();  // id 1
    for (int id : {10, 11, 12}) {
      q_.Append();
      q_.Fields().Fields(0)->SetAsInteger(id);
      q_.Post();
    }
    if (k.InTransaction) c_.StartTransaction();
    if (k.Mode == rmRaise || k.InTransaction) {
      EXPECT_THROW(q_.ApplyUpdates(), Exception);
      // Nothing of them stayed on the server, all of them are still pending.
      EXPECT_TRUE(q_.Active());
      EXPECT_TRUE(q_.UpdatesPending());
      c_.Connect();
      EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3}));
      q_.ApplyUpdates();  // on the new session
    } else {
      q_.ApplyUpdates();
    }
    q_.CommitUpdates();
    EXPECT_EQ(causes_, std::vector<TConnLostCause>{k.Cause});
    EXPECT_EQ(Ids(), applied);
    EXPECT_FALSE(q_.UpdatesPending());
    TearDown();
    causes_.clear();
    server_.reset();
    q_.SetCachedUpdates(false);
  }
}

}  // namespace
