// The dump component: tables of every SQL Server type dumped as a script and restored
// into an empty database give the same values; the literal forms that make that so;
// the table names, IDENTITY_INSERT, TRUNCATE and progress; the foreign-key scripts;
// and a dump taken and restored as an application does it.
#include <gtest/gtest.h>

#include <cstdio>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "rtl/RtlStreams.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSDump.h"

namespace {

// Three databases on one test server: a dump is read through one connection and restored through
// another that is opened in kvrestore, so the restored rows never land in the source tables.
const char* const kConfig = R"({"databases": ["master", "testdb", "kvrestore"]})";

// Every type, a name with a blank and a "]", an empty table.
const char16_t* const kSchema[] = {
    u"CREATE TABLE kv_all (id int IDENTITY(1,1) PRIMARY KEY, b bit, ti tinyint, si smallint, i int, bi bigint,"
    u" r real, f float, m money, sm smallmoney, d decimal(38,10), n numeric(38,0), d5 decimal(9,2), dt date,"
    u" tm time(7), dtt datetime, sdt smalldatetime, dt2 datetime2(7), dt23 datetime2(3), dto datetimeoffset(7),"
    u" c char(5), vc varchar(50), vcm varchar(max), nc nchar(5), nvc nvarchar(50), nvcm nvarchar(max),"
    u" bn binary(4), vb varbinary(50), vbm varbinary(max), g uniqueidentifier, x xml)",
    u"CREATE TABLE [kv odd]]name] (id int, [col ]]x] nvarchar(10))",
    u"CREATE TABLE kv_empty (id int IDENTITY(1,1), v int)",
};

// Holds a source connection and a restore target, each with the same empty tables before every
// test. The dump scripts checked here carry data and no CREATE TABLE, so the target must already
// have the schema.
class TMSDumpServer : public TServerSuite<TMSTestServer> {
 protected:
  static void SetUpTestSuite() { StartServer(kConfig); }
  void SetUp() override {
    // A zero port ends SetUp here, and gtest then skips the test body, so no test runs against a
    // server that did not start.
    ASSERT_NE(server_->Port(), 0);
    PointAtTestServer(c_, server_->Port());
    c_.Connect();
    PointAtTestServer(r_, server_->Port());
    // The database is set before Connect so that the session opens in kvrestore.
    r_.SetDatabase(u"kvrestore");
    r_.Connect();
    for (TMSConnection* c : {&c_, &r_}) {
      // The server is started once for the suite, so tables outlive a test and are dropped first.
      // Each name is bracketed where needed, so the same text works inside the OBJECT_ID literal
      // and as the identifier after DROP TABLE.
      for (const char16_t* t : {u"kv_all", u"[kv odd]]name]", u"kv_empty"})
        c->ExecSQL(String(u"IF OBJECT_ID('") + t + u"') IS NOT NULL DROP TABLE " + t);
      // Fresh tables also restart IDENTITY at 1, which the expected scripts rely on: the second
      // row of kv_all must have id 2.
      for (const char16_t* ddl : kSchema) c->ExecSQL(ddl);
    }
  }
  // Each row of the table as text, value by value (the time types as the server
  // writes them, with every fraction digit).
  static std::vector<std::vector<String>> Rows(TMSConnection& c, const String& table) {
    TMSQuery q;
    q.SetConnection(&c);
    // Column 1 is the id in all three tables. The fixed order lets two results be compared row by
    // row.
    q.SetSQLText(u"SELECT * FROM " + table + u" ORDER BY 1");
    q.Open();
    std::vector<std::vector<String>> rows;
    for (; !q.Eof(); q.Next()) {
      std::vector<String> row;
      for (int i = 0; i < q.Fields().Count(); ++i) {
        const TField* f = q.Fields().Fields(i);
        // Null is tested first so that it stays distinct from an empty value: a null varbinary
        // gives <null>, an empty one 0x:0.
        if (f->IsNull()) {
          row.push_back(u"<null>");
        } else if (f->IsBlob() || f->DataType() == ftBytes || f->DataType() == ftVarBytes) {
          // Each byte becomes one character, not two hex digits, and the length follows:
          // 0xDEADBEEF gives 0x, four characters and :4.
          const TBytes b = f->AsBytes();
          row.push_back(u"0x" + String(b.begin(), b.end()) + u":" + IntToStr(int64_t(b.size())));
        } else if (f->DataType() == ftFloat || f->DataType() == ftSingle) {
          char buf[40];
          // %a writes the exact binary value, so a restored number that is off in its last bit
          // compares unequal. A decimal format with few digits would hide that. The longest double
          // takes 24 characters, well within the buffer.
          std::snprintf(buf, sizeof buf, "%a", f->AsFloat());
          row.push_back(AsciiToString(buf));
        } else {
          row.push_back(f->AsString());
        }
      }
      rows.push_back(row);
    }
    q.Close();
    // These columns are added a second time as text made by the server, so the comparison does not
    // depend on how many fraction digits the client's own time values keep.
    for (const char16_t* col : {u"tm", u"dt2", u"dto"}) {
      // Only kv_all has these columns, so other tables leave on the first pass.
      if (table != u"kv_all") break;
      q.SetSQLText(String(u"SELECT CONVERT(nvarchar(40), ") + col + u", 121) FROM kv_all ORDER BY id");
      q.Open();
      // Ordering by id matches the ORDER BY 1 above, so r points at the row that was read from the
      // same record.
      for (size_t r = 0; !q.Eof(); q.Next(), ++r) rows[r].push_back(q.Fields().Fields(0)->AsString());
      q.Close();
    }
    return rows;
  }

  TMSConnection c_, r_;
};

// Fills kv_all with four rows, ids 1 to 4: nulls, extremes, empty or tiny values, and a binary of
// 5 * 20000 = 100000 bytes. The table must be new, since expected literals include the id.
void FillAll(TMSConnection& c) {
  c.ExecSQL(u"INSERT INTO kv_all (b) VALUES (NULL)");  // every column null
  // Without a column list the identity column is skipped, so the leading 1 goes to b. The
  // nvarchar(max) text has GO on a line of its own, comment marks and a semicolon, all of which a
  // script reader could take for syntax.
  c.ExecSQL(
      u"INSERT INTO kv_all VALUES (1, 255, -32768, -2147483648, -9223372036854775808, 3.4028235E38,"
      u" 0.1, 922337203685.4775, -214748.3648, 1234567890123456789012345678.0123456789,"
      u" 99999999999999999999999999999999999999, -1234567.89, '0001-01-01', '23:59:59.9999999',"
      u" '1753-01-01T00:00:00.003', '2079-06-06T23:59:00', '2024-02-29T23:59:59.1234567', '9999-12-31T23:59:59.999',"
      u" '2024-02-29T23:59:59.1234567-05:30', 'ab''c', 'it''s; a', 'x', N'\u00e9t\u00e9', N'\u4e2d\u6587 \U0001F600',"
      u" N'line1' + CHAR(13) + CHAR(10) + N'GO' + CHAR(13) + CHAR(10) + N'-- not a comment; /* */',"
      u" 0xDEADBEEF, 0x00FF, 0x, 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', N'<a b=\"1\">t\u00e9</a>')");
  // Empty strings and 0x sit beside omitted columns to show that empty and null stay apart. With
  // offset -14:00 the earliest local time is 14:00 UTC on the first day, still in range; a
  // positive offset would fall before year 1.
  c.ExecSQL(
      u"INSERT INTO kv_all (b, f, r, vc, nvc, vb, dt2, dto, tm, dtt) VALUES (0, -2.2250738585072014E-308, 1.17549435E-38,"
      u" '', N'', 0x, '1899-12-30T00:00:00', '0001-01-01T00:00:00-14:00', '00:00:00', '1899-12-30T00:00:00')");
  // A large value: 100 KB of bytes.
  c.ExecSQL(u"INSERT INTO kv_all (vbm, f) VALUES (CAST(REPLICATE(CAST(0x0123456789 AS varbinary(max)), 20000) AS"
            u" varbinary(max)), 1.0E308)");
  c.ExecSQL(u"INSERT INTO [kv odd]]name] VALUES (1, N'a]b'), (2, NULL)");
}

TEST_F(TMSDumpServer, EveryTypeComesBackValueByValue) {
  FillAll(c_);
  TMSDump d;
  d.SetConnection(&c_);
  // The script follows the way a name is given: kv_all becomes [kv_all], while dbo.kv_empty
  // becomes [dbo].[kv_empty].
  d.SetTableNames(u"kv_all;[kv odd]]name];dbo.kv_empty");
  // Writes the id values into the INSERTs, so restored rows keep their ids instead of being
  // numbered by the target.
  d.Options().SetIdentityInsert(true);
  d.Backup();
  const String script = d.SQL().Text();

  TMSDump restore;
  restore.SetConnection(&r_);
  restore.SQL().SetText(script);
  restore.Restore();
  for (const char16_t* table : {u"kv_all", u"[kv odd]]name]", u"kv_empty"})
    EXPECT_EQ(Rows(r_, table), Rows(c_, table)) << StringToUtf8(table);
  // Two empty results would also be equal, so the count proves that rows really arrived.
  EXPECT_EQ(Rows(r_, u"kv_all").size(), 4u);

  // The forms that carry the values whole.
  for (const char16_t* form : {
           // A set bit is written as -1, so row 2 starts with 2, -1, 255. The double 0.1 needs 17
           // significant digits to read back unchanged, hence 0.10000000000000001. The run from
           // N'' to 0x is vc to vb of row 3. Line breaks become NCHAR calls, so GO never stands
           // alone on a script line.
           u"N'\u4e2d\u6587 \U0001F600'", u"N'it''s; a'", u"'2024-02-29T23:59:59.1234567'",
           u"'2024-02-29T23:59:59.1234567-05:30'", u"'23:59:59.9999999'", u"1234567890123456789012345678.0123456789",
           u"99999999999999999999999999999999999999", u"0.10000000000000001", u"-2.2250738585072014e-308",
           u"'1753-01-01T00:00:00.003'", u"'00010101'", u"0xDEADBEEF", u"922337203685.4775",
           u"VALUES (2, -1, 255, -32768, ", u"SET IDENTITY_INSERT [kv_all] ON;", u"TRUNCATE TABLE [kv odd]]name];",
           u"INSERT INTO [kv odd]]name]([id], [col ]]x]) VALUES (2, NULL);", u"N'', NULL, NULL, N'', NULL, NULL, 0x, ", u"N'line1' + NCHAR(13) + NCHAR(10) + N'GO' + NCHAR(13)", u"NULL, NULL"})
    EXPECT_NE(script.find(form), String::npos) << StringToUtf8(form);
  // A table without rows: its header and TRUNCATE, no IDENTITY_INSERT pair.
  EXPECT_NE(script.find(u"TRUNCATE TABLE [dbo].[kv_empty];"), String::npos);
  EXPECT_EQ(script.find(u"IDENTITY_INSERT [dbo].[kv_empty]"), String::npos);
}

TEST_F(TMSDumpServer, IdentityLeftOutAndQueryDumps) {
  c_.ExecSQL(u"INSERT INTO kv_empty (v) VALUES (10), (20), (30)");
  TMSDump d;
  d.SetConnection(&c_);
  // With the header and the TRUNCATE off, the script is INSERTs alone and can be compared whole.
  d.Options().SetGenerateHeader(false);
  d.Options().SetAddDrop(false);
  d.SetTableNames(u"kv_empty");
  std::vector<int> percents;
  // The name arrives bracketed although it was set plain, and the table number counts from zero.
  d.OnBackupProgress = [&](TObject*, const String& name, int num, int count, int percent) {
    EXPECT_EQ(name, u"[kv_empty]");
    EXPECT_EQ(num, 0);
    EXPECT_EQ(count, 1);
    percents.push_back(percent);
  };
  // The query chooses the rows and their order, while the table name set above is the INSERT
  // target. v > 10 leaves 20 and 30, written as 30, then 20; id is left out because IdentityInsert
  // is off.
  d.BackupQuery(u"SELECT * FROM kv_empty WHERE v > 10 ORDER BY v DESC");
  EXPECT_EQ(d.SQL().Text(), u"INSERT INTO [kv_empty]([v]) VALUES (30);\nINSERT INTO [kv_empty]([v]) VALUES (20);\n\n");
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  for (int p : percents) EXPECT_LE(p, 100);
}

// The foreign keys as the catalog views describe them, and the tables of the database
// (answered by a scripted server: the test server keeps no foreign keys): every DROP
// before the data, every ADD after; a table name holding a dot stays one name.
TEST(TMSDumpConstraints, KeysAreDroppedBeforeAndAddedAfterTheData) {
  // Three key rows describe two keys: the rows of fk_a pair pa with ua and pb with ub, and must
  // merge into one two-column constraint. The table query is matched by its full text, the key
  // query by its prefix.
  const std::string config = R"({"scripts": [
     {"sql": "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_SCHEMA, TABLE_NAME",
      "tokens": [{"result": {"columns": [{"name": "TABLE_SCHEMA", "type": "nvarchar", "length": 128},
                                         {"name": "TABLE_NAME", "type": "nvarchar", "length": 128}],
                             "rows": [["dbo", "kv.dot"], ["dbo", "kv_child"]]}},
                 {"done": {"status": 16, "curcmd": 193, "count": 2}}]},
     {"sql": "SELECT fk.name CONSTRAINT_NAME", "match": "prefix", "tokens": [
      {"result": {"columns": [
        {"name": "CONSTRAINT_NAME", "type": "nvarchar", "length": 128},
        {"name": "UPDATE_RULE", "type": "nvarchar", "length": 60},
        {"name": "DELETE_RULE", "type": "nvarchar", "length": 60},
        {"name": "FK_TABLE_SCHEMA", "type": "nvarchar", "length": 128},
        {"name": "FK_TABLE_NAME", "type": "nvarchar", "length": 128},
        {"name": "FK_COLUMN_NAME", "type": "nvarchar", "length": 128},
        {"name": "RK_TABLE_SCHEMA", "type": "nvarchar", "length": 128},
        {"name": "RK_TABLE_NAME", "type": "nvarchar", "length": 128},
        {"name": "RK_COLUMN_NAME", "type": "nvarchar", "length": 128},
        {"name": "is_not_for_replication", "type": "bit"}],
       "rows": [
        ["fk_a", "NO ACTION", "NO ACTION", "dbo", "kv_child", "pa", "sales", "kv parent", "ua", false],
        ["fk_a", "NO ACTION", "NO ACTION", "dbo", "kv_child", "pb", "sales", "kv parent", "ub", false],
        ["fk]b", "NO ACTION", "CASCADE", "dbo", "kv_child", "pc", "dbo", "kv_other", "id", true]]}},
      {"doneinproc": {"status": 16, "curcmd": 193, "count": 3}}]}]})";
  TMSTestServer server(config);
  TMSConnection c;
  PointAtTestServer(c, server.Port());
  c.Connect();
  // The referenced tables are not created, because the script is only inspected here and never
  // run.
  c.ExecSQL(u"CREATE TABLE kv_child (pa int, pb int, pc int)");
  c.ExecSQL(u"INSERT INTO kv_child VALUES (1, 2, 3)");
  c.ExecSQL(u"CREATE TABLE [kv.dot] (id int)");
  c.ExecSQL(u"INSERT INTO [kv.dot] VALUES (5)");
  TMSDump d;
  d.SetConnection(&c);
  d.Options().SetDisableConstraints(true);
  d.Options().SetAddDrop(false);
  // No table names are set, so the dump takes its list from the scripted reply; the tables created
  // above must match it.
  d.Backup();
  const String s = d.SQL().Text();
  const size_t drop = s.find(u"ALTER TABLE [dbo].[kv_child] DROP CONSTRAINT [fk_a];");
  const size_t drop2 = s.find(u"ALTER TABLE [dbo].[kv_child] DROP CONSTRAINT [fk]]b];");
  const size_t data = s.find(u"INSERT INTO [dbo].[kv_child]");
  // Both rules of fk_a are NO ACTION, so no ON clause follows. In fk]b the CASCADE brings out both
  // rules, and the true bit adds NOT FOR REPLICATION.
  const size_t add = s.find(u"ALTER TABLE [dbo].[kv_child] WITH CHECK ADD CONSTRAINT [fk_a] FOREIGN KEY([pa], [pb])\n"
                            u"REFERENCES [sales].[kv parent] ([ua], [ub]);");
  const size_t add2 = s.find(u"ALTER TABLE [dbo].[kv_child] WITH CHECK ADD CONSTRAINT [fk]]b] FOREIGN KEY([pc])\n"
                             u"REFERENCES [dbo].[kv_other] ([id])\nON UPDATE NO ACTION ON DELETE CASCADE NOT FOR REPLICATION;");
  // These must be fatal: npos is the largest size_t, so a missing ADD would pass the greater-than
  // check below. A missing INSERT needs no check, as add > npos fails.
  ASSERT_NE(drop, String::npos) << StringToUtf8(s);
  ASSERT_NE(drop2, String::npos);
  ASSERT_NE(add, String::npos) << StringToUtf8(s);
  ASSERT_NE(add2, String::npos) << StringToUtf8(s);
  EXPECT_LT(drop, data);
  EXPECT_LT(drop2, data);
  EXPECT_GT(add, data);
  EXPECT_NE(s.find(u"INSERT INTO [dbo].[kv.dot]([id]) VALUES (5);"), String::npos);
  EXPECT_GT(add, s.find(u"INSERT INTO [dbo].[kv.dot]"));
  EXPECT_NE(s.find(u"-- Droping tables constraints"), String::npos);
  EXPECT_NE(s.find(u"-- Adding tables constraints"), String::npos);
  // The query names the schema: keys of a table of the same name elsewhere stay out.
  c.Disconnect();
  bool schemaParam = false;
  for (const auto& m : server.Received())
    if (m.Type == 3) {
      const std::string bytes(m.Payload.begin(), m.Payload.end());
      // Looks for dbo in UTF-16LE. The length 6 is required, since a string built from the bare
      // literal would stop at the first zero byte and match any d.
      schemaParam = schemaParam || bytes.find(std::string("d\0b\0o\0", 6)) != std::string::npos;
    }
  EXPECT_TRUE(schemaParam);
}

// An application's view: a nightly export to a file and its import elsewhere.
TEST_F(TMSDumpServer, AnApplicationExportsToAFileAndImportsIt) {
  // A non-ASCII letter and a quote check both the file's encoding and the doubling of quotes.
  c_.ExecSQL(u"INSERT INTO [kv odd]]name] VALUES (7, N'\u00fcber'), (8, N'x''y')");
  // The process id keeps test processes running at the same time from sharing a file.
  const String path = Utf8ToString("/tmp/kvor_dump_" + std::to_string(getpid()) + ".sql");
  TMSDump d;
  d.SetConnection(&c_);
  d.SetTableNames(u"[kv odd]]name]");
  d.BackupToFile(path);
  EXPECT_EQ(d.SQL().Count(), 0);  // the file form keeps nothing in SQL

  TMSDump in;
  in.SetConnection(&r_);
  // Starts at -1, so a callback that is never called cannot pass for a finished restore.
  int last = -1;
  in.OnRestoreProgress = [&](TObject*, int percent) { last = percent; };
  in.RestoreFromFile(path);
  std::remove(StringToUtf8(path).c_str());
  EXPECT_EQ(last, 100);
  // SetUp left the target table empty, so its rows can only have come from the file.
  EXPECT_EQ(Rows(r_, u"[kv odd]]name]"), Rows(c_, u"[kv odd]]name]"));
}

// Needs no server: options, name parsing and the missing-connection error are all checked on an
// unconnected dump.
TEST(TMSDumpProcessor, PropertiesAndOptions) {
  TMSDump d;
  // Set before the first Processor() call, whereas DisableConstraints below is set after it, so
  // both ways an option reaches the processor are covered.
  d.Options().SetIdentityInsert(true);
  Variant v;
  EXPECT_TRUE(d.Processor().GetProp(TCustomMSDumpProcessor::prIdentityInsert, v));
  EXPECT_TRUE(v.AsBoolean());  // pushed when the processor is made
  d.Options().SetDisableConstraints(true);
  EXPECT_TRUE(d.Processor().GetProp(TCustomMSDumpProcessor::prDisableConstraints, v));
  EXPECT_TRUE(v.AsBoolean());  // and when the option changes
  EXPECT_THROW(d.Processor().SetProp(7, true), EAssertionFailed);
  // A semicolon inside brackets belongs to the name and blanks around a name are dropped: a plain
  // split would give four parts, not a, [b;c] and dbo.[d].
  d.SetTableNames(u"a; [b;c] ;dbo.[d]");
  EXPECT_EQ(d.TableList().Count(), 3);
  EXPECT_EQ(d.TableList()[1], u"[b;c]");
  EXPECT_THROW(d.Backup(), EDatabaseError);  // no connection
}

}  // namespace
