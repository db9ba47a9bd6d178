// Query change notification: notification bodies (well formed, other root, too few
// attributes, other letter case, not XML), the subscription key, the clean-up batch, and
// datasets refreshed once per change another connection makes, through the listening
// thread and the main thread, against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "base/KXThreads.h"
#include "sqlserver/MSChangeNotification.h"

namespace {

String Body(const String& root, const String& attributes, const String& message = u"<qn:Message>77</qn:Message>") {
  return u"<" + root + u" xmlns:qn=\"http://schemas.microsoft.com/SQL/Notifications/QueryNotification\" " +
         attributes + u">" + message + u"</" + root + u">";
}

TEST(TMSNotificationMessage, ParsesOrIgnores) {
  struct TCase {
    String Body;
    TMSNotificationInfo Info;
    TMSNotificationSource Source;
    TMSNotificationType Type;
    String Message;
  } cases[] = {
      {Body(u"qn:QueryNotification", u"id=\"1\" type=\"change\" source=\"data\" info=\"insert\""), niInsert, nsData,
       ntChange, u"77"},
      {Body(u"QN:QUERYNOTIFICATION", u"type=\"Subscribe\" source=\"STATEMENT\" info=\"Set Options\""), niOptions,
       nsStatement, ntSubscribe, u"77"},
      {Body(u"qn:QueryNotification", u"type=\"change\" source=\"timeout\" info=\"previous invalid\""), niPreviousFire,
       nsTimeout, ntChange, u"77"},
      {Body(u"qn:QueryNotification", u"type=\"other\" source=\"moon\" info=\"sideways\""), niUnknown, nsUnknown,
       ntUnknown, u"77"},
      // Other root, fewer than three attributes, no message element, not XML at all.
      {Body(u"qn:Other", u"id=\"1\" type=\"change\" source=\"data\" info=\"insert\""), niUnknown, nsUnknown, ntUnknown,
       u""},
      // (the namespace declaration counts as an attribute, as the reader reports it)
      {Body(u"qn:QueryNotification", u"type=\"change\""), niUnknown, nsUnknown, ntUnknown, u""},
      {Body(u"qn:QueryNotification", u"type=\"change\" source=\"data\" info=\"delete\"", u"<qn:Other>9</qn:Other>"),
       niDelete, nsData, ntChange, u""},
      {u"<qn:QueryNotification type=\"change\" source=\"data\" info=\"insert\"", niUnknown, nsUnknown, ntUnknown, u""},
      {u"\x01\x02garbage", niUnknown, nsUnknown, ntUnknown, u""},
  };
  for (const TCase& t : cases) {
    TMSNotificationMessage m;
    m.Message = u"stale";
    m.Parse(t.Body);
    EXPECT_EQ(m.Info, t.Info) << StringToUtf8(t.Body);
    EXPECT_EQ(m.Source, t.Source) << StringToUtf8(t.Body);
    EXPECT_EQ(m.NotificationType, t.Type) << StringToUtf8(t.Body);
    EXPECT_EQ(m.Message, t.Message) << StringToUtf8(t.Body);
  }
}

TEST(TMSChangeNotification, SubscriptionKeyAndSettings) {
  TMSQuery q;
  q.SetSQLText(u"AB");
  // (1 + 'A') + (2 + 'B') + the line break the SQL text ends with, plus the tick (0 here).
  const String text = q.SQLText();
  uint32_t expected = 0;
  for (size_t i = 0; i < text.size(); ++i) expected += uint32_t(i + 1) + text[i];
  EXPECT_EQ(TMSChangeNotification::GetSubscriptionKey(&q), expected);
  TMSChangeNotification n;
  EXPECT_TRUE(n.Enabled());
  EXPECT_EQ(n.TimeOut(), 432000);
  EXPECT_THROW(n.SetTimeOut(-1), EDatabaseError);
  EXPECT_EQ(n.TimeOut(), 432000);
}

TEST(TMSChangeNotification, CleanUpBatch) {
  const String sql = TMSChangeNotification::DropUnusedServerObjectsSQL(u"KVOR_NS_5'1");
  EXPECT_EQ(sql.find(u'\n'), String::npos);  // lines end with a carriage return alone
  EXPECT_NE(sql.find(u"SET @INVALID_SERVICE = N'KVOR_NS_5''1';\r"), String::npos);
  EXPECT_NE(sql.find(u"[name] LIKE 'KVOR[_]NS[_]%'"), String::npos);
  EXPECT_NE(sql.find(u"EXECUTE (N'DROP SERVICE ' + QUOTENAME(@INVALID_SERVICE));"), String::npos);
  EXPECT_EQ(sql.find(u"_Queue"), String::npos);
}


// Counts the requests whose text holds Needle (UTF-16, as sent).
int RequestsWith(const TMSTestServer& server, const String& needle) {
  std::string bytes;
  for (char16_t ch : needle) bytes += char(ch & 0xFF), bytes += char(ch >> 8);
  int n = 0;
  for (const auto& m : server.Received())
    if (std::string(m.Payload.begin(), m.Payload.end()).find(bytes) != std::string::npos) ++n;
  return n;
}

class TMSChangeNotificationThreads : public TServerSuite<TMSTestServer> {
 protected:
  void SetUp() override {
    PointAtTestServer(c_, server_->Port());
    PointAtTestServer(other_, server_->Port());
    other_.ExecSQL(u"IF OBJECT_ID('t_qn') IS NOT NULL DROP TABLE t_qn");
    other_.ExecSQL(u"CREATE TABLE t_qn (id INT PRIMARY KEY, name NVARCHAR(20))");
    other_.ExecSQL(u"INSERT INTO t_qn VALUES (1, N'one')");
  }
  void Prepare(TMSQuery& q, const String& sql) {
    q.SetConnection(&c_);
    q.SetSQLText(sql);
    q.Options().SetReflectChangeNotify(true);
    q.SetChangeNotification(&n_);
  }
  bool ServiceExists(const String& name) {
    TStringList names;
    TMSServiceBroker b;
    b.SetConnection(&other_);
    b.GetServiceNames(names);
    return names.IndexOf(name) >= 0;
  }
  TMSConnection c_, other_;
  TMSChangeNotification n_;
};

TEST_F(TMSChangeNotificationThreads, RefreshedOncePerChangeByAnotherConnection) {
  TMSQuery q;
  const String sql = u"SELECT id, name FROM t_qn";
  Prepare(q, sql);
  int refreshed = 0, changes = 0;
  q.AfterRefresh = [&](TDataSet*) { ++refreshed; };
  n_.OnChange = [&](TObject* sender, TCustomMSDataSet* d, TMSNotificationInfo info, TMSNotificationSource source,
                    TMSNotificationType type) {
    EXPECT_TRUE(TKXDispatcher::IsMainThread());
    EXPECT_EQ(sender, &n_);
    EXPECT_EQ(d, &q);
    EXPECT_EQ(source, nsData);
    EXPECT_EQ(type, ntChange);
    EXPECT_EQ(info, changes == 0 ? niInsert : niUpdate);
    ++changes;
  };
  q.Open();
  EXPECT_EQ(q.RecordCount(), 1);
  // The subscription travelled with the dataset's own request: the SELECT ran once.
  EXPECT_EQ(RequestsWith(*server_, sql), 1);
  const String service = u"KVOR_NS_" + IntToStr(c_.GetSPID());
  ASSERT_EQ(n_.NotificatorCount(), 1);
  EXPECT_EQ(n_.Notificator(0)->Service(), service);
  EXPECT_TRUE(n_.Notificator(0)->AsyncNotification());
  EXPECT_TRUE(ServiceExists(service));

  other_.ExecSQL(u"INSERT INTO t_qn VALUES (2, N'two')");
  ASSERT_TRUE(PumpUntil([&] { return refreshed == 1; }));
  EXPECT_EQ(q.RecordCount(), 2);
  other_.ExecSQL(u"UPDATE t_qn SET name = N'deux' WHERE id = 2");
  ASSERT_TRUE(PumpUntil([&] { return refreshed == 2; }));
  q.Last();
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"deux");
  // Nothing more arrives for changes already reflected.
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(refreshed, 2);
  EXPECT_EQ(changes, 2);

  q.Close();
  EXPECT_EQ(n_.NotificatorCount(), 0);
  EXPECT_FALSE(ServiceExists(service));
}

TEST_F(TMSChangeNotificationThreads, TwoDatasetsShareAServiceAndAHandlerMayCloseTheLast) {
  TMSQuery a, b;
  Prepare(a, u"SELECT id FROM t_qn");
  Prepare(b, u"SELECT name FROM t_qn");
  a.Open();
  b.Open();
  ASSERT_EQ(n_.NotificatorCount(), 1);
  const String service = n_.Notificator(0)->Service();
  a.Close();
  EXPECT_TRUE(ServiceExists(service));
  // The handler closes the last dataset of the connection while its notificator hands
  // the message over: the notificator goes only afterwards.
  int changes = 0;
  n_.OnChange = [&](TObject*, TCustomMSDataSet* d, TMSNotificationInfo, TMSNotificationSource, TMSNotificationType) {
    ++changes;
    d->Close();
  };
  other_.ExecSQL(u"DELETE FROM t_qn");
  ASSERT_TRUE(PumpUntil([&] { return changes == 1; }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(n_.NotificatorCount(), 0);
  EXPECT_FALSE(b.Active());
  EXPECT_FALSE(ServiceExists(service));
}

TEST_F(TMSChangeNotificationThreads, GivenServiceAndStaleKeys) {
  other_.ExecSQL(u"CREATE QUEUE AppQ; CREATE SERVICE AppSvc ON QUEUE AppQ ([http://schemas.microsoft.com/SQL/Notifications/PostQueryNotification])");
  n_.SetService(u"AppSvc");
  TMSQuery q;
  Prepare(q, u"SELECT id FROM t_qn");
  int changes = 0;
  n_.OnChange = [&](TObject*, TCustomMSDataSet*, TMSNotificationInfo, TMSNotificationSource, TMSNotificationType) {
    ++changes;
  };
  q.Open();
  ASSERT_EQ(n_.NotificatorCount(), 1);
  EXPECT_EQ(n_.Notificator(0)->Service(), u"AppSvc");
  // A notification whose key matches no dataset (the text changed) is consumed and ignored.
  q.Close();
  q.SetSQLText(u"SELECT id, name FROM t_qn");
  q.Open();
  other_.ExecSQL(u"INSERT INTO t_qn VALUES (3, N'three')");
  ASSERT_TRUE(PumpUntil([&] { return changes == 1; }));
  q.Close();
  EXPECT_TRUE(ServiceExists(u"AppSvc"));  // a given service stays
  other_.ExecSQL(u"DROP SERVICE AppSvc; DROP QUEUE AppQ");
}

}  // namespace
