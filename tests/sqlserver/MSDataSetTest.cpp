// The SQL Server dataset's checks that need no server: what it refuses before
// anything is sent, its cursor types, its parameter lookups and the options it hands
// to a record set.
#include <gtest/gtest.h>

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/Tds7Classes.h"

namespace {

TEST(TCustomMSDataSet, RefusesBeforeAnythingIsSent) {
  struct TCase {
    const char* What;
    std::function<void(TMSQuery&, TMSConnection&)> Setup;
    const char16_t* Message;
  };
  const TCase cases[] = {
      {"no connection", [](TMSQuery& q, TMSConnection&) { q.SetSQLText(u"SELECT 1"); }, u"Connection not defined"},
      {"no SQL", [](TMSQuery& q, TMSConnection& c) { q.SetConnection(&c); }, u"No SQL statement provided"},
      {"cached updates on a server cursor",
       [](TMSQuery& q, TMSConnection& c) {
         q.SetConnection(&c);
         q.SetSQLText(u"SELECT 1");
         q.SetCursorType(ctKeyset);
         q.SetCachedUpdates(true);
       },
       u"CachedUpdates not allowed for server cursors"},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.What);
    TMSConnection c;  // never connected: nothing may reach a server
    c.SetLoginPrompt(false);
    c.SetServer(u"127.0.0.1");
    c.SetPort(1);
    TMSQuery q;
    k.Setup(q, c);
    try {
      q.Open();
      ADD_FAILURE() << "opened";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(Utf8ToString(e.what()).find(k.Message), String::npos) << e.what();
    }
    EXPECT_FALSE(q.Active());
    EXPECT_FALSE(c.Connected());
  }
}

TEST(TCustomMSDataSet, CursorTypesAndParameterNames) {
  TMSQuery q;
  EXPECT_THROW(q.SetCursorType(ctBaseTable), Exception);
  EXPECT_EQ(q.CursorType(), ctDefaultResultSet);
  q.SetCursorType(ctDynamic);
  EXPECT_TRUE(q.ServerCursorUsed());
  q.SetSQLText(u"SELECT * FROM t WHERE a = :a AND b = :B AND c = ':c' AND a > :A");
  ASSERT_EQ(q.Params().Count(), 2);  // a once, b; the literal is no marker
  EXPECT_EQ(q.ParamByName(u"@a")->Name(), u"a");
  EXPECT_EQ(q.FindParam(u"@@a"), nullptr);  // only one leading @ goes
  q.ParamByName(u"b")->SetAsInteger(5);
  q.SetSQLText(u"SELECT * FROM t WHERE b = :b");
  EXPECT_EQ(q.ParamByName(u"b")->AsInteger(), 5);  // a parameter that stays keeps its value
  EXPECT_THROW(q.SetFetchRows(0), EDatabaseError);

  // The SQL list itself, changed any way, parses the markers as the command does.
  q.SQL().SetText(u"SELECT * FROM t WHERE b = :b AND c = :c");
  EXPECT_EQ(q.Params().Count(), 2);
  EXPECT_EQ(q.ParamByName(u"b")->AsInteger(), 5);
  q.SQL().Add(u"AND d = :d");
  EXPECT_NE(q.FindParam(u"d"), nullptr);
  q.SQL().Clear();
  EXPECT_EQ(q.Params().Count(), 0);
}

TEST(TCustomMSDataSet, MarkerNames) {
  for (const char16_t* ok : {u"a", u"_x1", u"Old_id", u"a@b#c$"}) EXPECT_TRUE(IsValidMarkerName(ok)) << StringToUtf8(ok);
  for (const char16_t* bad : {u"", u"1a", u"a b", u"a'b", u"a]b", u"x;DROP", u"@a"})
    EXPECT_FALSE(IsValidMarkerName(bad)) << StringToUtf8(bad);
}

}  // namespace

namespace {

// The options a record set receives, each away from its default: pushed under its id in
// this order to a new record set, and copied by the options' assignment.
TEST(TMSDataSetOptions, RecordSetOptionsPushedAndAssigned) {
  struct TRecordingRecordSet : TTDS7RecordSet {
    std::vector<std::pair<int, bool>> Pushes;
    bool SetProp(int prop, const Variant& value) override {
      Pushes.emplace_back(prop, value.AsBoolean());
      return TTDS7RecordSet::SetProp(prop, value);
    }
  };
  TMSQuery q;
  q.Options().SetUniqueRecords(false);
  q.Options().SetHideSystemUniqueFields(false);
  q.Options().SetDisableMultipleResults(true);
  q.Options().SetCursorUpdate(false);
  TRecordingRecordSet rs;
  q.Options().PushToRecordSet(rs);
  const std::vector<std::pair<int, bool>> expected = {
      {propUniqueRecords, false}, {propHideSystemUniqueFields, false}, {propDisableMultipleResults, true},
      {prCursorUpdate, false}};
  EXPECT_EQ(rs.Pushes, expected);
  TMSQuery copy;
  copy.Options().Assign(&q.Options());
  EXPECT_FALSE(copy.Options().UniqueRecords());
  EXPECT_FALSE(copy.Options().HideSystemUniqueFields());
  EXPECT_TRUE(copy.Options().DisableMultipleResults());
  EXPECT_FALSE(copy.Options().CursorUpdate());
}

}  // namespace
