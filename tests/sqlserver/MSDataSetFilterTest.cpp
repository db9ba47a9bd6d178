// Local filters, searches, macros, server-side filters, master/detail on tables, and the
// fetch, execute and update events of the datasets, at the test server.
#include <gtest/gtest.h>

#include "MSDataSetTestUtil.h"
#include "base/KXParser.h"
#include "sqlserver/MSChangeNotification.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSParser.h"

namespace {

// Starts each test from the same five-row table f, reached through the connection, Bind and Scalar
// that the base fixture supplies. Tests compare the ids a dataset shows with a literal list, so
// changing a row here changes the expected results throughout the file.
class TMSDataSetFilter : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    // d is created only by the master/detail test; dropping it here lets that test create it again
    // when an earlier run left it behind.
    c_.ExecSQL(u"DROP TABLE IF EXISTS f; DROP TABLE IF EXISTS d");
    c_.ExecSQL(u"CREATE TABLE f (id INT PRIMARY KEY, name NVARCHAR(20), qty INT, price DECIMAL(10,2),"
               u" born DATETIME, flag BIT)");
    // The nulls are spread out: qty in row 3, born in row 4, flag in row 5. Rows 1 and 2 both
    // begin with "ap" but differ in case, and row 5 holds an apostrophe, so quoting is exercised
    // too.
    c_.ExecSQL(u"INSERT INTO f VALUES (1, 'apple', 10, 1.50, '2020-01-05', 1), (2, 'Apricot', 0, 2.25, '2021-06-01', 0),"
               u" (3, 'banana', NULL, 0.75, '2019-12-31', 1), (4, 'cherry', 25, 12.00, NULL, 0),"
               u" (5, 'o''hara', 5, 3.00, '2022-02-02', NULL)");
  }
  // The ids of the rows the dataset shows, walked with First/Next.
  static String Ids(TDataSet& q) {
    // The walk leaves the dataset at its end, so a caller that needs a current row must position
    // it again afterwards. A dataset showing no rows gives an empty string.
    String out;
    for (q.First(); !q.Eof(); q.Next()) out += (out.empty() ? u"" : u",") + q.FieldByName(u"id")->AsString();
    return out;
  }
};

// One open dataset takes every filter in turn, so each case also shows that the previous filter
// was fully replaced.
TEST_F(TMSDataSetFilter, FilterExpressions) {
  struct TCase {
    const char16_t* Filter;
    TFilterOptions Options;
    const char16_t* Ids;
  };
  // A trailing star matches by prefix unless foNoPartialCompare makes it an ordinary character.
  // Comparisons drop null rows: flag = FALSE leaves out row 5, and born > '2020-12-31' leaves out
  // row 4. A date without a time is midnight, so row 1 comes before '2020-01-05 12:00'.
  const TCase cases[] = {
      {u"qty > 5", 0, u"1,4"},
      {u"qty >= 5 AND qty <= 10", 0, u"1,5"},
      {u"qty = 0 OR price > 10", 0, u"2,4"},
      {u"NOT (qty > 5)", 0, u"2,3,5"},  // a null compares false both ways
      {u"qty IS NULL", 0, u"3"},
      {u"qty = NULL", 0, u"3"},
      {u"born IS NOT NULL AND flag", 0, u"1,3"},
      {u"flag = FALSE", 0, u"2,4"},
      {u"name = 'apple'", 0, u"1"},
      {u"name = 'APPLE'", 0, u""},
      {u"name = 'APPLE'", foCaseInsensitive, u"1"},
      {u"name = 'ap*'", 0, u"1"},
      {u"name = 'ap*'", foCaseInsensitive, u"1,2"},
      {u"name = 'ap*'", foNoPartialCompare, u""},
      {u"name <> 'ap*'", 0, u"2,3,4,5"},
      {u"name LIKE '%an%'", 0, u"3"},
      {u"name NOT LIKE '_p%'", 0, u"3,4,5"},
      {u"name = 'o''hara'", 0, u"5"},
      {u"[name] IN ('banana', 'cherry')", 0, u"3,4"},
      {u"id NOT IN (1, 2, 3)", 0, u"4,5"},
      {u"price < 2.5", 0, u"1,2,3"},
      {u"born > '2020-12-31'", 0, u"2,5"},
      {u"born < '2020-01-05 12:00'", 0, u"1,3"},
      {u"", 0, u"1,2,3,4,5"},
  };
  TMSQuery q;
  Bind(q, u"SELECT * FROM f ORDER BY id");
  q.Open();
  q.SetFiltered(true);
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Filter));
    q.SetFilterOptions(k.Options);
    q.SetFilter(k.Filter);
    EXPECT_EQ(Ids(q), k.Ids);
    // RecordCount has to follow the filter, not the five rows fetched. The empty list is handled
    // apart, so the expected count is 0 whatever SplitList makes of an empty string.
    EXPECT_EQ(q.RecordCount(), k.Ids[0] ? int(SplitList(k.Ids, u',').size()) : 0);
  }
  // A bad filter must be refused by SetFilter itself, not later while moving through rows. The
  // check for an empty filter relies on the case table ending with the empty filter; a new last
  // case would change the expected text.
  for (const char16_t* bad : {u"qty >", u"nosuch = 1", u"(qty = 1", u"name = 'open", u"qty = 1 junk"}) {
    SCOPED_TRACE(StringToUtf8(bad));
    EXPECT_THROW(q.SetFilter(bad), EDatabaseError);
    EXPECT_EQ(q.Filter(), u"");  // the last good filter stays
  }
  q.SetFilter(u"qty > 5");
  // The filter text stays set; only Filtered decides whether it applies, so all five rows return.
  q.SetFiltered(false);
  EXPECT_EQ(Ids(q), u"1,2,3,4,5");
}

// Filter text and handler apply together: the text drops id 3, the handler drops id 1, and 2, 4
// and 5 remain.
TEST_F(TMSDataSetFilter, FilteredNavigationCountsAndHandler) {
  TMSQuery q;
  Bind(q, u"SELECT * FROM f ORDER BY id");
  q.SetFilter(u"id <> 3");
  q.OnFilterRecord = [](TDataSet* ds, bool& accept) { accept = ds->FieldByName(u"id")->AsInteger() != 1; };
  q.SetFiltered(true);
  q.Open();  // set before opening: applies at once
  EXPECT_EQ(Ids(q), u"2,4,5");
  EXPECT_EQ(q.RecordCount(), 3);
  q.Last();
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 5);
  // Record numbers count shown rows only: id 5 is the fifth row of the table but the third one
  // shown. In the same way, record 1 below is id 2.
  EXPECT_EQ(q.RecNo(), 3);
  q.Prior();
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 4);
  q.SetRecNo(1);
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 2);
  // Row 1 lies before this one but is hidden, so moving back reports the beginning and stays on id
  // 2.
  q.Prior();
  EXPECT_TRUE(q.Bof());
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 2);
  // Locate skips the rows not shown; a row edited while filtered posts as usual.
  EXPECT_FALSE(q.Locate(u"id", Variant(3)));
  EXPECT_TRUE(q.Locate(u"id", Variant(4)));
  q.Edit();
  q.FieldByName(u"qty")->SetAsInteger(26);
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT qty FROM f WHERE id = 4").AsInteger(), 26);
}

TEST_F(TMSDataSetFilter, LocateAndLookup) {
  struct TCase {
    const char16_t* Fields;
    Variant Values;
    TLocateOptions Options;
    int Found;  // 0: none
  };
  // Values are converted to the field's type, so the string "4" finds id 4, and Null finds the row
  // whose qty is null. With several fields all must match: cherry with 25 is found, cherry with 24
  // is not. Where two rows fit, as with "AP" ignoring case, the first in dataset order wins, here
  // id 1.
  const TCase cases[] = {
      {u"id", Variant(3), 0, 3},
      {u"id", Variant(String(u"4")), 0, 4},
      {u"name", Variant(String(u"cherry")), 0, 4},
      {u"name", Variant(String(u"CHERRY")), 0, 0},
      {u"name", Variant(String(u"CHERRY")), loCaseInsensitive, 4},
      {u"name", Variant(String(u"ap")), loPartialKey, 1},
      {u"name", Variant(String(u"AP")), loPartialKey | loCaseInsensitive, 1},
      {u"qty", Null(), 0, 3},
      {u"name;qty", VarArrayOf({Variant(String(u"cherry")), Variant(25)}), 0, 4},
      {u"name;qty", VarArrayOf({Variant(String(u"cherry")), Variant(24)}), 0, 0},
      {u"price", Variant(StrToBcd(u"2.25")), 0, 2},
      {u"id", Variant(9), 0, 0},
  };
  TMSQuery q;
  Bind(q, u"SELECT * FROM f ORDER BY id");
  q.SetFetchAll(false);
  q.SetFetchRows(2);  // Locate reads the rows not fetched yet
  q.Open();
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(String(k.Fields) + u" #" + IntToStr(k.Found)));
    // Starting from id 1 gives a failed search a known row to stay on.
    q.First();
    EXPECT_EQ(q.Locate(k.Fields, k.Values, k.Options), k.Found != 0);
    EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), k.Found ? k.Found : 1);  // not found: not moved
  }
  // Two field names need an array of values, so a single value is an error, as is an unknown
  // field; neither is reported as a plain "not found".
  EXPECT_THROW(q.Locate(u"name;qty", Variant(1)), EDatabaseError);
  EXPECT_THROW(q.Locate(u"nosuch", Variant(1)), EDatabaseError);
  q.First();
  EXPECT_EQ(q.Lookup(u"id", Variant(4), u"name").AsString(), u"cherry");
  // Several result fields come back as an array in the order they were listed, a single one as a
  // plain value, and a miss as Null.
  const Variant both = q.Lookup(u"name", Variant(String(u"banana")), u"id;price");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both.GetItem(0).AsInteger(), 3);
  EXPECT_EQ(both.GetItem(1).AsString(), u"0.75");
  EXPECT_TRUE(q.Lookup(u"id", Variant(42), u"name").IsNull());
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 1);  // Lookup does not move
}

// Works on text alone, so it needs neither the fixture nor a connection.
TEST(AddWhereCondition, PlacesTheConditionInTheWhereClause) {
  // The existing condition is put in parentheses because AND binds tighter than OR: without them,
  // b = 2 OR c = 3 would let rows with b = 2 escape the added condition. Clause words inside a
  // subquery, a string or a comment must not be mistaken for the statement's own, and the
  // condition goes before GROUP BY, ORDER BY, a trailing comment or a semicolon.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"SELECT * FROM t", u"SELECT * FROM t\nWHERE a = 1"},
      {u"SELECT * FROM t WHERE b = 2", u"SELECT * FROM t WHERE (b = 2) AND (a = 1)"},
      {u"SELECT * FROM t WHERE b = 2 OR c = 3 ORDER BY b",
       u"SELECT * FROM t WHERE (b = 2 OR c = 3) AND (a = 1)\nORDER BY b"},
      {u"SELECT x, COUNT(*) FROM t GROUP BY x", u"SELECT x, COUNT(*) FROM t\nWHERE a = 1\nGROUP BY x"},
      {u"SELECT * FROM (SELECT * FROM u WHERE z = 1 ORDER BY z) d ORDER BY 1",
       u"SELECT * FROM (SELECT * FROM u WHERE z = 1 ORDER BY z) d\nWHERE a = 1\nORDER BY 1"},
      {u"SELECT * FROM t WHERE s = 'ORDER BY' -- where\n", u"SELECT * FROM t WHERE (s = 'ORDER BY') AND (a = 1)\n-- where\n"},
      {u"SELECT * FROM t;", u"SELECT * FROM t\nWHERE a = 1\n;"},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(StringToUtf8(sql));
    EXPECT_EQ(AddWhereCondition(sql, u"a = 1", CreateParser<TMSParser>), want);
  }
  // A blank condition leaves the statement as it was, with no empty WHERE added.
  EXPECT_EQ(AddWhereCondition(u"SELECT 1", u"  ", CreateParser<TMSParser>), u"SELECT 1");
}

TEST_F(TMSDataSetFilter, MacrosAndFilterSQL) {
  TMSQuery q;
  Bind(q, u"SELECT * FROM f &cond ORDER BY &ord");
  ASSERT_EQ(q.Macros().Count(), 2);
  // cond has no value yet and expands to nothing, so the first open returns all five rows.
  q.MacroByName(u"ord")->SetValue(u"id DESC");
  q.Open();
  EXPECT_EQ(Ids(q), u"5,4,3,2,1");
  q.MacroByName(u"cond")->SetValue(u"WHERE qty > :min");  // closes; the marker becomes a parameter
  EXPECT_FALSE(q.Active());
  ASSERT_NE(q.FindParam(u"min"), nullptr);
  q.ParamByName(u"min")->SetAsInteger(5);
  q.Open();
  EXPECT_EQ(Ids(q), u"4,1");
  q.MacroByName(u"cond")->SetActive(false);  // an inactive macro expands to nothing
  q.Open();
  EXPECT_EQ(Ids(q), u"5,4,3,2,1");
  // The server-side filter, with and without a WHERE of the statement's own.
  q.SetFilterSQL(u"qty < 20");
  EXPECT_TRUE(q.Active());  // reopened
  // Row 4 is too large with 25, and row 3 drops out because the server does not accept a null for
  // qty < 20.
  EXPECT_EQ(Ids(q), u"5,2,1");
  q.MacroByName(u"cond")->SetActive(true);
  q.ParamByName(u"min")->SetAsInteger(5);  // the marker came back: a new parameter
  q.Open();
  // Both conditions now hold together: qty > 5 from the macro and qty < 20 from the filter leave
  // only row 1, with 10.
  EXPECT_EQ(Ids(q), u"1");
  q.SetFilterSQL(String());
  EXPECT_EQ(Ids(q), u"4,1");

  TMSTable t;
  t.SetConnection(&c_);
  t.SetTableName(u"f");
  t.SetOrderFields(u"id");
  // An OR in the filter of a table that has no condition of its own: banana matches the pattern,
  // row 1 matches by id.
  t.SetFilterSQL(u"name LIKE '%an%' OR id = 1");
  t.Open();
  EXPECT_EQ(Ids(t), u"1,3");
}

TEST_F(TMSDataSetFilter, TableDetailFollowsItsMaster) {
  c_.ExecSQL(u"CREATE TABLE d (did INT PRIMARY KEY, fid INT, note NVARCHAR(10))");
  c_.ExecSQL(u"INSERT INTO d VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 4, 'c')");
  TMSTable master, detail;
  master.SetConnection(&c_);
  master.SetTableName(u"f");
  master.SetOrderFields(u"id");
  detail.SetConnection(&c_);
  detail.SetTableName(u"d");
  detail.SetOrderFields(u"did");
  TMSDataSource masterSource;
  masterSource.SetDataSet(&master);
  detail.SetMasterSource(&masterSource);
  detail.SetMasterFields(u"id");
  detail.SetDetailFields(u"fid");
  master.Open();
  detail.Open();
  // Reads whatever the detail shows for the master's current row. The test never refreshes the
  // detail itself, so a changed result proves that it followed the master.
  const auto notes = [&] {
    String out;
    for (detail.First(); !detail.Eof(); detail.Next()) out += detail.FieldByName(u"note")->AsString();
    return out;
  };
  EXPECT_EQ(notes(), u"ab");
  // Master row 2 has no detail rows, so the detail must become empty rather than keep those of row
  // 1.
  master.Next();
  EXPECT_EQ(notes(), u"");
  EXPECT_TRUE(master.Locate(u"id", Variant(4)));
  EXPECT_EQ(notes(), u"c");
  // A detail row appended takes the master's key.
  detail.Append();
  detail.FieldByName(u"did")->SetAsInteger(4);
  // The key is copied from the master's current row, id 4, where the detail with did 3 already
  // belongs; hence the count of 2 below.
  detail.FieldByName(u"fid")->SetAsInteger(master.FieldByName(u"id")->AsInteger());
  detail.FieldByName(u"note")->SetAsString(u"d");
  detail.Post();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM d WHERE fid = 4").AsInteger(), 2);
}

TEST_F(TMSDataSetFilter, FetchExecuteAndUpdateEvents) {
  TMSQuery q;
  Bind(q, u"SELECT * FROM f ORDER BY id");
  q.SetFetchAll(false);
  q.SetFetchRows(2);
  std::vector<String> seen;
  int blocks = 0;
  q.BeforeExecute = [&](TDataSet*) { seen.push_back(u"before execute"); };
  q.AfterExecute = [&](TObject*, bool ok) { seen.push_back(ok ? u"after execute" : u"execute failed"); };
  // The handler is not called for the block that Open reads. Its first call is for rows 3 and 4,
  // its second for row 5, and that one is cancelled, which ends the walk after id 4.
  q.BeforeFetch = [&](TCustomYKDataSet*, bool& cancel) { cancel = ++blocks == 2; };
  q.AfterFetch = [&](TDataSet*) { seen.push_back(u"after fetch"); };
  q.Open();
  EXPECT_EQ(seen, (std::vector<String>{u"before execute", u"after execute", u"after fetch"}));
  EXPECT_EQ(Ids(q), u"1,2,3,4");  // the second block came, the third was cancelled
  EXPECT_EQ(blocks, 2);
  q.Close();
  q.SetSQLText(u"SELECT * FROM nosuch");
  seen.clear();
  // A failed statement still raises AfterExecute, with false, and no fetch event follows; the
  // exception reaches the caller as well.
  EXPECT_THROW(q.Open(), Exception);
  EXPECT_EQ(seen, (std::vector<String>{u"before execute", u"execute failed"}));

  // OnUpdateRecord applying the change itself: nothing is sent.
  TMSQuery u;
  Bind(u, u"SELECT * FROM f ORDER BY id");
  u.Open();
  std::vector<TUpdateKind> kinds;
  u.OnUpdateRecord = [&](TDataSet*, TUpdateKind kind, TUpdateAction& action) {
    kinds.push_back(kind);
    action = kind == ukDelete ? uaFail : uaApplied;
  };
  u.Edit();
  u.FieldByName(u"qty")->SetAsInteger(99);
  u.Post();
  // The dataset keeps 99 as if the update had been sent, while the server still holds 10.
  EXPECT_EQ(u.FieldByName(u"qty")->AsInteger(), 99);
  EXPECT_EQ(Scalar(u"SELECT qty FROM f WHERE id = 1").AsInteger(), 10);
  u.Delete();  // uaFail: the dataset posts it
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM f WHERE id = 1").AsInteger(), 0);
  EXPECT_EQ(kinds, (std::vector<TUpdateKind>{ukModify, ukDelete}));
  // Left in place, this handler would answer the inserts below with uaApplied; they would never
  // reach the server and no duplicate key would occur.
  u.OnUpdateRecord = nullptr;

  // OnUpdateError: a duplicate key, mended by the handler and retried.
  int errors = 0;
  u.OnUpdateError = [&](TDataSet* ds, EDatabaseError&, TUpdateKind kind, TUpdateAction& action) {
    EXPECT_EQ(kind, ukInsert);
    ++errors;
    ds->FieldByName(u"id")->SetAsInteger(7);
    action = uaRetry;
  };
  u.Append();
  u.FieldByName(u"id")->SetAsInteger(2);
  u.Post();
  // Exactly one error: id 2 is taken, the handler changes it to 7, and the retry sends the changed
  // row.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM f WHERE id = 7").AsInteger(), 1);
  // uaAbort ends the post with EAbort instead of the database error, and the appended row is then
  // discarded with Cancel.
  u.OnUpdateError = [](TDataSet*, EDatabaseError&, TUpdateKind, TUpdateAction& action) { action = uaAbort; };
  u.Append();
  u.FieldByName(u"id")->SetAsInteger(2);
  EXPECT_THROW(u.Post(), EAbort);
  u.Cancel();
}

}  // namespace

namespace {

TEST_F(TMSDataSetFilter, AssignCopiesTheDatasetSettings) {
  TMSQuery a, b;
  Bind(a, u"SELECT * FROM f WHERE qty > :q &tail");
  a.ParamByName(u"q")->SetAsInteger(1);
  a.MacroByName(u"tail")->SetValue(u"ORDER BY id DESC");
  a.SQLUpdate().SetText(u"UPDATE f SET qty = :qty WHERE id = :Old_id");
  a.SetFilter(u"id <> 4");
  a.SetFiltered(true);
  a.SetCursorType(ctStatic);
  a.Options().SetQueryRecCount(true);
  a.SetKeyFields(u"id");
  b.Assign(&a);
  EXPECT_EQ(b.Connection(), &c_);
  EXPECT_EQ(b.SQLText(), a.SQLText());
  EXPECT_EQ(b.UpdateSQLText(stUpdate), u"UPDATE f SET qty = :qty WHERE id = :Old_id");
  EXPECT_EQ(b.CursorType(), ctStatic);
  EXPECT_TRUE(b.Options().QueryRecCount());
  EXPECT_EQ(b.KeyFields(), u"id");
  EXPECT_EQ(b.ParamByName(u"q")->AsInteger(), 1);
  // Set back only after the copied cursor type was checked, so b opens with a default result set.
  b.SetCursorType(ctDefaultResultSet);
  b.Open();
  // qty > 1 selects rows 1, 4 and 5, the local filter removes 4, and the macro sorts descending.
  // Losing any one of the three settings would change this list.
  EXPECT_EQ(Ids(b), u"5,1");  // the macro, the parameter and the filter came along

  TMSTable t, u;
  t.SetConnection(&c_);
  t.SetTableName(u"f");
  t.SetOrderFields(u"id DESC");
  t.SetFilterSQL(u"qty > 0");
  u.Assign(&t);
  u.Open();
  // The copy was given nothing of its own, so its connection, table name, order and server-side
  // filter all come from t.
  EXPECT_EQ(Ids(u), u"5,4,1");
}

}  // namespace

namespace {

// A change notified while a record is edited: Post and Cancel refresh the dataset.
TEST_F(TMSDataSetFilter, ChangeNotifiedDuringAnEditRefreshesAfterPostOrCancel) {
  TMSQuery q;
  Bind(q, u"SELECT * FROM f ORDER BY id");
  q.Open();
  q.Edit();
  c_.ExecSQL(u"INSERT INTO f (id, name) VALUES (9, 'late')");
  // The notification is delivered by a direct call. During an edit it may only mark the refresh as
  // pending, since refreshing at once would disturb the record being edited.
  q.ReflectChanges(niInsert, nsData, ntChange);
  EXPECT_TRUE(q.PendingRefresh());
  q.FieldByName(u"qty")->SetAsInteger(11);
  q.Post();
  EXPECT_FALSE(q.PendingRefresh());
  // Finding the row shows that Post really refreshed, and it also makes id 9 the current row, the
  // one edited next and deleted on the server meanwhile.
  EXPECT_TRUE(q.Locate(u"id", Variant(9)));
  q.Edit();
  c_.ExecSQL(u"DELETE FROM f WHERE id = 9");
  q.ReflectChanges(niDelete, nsData, ntChange);
  // Cancel gives up the edit and then performs the pending refresh, after which the deleted row
  // can no longer be found.
  q.Cancel();
  EXPECT_FALSE(q.PendingRefresh());
  EXPECT_FALSE(q.Locate(u"id", Variant(9)));
}

}  // namespace
