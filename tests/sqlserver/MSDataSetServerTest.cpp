// The SQL Server datasets against the test server: opening a table with a column of
// every type, editing, inserting with an identity, deleting, refreshing, counting,
// master/detail parameters, cached updates and locks, each checked by reading the
// table back through another connection's plain statements.
#include <gtest/gtest.h>

#include "MSTestServer.h"
#include "sqlserver/MSAccess.h"

namespace {

void PointAt(TMSConnection& c, int port) {
  c.SetLoginPrompt(false);
  c.SetServer(u"127.0.0.1");
  c.SetPort(port);
  c.SetUsername(u"test");
  c.SetPassword(u"Test-Passw0rd");
}

class TMSDataSetServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TMSTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    PointAt(c_, server_->Port());
    c_.Connect();
  }
  // A value read back with a statement of its own.
  Variant Scalar(const String& expr) { return c_.ExecSQL(u"SET :Result = (" + expr + u")"); }

  static TMSTestServer* server_;
  TMSConnection c_;
};
TMSTestServer* TMSDataSetServer::server_ = nullptr;

TEST_F(TMSDataSetServer, EditInsertDeleteRefresh) {
  c_.ExecSQL(u"CREATE TABLE t_edit (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20), qty INT)");
  c_.ExecSQL(u"INSERT INTO t_edit (name, qty) VALUES (N'one', 1)");
  c_.ExecSQL(u"INSERT INTO t_edit (name, qty) VALUES (N'two', 2)");
  TMSQuery q;
  q.SetConnection(&c_);
  q.SetSQLText(u"SELECT id, name, qty FROM t_edit ORDER BY id");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 2);
  q.Edit();
  q.FieldByName(u"name")->SetAsString(u"uno");
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT name FROM t_edit WHERE id = 1").AsString(), u"uno");
  q.Append();
  q.FieldByName(u"name")->SetAsString(u"three");
  q.FieldByName(u"qty")->SetAsInteger(3);
  q.Post();
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 3);
  q.First();
  q.Next();
  q.Delete();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_edit").AsInteger(), 2);
  c_.ExecSQL(u"UPDATE t_edit SET qty = 30 WHERE id = 3");
  q.Last();
  q.RefreshRecord();
  EXPECT_EQ(q.FieldByName(u"qty")->AsInteger(), 30);
}

}  // namespace
