// The generated T-SQL as golden texts, per statement kind, cursor type and server
// version, for a dataset opened at the test server on a table with an identity, a
// row-version column and a name that needs quoting.
#include "MSDataSetTestUtil.h"

namespace {

// A service that answers a chosen cursor type and server version.
class TStandInService : public TMSDataSetService {
 public:
  using TMSDataSetService::TMSDataSetService;
  // The three overrides answer from the public fields below, so a test can change cursor, version
  // or provider on a live service without needing a server of that kind.
  TMSCursorType GetCursorType() const override { return Cursor; }
  int ServerMajorVer() const override { return Version; }
  TMSProvider GetMSProvider() const override { return Provider; }
  // Until a test assigns them, these describe a default result set on version 15, and a query
  // opens under these answers.
  TMSCursorType Cursor = ctDefaultResultSet;
  int Version = 15;
  TMSProvider Provider = prAuto;
};

class TStandInQuery : public TMSQuery {
 public:
  // InitService is called from this body because a virtual call made while a base constructor runs
  // would not reach the CreateDataSetService below.
  TStandInQuery() { InitService(); }
  // The cast is unchecked; it holds because CreateDataSetService makes no other type of service.
  TStandInService& Service() const { return static_cast<TStandInService&>(DataSetService()); }

 protected:
  std::unique_ptr<TYKDataSetService> CreateDataSetService() override {
    return std::make_unique<TStandInService>(*this);
  }
};

// Bits to be combined with |, so each value is a power of two: suIdentCurrent | suHostileTable is
// 4 + 32 = 36, and the test takes it apart again with &. suNone leaves the settings at quoted
// names, the identity queried and SCOPE_IDENTITY().
enum TSetup { suNone = 0, suDMLRefresh = 1, suRowVersion = 2, suIdentCurrent = 4, suAtAtIdentity = 8,
              suNoQueryIdentity = 16, suHostileTable = 32, suLockTable = 64, suExclusive = 128 };

// One expected statement: Kind is what to generate, Setup a set of TSetup bits, and Sql is
// compared character by character, line breaks included (\r\n before SET :id, \n elsewhere).
struct TGolden {
  TStatementType Kind;
  TMSCursorType Cursor;
  int Version;
  int Setup;
  const char16_t* Sql;
};

// Neighbouring rows differ in one condition to show what it decides. Version 7 reads @@Identity
// where 15 reads SCOPE_IDENTITY(), and a keyset cursor drops the identity query. With suRowVersion
// the WHERE goes by [ts], but by the key under a keyset on version 7. A table lock selects WHERE 1
// = 0, so it returns no rows. The hostile name o'neil]s doubles its bracket as an identifier, and
// its quote as well inside the IDENT_CURRENT literal.
const TGolden kGolden[] = {
    {stInsert, ctDefaultResultSet, 15, suNone,
     u"INSERT INTO [t_gold]\n  ([name])\nVALUES\n  (:name)\r\nSET :id = SCOPE_IDENTITY()"},
    {stInsert, ctDefaultResultSet, 7, suNone,
     u"INSERT INTO [t_gold]\n  ([name])\nVALUES\n  (:name)\r\nSET :id = @@Identity"},
    {stInsert, ctKeyset, 15, suNone, u"INSERT INTO [t_gold]\n  ([name])\nVALUES\n  (:name)"},
    {stInsert, ctDefaultResultSet, 15, suNoQueryIdentity, u"INSERT INTO [t_gold]\n  ([name])\nVALUES\n  (:name)"},
    {stInsert, ctDefaultResultSet, 15, suAtAtIdentity,
     u"INSERT INTO [t_gold]\n  ([name])\nVALUES\n  (:name)\r\nSET :id = @@Identity"},
    {stInsert, ctDefaultResultSet, 15, suIdentCurrent | suHostileTable,
     u"INSERT INTO [o'neil]]s]\n  ([name])\nVALUES\n  (:name)\r\nSET :id = IDENT_CURRENT('[o''neil]]s]')"},
    {stInsert, ctDefaultResultSet, 15, suDMLRefresh,
     u"INSERT INTO [t_gold]\n  ([name])\nVALUES\n  (:name)\r\nSET :id = SCOPE_IDENTITY()\n"
     u"SELECT :name = [name] FROM [t_gold]\nWHERE\n  [id] = SCOPE_IDENTITY()"},
    {stUpdate, ctDefaultResultSet, 15, suNone, u"UPDATE [t_gold]\nSET\n  [name] = :name\nWHERE\n  [id] = :Old_id"},
    {stUpdate, ctKeyset, 7, suRowVersion, u"UPDATE [t_gold]\nSET\n  [name] = :name\nWHERE\n  [id] = :Old_id"},
    {stUpdate, ctDefaultResultSet, 15, suRowVersion,
     u"UPDATE [t_gold]\nSET\n  [name] = :name\nWHERE\n  [ts] = :Old_ts"},
    {stUpdate, ctDefaultResultSet, 15, suDMLRefresh,
     u"UPDATE [t_gold]\nSET\n  [name] = :name\nWHERE\n  [id] = :Old_id\nSELECT :name = [name] FROM [t_gold]\nWHERE\n"
     u"  [id] = :id"},
    {stDelete, ctDefaultResultSet, 15, suNone, u"DELETE FROM [t_gold]\nWHERE\n  [id] = :Old_id"},
    {stDelete, ctDynamic, 8, suHostileTable, u"DELETE FROM [o'neil]]s]\nWHERE\n  [id] = :Old_id"},
    {stRefresh, ctDefaultResultSet, 15, suNone, u"SELECT [id], [name], [ts] FROM [t_gold]\nWHERE\n  [id] = :id"},
    {stLock, ctDefaultResultSet, 15, suNone,
     u"SELECT * FROM [t_gold]\nWITH (UPDLOCK, ROWLOCK, HOLDLOCK)\nWHERE\n  [id] = :Old_id"},
    {stLock, ctStatic, 9, suExclusive, u"SELECT * FROM [t_gold]\nWITH (ROWLOCK, XLOCK)\nWHERE\n  [id] = :Old_id"},
    {stLock, ctDefaultResultSet, 15, suLockTable,
     u"SELECT * FROM [t_gold]\nWITH (UPDLOCK, TABLOCK, HOLDLOCK)\nWHERE\n  1 = 0"},
    {stLock, ctDefaultResultSet, 15, suLockTable | suExclusive,
     u"SELECT * FROM [t_gold]\nWITH (TABLOCKX, HOLDLOCK)\nWHERE\n  1 = 0"},
};

// Keeps t_gold at exactly one row before each test, so that Edit has a record to work on.
class TMSSQLGeneratorGolden : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    // The table is created only when absent. DELETE does not reset an identity, so the row's id
    // can differ from test to test; the expected texts therefore name parameters and never an id
    // value.
    c_.ExecSQL(u"IF OBJECT_ID('t_gold') IS NULL CREATE TABLE t_gold (id INT IDENTITY(1,1) PRIMARY KEY, "
               u"name NVARCHAR(20), ts ROWVERSION)");
    c_.ExecSQL(u"DELETE FROM t_gold");
    c_.ExecSQL(u"INSERT INTO t_gold (name) VALUES (N'a')");
  }
};

// Opens a real dataset for each row of kGolden, then generates the statement without executing it.
TEST_F(TMSSQLGeneratorGolden, StatementsByKindCursorAndVersion) {
  for (const TGolden& g : kGolden) {
    SCOPED_TRACE(StringToUtf8(g.Sql));
    TStandInQuery q;
    Bind(q, u"SELECT id, name, ts FROM t_gold");
    q.Options().SetQuoteNames(true);
    q.SetDMLRefresh(g.Setup & suDMLRefresh);
    q.Options().SetCheckRowVersion(g.Setup & suRowVersion);
    q.Options().SetQueryIdentity(!(g.Setup & suNoQueryIdentity));
    // suIdentCurrent wins over suAtAtIdentity, and with neither bit the function is
    // SCOPE_IDENTITY().
    q.Options().SetLastIdentityValueFunction(g.Setup & suIdentCurrent   ? vfIdentCurrent
                                             : g.Setup & suAtAtIdentity ? vfIdentity
                                                                        : vfScopeIdentity);
    // Only the table to be updated gets this name; the SELECT still reads t_gold, so the query
    // opens without a table called o'neil]s.
    if (g.Setup & suHostileTable) q.SetUpdatingTable(u"o'neil]s");
    q.Open();
    // Cursor and version change only after Open, so the opening itself runs with the defaults
    // against the real server and only the generator sees the case's values.
    q.Service().Cursor = g.Cursor;
    q.Service().Version = g.Version;
    q.DataSetService().SetProp(prLockObject, (g.Setup & suLockTable) ? 1 : 0);
    q.DataSetService().SetProp(prLockType, (g.Setup & suExclusive) ? 1 : 0);
    // Insert and update need a record in the matching state. Setting name alone makes it the one
    // changed field, which is why the expected INSERT and UPDATE write only [name].
    if (g.Kind == stInsert) q.Append();
    if (g.Kind == stUpdate) q.Edit();
    if (g.Kind == stInsert || g.Kind == stUpdate) q.FieldByName(u"name")->SetAsString(u"b");
    EXPECT_EQ(q.DataSetService().SQLGenerator().GenerateSQL(g.Kind), g.Sql);
    // Drops the pending change, so nothing is posted and the next case finds the same row.
    q.Cancel();
  }
}

}  // namespace

namespace {

// A plain SELECT has its column list replaced by COUNT(*) and loses its ORDER BY, which cannot
// alter a count. DISTINCT, TOP and GROUP BY do affect the number of rows, so those queries are
// wrapped whole as a subquery. SELECT 1 gains the alias f there, since a derived table's columns
// must have names. A WITH clause stays in front of the counting SELECT.
TEST_F(TMSSQLGeneratorGolden, RecordCountForms) {
  struct TCase {
    const char16_t* Sql;
    const char16_t* Count;
    // For a plain SELECT, prAuto returns the count through the parameter :PCOUNT, prCompact as the
    // result column FCOUNT.
    TMSProvider Provider;
  };
  const TCase cases[] = {
      {u"SELECT * FROM t_gold WHERE name = N'x' ORDER BY name", u"SET :PCOUNT = (SELECT COUNT(*) FROM t_gold WHERE name = N'x')",
       prAuto},
      {u"SELECT DISTINCT name FROM t_gold", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT DISTINCT name FROM t_gold) q", prAuto},
      {u"SELECT TOP 5 name FROM t_gold", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT TOP 5 name FROM t_gold) q", prAuto},
      {u"SELECT name FROM t_gold GROUP BY name", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT name FROM t_gold GROUP BY name) q",
       prAuto},
      {u"SELECT 1", u"SELECT COUNT(*) AS FCOUNT FROM (SELECT 1 f) q", prAuto},
      {u"SELECT id FROM t_gold", u"SELECT COUNT(*) AS FCOUNT FROM t_gold", prCompact},
      {u"WITH c AS (SELECT id FROM t_gold) SELECT id FROM c ORDER BY id",
       u"WITH c AS (SELECT id FROM t_gold) SELECT COUNT(*) AS FCOUNT FROM c", prAuto},
      // ORDER BY, FROM and ";" inside literals, comments and subqueries are not the query's own.
      {u"SELECT id, (SELECT 1 FROM t_gold ORDER BY id) x FROM t_gold WHERE name <> 'FROM; ORDER BY' /* ; */",
       u"SET :PCOUNT = (SELECT COUNT(*) FROM t_gold WHERE name <> 'FROM; ORDER BY' /* ; */)", prAuto},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(StringToUtf8(k.Sql));
    TStandInQuery q;
    // The query is never opened: the count statement is built from the SQL text and this provider.
    q.Service().Provider = k.Provider;
    Bind(q, k.Sql);
    EXPECT_EQ(q.MSService().MSGenerator().GenerateRecCountSQL(false), k.Count);
  }
}

// A table name is split at its dots and each part bracketed, so "; DROP TABLE x" ends up inside
// the second name. A part already in brackets is not bracketed again, and outer blanks go. In the
// order list a semicolon separates fields, and DESC stays outside the brackets.
TEST_F(TMSSQLGeneratorGolden, TableStatementsQuoteTheirNames) {
  TMSQuery q;
  q.Options().SetQuoteNames(true);
  TYKSQLGenerator& g = q.DataSetService().SQLGenerator();
  EXPECT_EQ(g.GenerateEmptyTableSQL(u"o'neil]s"), u"TRUNCATE TABLE [o'neil]]s]");
  EXPECT_EQ(g.GenerateEmptyTableSQL(u"dbo.t; DROP TABLE x"), u"TRUNCATE TABLE [dbo].[t; DROP TABLE x]");
  EXPECT_EQ(g.GenerateTableSQL(u" dbo.[my table] ", u"name DESC; id"),
            u"SELECT * FROM [dbo].[my table]\nORDER BY [name] DESC, [id]");
  EXPECT_EQ(g.GenerateTableSQL(u"t", u""), u"SELECT * FROM [t]");
}

TEST(TMSSQLInfo, NamesQuotedWhenTheyNeedIt) {
  struct TCase {
    const char16_t* Name;
    const char16_t* AsNeeded;  // QuoteNames off; on, every one is in brackets
  } cases[] = {
      {u"name", u"name"},       {u"_a1$", u"[_a1$]"},     {u"Ab_9", u"Ab_9"},     {u"order", u"[order]"},
      {u"Select", u"[Select]"}, {u"KEY", u"[KEY]"},       {u"user", u"[user]"},   {u"orders", u"orders"},
      {u"my col", u"[my col]"}, {u"1st", u"[1st]"},       {u"x]y", u"[x]]y]"},    {u"@v", u"[@v]"},
      {u"#tmp", u"[#tmp]"},     {u"a-b", u"[a-b]"},       {u"", u"[]"},           {u"\u00f1ame", u"\u00f1ame"},
      {u"[a]", u"[[a]]]"},      {u"a;DROP TABLE t", u"[a;DROP TABLE t]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Name));
    EXPECT_EQ(MSSQLInfo.QuoteIfNeed(c.Name), c.AsNeeded);
    const String plain = c.Name;
    // The second argument forces the brackets. The name is taken as raw text, so a closing bracket
    // in it is doubled: x]y gives [x]]y], and [a] gives [[a]]].
    EXPECT_EQ(MSSQLInfo.QuoteIfNeed(c.Name, true), u"[" + StringReplaceAll(plain, u"]", u"]]") + u"]");
  }
}

// With QuoteNames off, only the names that need brackets get them; both forms must also work when
// posted to the server.
TEST_F(TMSSQLGeneratorGolden, QuoteNamesDecidesHowStatementsNameThings) {
  c_.ExecSQL(u"IF OBJECT_ID('q order') IS NULL CREATE TABLE [q order] (id INT PRIMARY KEY, [order] INT, "
             u"[my col] NVARCHAR(10), plain INT)");
  c_.ExecSQL(u"DELETE FROM [q order]; INSERT INTO [q order] VALUES (1, 2, N'a', 3)");
  struct TCase {
    bool QuoteNames;
    // The column [my col] has the parameter :P3, its name holding a space that a marker cannot;
    // [order] needs brackets as a column but not as the marker :order.
    const char16_t* Update;
    const char16_t* Table;
  } cases[] = {
      {false, u"UPDATE [q order]\nSET\n  [order] = :order, [my col] = :P3, plain = :plain\nWHERE\n  id = :Old_id",
       u"SELECT * FROM dbo.[q order]\nORDER BY [order] DESC, plain"},
      {true, u"UPDATE [q order]\nSET\n  [order] = :order, [my col] = :P3, [plain] = :plain\nWHERE\n  [id] = :Old_id",
       u"SELECT * FROM [dbo].[q order]\nORDER BY [order] DESC, [plain]"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.QuoteNames);
    TMSQuery q;
    Bind(q, u"SELECT id, [order], [my col], plain FROM [q order]");
    q.Options().SetQuoteNames(c.QuoteNames);
    q.Open();
    q.Edit();
    for (const char16_t* f : {u"order", u"my col", u"plain"}) q.FieldByName(f)->SetAsString(u"7");
    EXPECT_EQ(q.DataSetService().SQLGenerator().GenerateSQL(stUpdate), c.Update);
    EXPECT_EQ(q.DataSetService().SQLGenerator().GenerateTableSQL(u"dbo.[q order]", u"order DESC, plain"), c.Table);
    // Posted either way, the server takes it.
    q.Post();
    // The integers are added before the cast, 7 + 7 = 14, and appended to the text 7, giving 714;
    // this proves that all three columns were written.
    EXPECT_EQ(Scalar(u"SELECT [my col] + CAST([order] + plain AS NVARCHAR(10)) FROM [q order] WHERE id = 1").AsString(),
              u"714");
    // Puts the old values back, so that setting 7 in the second case changes every field again.
    c_.ExecSQL(u"UPDATE [q order] SET [order] = 2, [my col] = N'a', plain = 3");
  }
}

// Only the text is checked. The column name is quoted as given, without having to be a field of
// the query (my doc is not), the WHERE uses the key, and a blank name raises.
TEST_F(TMSSQLGeneratorGolden, FilestreamContextStatement) {
  TMSQuery q;
  q.Options().SetQuoteNames(true);
  Bind(q, u"SELECT id, name, ts FROM t_gold");
  q.Open();
  TCustomMSSQLGenerator& g = q.MSService().MSGenerator();
  EXPECT_EQ(g.GenerateSelectFilestreamContextSQL(u"name"),
            u"SELECT [name].PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\nFROM [t_gold]\nWHERE [id] = :Old_id");
  EXPECT_EQ(g.GenerateSelectFilestreamContextSQL(u"my doc"),
            u"SELECT [my doc].PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\nFROM [t_gold]\nWHERE [id] = :Old_id");
  EXPECT_THROW(g.GenerateSelectFilestreamContextSQL(u" "), EDatabaseError);
}

TEST_F(TMSSQLGeneratorGolden, PrefixedSqlTouchesOnlyMarkers) {
  TMSQuery q;
  Bind(q, u"SELECT ':id' AS s /* :id */ FROM t_gold WHERE id = :ID OR id = :idx -- :idx\n");
  // The :id in the literal and those in the comments are not parameters, which leaves ID and idx.
  ASSERT_EQ(q.Params().Count(), 2);
  // The prefix goes in after the colon of the two real markers and keeps the letter case. :ID is
  // also the beginning of :idx when case is ignored, so a plain text replacement would damage the
  // longer name.
  EXPECT_EQ(q.GetSQL(u"P_"), u"SELECT ':id' AS s /* :id */ FROM t_gold WHERE id = :P_ID OR id = :P_idx -- :idx\n");
  // A leading @ is accepted in the lookup and is not part of the parameter's name.
  EXPECT_EQ(q.ParamByName(u"@idx")->Name(), u"idx");
}

}  // namespace
