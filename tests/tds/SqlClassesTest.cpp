// The SQL layer without a server: array DML chunks, the FROM-clause scan, the
// procedure-call test, the small text routines and the float conversion of a record.
#include "tds/SqlClasses.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tds/TdsClasses.h"

namespace {

// The batch command of array DML: records what it is asked to do; the server's count
// of a chunk is its row count.
class TRecordingCommand : public TSqlCommand {
 public:
  std::vector<std::string>* log = nullptr;
  bool prepared = false;
  int64_t rows = 0;

  bool GetPrepared() override { return prepared; }
  void Prepare() override {
    prepared = true;
    FCursorState = csPrepared;
    log->push_back("prepare");
  }
  void Unprepare() override {
    prepared = false;
    FCursorState = csInactive;
    log->push_back("unprepare");
  }
  void SetSQL(const String& sql) override {
    TKXCommand::SetSQL(sql);
    log->push_back("sql " + StringToUtf8(sql));
  }
  void Execute() override {
    log->push_back("execute " + std::to_string(Iters()) + "@" + std::to_string(ParamsOffset()));
    rows = Iters();
  }
  int64_t GetRowsAffected() override { return rows; }
  void SetRowsAffected(int64_t v) override { rows = v; }

 protected:
  void DoExecuteException(TKXThreadWrapper*, const std::exception_ptr&, bool&) override {}
  void WaitAsynchCompletion() override {}
  void CancelCommand() override {}
};

class TArrayCommand : public TRecordingCommand {
 public:
  std::vector<std::string> calls;
  TArrayCommand() { log = &calls; }

 protected:
  std::unique_ptr<TKXCommand> CreateBatchCommand() override {
    auto b = std::make_unique<TRecordingCommand>();
    b->log = &calls;
    return b;
  }
  String InternalGetBatchSQL(const String&, int, const std::vector<TKXParamInfo>&, int iters) override {
    return u"batch of " + IntToStr(iters);
  }
};

String Refs(int n, const char16_t* verb = u"INSERT INTO t VALUES") {
  String sql = String(verb) + u" (";
  for (int i = 0; i < n; ++i) sql += (i ? u", :p" : u":p") + IntToStr(i);
  return sql + u")";
}

}  // namespace

// Chunks of 2000 div the references; a multi-row INSERT at most 1000 rows; one
// reference too many for a chunk of two rows runs row by row. The SQL is built again
// only when the chunk size changes; a shorter last chunk is unprepared at the end, a
// full one kept for the next call of the same rows.
TEST(TSqlCommand, ArrayDmlChunks) {
  struct TCase {
    String sql;
    int rows;
    std::vector<std::string> expected;
  } cases[] = {
      {Refs(3), 5000,
       {"sql batch of 666", "prepare", "execute 666@0", "execute 666@666", "execute 666@1332", "execute 666@1998",
        "execute 666@2664", "execute 666@3330", "execute 666@3996", "unprepare", "sql batch of 338", "prepare",
        "execute 338@4662", "unprepare"}},
      {Refs(1), 2500,
       {"sql batch of 1000", "prepare", "execute 1000@0", "execute 1000@1000", "unprepare", "sql batch of 500",
        "prepare", "execute 500@2000", "unprepare"}},
      {Refs(1, u"UPDATE t SET a = a WHERE b IN"), 2500,
       {"sql batch of 2000", "prepare", "execute 2000@0", "unprepare", "sql batch of 500", "prepare",
        "execute 500@2000", "unprepare"}},
      {Refs(7), 285, {"sql batch of 285", "prepare", "execute 285@0"}},
      {Refs(1500), 3, {"execute 1@0", "execute 1@1", "execute 1@2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.sql.substr(0, 40)));
    TArrayCommand cmd;
    cmd.SetSQL(c.sql);
    cmd.calls.clear();
    cmd.ExecuteBatch(c.rows, 0);
    EXPECT_EQ(cmd.calls, c.expected);
    EXPECT_EQ(cmd.GetRowsAffected(), c.rows);
    Variant processed;
    ASSERT_TRUE(cmd.GetProp(prRowsProcessed, processed));
    EXPECT_EQ(processed.AsInt64(), c.rows);
  }
  TArrayCommand cmd;
  cmd.SetSQL(Refs(7));
  cmd.ExecuteBatch(285, 0);
  cmd.calls.clear();
  cmd.ExecuteBatch(285, 0);
  EXPECT_EQ(cmd.calls, (std::vector<std::string>{"execute 285@0"}));
}

TEST(TSqlCommand, TextRoutines) {
  struct {
    String name, expectedName, expectedNo;
  } procs[] = {{u"dbo.p;12", u"dbo.p", u"12"}, {u"p", u"p", u""}, {u"proc;2a", u"proc;2a", u""},
               {u"a;b", u"a;b", u""}, {u"p;", u"p;", u""}};
  for (auto& c : procs) {
    String name = c.name, no;
    ParseProcName(name, no);
    EXPECT_EQ(name, c.expectedName);
    EXPECT_EQ(no, c.expectedNo);
  }
  EXPECT_EQ(GetParamNameWODog(u"@@x"), u"@x");
  EXPECT_EQ(GetParamNameWODog(u"x"), u"x");
  const TGUID g = StringToGUID(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  for (const char16_t* text : {u"6F9619FF-8B86-D011-B42D-00C04FC964FF", u"  {6F9619FF-8B86-D011-B42D-00C04FC964FF} ",
                               u"{6F9619FF-8B86-D011-B42D-00C04FC964FF"})
    EXPECT_EQ(StrToGUID(text), g);
  EXPECT_THROW(StrToGUID(u"{nonsense}"), Exception);

  EXPECT_EQ(TSqlRecordSet::GenerateTableName(u"TestDB", u"dbo", u"t", u"testdb"), u"dbo.t");
  EXPECT_EQ(TSqlRecordSet::GenerateTableName(u"other", u"dbo", u"my table", u"testdb"), u"other.dbo.[my table]");
  EXPECT_EQ(TSqlRecordSet::GenerateTableName(u"", u"", u"a]b", u"testdb"), u"[a]]b]");
}

// --- the FROM clause ---

namespace {

class TScanCommand : public TRecordingCommand {
 public:
  std::vector<std::string> calls;
  TScanCommand() { log = &calls; }
};

class TScanRecordSet : public TSqlRecordSet {
 public:
  std::unique_ptr<TSqlCommand> GetCommandClass() override { return std::make_unique<TScanCommand>(); }
  bool IsWideField(const TKXFieldDesc&) override { return false; }
  bool HasNextResult() override { return false; }
  bool CheckNextResult() override { return false; }
  void AssignToNextResult() override {}

 protected:
  void CreateFieldDescs() override {}
  void FetchBlock(TKXRecordBuffer::TBlock*, bool, int& rows) override { rows = 0; }
};

// "name alias" of each table entry, in order; "*" marks one the scan added.
std::vector<std::string> ScanFrom(const String& sql, std::vector<String> parsed) {
  TKXConnection connection;
  connection.SetCurrentDatabase(u"TestDB");
  TScanRecordSet rs;
  rs.CreateCommand();
  rs.GetCommand()->SetConnection(&connection);
  rs.GetCommand()->SetSQL(sql);
  for (const String& name : parsed) rs.TablesInfo().Add()->TableName = name;
  rs.FillTablesAliases();
  std::vector<std::string> out;
  for (int i = 0; i < rs.TablesInfo().Count(); ++i) {
    const TKXTableInfo& t = *rs.TablesInfo().Items(i);
    out.push_back(StringToUtf8(t.TableName) + " " + StringToUtf8(t.TableAlias) + (t.FromSQL ? "*" : ""));
  }
  return out;
}

}  // namespace

TEST(TSqlRecordSet, FromClauseScan) {
  struct TCase {
    const char16_t* sql;
    std::vector<String> parsed;  // entries the column metadata gave
    std::vector<std::string> expected;
  } cases[] = {
      {u"SELECT * FROM a AS x JOIN b y ON x.id = y.id", {u"a", u"b"}, {"a x", "b y"}},
      {u"SELECT * FROM (SELECT * FROM t) d", {u"t"}, {"t d"}},
      {u"SELECT * FROM (SELECT * FROM t WHERE t.k > 1) AS d WHERE d.k < 5", {u"t"}, {"t d"}},
      {u"SELECT * FROM dbo.f(1, 2) f", {}, {"dbo.f(1, 2) f*"}},
      {u"SELECT * FROM \"My Table\" m", {u"t"}, {"t m*"}},
      {u"SELECT * FROM \"My Table\"", {u"t"}, {"t [My Table]*"}},
      {u"SELECT * FROM Orders", {u"orders"}, {"orders "}},
      {u"SELECT * FROM dbo.Orders", {u"Orders"}, {"Orders dbo.Orders*"}},
      {u"SELECT * FROM a, b WHERE a.id = b.id", {u"a", u"b"}, {"a ", "b "}},
      {u"SELECT * FROM a x, a y", {u"a"}, {"a x", "a y*"}},
      {u"SELECT * FROM a LEFT OUTER JOIN b ON (a.id = b.id) JOIN c z ON z.id = b.id ORDER BY 1",
       {u"a", u"b", u"c"},
       {"a ", "b ", "c z"}},
      {u"SELECT * FROM a WHERE x IN (SELECT y FROM b) UNION SELECT * FROM c", {u"a", u"c"}, {"a ", "c "}},
      {u"WITH q AS (SELECT 1 AS v) SELECT * FROM q", {}, {"q *"}},
      {u"SELECT * FROM testdb.dbo.t alias_t", {u"dbo.t"}, {"dbo.t alias_t"}},
      {u"SELECT * FROM other.dbo.t, u", {u"dbo.t", u"u"}, {"dbo.t ", "u ", "other.dbo.t *"}},
      {u"SELECT * FROM a /* comment */ x;", {u"a", u"b"}, {"a x", "b "}},
      {u"UPDATE t SET a = 1", {u"t"}, {"t "}},
      {u"SELECT 1", {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.sql));
    EXPECT_EQ(ScanFrom(c.sql, c.parsed), c.expected);
  }
}

TEST(TSqlRecordSet, EmptyTableNameIsRefused) {
  try {
    ScanFrom(u"SELECT * FROM \"\" x", {});
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"TableName cannot be empty");
  }
}

// The ids the record set hands to its command, asked before the command exists: each
// reads as a new command's default, a value set is held and reaches the command when it
// comes, and a value of the wrong kind is refused as the command would refuse it.
TEST(TSqlRecordSet, CommandIdsBeforeTheCommandExists) {
  struct TCase {
    int prop;
    Variant value;
  } cases[] = {
      {prIsStoredProc, Variant(true)},  {prNonBlocking, Variant(true)},   {prCommandTimeout, Variant(int32_t(42))},
      {prUseDescribeParams, Variant(true)}, {prOpenNext, Variant(true)},
  };
  TScanCommand fresh;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.prop);
    TScanRecordSet rs;
    ASSERT_EQ(rs.SqlCommand(), nullptr);
    Variant v, expected;
    ASSERT_TRUE(rs.GetProp(c.prop, v));
    if (c.prop == prOpenNext) expected = fresh.FOpenNext;
    else if (c.prop == prUseDescribeParams) expected = fresh.FUseDescribeParams;
    else ASSERT_TRUE(fresh.GetProp(c.prop, expected));
    EXPECT_EQ(v.AsString(), expected.AsString());

    EXPECT_THROW(rs.SetProp(c.prop, Variant(u"not a value")), Exception);
    EXPECT_TRUE(rs.SetProp(c.prop, Variant(int32_t(0))));  // replaced by the next one
    EXPECT_TRUE(rs.SetProp(c.prop, c.value));
    ASSERT_TRUE(rs.GetProp(c.prop, v));
    EXPECT_EQ(v.AsString(), c.value.AsString());

    rs.CreateCommand();
    ASSERT_NE(rs.SqlCommand(), nullptr);
    Variant onCommand;
    if (c.prop == prOpenNext) onCommand = rs.SqlCommand()->FOpenNext;
    else if (c.prop == prUseDescribeParams) onCommand = rs.SqlCommand()->FUseDescribeParams;
    else ASSERT_TRUE(rs.SqlCommand()->GetProp(c.prop, onCommand));
    EXPECT_EQ(onCommand.AsString(), c.value.AsString());
    // Held values are handed over once: a later command starts from its own defaults.
    rs.CreateCommand();
    ASSERT_TRUE(rs.GetProp(c.prop, v));
    EXPECT_EQ(v.AsString(), expected.AsString());
  }
}

// --- the procedure-call test ---

namespace {

class TPlainTdsCommand : public TTDSCommand {
 protected:
  void ExecuteRequest() override {}
  int GetPrepareProcId() override { return 11; }
  int GetUnprepareProcId() override { return 15; }
  std::unique_ptr<TTDSCommandContext> GetContextClass() override { return nullptr; }
};

}  // namespace

TEST(TTDSCommand, ProcCallTest) {
  struct {
    const char16_t* sql;
    bool call;
  } cases[] = {
      {u"EXEC p", true},
      {u"  execute dbo.p @a = 1", true},
      {u"/* c */ CALL p", true},
      {u"{? = CALL p(?)}", true},
      {u"p ?", true},
      {u"? = p", true},
      {u"p", false},
      {u"SELECT * FROM t", false},
      {u"SET NOCOUNT ON; EXEC p :x", false},
      {u"DECLARE @x int; EXEC p @x", false},
      {u"INSERT INTO t EXEC p", false},
  };
  TPlainTdsCommand cmd;
  for (auto& c : cases) EXPECT_EQ(cmd.IsProcCallSQL(c.sql), c.call) << StringToUtf8(c.sql);
}
