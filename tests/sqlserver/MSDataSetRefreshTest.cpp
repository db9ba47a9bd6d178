// Periodic refresh, a batch of two result sets, the encryption settings and the
// module's start-up, with the datasets at the test server.
#include "MSDataSetTestUtil.h"
#include "base/KXThreads.h"

namespace {

// Rows a dataset holds after refreshes, with rows added behind its back.
TEST_F(TMSDataSetServer, AutoRefreshTicksOnlyWhileBrowsingAndNoDetailIsEdited) {
  c_.ExecSQL(u"CREATE TABLE t_ar (id INT PRIMARY KEY, name NVARCHAR(10))");
  c_.ExecSQL(u"CREATE TABLE t_ar_d (id INT PRIMARY KEY, master INT)");
  c_.ExecSQL(u"INSERT INTO t_ar VALUES (1, N'a')");
  TMSQuery q;
  Bind(q, u"SELECT id, name FROM t_ar");
  // Switched on while closed: the timer is there, a tick does nothing.
  q.Options().SetAutoRefresh(true);
  ASSERT_NE(q.AutoRefreshTimer(), nullptr);
  EXPECT_TRUE(q.AutoRefreshTimer()->Enabled());
  EXPECT_EQ(q.AutoRefreshTimer()->Interval(), 60000u);
  q.Options().SetAutoRefreshInterval(1);
  EXPECT_EQ(q.AutoRefreshTimer()->Interval(), 1000u);
  q.AutoRefreshProcessor();
  EXPECT_FALSE(q.Active());

  q.Open();
  EXPECT_EQ(q.RecordCount(), 1);
  c_.ExecSQL(u"INSERT INTO t_ar VALUES (2, N'b')");
  // A detail inserting a row: the tick skips.
  TMSQuery d;
  Bind(d, u"SELECT id, master FROM t_ar_d WHERE master = :id");
  TMSDataSource qs;
  qs.SetDataSet(&q);
  d.SetMasterSource(&qs);
  d.SetMasterFields(u"id");
  d.SetDetailFields(u"master");
  d.Open();
  d.Append();
  q.AutoRefreshProcessor();
  EXPECT_EQ(q.RecordCount(), 1);
  d.Cancel();
  // The dataset itself editing: the tick skips too.
  q.Edit();
  q.AutoRefreshProcessor();
  EXPECT_EQ(q.RecordCount(), 1);
  q.Cancel();
  // Browsing: the timer's own tick, a second later, brings the new row.
  for (int i = 0; i < 50 && q.RecordCount() == 1; ++i) TKXDispatcher::WaitAndProcess(100);
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_TRUE(q.AutoRefreshTimer()->Enabled());

  q.Options().SetAutoRefresh(false);
  EXPECT_EQ(q.AutoRefreshTimer(), nullptr);
  // Only stored while off.
  q.Options().SetAutoRefreshInterval(5);
  EXPECT_EQ(q.AutoRefreshTimer(), nullptr);
  EXPECT_EQ(q.Options().AutoRefreshInterval(), 5);
}

TEST_F(TMSDataSetServer, OpenNextWalksTheResultsOfABatch) {
  c_.ExecSQL(u"CREATE TABLE t_two (id INT PRIMARY KEY, name NVARCHAR(10))");
  c_.ExecSQL(u"INSERT INTO t_two VALUES (1, N'a'), (2, N'b'), (3, N'c')");
  TMSQuery q;
  Bind(q, u"SELECT id FROM t_two WHERE id < 3 ORDER BY id; SELECT name, id FROM t_two WHERE id = 3");
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.FieldCount(), 1);
  EXPECT_TRUE(q.HasNextResultSet());
  ASSERT_TRUE(q.OpenNext());
  EXPECT_TRUE(q.Active());
  EXPECT_EQ(q.RecordCount(), 1);
  ASSERT_EQ(q.FieldCount(), 2);
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"c");
  EXPECT_FALSE(q.OpenNext());
  EXPECT_FALSE(q.Active());
  // The connection is free again for a statement of its own.
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_two").AsInteger(), 3);
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);
}

TEST(TMSEncryption, TheEncryptorIsForgottenWhenFreedAndCopiedByAssign) {
  TMSQuery a, b;
  EXPECT_EQ(a.Encryption().Encryptor(), nullptr);
  auto e = std::make_unique<TMSEncryptor>();
  a.Encryption().SetEncryptor(e.get());
  b.SetEncryption(a.Encryption());
  EXPECT_EQ(b.Encryption().Encryptor(), e.get());
  e.reset();
  EXPECT_EQ(a.Encryption().Encryptor(), nullptr);
  EXPECT_EQ(b.Encryption().Encryptor(), nullptr);
}

TEST(TMSAccessModule, StartUpRanOnceAndNestedCallsDoNotShutDown) {
  EXPECT_TRUE(UseUpdateOptimization);
  MSAccessInitialization();
  CurrentProjectOutputDir = u"/out";
  MSAccessFinalization();
  // The program's own start-up is still the outermost: nothing was shut down.
  EXPECT_EQ(CurrentProjectOutputDir, u"/out");
  CurrentProjectOutputDir.clear();
}

}  // namespace
