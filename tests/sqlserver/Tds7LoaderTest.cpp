// The SQL Server bulk loader against the test server: rows in batches of parameterised
// multi-row INSERT statements, identity values kept or generated, server-filled
// columns left out, and a failed load undone completely.
#include <gtest/gtest.h>

#include "Tds7ServerSuite.h"
#include "TdsWireTestUtil.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Loader.h"

namespace {

std::vector<Variant> Row(TMSSQLConnection& c, const String& sql) { return c.Connector()->ExecuteBatch(sql); }

bool Contains(const std::vector<String>& texts, const String& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Loads rows 1..rows of (a = row, s = "r<row>") into the columns a and s.
void LoadRows(TTDS7Loader& loader, int rows) {
  loader.Prepare();
  for (int r = 1; r <= rows; ++r) {
    loader.PutColumnData(0, r, Variant(r));
    loader.PutColumnData(1, r, Variant(String(u"r") + IntToStr(r)));
  }
  loader.DoLoad();
  loader.Finish();
}

struct TLoadFixture {
  explicit TLoadFixture(const String& createTable, TMSProvider provider = prAuto) {
    c.SetProp(propProvider, Variant(int32_t(provider)));
    ConnectTestLogin(c, server.Port());
    c.ExecuteSQL(createTable);
    loader.SetConnection(&c);
  }
  TMSTestServer server;
  TMSSQLConnection c;
  TTDS7Loader loader;
};

}  // namespace

TEST(TTDS7LoaderServer, RowsGoInBatchesOfInsertStatements) {
  struct TCase {
    int rows, rowsPerBatch;
    std::vector<int> groups;
  } cases[] = {
      // The statements prepared: batches of the same size run the one prepared for the
      // first of them.
      {2500, 0, {1000, 500}},  // the default batch
      {1000, 0, {1000}},       // a full last batch: no empty execute follows
      {5, 2, {2, 1}},
      {3, 1, {1, 1, 1}},             // single rows: a plain execute each
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.rows);
    TLoadFixture f(u"CREATE TABLE [load t] (id int IDENTITY(1,1) PRIMARY KEY, a int, s nvarchar(20), v rowversion)");
    f.loader.SetTableName(u"[load t]");
    f.loader.AddColumn(u"a", dtUnknown);
    f.loader.AddColumn(u"s", dtUnknown);
    if (k.rowsPerBatch) f.loader.SetProp(TTDS7Loader::prRowsPerBatch, Variant(k.rowsPerBatch));
    LoadRows(f.loader, k.rows);
    const auto row = Row(f.c, u"SELECT COUNT(*), SUM(a), MIN(id), MAX(id), MAX(s) FROM [load t] WHERE s = 'r' + CAST(a AS varchar(10))");
    EXPECT_EQ(row[0].AsInteger(), k.rows);
    EXPECT_EQ(row[1].AsInt64(), int64_t(k.rows) * (k.rows + 1) / 2);
    EXPECT_EQ(row[2].AsInteger(), 1);  // the identity was generated
    EXPECT_EQ(row[3].AsInteger(), k.rows);
    std::vector<int> groups;
    for (const auto& [text, n] : f.server.Inserts()) {
      // identity and row version are left out; the table name is quoted
      EXPECT_EQ(text.substr(0, 37), u"INSERT INTO [load t] (a, s) VALUES (@");
      groups.push_back(n);
    }
    EXPECT_EQ(groups, k.groups);
    EXPECT_EQ(Row(f.c, u"SELECT @@TRANCOUNT")[0].AsInteger(), 0);
  }
}

// The batches of a load share one prepared statement: sp_prepare once, an sp_execute
// a batch, a new statement only for a shorter last batch. The declared text length is the
// column's, not the first value's, which later and longer values would be cut to.
TEST(TTDS7LoaderServer, BatchesShareOnePreparedStatement) {
  TLoadFixture f(u"CREATE TABLE t (a int, s nvarchar(20))");
  f.loader.SetTableName(u"t");
  f.loader.AddColumn(u"a", dtUnknown);
  f.loader.AddColumn(u"s", dtUnknown);
  const size_t before = f.server.Received().size();
  LoadRows(f.loader, 3500);
  const auto all = f.server.Received();
  std::vector<std::string> procs;
  for (const std::string& line :
       tdswire::Decode({all.begin() + long(before), all.end()}, "-e tds.rpc.proc_id -e tds.type_varbyte.data.string"))
    if (line[0] != ';') procs.push_back(line.substr(0, line.find(';')));
  EXPECT_EQ(procs, (std::vector<std::string>{"11", "12", "12", "12", "15", "11", "12", "15"}));
  const auto prepare = tdswire::Decode({all.begin() + long(before), all.end()}, "-e tds.type_varbyte.data.string");
  const auto first = std::find_if(prepare.begin(), prepare.end(), [](const std::string& l) { return l.find("@p1") != l.npos; });
  ASSERT_NE(first, prepare.end());
  EXPECT_EQ(first->substr(0, 26), "@p1 INT,@p2 NVARCHAR(20),@");
  // Every row as it was put: a from 1 to 3500 once each, s = 'r' + a.
  const auto row = Row(f.c, u"SELECT COUNT(*), COUNT(DISTINCT a), MIN(a), MAX(a) FROM t WHERE s = 'r' + CAST(a AS varchar(10))");
  EXPECT_EQ(row[0].AsInteger(), 3500);
  EXPECT_EQ(row[1].AsInteger(), 3500);
  EXPECT_EQ(row[2].AsInteger(), 1);
  EXPECT_EQ(row[3].AsInteger(), 3500);
}

TEST(TTDS7LoaderServer, IdentityKeptAroundTheLoadAndLoaderReusable) {
  TLoadFixture f(u"CREATE TABLE t (id int IDENTITY(1,1), a int, s nvarchar(20))");
  f.loader.SetTableName(u"t");
  f.loader.SetProp(TTDS7Loader::prKeepIdentity, Variant(true));
  f.loader.AddColumn(u"id", dtInt32);
  f.loader.AddColumn(u"s", dtWideString);
  for (int load = 0; load < 2; ++load) {
    f.loader.Prepare();
    for (int r = 1; r <= 3; ++r) {
      f.loader.PutColumnData(0, r, Variant(100 * (load + 1) + r));
      f.loader.PutColumnData(1, r, Variant(String(u"\u00e9t\u00e9 ") + IntToStr(r)));
    }
    f.loader.DoLoad();
    f.loader.Finish();
  }
  const auto row = Row(f.c, u"SELECT COUNT(*), MIN(id), MAX(id), MIN(s) FROM t");
  EXPECT_EQ(row[0].AsInteger(), 6);
  EXPECT_EQ(row[1].AsInteger(), 101);
  EXPECT_EQ(row[2].AsInteger(), 203);
  EXPECT_EQ(row[3].AsString(), u"\u00e9t\u00e9 1");
  const std::vector<String> batches = f.server.Batches();
  EXPECT_EQ(std::count(batches.begin(), batches.end(), String(u"SET IDENTITY_INSERT t ON")), 2);
  EXPECT_EQ(std::count(batches.begin(), batches.end(), String(u"SET IDENTITY_INSERT t OFF")), 2);
  EXPECT_FALSE(f.loader.IdentityInsertSent());
}

// A row the server refuses ends the load: IDENTITY_INSERT goes off again, the loader's
// transaction is rolled back (the rows of earlier batches too), nothing stays open for a
// later Finish to commit, and the next load runs cleanly.
TEST(TTDS7LoaderServer, FailedLoadIsUndone) {
  TLoadFixture f(u"CREATE TABLE t (id int IDENTITY(1,1) PRIMARY KEY, a int NOT NULL, s nvarchar(20))");
  f.loader.SetTableName(u"t");
  f.loader.SetProp(TTDS7Loader::prKeepIdentity, Variant(true));
  f.loader.SetProp(TTDS7Loader::prRowsPerBatch, Variant(2));
  f.loader.AddColumn(u"id", dtInt32);
  f.loader.AddColumn(u"a", dtInt32);
  f.loader.Prepare();
  EXPECT_THROW(
      {
        for (int r = 1; r <= 5; ++r) {
          f.loader.PutColumnData(0, r, Variant(r));
          f.loader.PutColumnData(1, r, r == 3 ? Null() : Variant(r));
        }
        f.loader.DoLoad();
      },
      Exception);
  EXPECT_FALSE(f.loader.IsPutColumnDataAllowed());
  EXPECT_THROW(f.loader.PutColumnData(0, 6, Variant(6)), Exception);
  f.loader.Finish();
  EXPECT_EQ(Row(f.c, u"SELECT COUNT(*), @@TRANCOUNT FROM t")[0].AsInteger(), 0);
  EXPECT_EQ(Row(f.c, u"SELECT @@TRANCOUNT")[0].AsInteger(), 0);
  EXPECT_TRUE(Contains(f.server.Batches(), u"SET IDENTITY_INSERT t OFF"));
  EXPECT_FALSE(f.loader.IdentityInsertSent());
  // Another table may take IDENTITY_INSERT now: it is off for t.
  f.c.ExecuteSQL(u"CREATE TABLE t2 (id int IDENTITY(1,1), a int); SET IDENTITY_INSERT t2 ON; SET IDENTITY_INSERT t2 OFF");
  f.loader.Prepare();
  f.loader.PutColumnData(0, 1, Variant(7));
  f.loader.PutColumnData(1, 1, Variant(70));
  f.loader.DoLoad();
  f.loader.Finish();
  EXPECT_EQ(Row(f.c, u"SELECT COUNT(*), MAX(a) FROM t")[1].AsInteger(), 70);
}

// prAuto chooses the direct provider just as prDirect does: the loader takes both.
TEST(TTDS7LoaderServer, ProviderAndInputChecks) {
  for (const TMSProvider provider : {prAuto, prDirect}) {
    SCOPED_TRACE(int(provider));
    TLoadFixture f(u"CREATE TABLE t (a int, s nvarchar(20))", provider);
    f.loader.SetTableName(u"t");
    f.loader.AddColumn(u"a", dtInt32);
    f.loader.Prepare();
    f.loader.PutColumnData(0, 1, Variant(1));
    EXPECT_THROW(f.loader.PutColumnData(1, 1, Variant(1)), Exception);  // no such column
    EXPECT_THROW(f.loader.PutColumnData(0, 3, Variant(1)), Exception);  // a row skipped
    f.loader.PutColumnData(0, 2, Variant(2));
    EXPECT_THROW(f.loader.PutColumnData(0, 1, Variant(1)), Exception);  // back to an earlier row
    f.loader.DoLoad();
    f.loader.Finish();
    EXPECT_EQ(Row(f.c, u"SELECT COUNT(*) FROM t")[0].AsInteger(), 2);
    // A column the table does not have, and a table that does not exist: nothing is
    // left open.
    TTDS7Loader other;
    other.SetConnection(&f.c);
    other.SetTableName(u"t");
    other.AddColumn(u"nope", dtInt32);
    EXPECT_THROW(other.Prepare(), Exception);
    other.SetTableName(u"missing; DROP TABLE t");
    EXPECT_THROW(other.Prepare(), Exception);
    EXPECT_EQ(Row(f.c, u"SELECT COUNT(*) FROM t")[0].AsInteger(), 2);
    EXPECT_EQ(Row(f.c, u"SELECT @@TRANCOUNT")[0].AsInteger(), 0);
  }
}
