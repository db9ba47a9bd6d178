// SmartFetch at the test server, counted on the wire: a query opens with the keys of
// every row and nothing more, the other fields of a block of FetchRows rows come when
// the dataset reaches one of them, and what the application sees (values, Last,
// Locate, filters, edits, refreshes) is what the same query shows without SmartFetch.
#include "MSDataSetTestUtil.h"

namespace {

constexpr int kRows = 45, kBlock = 10;

class TMSSmartFetch : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    c_.ExecSQL(u"IF OBJECT_ID('sf_t') IS NOT NULL DROP TABLE sf_t; "
               u"CREATE TABLE sf_t (id int PRIMARY KEY, name nvarchar(20), note nvarchar(40))");
    String values;
    for (int i = 1; i <= kRows; ++i)
      values += (i > 1 ? u"," : u"") + Format(u"(%d, N'n%d', N'note %d')", {i, i, i});
    c_.ExecSQL(u"INSERT INTO sf_t VALUES " + values);
  }
  void Open(TMSQuery& q, const String& sql, bool smart = true) {
    Bind(q, sql);
    if (TYKParam* lo = q.FindParam(u"lo")) lo->SetAsInteger(7);
    q.SetFetchRows(kBlock);
    q.SmartFetch().SetEnabled(smart);
    q.Open();
  }
  // The SQL of every request from here on: batches as they are, RPC requests from the
  // first SELECT of their statement parameter.
  std::vector<String> Statements() const {
    static const std::string select = [] {
      std::string s;
      for (char ch : std::string("SELECT")) s += ch, s += '\0';
      return s;
    }();
    std::vector<String> out;
    const std::vector<TMSTestServer::TMessage> all = server_->Received();
    for (size_t m = mark_; m < all.size(); ++m) {
      const auto& p = all[m].Payload;
      if (all[m].Type != 1 && all[m].Type != 3) continue;
      const std::string bytes(p.begin(), p.end());
      const size_t at = bytes.find(select);
      String text;
      for (size_t i = at == std::string::npos ? bytes.size() : at; i + 1 < bytes.size(); i += 2) {
        const char16_t ch = char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
        if ((ch < 0x20 && ch != u'\n' && ch != u'\r') || ch > 0x7e) break;
        text += ch;
      }
      out.push_back(text);
    }
    return out;
  }
  void Mark() { mark_ = server_->Received().size(); }
  static int Id(TMSQuery& q) { return q.FieldByName(u"id")->AsInteger(); }
  static String Name(TMSQuery& q) { return q.FieldByName(u"name")->AsString(); }

  size_t mark_ = 0;
};

TEST(SmartFetchSelectList, OnlyPlainSelectsOfTableRowsAreAskedForTheirKeys) {
  struct TCase {
    const char16_t* Sql;
    const char16_t* Keys;  // empty: no keys-first form
  } cases[] = {
      {u"SELECT a, b FROM t WHERE b = ';' ORDER BY a", u"SELECT k\nFROM t WHERE b = ';' ORDER BY a"},
      {u"select (SELECT MAX(x) FROM u) m, a FROM t", u"select k\nFROM t"},
      {u"SELECT a /* FROM x */ FROM t -- GROUP BY a", u"SELECT k\nFROM t -- GROUP BY a"},
      {u"SELECT DISTINCT a FROM t", u""},
      {u"SELECT TOP 5 a FROM t", u""},
      {u"SELECT a FROM t GROUP BY a", u""},
      {u"SELECT a FROM t UNION SELECT a FROM u", u""},
      {u"SELECT a FROM t FOR XML AUTO", u""},
      {u"SELECT a INTO n FROM t", u""},
      {u"SELECT a FROM t; DELETE FROM t", u""},
      {u"WITH c AS (SELECT a FROM t) SELECT a FROM c", u""},
      {u"EXEC p", u""},
      {u"SELECT 1", u""},
      {u"", u""},
  };
  TMSQuery q;
  for (const TCase& c : cases)
    EXPECT_EQ(ReplaceSelectList(c.Sql, u"k", q.Macros().ParserClass()), c.Keys) << StringToUtf8(c.Sql);
}

TEST_F(TMSSmartFetch, KeysFirstThenBlocksAsRowsAreReached) {
  struct TCase {
    const char16_t* Sql;
    int First, Last;  // the ids it shows
  } cases[] = {
      {u"SELECT id, name, note FROM sf_t ORDER BY id", 1, kRows},
      {u"SELECT t.id, t.name, t.note FROM sf_t t WHERE t.id > 7 ORDER BY t.id DESC", kRows, 8},
      {u"SELECT note, id, name FROM sf_t WHERE name <> N'x' AND id <= 40", 1, 40},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(StringToUtf8(c.Sql));
    TMSQuery q;
    Bind(q, c.Sql);
    q.SetFetchRows(kBlock);
    q.SmartFetch().SetEnabled(true);
    Mark();
    q.Open();
    const int rows = std::abs(c.Last - c.First) + 1;
    // The statement for the fields, the keys of every row, the first block's rows.
    std::vector<String> sent = Statements();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find(u"1 = 0"), String::npos) << StringToUtf8(sent[0]);
    const String keysList = sent[1].substr(0, sent[1].find(u"FROM"));
    EXPECT_NE(keysList.find(u"id"), String::npos) << StringToUtf8(sent[1]);
    EXPECT_EQ(keysList.find(u"name"), String::npos) << StringToUtf8(sent[1]);
    EXPECT_EQ(keysList.find(u"note"), String::npos) << StringToUtf8(sent[1]);
    EXPECT_EQ(q.RecordCount(), rows);
    // Walking every row: one statement per block, each value as the table has it.
    int expected = c.First, blocks = 1;
    for (int n = 0; n < rows; ++n) {
      ASSERT_FALSE(q.Eof());
      EXPECT_EQ(Id(q), expected);
      EXPECT_EQ(Name(q), Format(u"n%d", {expected}));
      EXPECT_EQ(q.FieldByName(u"note")->AsString(), Format(u"note %d", {expected}));
      if (n % kBlock == kBlock - 1 && n + 1 < rows) ++blocks;
      q.Next();
      EXPECT_EQ(int(Statements().size()), 2 + blocks);
      expected += c.First < c.Last ? 1 : -1;
    }
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(int(Statements().size()), 2 + (rows + kBlock - 1) / kBlock);
  }
}

TEST_F(TMSSmartFetch, WhatTheApplicationSeesStaysRight) {
  TMSQuery q;
  Open(q, u"SELECT id, name, note FROM sf_t ORDER BY id");
  // Last: the block before the end, read backwards, in one statement.
  Mark();
  q.Last();
  EXPECT_EQ(Id(q), kRows);
  q.Prior();
  EXPECT_EQ(Name(q), Format(u"n%d", {kRows - 1}));
  EXPECT_EQ(Statements().size(), 1u);
  // A row far from both: by record number.
  q.SetRecNo(20);
  EXPECT_EQ(Name(q), u"n20");
  // An edit posts the row's values; a refresh of the record reads another's change.
  q.Edit();
  q.FieldByName(u"name")->SetAsString(u"mine");
  q.Post();
  EXPECT_EQ(Scalar(u"SELECT name FROM sf_t WHERE id = 20").AsString(), u"mine");
  EXPECT_EQ(Scalar(u"SELECT note FROM sf_t WHERE id = 20").AsString(), u"note 20");
  c_.ExecSQL(u"UPDATE sf_t SET note = N'theirs' WHERE id = 20");
  q.RefreshRecord();
  EXPECT_EQ(q.FieldByName(u"note")->AsString(), u"theirs");
  // Locate on a field that is no key, a filter and a local order see every row's values.
  EXPECT_TRUE(q.Locate(u"name", Variant(String(u"n33")), {}));
  EXPECT_EQ(Id(q), 33);
  q.SetFilter(u"note = 'note 7' OR note = 'theirs'");
  q.SetFiltered(true);
  EXPECT_EQ(q.RecordCount(), 2);
  q.SetFiltered(false);
  q.Refresh();  // the keys again, the rows as the table now holds them
  q.SetIndexFieldNames(u"note:D");
  q.First();
  EXPECT_EQ(Id(q), 20);  // "theirs"
  q.Next();
  EXPECT_EQ(q.FieldByName(u"note")->AsString(), u"note 9");
  // The same rows as without SmartFetch, field by field.
  TMSQuery plain;
  Open(plain, u"SELECT id, name, note FROM sf_t ORDER BY id", false);
  q.SetIndexFieldNames(u"");
  q.First();
  for (; !plain.Eof(); plain.Next(), q.Next())
    for (const char16_t* f : {u"id", u"name", u"note"})
      EXPECT_EQ(q.FieldByName(f)->AsString(), plain.FieldByName(f)->AsString()) << Id(plain);
  EXPECT_TRUE(q.Eof());
}

TEST_F(TMSSmartFetch, StatementsWithoutRowKeysFetchAsUsual) {
  // No key to ask rows by, or rows that are no table rows: the statement runs as it is.
  // (A parameterised statement's result carries no key columns at the test server.)
  for (const char16_t* sql : {u"SELECT name FROM sf_t ORDER BY id", u"SELECT DISTINCT id, name FROM sf_t",
                              u"SELECT id, name FROM sf_t WHERE id > :lo",
                              u"SELECT TOP 12 id, name FROM sf_t ORDER BY id",
                              u"SELECT id % 3 AS k, COUNT(*) AS n FROM sf_t GROUP BY id % 3"}) {
    SCOPED_TRACE(StringToUtf8(sql));
    TMSQuery q;
    Open(q, sql);
    TMSQuery plain;
    Open(plain, sql, false);
    EXPECT_EQ(q.RecordCount() > 0, true);
    q.Last();
    plain.Last();
    EXPECT_EQ(q.RecordCount(), plain.RecordCount());
    for (int i = 0; i < q.Fields().Count(); ++i)
      EXPECT_EQ(q.Fields().Fields(i)->AsString(), plain.Fields().Fields(i)->AsString());
  }
}

}  // namespace
