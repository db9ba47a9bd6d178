// The SQL Server datasets against the test server: opening a table with a column of
// every type, editing, inserting with an identity, deleting, refreshing, counting,
// master/detail parameters, cached updates and locks, each checked by reading the
// table back through another connection's plain statements.
#include <sstream>

#include "MSDataSetTestUtil.h"
#include "rtl/RtlFiler.h"
#include "sqlserver/MSSQL.h"
#include "tds/TdsErrors.h"

namespace {

// One open query goes through the changes in sequence, and each step relies on the rows the
// previous one left: ids 1 and 2 at first, 3 after the append, and 1 and 3 after the delete.
TEST_F(TMSDataSetServer, EditInsertDeleteRefresh) {
  c_.ExecSQL(u"CREATE TABLE t_edit (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20), qty INT)");
  c_.ExecSQL(u"INSERT INTO t_edit (name, qty) VALUES (N'one', 1)");
  c_.ExecSQL(u"INSERT INTO t_edit (name, qty) VALUES (N'two', 2)");
  TMSQuery q;
  Bind(q, u"SELECT id, name, qty FROM t_edit ORDER BY id");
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
  // No id was assigned before the post. The identity starts at 1 and two rows are already in, so
  // the server gives 3, and the field must show it without a reopen.
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 3);
  // First and Next put the cursor on id 2, so the delete leaves ids 1 and 3 and the later call to
  // Last lands on id 3.
  q.First();
  q.Next();
  q.Delete();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_edit").AsInteger(), 2);
  // This change goes past the dataset, whose row still holds the qty of 3 it posted. RefreshRecord
  // has to read the current row again to show 30.
  c_.ExecSQL(u"UPDATE t_edit SET qty = 30 WHERE id = 3");
  q.Last();
  q.RefreshRecord();
  EXPECT_EQ(q.FieldByName(u"qty")->AsInteger(), 30);
}

}  // namespace

namespace {

// Each value takes two ways to the server, an UPDATE of an existing row and an INSERT of a new
// one, first through a TMSQuery and then through a TMSTable.
TEST_F(TMSDataSetServer, EveryTypeSurvivesEditAndPost) {
  struct TCase {
    const char16_t* Decl;
    Variant Value;
  };
  // The values sit at limits or are exact in their type, so a changed text means a lost value.
  // SMALLMONEY's raw 2147483647 counts ten-thousandths, 214748.3647, its largest amount. The
  // 38-digit numbers go through StrToBcd because a double keeps about 16 digits. 1.5 and
  // 12345678.25 are exact in binary, and the date-time has whole seconds, so DATETIME's steps of
  // 1/300 second do not round it. The CHAR(3) and BINARY(3) values fill their width, which keeps
  // padding out of the comparison.
  const TCase cases[] = {
      {u"BIT", Variant(true)},
      {u"TINYINT", Variant(200)},
      {u"SMALLINT", Variant(-300)},
      {u"INT", Variant(-2147483647 - 1)},
      {u"BIGINT", Variant(static_cast<long long>(INT64_MIN))},
      {u"REAL", Variant(1.5)},
      {u"FLOAT", Variant(-2.25e100)},
      {u"MONEY", Variant(Currency::FromRaw(-1234567890123))},
      {u"SMALLMONEY", Variant(Currency::FromRaw(2147483647))},
      {u"DECIMAL(10,2)", Variant(12345678.25)},
      {u"DECIMAL(38,0)", Variant(StrToBcd(u"12345678901234567890123456789012345678"))},
      {u"NUMERIC(38,10)", Variant(StrToBcd(u"-1234567890123456789012345678.0123456789"))},
      {u"DATETIME", Variant::FromDateTime(EncodeDateTime(2024, 2, 29, 10, 11, 12, 0))},
      {u"VARCHAR(10)", Variant(String(u"abc"))},
      {u"CHAR(3)", Variant(String(u"xyz"))},
      {u"NVARCHAR(10)", Variant(String(u"h\u00e9\u4e2d"))},
      {u"VARCHAR(MAX)", Variant(String(u"long text"))},
      {u"NVARCHAR(MAX)", Variant(String(u"wide \u00e9 text"))},
      {u"BINARY(3)", BytesToVariant(TBytes{0, 1, 0xFF})},
      {u"VARBINARY(10)", BytesToVariant(TBytes{0, 1, 0xFF})},
      {u"VARBINARY(MAX)", BytesToVariant(TBytes{9, 8, 7})},
      {u"IMAGE", BytesToVariant(TBytes{4, 5, 6})},
      {u"UNIQUEIDENTIFIER", Variant(String(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"))},
  };
  // The counter runs on across both passes, so no table name comes twice: the 23 types give
  // t_type1 to t_type23 for the query and t_type24 to t_type46 for the table.
  int n = 0;
  for (bool table : {false, true})
    for (const TCase& k : cases) {
      SCOPED_TRACE(StringToUtf8(String(k.Decl) + (table ? u" TMSTable" : u" TMSQuery")));
      const String name = u"t_type" + IntToStr(++n);
      c_.ExecSQL(u"CREATE TABLE " + name + u" (id INT PRIMARY KEY, v " + k.Decl + u", n INT)");
      c_.ExecSQL(u"INSERT INTO " + name + u" (id) VALUES (1)");
      TMSQuery query;
      TMSTable tbl;
      // Both objects exist in each round, but just the chosen one gets a connection and a source.
      // The steps below work through the common base class and so are the same for both.
      TCustomMSDataSet& q = table ? static_cast<TCustomMSDataSet&>(tbl) : query;
      q.SetConnection(&c_);
      if (table)
        tbl.SetTableName(name);
      else
        query.SQL().SetText(u"SELECT id, v, n FROM " + name);
      q.Open();
      q.Edit();
      q.FieldByName(u"v")->SetValue(k.Value);
      // The expected text is taken from the field after the assignment and not from the Variant,
      // so both sides of the later comparison are formatted by the same kind of field.
      const String written = q.FieldByName(u"v")->AsString();
      q.Post();
      // Closing and opening again makes the value come from the server and not from the row the
      // dataset still holds after the post.
      q.Close();
      q.Open();
      EXPECT_EQ(q.FieldByName(u"v")->AsString(), written);
      // The row now holds the value: a change of another column compares it with
      // its old self and posts.
      q.Edit();
      q.FieldByName(u"n")->SetAsInteger(7);
      q.Post();
      EXPECT_EQ(Scalar(u"SELECT n FROM " + name + u" WHERE id = 1").AsInteger(), 7);
      q.Append();
      // The id has no identity here, so it must be given. This row brings the value in by INSERT,
      // where row 1 got it by UPDATE, and the count of 2 non-null values below covers both ways.
      q.FieldByName(u"id")->SetAsInteger(2);
      q.FieldByName(u"v")->SetValue(k.Value);
      q.Post();
      EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM " + name + u" WHERE v IS NOT NULL").AsInteger(), 2);
      // The appended row is still the current one, so id 2 goes and id 1 stays.
      q.Delete();
      EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM " + name).AsInteger(), 1);
    }
}

}  // namespace

namespace {

// Adds seven known rows to the server fixture. The group is id % 2, so group 1 holds ids 1, 3, 5,
// 7 and group 0 holds 2, 4, 6. The counts of 4 and 3 in the tests below follow from this split.
class TMSDataSetRows : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    // Tests change these rows, so the table is dropped and made anew for each one. Without the
    // drop, a t_rows left behind would make the CREATE fail.
    c_.ExecSQL(u"IF OBJECT_ID('t_rows') IS NOT NULL DROP TABLE t_rows");
    c_.ExecSQL(u"CREATE TABLE t_rows (id INT PRIMARY KEY, grp INT, name NVARCHAR(20))");
    for (int i = 1; i <= 7; ++i)
      c_.ExecSQL(u"INSERT INTO t_rows VALUES (:id, :grp, :name)",
                 {Variant(i), Variant(i % 2), Variant(u"n" + IntToStr(i))});
  }
};

// Rows come two at a time, so a RecordCount of 7 right after Open cannot come from the rows
// fetched so far. The walk to the end then checks that the blocks deliver as many rows as were
// counted.
TEST_F(TMSDataSetRows, FetchesInBlocksAndCountsWithAStatement) {
  struct TCase {
    const char16_t* Sql;
    int Count;
  };
  // The expected counts follow from the fixture's rows: four odd ids for group 1, two distinct
  // groups, and ids 1 and 2 for the last statement, since no name equals the text ':g'.
  const TCase cases[] = {
      {u"SELECT * FROM t_rows ORDER BY id", 7},                     // the :PCOUNT form
      {u"SELECT * FROM t_rows WHERE grp = :g", 4},                  // with a parameter
      {u"SELECT DISTINCT grp FROM t_rows", 2},                      // the subquery form
      {u"SELECT 5", 1},                                             // no FROM
      {u"SELECT name FROM t_rows WHERE name = ':g' OR id < 3", 2},  // a literal is no marker
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Sql));
    TMSQuery q;
    q.SetConnection(&c_);
    q.SetFetchAll(false);
    q.SetFetchRows(2);
    q.Options().SetQueryRecCount(true);
    q.SetSQLText(k.Sql);
    // The parameter is looked up with its @ although the statement writes :g. Statements without a
    // marker have no such parameter, and the null result skips the assignment.
    if (TYKParam* g = q.FindParam(u"@g")) g->SetAsInteger(1);
    q.Open();
    // This has to be checked before the walk. Once all blocks are in, the number of rows held
    // would match even without a counting statement.
    EXPECT_EQ(q.RecordCount(), k.Count);
    int seen = 0;
    for (; !q.Eof(); q.Next()) ++seen;
    EXPECT_EQ(seen, k.Count);
  }
}

// No call is made on the detail between the two checks: moving the master alone must fill the
// parameter again and fetch the other group's rows.
TEST_F(TMSDataSetRows, DetailFollowsTheMaster) {
  TMSQuery master, detail;
  // The order matters: the master has two rows, group 0 and then group 1, and the checks below
  // count on starting at 0.
  Bind(master, u"SELECT DISTINCT grp FROM t_rows ORDER BY grp");
  Bind(detail, u"SELECT id FROM t_rows WHERE grp = :grp ORDER BY id");
  TMSDataSource masterSource;
  masterSource.SetDataSet(&master);
  detail.SetMasterSource(&masterSource);
  detail.SetMasterFields(u"grp");
  detail.SetDetailFields(u"grp");
  master.Open();
  detail.Open();
  EXPECT_EQ(detail.RecordCount(), 3);  // grp 0: 2, 4, 6
  EXPECT_EQ(detail.FieldByName(u"id")->AsInteger(), 2);
  master.Next();
  EXPECT_EQ(detail.RecordCount(), 4);  // grp 1: 1, 3, 5, 7
  EXPECT_EQ(detail.FieldByName(u"id")->AsInteger(), 1);
  // A master freed first leaves the source without a dataset: no master, and the
  // detail opens with its own parameter values.
  auto other = std::make_unique<TMSQuery>();
  // The detail knows its master through the source, so pointing the source at another query
  // changes the detail's master without touching the detail.
  masterSource.SetDataSet(other.get());
  EXPECT_EQ(detail.MasterDataSet(), other.get());
  other.reset();
  EXPECT_EQ(detail.MasterSource(), &masterSource);
  EXPECT_EQ(detail.MasterDataSet(), nullptr);
  // Having no master must not be an error here: the refresh runs with the parameter value the
  // detail already has, and an exception would fail the test.
  detail.Refresh();
  // A source freed first is forgotten by its detail.
  auto source = std::make_unique<TMSDataSource>();
  source->SetDataSet(&master);
  detail.SetMasterSource(source.get());
  // The detail still names this source when it is destroyed. If it kept the pointer, the refresh
  // below would follow it into freed memory.
  source.reset();
  EXPECT_EQ(detail.MasterSource(), nullptr);
  detail.Refresh();
}

// A form whose detail query names a plain data source as its MasterSource, the way
// form files carry it, loads and the detail follows the source's dataset.
TEST_F(TMSDataSetRows, DetailFromAFormFollowsItsMasterThroughADataSource) {
  // The form names its objects by class, and the reader can create just the classes that are
  // registered, so this comes before the form is read.
  for (const TClassInfo* c : {&TMSQuery::StaticClassInfo(), &TDataSource::StaticClassInfo()}) RegisterClass(*c);
  const std::string form =
      "object F: TForm\n"
      "  object M: TMSQuery\n    SQL.Strings = (\n      'SELECT DISTINCT grp FROM t_rows ORDER BY grp')\n  end\n"
      "  object S: TDataSource\n    DataSet = M\n  end\n"
      "  object D: TMSQuery\n    SQL.Strings = (\n      'SELECT id FROM t_rows WHERE grp = :grp ORDER BY id')\n"
      "    MasterSource = S\n    MasterFields = 'grp'\n    DetailFields = 'grp'\n  end\n"
      "end\n";
  TComponent owner;
  ReadComponentFromForm(form, &owner);
  auto* master = dynamic_cast<TMSQuery*>(owner.FindComponent(u"M"));
  auto* source = dynamic_cast<TDataSource*>(owner.FindComponent(u"S"));
  auto* detail = dynamic_cast<TMSQuery*>(owner.FindComponent(u"D"));
  // A failed lookup or a wrong class leaves a null pointer, so the test stops here before any of
  // the three is used.
  ASSERT_TRUE(master && source && detail);
  EXPECT_EQ(detail->MasterSource(), source);
  EXPECT_EQ(detail->MasterDataSet(), master);
  // The form has no Connection line, so both queries get the fixture's connection before they are
  // opened.
  master->SetConnection(&c_);
  detail->SetConnection(&c_);
  master->Open();
  detail->Open();
  const auto ids = [&] {
    std::vector<int> out;
    // The walk ends at Eof, so First takes the detail back to its start and the helper can be
    // called again after the master has moved.
    for (detail->First(); !detail->Eof(); detail->Next()) out.push_back(detail->FieldByName(u"id")->AsInteger());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<int>{2, 4, 6}));  // grp 0
  master->Next();
  EXPECT_EQ(ids(), (std::vector<int>{1, 3, 5, 7}));  // grp 1
}

// One change of each kind is kept back: id 1 gets a new name, id 2 is deleted and id 8 is added.
// The server must still show the old name before ApplyUpdates and all three changes after it.
TEST_F(TMSDataSetRows, CachedUpdatesReachTheServerOnlyWhenApplied) {
  TMSQuery q;
  Bind(q, u"SELECT id, grp, name FROM t_rows ORDER BY id");
  q.SetCachedUpdates(true);
  q.Open();
  q.Edit();
  q.FieldByName(u"name")->SetAsString(u"changed");
  q.Post();
  q.Next();
  // Next has moved from id 1 to id 2, so this is the row that must be gone after the updates are
  // applied.
  q.Delete();
  q.Append();
  q.FieldByName(u"id")->SetAsInteger(8);
  q.FieldByName(u"name")->SetAsString(u"new");
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_rows").AsInteger(), 7);
  EXPECT_EQ(Scalar(u"SELECT name FROM t_rows WHERE id = 1").AsString(), u"n1");
  q.ApplyUpdates();
  q.CommitUpdates();
  EXPECT_EQ(Scalar(u"SELECT name FROM t_rows WHERE id = 1").AsString(), u"changed");
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_rows WHERE id = 2").AsInteger(), 0);
  EXPECT_EQ(Scalar(u"SELECT name FROM t_rows WHERE id = 8").AsString(), u"new");
}

// The other statement changes name while this edit changes grp. The post is refused all the same,
// because the values read at Open are compared, including columns the edit leaves alone.
TEST_F(TMSDataSetRows, StrictUpdateRefusesARowChangedMeanwhile) {
  TMSQuery q;
  Bind(q, u"SELECT id, grp, name FROM t_rows ORDER BY id");
  q.Options().SetCheckRowVersion(true);  // no row-version column: every value read is compared
  q.Open();
  c_.ExecSQL(u"UPDATE t_rows SET name = N'other' WHERE id = 1");
  q.Edit();
  q.FieldByName(u"grp")->SetAsInteger(9);
  EXPECT_THROW(q.Post(), EDatabaseError);
  // A refused post leaves the row in edit state, so the edit is given up before the dataset is
  // refreshed.
  q.Cancel();
  EXPECT_EQ(Scalar(u"SELECT grp FROM t_rows WHERE id = 1").AsInteger(), 1);
  // The refresh reads the name 'other' as the row's old value. The same edit then matches the
  // server's row and goes through, changing grp from 1 to 9.
  q.Refresh();
  q.Edit();
  q.FieldByName(u"grp")->SetAsInteger(9);
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT grp FROM t_rows WHERE id = 1").AsInteger(), 9);
}

// SQL Server holds such locks until the transaction ends, so a lock asked for outside one is
// refused. Inside a transaction the row lock and the exclusive table lock both succeed, and the
// rollback releases them.
TEST_F(TMSDataSetRows, LocksNeedATransaction) {
  TMSQuery q;
  Bind(q, u"SELECT id, grp, name FROM t_rows ORDER BY id");
  q.Open();
  EXPECT_THROW(q.Lock(), EDatabaseError);
  c_.StartTransaction();
  q.Lock();
  q.LockTable(ltExclusive);
  c_.Rollback();
}

}  // namespace

namespace {

TEST_F(TMSDataSetServer, IdentityComesBackByEveryFunction) {
  // The quote in the table name matters for IDENT_CURRENT, which takes the name as a string
  // literal where a quote must be doubled. The seed of 10 and step of 5 keep the ids apart from
  // row counts.
  c_.ExecSQL(u"CREATE TABLE [it's] (id INT IDENTITY(10,5) PRIMARY KEY, name NVARCHAR(20))");
  // The value runs on through all the inserts of this test: 10, 15 and 20 for the three functions,
  // then 25 for the row with nothing assigned.
  int expected = 10;
  for (TMSLastIdentityValueFunction f : {vfScopeIdentity, vfIdentCurrent, vfIdentity}) {
    TMSQuery q;
    Bind(q, u"SELECT id, name FROM [it's]");
    q.Options().SetLastIdentityValueFunction(f);
    q.Open();
    q.Append();
    q.FieldByName(u"name")->SetAsString(u"x");
    q.Post();
    EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), expected);
    expected += 5;
  }
  // A row with nothing assigned goes in with the table's defaults.
  TMSQuery q;
  Bind(q, u"SELECT id, name FROM [it's]");
  q.Open();
  q.Append();
  q.Post();
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), expected);
}

// The server gives ts a new value at each update of the row, so the ts read at Open no longer
// matches after the outside update and the post is refused.
TEST_F(TMSDataSetServer, RowVersionRefusesAStaleRow) {
  c_.ExecSQL(u"CREATE TABLE t_rv (id INT PRIMARY KEY, name NVARCHAR(20), ts ROWVERSION)");
  c_.ExecSQL(u"INSERT INTO t_rv (id, name) VALUES (1, N'a')");
  TMSQuery q;
  Bind(q, u"SELECT id, name, ts FROM t_rv");
  q.Options().SetCheckRowVersion(true);
  q.Open();
  c_.ExecSQL(u"UPDATE t_rv SET name = N'b' WHERE id = 1");
  q.Edit();
  q.FieldByName(u"name")->SetAsString(u"c");
  EXPECT_THROW(q.Post(), EDatabaseError);
  q.Cancel();
  // Reading the row again brings the new ts along with the name 'b', so the second post finds its
  // row.
  q.RefreshRecord();
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"b");
  q.Edit();
  q.FieldByName(u"name")->SetAsString(u"c");
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT name FROM t_rv WHERE id = 1").AsString(), u"c");
}

// The lowest value of each type must be accepted, since a range that is the same on both sides of
// zero would refuse it. For SMALLINT that means -32768 passes and -32769 does not.
TEST_F(TMSDataSetServer, NumberRangesAreTheTypesTrueLimits) {
  c_.ExecSQL(u"CREATE TABLE t_nr (id INT PRIMARY KEY, i INT, b BIGINT, s SMALLINT)");
  c_.ExecSQL(u"INSERT INTO t_nr (id) VALUES (1)");
  TMSQuery q;
  Bind(q, u"SELECT id, i, b, s FROM t_nr");
  q.Options().SetNumberRange(true);
  q.Open();
  q.Edit();
  q.FieldByName(u"i")->SetAsInteger(INT32_MIN);
  q.FieldByName(u"b")->SetAsLargeInt(INT64_MIN);
  q.FieldByName(u"s")->SetAsInteger(INT16_MIN);
  // The subtraction is done in int and gives -32769 without wrapping. The refusal comes at the
  // assignment, before anything is sent, and the row stays in edit for the post below.
  EXPECT_THROW(q.FieldByName(u"s")->SetAsInteger(INT16_MIN - 1), Exception);
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT i FROM t_nr").AsInt64(), INT32_MIN);
  EXPECT_EQ(Scalar(u"SELECT b FROM t_nr").AsInt64(), INT64_MIN);
}

}  // namespace

namespace {

// A space, a quote and a closing bracket each break a generated statement that puts names in as
// they are. The update and the delete both have to quote the key column and the table.
TEST_F(TMSDataSetServer, ColumnNamesThatAreNoIdentifiers) {
  c_.ExecSQL(u"CREATE TABLE [odd names] ([key col] INT PRIMARY KEY, [it's] NVARCHAR(20), [a]]b] INT)");
  c_.ExecSQL(u"INSERT INTO [odd names] VALUES (1, N'x', 2)");
  TMSQuery q;
  Bind(q, u"SELECT * FROM [odd names]");
  q.Open();
  q.Edit();
  q.FieldByName(u"it's")->SetAsString(u"y");
  // In SQL the closing bracket is doubled, [a]]b], but the column's real name, and so the field's,
  // has a single one.
  q.FieldByName(u"a]b")->SetAsInteger(3);
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT [it's] FROM [odd names] WHERE [key col] = 1").AsString(), u"y");
  EXPECT_EQ(Scalar(u"SELECT [a]]b] FROM [odd names] WHERE [key col] = 1").AsInteger(), 3);
  q.Delete();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM [odd names]").AsInteger(), 0);
}

}  // namespace

namespace {

TEST_F(TMSDataSetServer, UserStatementsAndRefreshAfterPost) {
  c_.ExecSQL(u"CREATE TABLE t_user (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20), "
             u"qty INT DEFAULT 42)");
  {
    // The user's statements run instead of generated ones; their insert brings no identity back.
    TMSQuery q;
    Bind(q, u"SELECT id, name, qty FROM t_user");
    // UPPER marks the row as written by the user's statement: 'abc' is stored as 'ABC', which a
    // generated insert would not do.
    q.SQLInsert().SetText(u"INSERT INTO t_user (name) VALUES (UPPER(:name))");
    // Old_id stands for the id the row had before the edit, and the added '!' shows that this
    // statement ran.
    q.SQLUpdate().SetText(u"UPDATE t_user SET name = :name + N'!' WHERE id = :Old_id");
    q.Open();
    q.Append();
    q.FieldByName(u"name")->SetAsString(u"abc");
    q.Post();
    EXPECT_TRUE(q.FieldByName(u"id")->IsNull());
    EXPECT_EQ(Scalar(u"SELECT name FROM t_user WHERE id = 1").AsString(), u"ABC");
    // The id is still null after the insert, so an update now would compare with a null Old_id and
    // find no row. The refresh reads the id the server gave.
    q.Refresh();
    q.Edit();
    q.FieldByName(u"name")->SetAsString(u"x");
    q.Post();
    EXPECT_EQ(Scalar(u"SELECT name FROM t_user WHERE id = 1").AsString(), u"x!");
  }
  // DMLRefresh: what the server filled in comes back with the insert.
  TMSQuery q;
  Bind(q, u"SELECT id, name, qty FROM t_user");
  q.SetDMLRefresh(true);
  q.Open();
  q.Append();
  q.FieldByName(u"name")->SetAsString(u"def");
  q.Post();
  // The first block already used identity 1, so this row gets 2. The qty of 42 is the column's
  // default, which the dataset was never told.
  EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), 2);
  EXPECT_EQ(q.FieldByName(u"qty")->AsInteger(), 42);
}

}  // namespace

namespace {

// Date and time columns as a query's fields, against python's calendar: the days since
// 1899-12-30 and the part of the day, to the millisecond (before 1899-12-30 the part of
// the day is subtracted, as date-times count there).
TEST_F(TMSDataSetServer, DateAndTimeFieldsMatchPythonsCalendar) {
  // Each literal is used twice, once in the SQL insert and once in the Python list, so both sides
  // start from the same text.
  const std::pair<const char16_t*, std::string> columns[] = {
      {u"date", "0001-01-01"},          {u"date", "9999-12-31"},          {u"date", "1752-09-14"},
      {u"time(3)", "12:34:56.789"},     {u"time(0)", "23:59:59"},         {u"time(7)", "00:00:00.0012"},
      {u"smalldatetime", "2079-06-06 23:59:00"}, {u"smalldatetime", "1900-01-01 00:01:00"},
      {u"datetime", "2026-12-21 10:11:12.123"},  {u"datetime", "1753-01-01 00:00:00.003"},
  };
  // The three texts grow together, one column at a time. The first two start with the id and so
  // take a comma before each addition, while the name list starts empty and skips the comma for
  // its first column.
  String create = u"CREATE TABLE t_dates (id INT PRIMARY KEY", insert = u"INSERT INTO t_dates VALUES (1", names;
  std::string literals;
  for (size_t i = 0; i < std::size(columns); ++i) {
    const String name = u"c" + IntToStr(int(i));
    create += u", " + name + u" " + columns[i].first;
    insert += u", '" + AsciiToString(columns[i].second.c_str()) + u"'";
    names += (i ? u", " : u"") + name;
    literals += "'" + columns[i].second + "',";
  }
  c_.ExecSQL(create + u")");
  c_.ExecSQL(insert + u")");
  // Prints one number per literal, in column order. Without a colon it is a date and gives whole
  // days. Without a dash it is a time and gives a fraction, so 12:34:56.789 is 45296.789 / 86400,
  // about 0.52427. The rest have both: 1753-01-01 00:00:00.003 lies 53688 days before the base
  // date, and its small fraction makes the number more negative.
  const std::string out = RunCommand(
      "python3 -c \"import datetime as d\n"
      "e = d.datetime(1899, 12, 30)\n"
      "for s in [" + literals + "]:\n"
      "  if ':' not in s: print(repr(float((d.date.fromisoformat(s) - e.date()).days)))\n"
      "  elif '-' not in s: h, m, x = s.split(':'); print(repr((int(h) * 3600 + int(m) * 60 + float(x)) / 86400))\n"
      "  else:\n"
      "    x = d.datetime.fromisoformat(s); n = (x.date() - e.date()).days\n"
      "    f = (x - d.datetime.combine(x.date(), d.time())).total_seconds() / 86400\n"
      "    print(repr(n + f if n >= 0 else n - f))\"");
  std::istringstream expected(out);
  TMSQuery q;
  Bind(q, u"SELECT " + names + u" FROM t_dates");
  q.Open();
  for (size_t i = 0; i < std::size(columns); ++i) {
    double day = 0;
    // If Python gave fewer numbers than there are columns, the test stops here and shows its
    // output, instead of comparing with a leftover zero.
    ASSERT_TRUE(expected >> day) << out;
    // Half a millisecond leaves room for the rounding of the types: DATETIME keeps .123 as about
    // .12333, and the time(7) value of 1.2 ms may come back as 1 ms.
    EXPECT_NEAR(double(q.FieldByName(u"c" + IntToStr(int(i)))->AsDateTime()), day, 0.5 / MSecsPerDay)
        << StringToUtf8(columns[i].first) << " " << columns[i].second;
  }
}

// The same query object is used after the failure, so the failed open must leave neither the
// dataset nor the connection in a state that blocks the next statement.
TEST_F(TMSDataSetServer, AFailedOpenLeavesTheDatasetClosedAndUsable) {
  TMSQuery q;
  Bind(q, u"SELECT * FROM no_such_table");
  EXPECT_THROW(q.Open(), Exception);
  EXPECT_FALSE(q.Active());
  q.SetSQLText(u"SELECT 1 AS one");
  q.Open();
  EXPECT_EQ(q.FieldByName(u"one")->AsInteger(), 1);
  EXPECT_FALSE(q.CanModify());  // no table to post to
}

}  // namespace

namespace {

TEST_F(TMSDataSetServer, UpdateExecuteEventsSeeAndChangeTheParameters) {
  c_.ExecSQL(u"CREATE TABLE t_ev (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20))");
  TMSQuery q;
  Bind(q, u"SELECT id, name FROM t_ev");
  std::vector<TStatementTypes> before;
  Variant identity;
  q.BeforeUpdateExecute = [&before](TCustomMSDataSet*, TStatementTypes kinds, TMSParams& params) {
    before.push_back(kinds);
    // The change is made before the statement is sent, so the server stores '[a]' and later '[b]'.
    // FindParam gives null when a statement has no name parameter, which the handler accepts.
    if (TMSParam* p = params.FindParam(u"name")) p->SetAsString(u"[" + p->AsString() + u"]");
  };
  q.AfterUpdateExecute = [&identity](TCustomMSDataSet*, TStatementTypes kinds, TMSParams& params) {
    // After an insert the id parameter carries the new identity back, here 1. The kind is checked
    // first because the handler also runs for the update.
    if (kinds == StatementKinds(stInsert)) identity = params.ParamByName(u"id")->Value();
  };
  q.Open();
  q.Append();
  q.FieldByName(u"name")->SetAsString(u"a");
  q.Post();
  q.Edit();
  q.FieldByName(u"name")->SetAsString(u"b");
  q.Post();
  // Two posts must give exactly two calls, the insert first and the update second.
  EXPECT_EQ(before, (std::vector<TStatementTypes>{StatementKinds(stInsert), StatementKinds(stUpdate)}));
  EXPECT_EQ(identity.AsInteger(), 1);
  EXPECT_EQ(Scalar(u"SELECT name FROM t_ev WHERE id = 1").AsString(), u"[b]");
}

}  // namespace

// A fixed-length column reads back as wide as it is declared, padded but not beyond,
// whatever the room an 8-bit string field keeps.
TEST_F(TMSDataSetServer, FixedLengthTextKeepsItsDeclaredWidth) {
  TMSQuery q;
  Bind(q, u"SELECT CAST('abc' AS char(10)) AS c, CAST(N'abc' AS nchar(10)) AS nc, CAST('abc' AS varchar(10)) AS v");
  // With trimming on, the padding this test looks for would be cut off. The two fixed columns must
  // give 'abc' and seven blanks, while the varchar stays at three characters.
  q.Options().SetTrimFixedChar(false);
  q.Open();
  EXPECT_EQ(q.FieldByName(u"c")->AsString(), u"abc       ");
  EXPECT_EQ(q.FieldByName(u"nc")->AsString(), u"abc       ");
  EXPECT_EQ(q.FieldByName(u"v")->AsString(), u"abc");
  EXPECT_EQ(q.FieldByName(u"c")->Size(), 10);
}

// Keys are checked on an UPDATE's result as a whole, as SQL Server does: a statement that
// permutes keys goes through, one that leaves a key twice fails with 2627 and changes nothing.
TEST_F(TMSDataSetServer, UpdateChecksKeysOnTheWholeStatement) {
  struct TCase {
    const char16_t* Sql;
    const char16_t* Rows;   // afterwards, "" when the statement fails
    const char16_t* Error;  // the server's text of error 2627, or nullptr
  };
  // In the first three cases a check row by row could fail halfway: id + 1 turns 1 into 2 while
  // the old 2 is still there. The others end with a real duplicate. Moving id 2 to 1 meets a row
  // the statement does not touch, id % 2 gives 1, 0, 1, and the last moves its row to the free id
  // 11 but takes the name 'c' of row 3.
  const TCase cases[] = {
      {u"UPDATE t_perm SET id = 3 - id WHERE id < 3", u"1b 2a 3c", nullptr},
      {u"UPDATE t_perm SET id = id + 1", u"2a 3b 4c", nullptr},
      {u"UPDATE t_perm SET name = CASE name WHEN 'a' THEN 'b' WHEN 'b' THEN 'a' ELSE name END", u"1b 2a 3c", nullptr},
      {u"UPDATE t_perm SET id = 1 WHERE id = 2", u"",
       u"Violation of PRIMARY KEY constraint 'pk_perm'. Cannot insert duplicate key in object 'dbo.t_perm'. "
       u"The duplicate key value is (1)."},
      {u"UPDATE t_perm SET id = id % 2", u"",
       u"Violation of PRIMARY KEY constraint 'pk_perm'. Cannot insert duplicate key in object 'dbo.t_perm'. "
       u"The duplicate key value is (1)."},
      {u"UPDATE t_perm SET name = 'c', id = id + 10 WHERE id = 1", u"",
       u"Violation of UNIQUE KEY constraint 'uq_perm_name'. Cannot insert duplicate key in object 'dbo.t_perm'. "
       u"The duplicate key value is (c)."},
  };
  // A new query for each call reads the rows from the server and joins them in id order, so the
  // starting table gives '1a 2b 3c'.
  auto rows = [&] {
    TMSQuery q;
    Bind(q, u"SELECT id, name FROM t_perm ORDER BY id");
    q.Open();
    String out;
    for (; !q.Eof(); q.Next())
      out += (out.empty() ? u"" : u" ") + q.FieldByName(u"id")->AsString() + q.FieldByName(u"name")->AsString();
    return out;
  };
  for (const TCase& c : cases) {
    // Each case starts from the same three rows whatever the one before did. The constraints are
    // named because the expected messages quote those names.
    c_.ExecSQL(u"IF OBJECT_ID('t_perm') IS NOT NULL DROP TABLE t_perm; "
               u"CREATE TABLE t_perm (id INT CONSTRAINT pk_perm PRIMARY KEY, "
               u"name NVARCHAR(10) CONSTRAINT uq_perm_name UNIQUE); "
               u"INSERT INTO t_perm VALUES (1, N'a'), (2, N'b'), (3, N'c')");
    const String before = rows();
    // A statement that succeeds leaves the text empty and the code 0, which the branch without an
    // expected error checks.
    String error;
    int code = 0;
    try {
      c_.ExecSQL(c.Sql);
    } catch (const ETDSError& e) {
      error = e.Message();
      code = e.ErrorCode();
    }
    if (c.Error) {
      EXPECT_EQ(code, 2627) << StringToUtf8(c.Sql);
      EXPECT_EQ(error, c.Error) << StringToUtf8(c.Sql);
      // A failed statement must be undone as a whole, including rows it had already changed before
      // the duplicate was found.
      EXPECT_EQ(rows(), before) << StringToUtf8(c.Sql);
    } else {
      EXPECT_EQ(error, u"") << StringToUtf8(c.Sql);
      EXPECT_EQ(rows(), c.Rows) << StringToUtf8(c.Sql);
    }
  }
}
