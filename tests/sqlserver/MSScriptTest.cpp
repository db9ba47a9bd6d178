// The script component: how T-SQL scripts are cut into statements (a table of cases,
// each executable one run at the test server), the same statements read from a stream
// cut anywhere, text that is not UTF-8, the error actions, the statements' results in a
// dataset, parameters, optimised batches, and script files run as an application runs
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "MSDataSetTestUtil.h"
#include "rtl/RtlStreams.h"
#include "sqlserver/MSScript.h"

namespace {

std::vector<String> Cut(const String& script, const String& delimiter = u";") {
  TMSScript s;
  s.SetDelimiter(delimiter);
  s.SetSQLText(script);
  std::vector<String> out;
  for (const TYKStatement& st : s.Statements()) out.push_back(st.SQL);
  return out;
}

struct TCutCase {
  const char16_t* Script;
  std::vector<String> Statements;
  bool RunsAtTestServer;  // the test server knows every statement
  const char16_t* Delimiter = u";";
};

const std::vector<TCutCase>& CutCases() {
  static const std::vector<TCutCase> cases = {
      {u"SELECT 1; SELECT 2", {u"SELECT 1", u"SELECT 2"}, true},
      // aliases and CAST open nothing
      {u"SELECT a AS b FROM kv_cut; SELECT 2;", {u"SELECT a AS b FROM kv_cut", u"SELECT 2"}, true},
      {u"SELECT CAST(a AS int) AS c FROM kv_cut;\nSELECT 2", {u"SELECT CAST(a AS int) AS c FROM kv_cut", u"SELECT 2"},
       true},
      {u"CREATE TYPE dbo.KvCutType AS TABLE (a int); SELECT 1", {u"CREATE TYPE dbo.KvCutType AS TABLE (a int)", u"SELECT 1"},
       true},
      // GO on its own line, any letter case
      {u"SELECT 1\nGO\nSELECT 2\ngo\n", {u"SELECT 1", u"SELECT 2"}, true},
      // ";" inside strings and comments
      // (a trailing comment stays out of its statement)
      {u"SELECT ';' AS x; -- a ; comment\nSELECT 2 /* ; */;", {u"SELECT ';' AS x", u"SELECT 2"}, true},
      {u"SELECT N'a;b', 'it''s;' ;;; SELECT 3", {u"SELECT N'a;b', 'it''s;'", u"SELECT 3"}, true},
      // a procedure whose body is a BEGIN ... END block ends at the ";" after its END
      {u"CREATE PROCEDURE kv_cut_p1 AS BEGIN SELECT 1; SELECT 2; END; EXEC kv_cut_p1",
       {u"CREATE PROCEDURE kv_cut_p1 AS BEGIN SELECT 1; SELECT 2; END", u"EXEC kv_cut_p1"}, true},
      // a body without BEGIN runs to GO; so does one whose first block is not its body
      {u"CREATE PROCEDURE kv_cut_p2 AS\nSET NOCOUNT ON;\nSELECT 1;\nGO\nEXEC kv_cut_p2",
       {u"CREATE PROCEDURE kv_cut_p2 AS\nSET NOCOUNT ON;\nSELECT 1;", u"EXEC kv_cut_p2"}, true},
      {u"CREATE PROCEDURE kv_cut_p3 AS SET NOCOUNT ON; IF 1 = 1 BEGIN SELECT 1; END; SELECT 2;\nGO\nEXEC kv_cut_p3",
       {u"CREATE PROCEDURE kv_cut_p3 AS SET NOCOUNT ON; IF 1 = 1 BEGIN SELECT 1; END; SELECT 2;", u"EXEC kv_cut_p3"},
       true},
      // CASE inside a body keeps it open until its own END
      {u"CREATE PROCEDURE kv_cut_p4 @a int AS BEGIN\n  SELECT CASE WHEN @a = 1 THEN 'one;' ELSE 'other' END;\n"
       u"  SELECT 2;\nEND;\nEXEC kv_cut_p4 1",
       {u"CREATE PROCEDURE kv_cut_p4 @a int AS BEGIN\n  SELECT CASE WHEN @a = 1 THEN 'one;' ELSE 'other' END;\n"
        u"  SELECT 2;\nEND",
        u"EXEC kv_cut_p4 1"},
       true},
      {u"CREATE OR ALTER PROCEDURE kv_cut_p5 AS BEGIN SELECT 1; END; EXEC kv_cut_p5",
       {u"CREATE OR ALTER PROCEDURE kv_cut_p5 AS BEGIN SELECT 1; END", u"EXEC kv_cut_p5"}, true},
      // a bare block and TRY ... CATCH stay whole
      {u"BEGIN SELECT 1; SELECT 2; END; SELECT 3", {u"BEGIN SELECT 1; SELECT 2; END", u"SELECT 3"}, true},
      {u"BEGIN TRY\n  SELECT 1 / 0;\nEND TRY\nBEGIN CATCH\n  SELECT ERROR_NUMBER();\nEND CATCH;\nSELECT 3",
       {u"BEGIN TRY\n  SELECT 1 / 0;\nEND TRY\nBEGIN CATCH\n  SELECT ERROR_NUMBER();\nEND CATCH", u"SELECT 3"},
       true},
      // transactions are no blocks
      {u"BEGIN TRANSACTION; INSERT INTO kv_cut VALUES (1); COMMIT;",
       {u"BEGIN TRANSACTION", u"INSERT INTO kv_cut VALUES (1)", u"COMMIT"}, true},
      {u"BEGIN TRAN; SELECT 1; COMMIT TRAN", {u"BEGIN TRAN", u"SELECT 1", u"COMMIT TRAN"}, true},
      {u"WHILE 1 = 0 BEGIN SELECT 1; END; SELECT 2", {u"WHILE 1 = 0 BEGIN SELECT 1; END", u"SELECT 2"}, true},
      // another delimiter: nothing is kept whole, GO still cuts
      {u"SELECT 1; SELECT 2 $$ SELECT 3\nGO\nSELECT 4", {u"SELECT 1; SELECT 2", u"SELECT 3", u"SELECT 4"}, true, u"$$"},
      // the bodies the test server does not run
      {u"CREATE VIEW kv_v AS SELECT a AS b FROM kv_cut;\nGO\nSELECT 1", {u"CREATE VIEW kv_v AS SELECT a AS b FROM kv_cut;", u"SELECT 1"},
       false},
      {u"CREATE FUNCTION dbo.kv_f() RETURNS int AS BEGIN DECLARE @x int; SET @x = 1; RETURN @x; END; SELECT 1",
       {u"CREATE FUNCTION dbo.kv_f() RETURNS int AS BEGIN DECLARE @x int; SET @x = 1; RETURN @x; END", u"SELECT 1"}, false},
      {u"ALTER TRIGGER kv_tr ON kv_cut AFTER INSERT AS BEGIN SELECT 1; END; SELECT 2",
       {u"ALTER TRIGGER kv_tr ON kv_cut AFTER INSERT AS BEGIN SELECT 1; END", u"SELECT 2"}, false},
      {u"BEGIN DIALOG CONVERSATION @h FROM SERVICE a TO SERVICE 'b'; END CONVERSATION @h; SELECT 1",
       {u"BEGIN DIALOG CONVERSATION @h FROM SERVICE a TO SERVICE 'b'", u"END CONVERSATION @h", u"SELECT 1"}, false},
      {u"CREATE PROCEDURE kv_q AS BEGIN END CONVERSATION @h; SELECT 1; END; SELECT 2",
       {u"CREATE PROCEDURE kv_q AS BEGIN END CONVERSATION @h; SELECT 1; END", u"SELECT 2"}, false},
      {u"ALTER TABLE kv_cut ADD c AS (a + 1); SELECT 1", {u"ALTER TABLE kv_cut ADD c AS (a + 1)", u"SELECT 1"}, false},
      {u"  -- only a comment\n;  ", {}, true},
  };
  return cases;
}

TEST(TMSScriptProcessor, CutsStatementsAsTSQLDoes) {
  for (const TCutCase& c : CutCases()) EXPECT_EQ(Cut(c.Script, c.Delimiter), c.Statements) << StringToUtf8(c.Script);
}

// A stream that hands out its bytes up to Cut in the first reads, then the rest.
class TCutStream : public TMemoryStream {
 public:
  TCutStream(const std::string& bytes, int64_t cut) : cut_(cut) {
    if (!bytes.empty()) WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    SetPosition(0);
  }
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t at = Position();
    return TMemoryStream::Read(buffer, at < cut_ ? std::min(count, cut_ - at) : count);
  }

 private:
  int64_t cut_;
};

std::vector<std::string> Described(const std::vector<TYKStatement>& statements) {
  std::vector<std::string> out;
  for (const TYKStatement& s : statements) {
    std::ostringstream o;
    o << StringToUtf8(s.SQL) << " @" << s.StartPos << "-" << s.EndPos << " " << s.StartLine << ":" << s.StartOffset
      << "-" << s.EndLine << ":" << s.EndOffset;
    out.push_back(o.str());
  }
  return out;
}

// The statements the processor cuts from the stream, read `chunk` bytes at a time.
std::vector<TYKStatement> CutStream(TMSScript& s, TStream& in, size_t chunk) {
  TYKScriptProcessor& p = s.Processor();
  p.SetReadChunk(chunk);
  p.Init(in);
  std::vector<TYKStatement> out;
  for (TYKStatement st; p.NextStatement(st);) out.push_back(st);
  return out;
}

// Read from a stream a few bytes at a time, or cut at any byte, a script gives the
// statements, positions, lines and offsets of the same script given whole: strings,
// comments, GO, bodies, delimiters and UTF-8 sequences (and the byte-order mark) cut
// anywhere.
TEST(TMSScriptProcessor, AStreamCutAnywhereGivesTheStatementsOfTheWholeText) {
  struct TScript {
    String Text;
    String Delimiter = u";";
  };
  std::vector<TScript> scripts;
  for (const TCutCase& c : CutCases()) scripts.push_back({c.Script, c.Delimiter});
  scripts.push_back({u"SELECT N'caf\u00e9 \u4e00 \U0001F600;' AS x;\r\n/* block ; \r\n comment */ SELECT 2\r\nGO\r\n"
                     u"-- a last ; comment"});
  scripts.push_back({u"SELECT 1e+5;SELECT 0x1F;\nSELECT 'not ended ; GO"});
  scripts.push_back({u"SELECT 1 $$\n$$ SELECT '$$' $ $$\nGO\nSELECT 3 $", u"$$"});
  scripts.push_back({u"SELECT 1\nGOTO x\nGO\nSELECT [a;b]\ngo"});
  // line breaks as the text property keeps them: CR LF and a lone CR are LF
  scripts.push_back({u"SELECT 1\rGO\rSELECT 'a\r\nb\r\r\nc';\r\n\n\rSELECT 2\r"});
  scripts.push_back({u"SELECT " + String(150, u'a') + u" FROM t; SELECT '" + String(90, u'\u00e9') + u"'"});
  for (size_t i = 0; i < scripts.size(); ++i) {
    const TScript& sc = scripts[i];
    TMSScript s;
    s.SetDelimiter(sc.Delimiter);
    s.SetSQLText(sc.Text);
    const std::vector<std::string> whole = Described(s.Statements());
    const std::string bytes = (i % 2 ? "\xEF\xBB\xBF" : "") + StringToUtf8(sc.Text);
    const auto size = static_cast<int64_t>(bytes.size());
    for (int64_t n = 1; n <= size + 1; ++n) {
      TCutStream chunked(bytes, 0);
      EXPECT_EQ(Described(CutStream(s, chunked, static_cast<size_t>(n))), whole) << bytes << " in chunks of " << n;
      TCutStream cut(bytes, n);
      EXPECT_EQ(Described(CutStream(s, cut, ScriptReadChunk)), whole) << bytes << " cut at " << n;
    }
  }
}

// Bytes that are not UTF-8 text: a clear error naming the line and the byte, before any
// statement runs, whether the file is checked first or read a byte at a time.
TEST(TMSScriptProcessor, AScriptThatIsNotUtf8Raises) {
  const struct {
    std::string Bytes;
    const char* Message;
  } cases[] = {
      {"SELECT 1;\nSELECT '\xC3(';", "line 2, byte 19"},
      {"\xC0\xAF", "line 1, byte 1"},                         // overlong
      {"SELECT '\xED\xA0\x80'", "line 1, byte 9"},             // a surrogate
      {"\xF4\x90\x80\x80", "line 1, byte 1"},                 // above U+10FFFF
      {"SELECT 1;\r\n\r\nSELECT '\xE4\xB8", "line 3, byte 22"},  // cut off at the end
      {"\xEF\xBB\xBF\x80", "line 1, byte 4"},                 // after the byte-order mark
      {"SELECT 1 \xFF", "line 1, byte 10"},
      {"\xFF\xFES\0E\0", "UTF-16"},
  };
  for (const auto& c : cases) {
    TMSScript s;
    bool ran = false;
    s.BeforeExecute = [&](TObject*, String&, bool&) { ran = true; };
    TCutStream in(c.Bytes, 0);
    try {
      s.ExecuteStream(in);
      ADD_FAILURE() << c.Bytes << ": no error";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << c.Bytes << ": " << e.what();
    }
    EXPECT_FALSE(ran);
    TCutStream bytewise(c.Bytes, 0);
    try {
      CutStream(s, bytewise, 1);
      ADD_FAILURE() << c.Bytes << ": no error read a byte at a time";
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << c.Bytes << ": " << e.what();
    }
  }
}

TEST(TMSScriptProcessor, StatementsKnowWhereTheyStand) {
  TMSScript s;
  s.SetSQLText(u"SELECT 1;\n  SELECT\n  2;");
  const std::vector<TYKStatement> st = s.Statements();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].SQL, u"SELECT\n  2");
  EXPECT_EQ(st[1].StartLine, 2);
  EXPECT_EQ(st[1].StartOffset, 3);
  EXPECT_EQ(st[1].EndLine, 3);
  EXPECT_EQ(st[1].EndOffset, 4);
  EXPECT_EQ(st[1].StartPos, 12u);
  EXPECT_EQ(st[0].StartLine, 1);
  EXPECT_EQ(st[0].EndOffset, 9);
  // A second pass counts its lines afresh.
  const std::vector<TYKStatement> again = s.Statements();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].StartLine, 2);
  EXPECT_EQ(again[1].EndOffset, 4);
}

class TMSScriptServer : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    c_.ExecSQL(u"IF OBJECT_ID('kv_cut') IS NULL CREATE TABLE kv_cut (a int)");
  }
  // Runs a script, answering the statements executed.
  std::vector<String> Run(TMSScript& s) {
    std::vector<String> ran;
    s.AfterExecute = [&](TObject*, const String& sql) { ran.push_back(sql); };
    s.Execute();
    return ran;
  }
};

TEST_F(TMSScriptServer, EveryCutPieceRunsAtTheServer) {
  for (const TCutCase& c : CutCases()) {
    if (!c.RunsAtTestServer) continue;
    TMSScript s;
    s.SetConnection(&c_);
    s.SetDelimiter(c.Delimiter);
    s.SetSQLText(c.Script);
    std::vector<String> ran;
    try {
      ran = Run(s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << StringToUtf8(c.Script) << ": " << e.what();
    }
    EXPECT_EQ(ran, c.Statements) << StringToUtf8(c.Script);
  }
  // What the procedures hold came whole to the server.
  TMSQuery q;
  Bind(q, u"EXEC kv_cut_p4 1");
  q.Open();
  EXPECT_EQ(q.Fields().Fields(0)->AsString(), u"one;");
}

TEST_F(TMSScriptServer, EachErrorActionAtAFailingStatement) {
  c_.ExecSQL(u"IF OBJECT_ID('kv_err') IS NULL CREATE TABLE kv_err (a int)");
  const String script = u"INSERT INTO kv_err VALUES (1); INSERT INTO kv_nosuch VALUES (2); INSERT INTO kv_err VALUES (3)";
  struct TCase {
    bool handler;
    TErrorAction action;
    bool raises;
    const char16_t* rows;       // after Execute
    const char16_t* rowsAfter;  // after one more ExecuteNext
    bool stream;                // read from a stream a few bytes at a time
  } cases[] = {
      {false, eaFail, true, u"1", u"1,1", false},  // starts over
      {true, eaFail, true, u"1", u"1,1", false},
      {true, eaAbort, false, u"1", u"1,1", false},
      {true, eaContinue, false, u"1,3", u"1,1,3", false},
      {true, eaException, true, u"1", u"1,3", false},  // goes on after the failed statement
      // A stream's run ends at eaFail (the SQL text, empty here, runs next); at
      // eaException it goes on reading the stream.
      {false, eaFail, true, u"1", u"1", true},
      {true, eaContinue, false, u"1,3", u"1,3", true},
      {true, eaException, true, u"1", u"1,3", true},
  };
  for (const TCase& c : cases) {
    c_.ExecSQL(u"DELETE FROM kv_err");
    TMSScript s;
    s.SetConnection(&c_);
    TCutStream in(StringToUtf8(script), 0);
    if (!c.stream) s.SetSQLText(script);
    s.Processor().SetReadChunk(5);
    String failed;
    int failedLine = 0, failedOffset = 0;
    if (c.handler)
      s.OnError = [&](TObject* sender, const std::exception&, const String& sql, TErrorAction& action) {
        failed = sql;
        failedLine = static_cast<TMSScript*>(sender)->StartLine();
        failedOffset = static_cast<TMSScript*>(sender)->StartOffset();
        action = c.action;
      };
    bool raised = false;
    try {
      if (c.stream)
        s.ExecuteStream(in);
      else
        s.Execute();
    } catch (const EDatabaseError& e) {
      raised = true;
      EXPECT_NE(String(Utf8ToString(e.what())).find(u"kv_nosuch"), String::npos);
    }
    const auto rows = [&] {
      TMSQuery q;
      Bind(q, u"SELECT a FROM kv_err ORDER BY a");
      q.Open();
      String out;
      for (; !q.Eof(); q.Next()) out += (out.empty() ? u"" : u",") + q.Fields().Fields(0)->AsString();
      return out;
    };
    EXPECT_EQ(raised, c.raises) << c.action;
    EXPECT_EQ(rows(), c.rows) << c.action;
    if (c.handler) {
      EXPECT_EQ(failed, u"INSERT INTO kv_nosuch VALUES (2)");
      EXPECT_EQ(failedLine, 1);
      EXPECT_EQ(failedOffset, 32);
    }
    if (c.raises) {
      try {
        s.ExecuteNext();
      } catch (const std::exception&) {
      }
      EXPECT_EQ(rows(), c.rowsAfter) << c.action;
    }
  }
  // BreakExec from OnError: the statement after the failed one does not run.
  c_.ExecSQL(u"DELETE FROM kv_err");
  TMSScript s;
  s.SetConnection(&c_);
  s.OnError = [&](TObject* sender, const std::exception&, const String&, TErrorAction& action) {
    static_cast<TMSScript*>(sender)->BreakExec();
    action = eaContinue;
  };
  TCutStream in(StringToUtf8(script), 0);
  s.ExecuteStream(in);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM kv_err").AsInteger(), 1);
}

TEST_F(TMSScriptServer, ResultsParametersAndOptimisedBatches) {
  c_.ExecSQL(u"IF OBJECT_ID('kv_res') IS NULL CREATE TABLE kv_res (id int, name nvarchar(20))");
  c_.ExecSQL(u"DELETE FROM kv_res");
  TMSQuery q;
  q.SetConnection(&c_);
  q.SetCommandTimeout(17);
  TMSScript s;
  s.SetConnection(&c_);
  s.SetDataSet(&q);
  s.SetSQLText(u"INSERT INTO kv_res VALUES (:id, :name);\r\nINSERT INTO kv_res VALUES (2, 'two');\r\n"
               u"SELECT id, name FROM kv_res WHERE id >= :id ORDER BY id");
  ASSERT_EQ(s.Params().Count(), 2);
  s.Params().ParamByName(u"id")->SetAsInteger(1);
  s.Params().ParamByName(u"name")->SetAsWideString(u"\u4e00");
  s.Execute();
  // The last statement's rows are in the dataset; its CommandTimeout is kept.
  ASSERT_TRUE(q.Active());
  EXPECT_EQ(q.RecordCount(), 2);
  EXPECT_EQ(q.FieldByName(u"name")->AsString(), u"\u4e00");
  EXPECT_EQ(q.CommandTimeout(), 17);
  q.Close();
  // A stream's statements take the values of the parameters they name; one named only
  // there joins as unset.
  TCutStream deletes(StringToUtf8(u"DELETE FROM kv_res WHERE id = :id; DELETE FROM kv_res WHERE id = :other"), 0);
  s.ExecuteStream(deletes);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM kv_res").AsInteger(), 1);
  EXPECT_EQ(Scalar(u"SELECT id FROM kv_res").AsInteger(), 2);

  // Optimised: statements without parameters go as one batch, the events per statement.
  TMSScript o;
  o.SetConnection(&c_);
  o.SetUseOptimization(true);
  o.SetSQLText(u"DELETE FROM kv_res; INSERT INTO kv_res VALUES (5, 'five'); INSERT INTO kv_res VALUES (6, 'six')");
  std::vector<String> after;
  o.AfterExecute = [&](TObject*, const String& sql) { after.push_back(sql); };
  const size_t before = server_->Batches().size();
  o.Execute();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(server_->Batches().size() - before, 1u);
  EXPECT_EQ(Scalar(u"SELECT SUM(id) FROM kv_res").AsInteger(), 11);
}

// An application's view: a migration script file with a procedure, a transaction and a
// check, one statement left out, the progress followed through the events.
TEST_F(TMSScriptServer, AnApplicationRunsAMigrationFile) {
  const std::string path = "/tmp/kvor_script_" + std::to_string(getpid()) + ".sql";
  {
    std::ofstream f(path, std::ios::binary);
    f << "\xEF\xBB\xBF-- migration 7\r\n"
         "CREATE TABLE kv_app (id int IDENTITY(1,1) PRIMARY KEY, label nvarchar(40));\r\n"
         "GO\r\n"
         "CREATE PROCEDURE kv_app_add @label nvarchar(40) AS\r\nBEGIN\r\n"
         "  SET NOCOUNT ON;\r\n"
         "  INSERT INTO kv_app (label) VALUES (@label);\r\n"
         "  SELECT CASE WHEN @label = 'x' THEN 'x;' ELSE @label END AS echoed;\r\n"
         "END;\r\n"
         "BEGIN TRANSACTION;\r\n"
         "EXEC kv_app_add N'caf\xC3\xA9';\r\n"
         "EXEC kv_app_add 'skipped';\r\n"
         "COMMIT;\r\n";
  }
  TMSScript s;
  s.SetConnection(&c_);
  std::vector<int> lines;
  s.BeforeExecute = [&](TObject* sender, String& sql, bool& omit) {
    lines.push_back(static_cast<TMSScript*>(sender)->StartLine());
    omit = sql.find(u"skipped") != String::npos;
  };
  s.ExecuteFile(Utf8ToString(path));
  std::remove(path.c_str());
  EXPECT_EQ(lines, (std::vector<int>{2, 4, 10, 11, 12, 13}));
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM kv_app").AsInteger(), 1);
  EXPECT_EQ(Scalar(u"SELECT label FROM kv_app").AsString(), u"caf\u00e9");
}

// An application's view of a large file: a restore-like script of several chunks, its
// long literals (non-ASCII text holding ";", "GO", quotes and comment markers) cut by the
// chunks, a failing statement past the first chunk reported at its line, and a file that
// is not UTF-8 refused before anything runs.
TEST_F(TMSScriptServer, AnApplicationRunsALargeFile) {
  const std::string path = "/tmp/kvor_script_large_" + std::to_string(getpid()) + ".sql";
  std::vector<String> labels;
  int failingLine = 0;
  {
    std::ofstream f(path, std::ios::binary);
    f << "\xEF\xBB\xBF" << "CREATE TABLE kv_big (id int, label nvarchar(max));\r\nGO\r\n";
    int line = 3;
    for (int i = 0; i < 12; ++i) {
      String label;
      while (label.size() < 12000) label += u"caf\u00e9 ; GO ' /* -- \u4e00\U0001F600 " + IntToStr(i) + u"\n";
      labels.push_back(label);
      String literal;
      for (char16_t ch : label) literal += ch == u'\'' ? String(u"''") : String(1, ch);
      f << "INSERT INTO kv_big VALUES (" << i << ", N'" << StringToUtf8(literal) << "');\r\n";
      line += 1 + static_cast<int>(std::count(label.begin(), label.end(), u'\n'));
      if (i == 7) {
        f << "INSERT INTO kv_nosuch VALUES (1);\r\n";
        failingLine = line++;
      }
    }
    f << "CREATE PROCEDURE kv_big_count AS BEGIN SELECT COUNT(*) AS n FROM kv_big; END;\r\nEXEC kv_big_count;\r\n";
    ASSERT_GT(f.tellp(), static_cast<std::streamoff>(2 * ScriptReadChunk));
  }
  TMSScript s;
  s.SetConnection(&c_);
  int errorLine = 0, ran = 0;
  String failed;
  s.OnError = [&](TObject* sender, const std::exception&, const String& sql, TErrorAction& action) {
    errorLine = static_cast<TMSScript*>(sender)->StartLine();
    failed = sql;
    action = eaContinue;
  };
  s.AfterExecute = [&](TObject*, const String&) { ++ran; };
  s.ExecuteFile(Utf8ToString(path));
  EXPECT_EQ(errorLine, failingLine);
  EXPECT_EQ(failed, u"INSERT INTO kv_nosuch VALUES (1)");
  EXPECT_EQ(ran, 15);
  TMSQuery q;
  Bind(q, u"SELECT id, label FROM kv_big ORDER BY id");
  q.Open();
  std::vector<String> stored;
  for (; !q.Eof(); q.Next()) stored.push_back(q.FieldByName(u"label")->AsString());
  q.Close();
  EXPECT_EQ(stored, labels);

  // A stray byte at the end: nothing of the file runs.
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << "SELECT '\xE9';\r\n";
  }
  ran = 0;
  try {
    s.ExecuteFile(Utf8ToString(path));
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM kv_big").AsInteger(), 12);
  std::remove(path.c_str());
}

}  // namespace
