// The table, stored-procedure and update-SQL components and the XML field: the text
// they generate (table names and order fields quoted, conditions of master fields and
// provider parameters), the cursor types they accept, and against the test server
// open, edit, post, insert, delete, reopen, master/detail, TRUNCATE TABLE, procedure
// calls with their parameters asked of the server, custom update statements and xml
// columns; what the server received is read from its recording.
#include <gtest/gtest.h>

#include "MSTestServer.h"
#include "MSComponentTestUtil.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"

namespace {

// ---------------------------------------------------------------- without a server

TEST(TMSTableText, NamesOrderFieldsAndConditionsAreQuoted) {
  // The stored name loses the quotes it can do without, and the generated SQL puts them on again:
  // [dbo].[orders] is kept as dbo.orders and written as [dbo].[orders]. Order fields are split at
  // semicolons, trimmed and quoted one by one, so "x y; z" becomes [x y], [z].
  struct Case {
    const char16_t* tableName;  // as set
    const char16_t* stored;     // TableName afterwards
    const char16_t* orderFields;
    const char16_t* sql;        // generated
  } cases[] = {
      {u"  orders ", u"orders", u"", u"SELECT * FROM [orders]"},
      {u"[dbo].[orders]", u"dbo.orders", u"id", u"SELECT * FROM [dbo].[orders]\nORDER BY [id]"},
      {u"[a]]b]", u"[a]]b]", u"x y; z", u"SELECT * FROM [a]]b]\nORDER BY [x y], [z]"},
      // A part that cannot stand bare keeps its quotes.
      {u"[t; DROP TABLE u; --]", u"[t; DROP TABLE u; --]", u"", u"SELECT * FROM [t; DROP TABLE u; --]"},
  };
  for (const Case& c : cases) {
    TMSTable t;
    t.Options().SetQuoteNames(true);  // every name in brackets
    // The SQL is set first so that the check below can show the table name clearing it. Otherwise
    // PrepareSQL could keep the old text.
    t.SetSQLText(u"SELECT 1");
    t.SetTableName(c.tableName);
    EXPECT_EQ(t.TableName(), c.stored) << StringToUtf8(c.tableName);
    EXPECT_EQ(t.SQLText(), u"") << "the name clears the SQL";
    t.SetOrderFields(c.orderFields);
    t.PrepareSQL();
    EXPECT_EQ(Trim(t.SQLText()), c.sql) << StringToUtf8(c.tableName);
  }
}

TEST(TMSTableText, MissingNamesAndBadMarkerNamesFailWithoutChangingTheSQL) {
  TMSTable t;
  t.Options().SetQuoteNames(true);  // every name in brackets
  // With no table name there is nothing to build a statement from, and both calls fail before a
  // connection is needed.
  EXPECT_THROW(t.PrepareSQL(), EDatabaseError);
  EXPECT_THROW(t.EmptyTable(), EDatabaseError);
  t.SetTableName(u"orders");
  t.PrepareSQL();
  const String before = t.SQLText();

  TParams bad;
  // The parameter's name becomes a marker in the SQL text, so one that can't be a marker must be
  // refused before the text is touched. The text is compared afterwards to prove it.
  bad.CreateParam(ftInteger, u"id = 1 OR 1", ptInput);
  EXPECT_THROW(t.PSSetParams(bad), EDatabaseError);
  EXPECT_EQ(t.SQLText(), before);

  TParams good;
  good.CreateParam(ftInteger, u"id", ptInput)->SetValue(7);
  good.CreateParam(ftString, u"kind", ptInput)->SetValue(u"a'b");
  // Each provider parameter gives one condition, joined by AND in the order of the list. Only the
  // name enters the text: the value with its apostrophe stays in the parameter.
  t.PSSetParams(good);
  EXPECT_EQ(Trim(t.SQLText()), u"SELECT * FROM [orders]\nWHERE [id] = :id AND [kind] = :kind");
  EXPECT_EQ(t.ParamByName(u"kind")->Value().AsString(), u"a'b");

  TMSStoredProc p;
  // A procedure component with neither a name nor a text of its own has nothing to call.
  EXPECT_THROW(p.PrepareSQL(), EDatabaseError);
  p.SetSQLText(u"EXEC mine");
  EXPECT_NO_THROW(p.PrepareSQL());  // a user text stays
  EXPECT_EQ(Trim(p.SQLText()), u"EXEC mine");
}

TEST(TMSTableText, MasterConditionAndSameOrderFieldsKeepTheText) {
  TMSQuery master;
  TMSTable detail;
  detail.Options().SetQuoteNames(true);  // every name in brackets
  detail.SetTableName(u"lines");
  TMSDataSource masterSource;
  masterSource.SetDataSet(&master);
  detail.SetMasterSource(&masterSource);
  // Master and detail fields are paired by position. The detail field gives the column, the master
  // field the marker, hence [order id] = :id.
  detail.SetMasterFields(u"id");
  detail.SetDetailFields(u"order id");
  detail.SetOrderFields(u"pos");
  detail.PrepareSQL();
  EXPECT_EQ(Trim(detail.SQLText()), u"SELECT * FROM [lines]\nWHERE [order id] = :id\nORDER BY [pos]");
  ASSERT_NE(detail.FindParam(u"id"), nullptr);
  EXPECT_EQ(detail.FindParam(u"id")->DataType(), ftString) << "master closed: typed as string";
  detail.SetOrderFields(u"  pos ");
  EXPECT_FALSE(Trim(detail.SQLText()).empty()) << "the same order after trimming keeps the SQL";

  // Two master fields now stand against one detail field. The missing partner must raise an error,
  // as a dropped condition would quietly widen the result.
  detail.SetMasterFields(u"id; x");
  EXPECT_THROW(detail.PrepareSQL(), EDatabaseError) << "one detail field for two master fields";
}

// The master/detail condition and the provider's names follow QuoteNames as the rest of
// the text does: every name in brackets, or only those that need them (and reserved words).
TEST(TMSTableText, ConditionsQuoteNamesAsTheRestOfTheText) {
  // Without QuoteNames, brackets appear only where a name needs them: "order id" for its blank and
  // key as a reserved word. The detail field given as [order id] is not quoted a second time.
  const struct {
    bool quoteNames;
    const char16_t* sql;
  } cases[] = {
      {false, u"SELECT * FROM lines\nWHERE order_id = :id AND [order id] = :x AND [key] = :k AND kind = :kind\n"
              u"ORDER BY pos"},
      {true, u"SELECT * FROM [lines]\nWHERE [order_id] = :id AND [order id] = :x AND [key] = :k AND [kind] = :kind\n"
             u"ORDER BY [pos]"},
  };
  for (const auto& c : cases) {
    TMSQuery master;
    TMSDataSource masterSource;
    masterSource.SetDataSet(&master);
    TMSTable detail;
    detail.Options().SetQuoteNames(c.quoteNames);
    detail.SetTableName(u"lines");
    detail.SetOrderFields(u"pos");
    detail.SetMasterSource(&masterSource);
    detail.SetMasterFields(u"id; x; k");
    detail.SetDetailFields(u"order_id; [order id]; key");
    detail.PrepareSQL();
    TParams provider;
    provider.CreateParam(ftString, u"kind", ptInput);
    // The provider's condition is added to a text that already has a WHERE and an ORDER BY. It
    // must go between them, after the master's conditions.
    detail.PSSetParams(provider);
    EXPECT_EQ(Trim(detail.SQLText()), c.sql) << "QuoteNames " << c.quoteNames;
  }
}

// The limit is checked when the property is set, so no connection is needed.
TEST(TMSTableText, OnlyTheTableAcceptsABaseTableCursor) {
  TMSQuery q;
  TMSStoredProc p;
  TMSTable t;
  EXPECT_THROW(q.SetCursorType(ctBaseTable), Exception);
  EXPECT_THROW(p.SetCursorType(ctBaseTable), Exception);
  EXPECT_NO_THROW(t.SetCursorType(ctBaseTable));
  EXPECT_EQ(t.CursorType(), ctBaseTable);
}

TEST(TMSXMLFieldUnit, TextSchemaCollectionAndBlobType) {
  TMSXMLField f;
  EXPECT_EQ(f.DataType(), ftXML);
  EXPECT_EQ(f.BlobType(), ftBlob);
  // A change of the blob type must not turn the field into a memo: its data type stays ftXML.
  f.SetBlobType(ftMemo);
  EXPECT_EQ(f.DataType(), ftXML);
  EXPECT_TRUE(IsLargeDataTypeUsed(f));
  f.SetSchemaCollection(u"", u"", u"sch");
  EXPECT_TRUE(f.Typed());
  f.SetSchemaCollection(u"", u"", u"");
  EXPECT_FALSE(f.Typed());
  TIntegerField i;
  EXPECT_FALSE(IsLargeDataTypeUsed(i));
}

// ---------------------------------------------------------------- at the test server

bool AnyContains(const std::vector<String>& texts, const String& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const String& t) { return t.find(part) != String::npos; });
}

// Everything the clients sent so far, as UTF-16 text (batches and RPC parameters).
String Sent(const TMSTestServer& s) {
  String out;
  for (const auto& m : s.Received()) {
    String text;
    // Text in a request may begin at an even or an odd byte, so the payload is read twice, from
    // offset 0 and from offset 1. Two bytes make one character, low byte first: 53 00 gives "S".
    // One of the two readings is noise, which does no harm in a search for a part. The bound
    // leaves out an odd last byte.
    for (size_t i = 0; i + 1 < m.Payload.size(); i += 2) text += char16_t(m.Payload[i] | m.Payload[i + 1] << 8);
    out += text + u"\n";
    text.clear();
    for (size_t i = 1; i + 1 < m.Payload.size(); i += 2) text += char16_t(m.Payload[i] | m.Payload[i + 1] << 8);
    out += text + u"\n";
  }
  return out;
}

// The tests use different table names, so they do not depend on what another one left at the
// server.
class TMSTablesServer : public TServerSuite<TMSTestServer> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, which would otherwise run without a
    // connection.
    ASSERT_NE(server_->Port(), 0);
    PointAtTestServer(c_, server_->Port());
    c_.Connect();
  }
  // The query is put in parentheses as a subquery, so it must give one column and at most one row.
  // It reads the server directly and so shows what was stored, not what the dataset holds.
  int Scalar(const String& sql) { return c_.ExecSQL(u"SET :Result = (" + sql + u")").AsInteger(); }
  TMSConnection c_;
};

TEST_F(TMSTablesServer, TableOpenEditInsertDeleteAndReopenInAnotherOrder) {
  c_.ExecSQL(u"CREATE TABLE t_items (id int IDENTITY(1,1) PRIMARY KEY, name nvarchar(20), qty int)");
  c_.ExecSQL(u"INSERT INTO t_items (name, qty) VALUES (N'bolt', 30), (N'nut', 10), (N'washer', 20)");
  TMSTable t;
  t.Options().SetQuoteNames(true);  // every name in brackets
  t.SetConnection(&c_);
  t.SetTableName(u"[dbo].[t_items]");
  t.SetOrderFields(u"id");
  t.Open();
  EXPECT_EQ(t.RecordCount(), 3);
  EXPECT_EQ(t.FieldByName(u"name")->AsString(), u"bolt");

  t.Edit();
  t.FieldByName(u"qty")->SetValue(31);
  t.Post();
  EXPECT_EQ(Scalar(u"SELECT qty FROM t_items WHERE name = N'bolt'"), 31);

  t.Append();
  t.FieldByName(u"name")->SetValue(u"pin");
  t.FieldByName(u"qty")->SetValue(5);
  t.Post();
  // The test never sets id. The value 4 follows the three inserted rows and must have been read
  // back into the dataset after the insert.
  EXPECT_EQ(t.FieldByName(u"id")->AsInteger(), 4) << "the identity came back";
  EXPECT_EQ(Scalar(u"SELECT qty FROM t_items WHERE id = 4"), 5);

  t.First();
  // The rows are still ordered by id, so the second one is nut.
  t.Next();  // nut
  t.Delete();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_items WHERE name = N'nut'"), 0);

  t.SetOrderFields(u"qty");  // an open table reopens in the new order
  ASSERT_TRUE(t.Active());
  EXPECT_NE(t.SQLText().find(u"ORDER BY [qty]"), String::npos);
  t.First();
  // The quantities left are 31 for bolt, 20 for washer and 5 for pin, so pin comes first in the
  // new order.
  EXPECT_EQ(t.FieldByName(u"name")->AsString(), u"pin");
  EXPECT_NE(TMSAccessUtils::GetCommandSQL(t).find(u"[t_items]"), String::npos);
  TMSQuery none;
  // A dataset with no statement gives an empty text and no error.
  EXPECT_EQ(TMSAccessUtils::GetCommandSQL(none), u"");
}

TEST_F(TMSTablesServer, BaseTableExecuteOpensAndEmptyTableQuotesTheName) {
  c_.ExecSQL(u"CREATE TABLE [t empty] (id int)");
  c_.ExecSQL(u"INSERT INTO [t empty] (id) VALUES (1), (2)");
  TMSTable t;
  t.SetConnection(&c_);
  t.SetTableName(u"[t empty]");
  t.Execute();  // a statement: the table stays closed
  EXPECT_FALSE(t.Active());
  // With a base-table cursor Execute opens the table, through a server cursor.
  t.SetCursorType(ctBaseTable);
  t.Execute();
  EXPECT_TRUE(t.Active());
  EXPECT_EQ(t.FieldByName(u"id")->AsInteger(), 1);
  t.Close();
  t.EmptyTable();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM [t empty]"), 0);
  // QuoteNames is off in this test, yet the name has its brackets, since the blank makes them
  // necessary.
  EXPECT_TRUE(AnyContains(server_->Batches(), u"TRUNCATE TABLE [t empty]"));
}

// Moving the master is enough: the detail fetches its rows again without a call of its own. Order
// 1 has two lines, order 2 only the line c.
TEST_F(TMSTablesServer, DetailTableFollowsItsMaster) {
  c_.ExecSQL(u"CREATE TABLE t_orders (id int PRIMARY KEY, who nvarchar(10))");
  c_.ExecSQL(u"CREATE TABLE t_lines (order_id int, pos int, what nvarchar(10))");
  c_.ExecSQL(u"INSERT INTO t_orders VALUES (1, N'ann'), (2, N'bob')");
  c_.ExecSQL(u"INSERT INTO t_lines VALUES (1, 1, N'a'), (1, 2, N'b'), (2, 1, N'c')");
  TMSQuery master;
  master.SetConnection(&c_);
  master.SetSQLText(u"SELECT id, who FROM t_orders ORDER BY id");
  TMSTable detail;
  detail.SetConnection(&c_);
  detail.SetTableName(u"t_lines");
  detail.SetOrderFields(u"pos");
  TMSDataSource masterSource;
  masterSource.SetDataSet(&master);
  detail.SetMasterSource(&masterSource);
  detail.SetMasterFields(u"id");
  detail.SetDetailFields(u"order_id");
  // The master is opened first, so the detail's parameter has a row to take its value from.
  master.Open();
  detail.Open();
  EXPECT_EQ(detail.RecordCount(), 2);
  master.Next();
  EXPECT_EQ(detail.RecordCount(), 1);
  EXPECT_EQ(detail.FieldByName(u"what")->AsString(), u"c");
}

// A prepared detail table follows its data source's dataset as it comes, changes and goes:
// each change rebuilds the table's text (as a new MasterSource does), so the detail shows
// the lines of the master it has now, and all of them without one.
TEST_F(TMSTablesServer, DetailTableFollowsTheDataSetOfItsSource) {
  c_.ExecSQL(u"CREATE TABLE t_heads (id int PRIMARY KEY)");
  c_.ExecSQL(u"CREATE TABLE t_rows (head_id int, what nvarchar(10))");
  c_.ExecSQL(u"INSERT INTO t_heads VALUES (1), (2)");
  c_.ExecSQL(u"INSERT INTO t_rows VALUES (1, N'a'), (1, N'b'), (2, N'c')");
  auto query = [&](TMSQuery& q, const String& sql) {
    q.SetConnection(&c_);
    q.SetSQLText(sql);
    q.Open();
  };
  TMSQuery first, second;
  query(first, u"SELECT id FROM t_heads ORDER BY id");
  query(second, u"SELECT id FROM t_heads WHERE id = 2");
  TMSDataSource source;  // no dataset yet
  TMSTable detail;
  detail.SetConnection(&c_);
  detail.SetTableName(u"t_rows");
  detail.SetOrderFields(u"what");
  detail.SetMasterSource(&source);
  detail.SetMasterFields(u"id");
  detail.SetDetailFields(u"head_id");
  // The table is opened only if it is closed, so the helper also shows whether an open detail has
  // already followed its master. Ordering by what makes the joined text predictable.
  auto lines = [&] {
    if (!detail.Active()) detail.Open();
    String out;
    for (detail.First(); !detail.Eof(); detail.Next()) out += detail.FieldByName(u"what")->AsString();
    return out;
  };
  detail.Prepare();
  EXPECT_EQ(lines(), u"abc");
  struct TStep {
    TMSQuery* master;
    const char16_t* lines;
  };
  // The steps cover the first dataset, an exchange for another, none at all and a return. The
  // master first stands on id 1 and gives "ab", second has only id 2 and gives "c", and with no
  // master the condition is gone, so "abc" comes back.
  const TStep steps[] = {{&first, u"ab"}, {&second, u"c"}, {nullptr, u"abc"}, {&first, u"ab"}};
  for (const TStep& step : steps) {
    detail.Close();
    // The table is prepared again for each step. Only then does the check after SetDataSet prove
    // that the exchange itself discarded the prepared statement.
    detail.Prepare();
    ASSERT_TRUE(detail.Prepared());
    source.SetDataSet(step.master);
    EXPECT_FALSE(detail.Prepared()) << StringToUtf8(step.lines);
    EXPECT_EQ(lines(), step.lines);
  }
  // Moving first from id 1 to id 2 shows that the detail is tied to the dataset put back last, not
  // to an earlier one.
  first.Next();  // the detail follows the master it has
  EXPECT_EQ(lines(), u"c");
}

TEST_F(TMSTablesServer, StoredProcParametersFromTheServerAndExecProc) {
  c_.ExecSQL(u"CREATE PROCEDURE p_add @a int, @b int, @sum int OUTPUT AS BEGIN SET @sum = @a + @b; RETURN @a * @b END");
  // The procedure may name t_people before the table exists, because T-SQL looks for the table
  // when the procedure runs.
  c_.ExecSQL(u"CREATE PROCEDURE p_rows @min int AS SELECT id, who FROM t_people WHERE id >= @min ORDER BY id");
  c_.ExecSQL(u"CREATE TABLE t_people (id int, who nvarchar(10))");
  c_.ExecSQL(u"INSERT INTO t_people VALUES (1, N'x'), (2, N'y'), (3, N'z')");

  // Disconnected: the call is built, and the parameters asked for, on the first execute.
  TMSConnection other;
  PointAtTestServer(other, server_->Port());
  TMSStoredProc p;
  p.SetConnection(&other);
  p.SetStoredProcName(u" p_add ");
  EXPECT_EQ(p.Params().Count(), 0);
  p.PrepareSQL();
  EXPECT_TRUE(Sent(*server_).find(u"sp_procedure_params_rowset") != String::npos);
  // The return value comes first in the list. An OUTPUT parameter in T-SQL also carries a value
  // in, so sum is described as ptInputOutput.
  struct Expect {
    const char16_t* name;
    TParamType type;
  } expected[] = {{u"RETURN_VALUE", ptResult}, {u"a", ptInput}, {u"b", ptInput}, {u"sum", ptInputOutput}};
  ASSERT_EQ(p.Params().Count(), 4);
  for (const Expect& e : expected) {
    ASSERT_NE(p.FindParam(e.name), nullptr) << StringToUtf8(e.name);
    EXPECT_EQ(p.FindParam(e.name)->ParamType(), e.type) << StringToUtf8(e.name);
    EXPECT_EQ(p.FindParam(e.name)->DataType(), ftInteger) << StringToUtf8(e.name);
  }
  EXPECT_EQ(Trim(p.SQLText()), u"EXEC :RETURN_VALUE = [p_add] :a, :b, :sum OUTPUT");
  // The name is found with or without its leading @.
  p.ParamByName(u"@a")->SetValue(6);
  p.ParamByName(u"b")->SetValue(7);
  p.ExecProc();
  // With 6 and 7 the procedure sets the sum 13 and returns the product 42, so the two results
  // can't be mistaken for each other.
  EXPECT_EQ(p.ParamByName(u"sum")->Value().AsInteger(), 13);
  EXPECT_EQ(p.ParamByName(u"RETURN_VALUE")->Value().AsInteger(), 42);

  // Connected: setting the name builds the call at once; a procedure's rows open.
  TMSStoredProc rows;
  rows.SetConnection(&c_);
  rows.SetStoredProcName(u"dbo.p_rows");
  ASSERT_NE(rows.FindParam(u"min"), nullptr);
  // A minimum of 2 leaves the rows 2 and 3, and y is the first of them.
  rows.ParamByName(u"min")->SetValue(2);
  rows.Open();
  EXPECT_EQ(rows.RecordCount(), 2);
  EXPECT_EQ(rows.FieldByName(u"who")->AsString(), u"y");
  rows.Close();

  TMSStoredProc missing;
  missing.SetConnection(&c_);
  EXPECT_THROW(missing.SetStoredProcName(u"p_none';--"), EDatabaseError) << "connected: described at once";
  // The name travels as a parameter value of the catalog call, never as SQL text.
  EXPECT_TRUE(Sent(*server_).find(u"p_none';--") != String::npos);
  // Batches holds the SQL texts alone, so the name may appear in the recorded traffic but not
  // here.
  EXPECT_FALSE(AnyContains(server_->Batches(), u"p_none"));
}

TEST_F(TMSTablesServer, UpdateSQLStatementsRunInsteadOfTheGeneratedOnes) {
  c_.ExecSQL(u"CREATE TABLE t_custom (id int PRIMARY KEY, name nvarchar(20))");
  c_.ExecSQL(u"INSERT INTO t_custom VALUES (1, N'one')");
  // Each custom statement leaves a mark that a generated one would not: the "!" of the update, the
  // "custom " of the insert, and a delete that keeps the row and renames it. The prefix Old_ asks
  // for the field's value from before the edit.
  TMSUpdateSQL upd;
  upd.ModifySQL().SetText(u"UPDATE t_custom SET name = :name + N'!' WHERE id = :Old_id");
  upd.InsertSQL().SetText(u"INSERT INTO t_custom (id, name) VALUES (:id, N'custom ' + :name)");
  upd.DeleteSQL().SetText(u"UPDATE t_custom SET name = N'gone' WHERE id = :Old_id");
  TMSQuery q;
  q.SetConnection(&c_);
  q.SetSQLText(u"SELECT id, name FROM t_custom");
  q.SetUpdateObject(&upd);
  q.Open();
  q.Edit();
  q.FieldByName(u"name")->SetValue(u"uno");
  q.Post();
  q.Append();
  q.FieldByName(u"id")->SetValue(2);
  q.FieldByName(u"name")->SetValue(u"two");
  q.Post();
  q.First();
  q.Delete();
  // The row deleted in the dataset must still be at the server under its new name.
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_custom WHERE id = 1 AND name = N'gone'"), 1);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_custom WHERE id = 2 AND name = N'custom two'"), 1);
  // The later "gone" has overwritten the result of the update, so its run is checked in the
  // recorded traffic. There the marker :name has become @name.
  EXPECT_NE(Sent(*server_).find(u"UPDATE t_custom SET name = @name + N'!'"), String::npos);
}

TEST_F(TMSTablesServer, XmlFieldReadAndWritten) {
  c_.ExecSQL(u"CREATE TABLE t_doc (id int PRIMARY KEY, doc xml)");
  c_.ExecSQL(u"INSERT INTO t_doc VALUES (1, N'<a>\u00e9</a>'), (2, NULL)");
  TMSTable t;
  t.SetConnection(&c_);
  t.SetTableName(u"t_doc");
  t.SetOrderFields(u"id");
  t.Open();
  auto* f = dynamic_cast<TMSXMLField*>(t.FieldByName(u"doc"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->XML(), u"<a>\u00e9</a>");
  // The display text tells a value from null by its case: "(XML)" for the first row, "(xml)" for
  // the second, whose column is NULL.
  EXPECT_EQ(f->DisplayText(), u"(XML)");
  t.Next();
  EXPECT_EQ(f->DisplayText(), u"(xml)");
  t.Edit();
  f->SetXML(u"<b x=\"1\">\u4e2d</b>");
  t.Post();
  // SQL Server can't compare xml values with =, so the column is cast to text first. The attribute
  // and the character outside Latin-1 show that the whole document was stored.
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM t_doc WHERE CAST(doc AS nvarchar(100)) = N'<b x=\"1\">\u4e2d</b>'"), 1);
}

}  // namespace
