// Keyset and dynamic datasets over server cursors at the test server, driven as an
// application drives them: First, Last, Prior and bookmarks fetch the rows they go to
// through sp_cursorfetch (counted on the wire) rather than every row; posted changes go
// out through sp_cursor, on the row the dataset shows, and another connection sees them.
#include <memory>

#include "MSDataSetTestUtil.h"

namespace {

constexpr uint16_t kCursorFetch = 7, kCursor = 1;
constexpr int kRows = 200;

// A keyset and a dynamic cursor over the same rows.
struct TScrolling {
  TMSCursorType Type;
  const char16_t* Sql;
};
const TScrolling kScrolling[] = {
    {ctKeyset, u"SELECT id, v FROM sc_t ORDER BY id"},
    {ctDynamic, u"SELECT id, v FROM sc_t"},
};

class TMSServerCursor : public TMSDataSetServer {
 protected:
  void SetUp() override {
    TMSDataSetServer::SetUp();
    PointAtTestServer(other_, server_->Port());
    other_.Connect();
    c_.ExecSQL(u"IF OBJECT_ID('sc_t') IS NOT NULL DROP TABLE sc_t; "
               u"CREATE TABLE sc_t (id int PRIMARY KEY, v nvarchar(10))");
    String values;
    for (int i = 1; i <= kRows; ++i)
      values += (i > 1 ? u"," : u"") + Format(u"(%d, N'r%d')", {i, i});
    c_.ExecSQL(u"INSERT INTO sc_t VALUES " + values);
  }
  void TearDown() override {
    other_.Disconnect();
    c_.Disconnect();
  }
  void Open(TMSQuery& q, TMSCursorType type, const String& sql = u"SELECT id, v FROM sc_t ORDER BY id") {
    Bind(q, sql);
    q.SetCursorType(type);
    q.Open();
  }
  static int Id(TMSQuery& q) { return q.FieldByName(u"id")->AsInteger(); }
  // The value of v in row id, read by the other connection; "-" when there is no such row.
  String SeenByOther(int id) {
    const Variant v = other_.ExecSQL(Format(u"SET :Result = (SELECT ISNULL(v, N'') FROM sc_t WHERE id = %d)", {id}),
                                     {Null()});
    return v.IsNull() ? String(u"-") : v.AsString();
  }
  int Fetches() const { return server_->ProcCalls(kCursorFetch); }

  TMSConnection other_;
};

TEST_F(TMSServerCursor, ScrollsWithoutFetchingEveryRow) {
  for (const TScrolling& c : kScrolling) {
    SCOPED_TRACE(int(c.Type));
    TMSQuery q;
    const int start = Fetches();
    Open(q, c.Type, c.Sql);
    EXPECT_EQ(Id(q), 1);
    // A keyset counts its rows at the open; a dynamic cursor only those held.
    EXPECT_EQ(q.RecordCount(), c.Type == ctKeyset ? kRows : 1);
    q.Last();
    EXPECT_EQ(Id(q), kRows);
    EXPECT_TRUE(q.Eof());
    std::vector<int> back;
    for (int i = 0; i < 3; ++i) q.Prior(), back.push_back(Id(q));
    EXPECT_EQ(back, (std::vector<int>{kRows - 1, kRows - 2, kRows - 3}));
    // Forward again over the rows held: nothing to fetch.
    const int held = Fetches();
    q.Next();
    q.Next();
    EXPECT_EQ(Id(q), kRows - 1);
    EXPECT_EQ(Fetches(), held);
    const TBookmark mark = q.Bookmark();
    q.First();
    EXPECT_EQ(Id(q), 1);
    EXPECT_TRUE(q.Bof());
    q.Next();
    EXPECT_EQ(Id(q), 2);
    if (c.Type == ctKeyset) {
      // A keyset's bookmarks are row numbers: one outside the rows held is fetched.
      q.GotoBookmark(mark);
      EXPECT_EQ(Id(q), kRows - 1);
      EXPECT_EQ(q.RecNo(), kRows - 1);
      q.SetRecNo(150);
      EXPECT_EQ(Id(q), 150);
      q.Prior();
      EXPECT_EQ(Id(q), 149);
      EXPECT_EQ(q.CompareBookmarks(mark, q.Bookmark()), 1);
      // A row number past the end: refused, the dataset on the last row rather than empty.
      EXPECT_THROW(q.SetRecNo(kRows + 5), EDatabaseError);
      EXPECT_EQ(Id(q), kRows);
    }
    // A handful of one-row fetches (and a row count for Last), far from every row.
    EXPECT_LE(Fetches() - start, 16);
    q.Close();
  }
}

TEST_F(TMSServerCursor, PostsThroughTheCursorOnTheRowShown) {
  TMSQuery q;
  Open(q, ctKeyset);
  q.Last();
  q.Prior();
  q.Prior();  // the server's fetch buffer holds row 198 now
  q.Next();
  ASSERT_EQ(Id(q), 199);
  const int changes = server_->ProcCalls(kCursor);
  q.Edit();
  q.FieldByName(u"v")->SetAsString(u"edited");
  q.Post();
  EXPECT_EQ(SeenByOther(199), u"edited");
  EXPECT_EQ(SeenByOther(198), u"r198");
  EXPECT_EQ(q.FieldByName(u"v")->AsString(), u"edited");

  q.First();
  q.Next();
  q.Delete();
  EXPECT_EQ(SeenByOther(2), u"-");
  EXPECT_EQ(Id(q), 3);

  q.Append();
  q.FieldByName(u"id")->SetAsInteger(500);
  q.FieldByName(u"v")->SetAsString(u"new");
  q.Post();
  EXPECT_EQ(SeenByOther(500), u"new");
  // A keyset shows the row it added last.
  EXPECT_EQ(Id(q), 500);
  EXPECT_EQ(q.RecordCount(), kRows);  // one deleted, one added
  EXPECT_EQ(server_->ProcCalls(kCursor) - changes, 3);
  // No statement of the dataset's own went out for them.
  for (const String& b : server_->Batches()) EXPECT_EQ(b.find(u"UPDATE"), String::npos) << StringToUtf8(b);
}

TEST_F(TMSServerCursor, ChangedRowIsNotOverwritten) {
  TMSQuery q;
  Open(q, ctDynamic, u"SELECT id, v FROM sc_t");
  q.Next();
  q.Next();
  q.Prior();  // the server's buffer is on row 3; the dataset shows row 2
  ASSERT_EQ(Id(q), 2);
  other_.ExecSQL(u"UPDATE sc_t SET v = N'theirs' WHERE id = 2");
  q.Edit();
  q.FieldByName(u"v")->SetAsString(u"mine");
  EXPECT_THROW(q.Post(), EDatabaseError);
  q.Cancel();
  EXPECT_EQ(SeenByOther(2), u"theirs");
  EXPECT_EQ(SeenByOther(3), u"r3");
}

TEST_F(TMSServerCursor, RefreshOpensTheCursorAgain) {
  TMSQuery q;
  Open(q, ctKeyset);
  q.Next();
  other_.ExecSQL(u"UPDATE sc_t SET v = N'later' WHERE id = 1");
  const int fetches = Fetches(), closes = server_->ProcCalls(9);
  q.Refresh();
  EXPECT_EQ(Id(q), 1);
  EXPECT_EQ(q.FieldByName(u"v")->AsString(), u"later");
  // The old cursor is closed (sp_cursorclose, id 9), not scrolled to its end.
  EXPECT_EQ(server_->ProcCalls(9) - closes, 1);
  EXPECT_LE(Fetches() - fetches, 2);
}

TEST_F(TMSServerCursor, RefreshRecordReadsTheRowThroughTheCursor) {
  for (const TScrolling& c : kScrolling) {
    SCOPED_TRACE(int(c.Type));
    c_.ExecSQL(u"UPDATE sc_t SET v = N'r' + CAST(id AS nvarchar(10))");
    TMSQuery q;
    q.SetKeyFields(u"id");  // what a row re-read through a dynamic cursor is checked by
    Open(q, c.Type, c.Sql);
    q.Next();
    q.Next();
    q.Next();
    q.Prior();  // the server's buffer is on row 4; the dataset shows row 3
    ASSERT_EQ(Id(q), 3);
    other_.ExecSQL(u"UPDATE sc_t SET v = N'theirs' WHERE id = 3");
    const int messages = server_->Count(1) + server_->Count(3), fetches = Fetches();
    q.RefreshRecord();
    // One sp_cursorfetch and nothing else: no statement of the dataset's own.
    EXPECT_EQ(server_->Count(1) + server_->Count(3) - messages, 1);
    EXPECT_EQ(Fetches() - fetches, 1);
    EXPECT_EQ(Id(q), 3);
    EXPECT_EQ(q.FieldByName(u"v")->AsString(), u"theirs");
    // The server's buffer holds the row re-read: a positioned change passes its check.
    q.Edit();
    q.FieldByName(u"v")->SetAsString(u"mine");
    q.Post();
    EXPECT_EQ(SeenByOther(3), u"mine");
    EXPECT_EQ(SeenByOther(4), u"r4");
    // Refreshed again where the buffer already is.
    other_.ExecSQL(u"UPDATE sc_t SET v = N'again' WHERE id = 3");
    q.RefreshRecord();
    EXPECT_EQ(q.FieldByName(u"v")->AsString(), u"again");
    // A row another connection deleted leaves the dataset (RemoveOnRefresh), and
    // without RemoveOnRefresh the refresh fails with the record kept.
    q.Next();
    ASSERT_EQ(Id(q), 4);
    other_.ExecSQL(u"DELETE FROM sc_t WHERE id = 4");
    q.Options().SetRemoveOnRefresh(false);
    EXPECT_THROW(q.RefreshRecord(), EDatabaseError);
    EXPECT_EQ(Id(q), 4);
    q.Options().SetRemoveOnRefresh(true);
    q.RefreshRecord();
    EXPECT_NE(Id(q), 4);
    q.Close();
    c_.ExecSQL(u"IF NOT EXISTS (SELECT 1 FROM sc_t WHERE id = 4) INSERT INTO sc_t VALUES (4, N'r4')");
  }
}

TEST_F(TMSServerCursor, SmartFetchIsRefusedForServerCursors) {
  struct TCase {
    TMSCursorType Type;
    bool Refused;
  } cases[] = {{ctDefaultResultSet, false}, {ctStatic, true}, {ctKeyset, true}, {ctDynamic, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Type));
    TMSQuery q;
    Bind(q, u"SELECT id FROM sc_t");
    q.SetCursorType(c.Type);
    q.SmartFetch().SetEnabled(true);
    if (!c.Refused) {
      q.Open();
      EXPECT_EQ(Id(q), 1);
      EXPECT_THROW(q.SmartFetch().SetEnabled(false), EDatabaseError);  // only while closed
      continue;
    }
    try {
      q.Open();
      FAIL() << "opened";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), u"The SmartFetch mode not allowed for server cursors");
    }
    EXPECT_FALSE(q.Active());
  }
}

}  // namespace
