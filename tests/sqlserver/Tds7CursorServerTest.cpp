// Server cursors of the TDS 7 record set against the test server: scrolling static,
// keyset and dynamic cursors, rows deleted from a keyset passed over, and rows inserted,
// updated, deleted and refreshed through the cursor, with the server's optimistic
// concurrency check failing as an informational message.
#include <gtest/gtest.h>

#include <cstring>

#include "Tds7ServerSuite.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"
#include "tds/TdsErrors.h"

namespace {

class TTDS7CursorServer : public TTDS7ServerSuite {
 protected:
  void SetUp() override {
    TTDS7ServerSuite::SetUp();
    ConnectTestLogin(other_, server_->Port());
    c_.OnInfoMessage = [this](EYKError& e) { infos_.push_back(e.Message()); };
    Exec(u"IF OBJECT_ID('cur_t') IS NOT NULL DROP TABLE cur_t; "
         u"CREATE TABLE cur_t (id int PRIMARY KEY, v nvarchar(10)); "
         u"INSERT cur_t VALUES (1, N'a'), (2, N'b'), (3, N'c'), (4, N'd'), (5, N'e')");
  }
  void TearDown() override {
    rs_.reset();
    other_.Disconnect();
    TTDS7ServerSuite::TearDown();
  }

  // A batch on the second connection (outside the cursor).
  void Exec(const String& sql) { other_.ExecuteSQL(sql); }

  void Open(TMSCursorType type, const String& sql = u"SELECT id, v FROM cur_t ORDER BY id") {
    rs_ = std::make_unique<TTDS7RecordSet>();
    rs_->CreateCommand();
    rs_->GetCommand()->SetConnection(&c_);
    rs_->GetCommand()->SetSQL(sql);
    rs_->SetProp(TTDS7RecordSet::prCursorType, Variant(int(type)));
    // Opening fetches the first row.
    rs_->Open();
    ASSERT_EQ(rs_->Data().RecordCount(), 1);
    EXPECT_EQ(Id(rs_->Data().Record(0)), 1);
  }
  // The id of the row the last fetch read (rows fetched backwards go in front); 0 when
  // it read none.
  int Fetch(bool back = false) {
    const int before = rs_->Data().RecordCount();
    if (!rs_->Fetch(back) || rs_->Data().RecordCount() == before) return 0;
    return Id(rs_->Data().Record(back ? 0 : rs_->Data().RecordCount() - 1));
  }
  // The window starts again at the first or last row; the id there.
  int Jump(bool last) {
    last ? rs_->SetToEnd() : rs_->SetToBegin();
    TKXRecordBuffer& d = rs_->Data();
    if (!(last ? d.GetPriorRecord() : d.GetNextRecord())) return 0;
    return Id(d.CurrentRecord());
  }
  int Id(const uint8_t* rec) const {
    int32_t id = 0;
    std::memcpy(&id, TKXRecordBuffer::FieldData(rec, *rs_->Data().Fields().Items(0)), 4);
    return id;
  }
  // The ids fetched after the open by a sequence of moves: 'n' next, 'p' prior, 'f' first, 'l' last.
  std::vector<int> Moves(const std::string& moves) {
    std::vector<int> out;
    for (char m : moves) {
      out.push_back(m == 'f' || m == 'l' ? Jump(m == 'l') : Fetch(m == 'p'));
    }
    return out;
  }
  std::vector<std::pair<int, String>> Table() {
    std::vector<std::pair<int, String>> out;
    TTDS7RecordSet rs;
    rs.CreateCommand();
    rs.GetCommand()->SetConnection(&other_);
    rs.GetCommand()->SetSQL(u"SELECT id, v FROM cur_t ORDER BY id");
    rs.SetFetchAllSwitch(true);
    rs.Open();
    const auto& fields = rs.Data().Fields();
    for (int i = 0; i < rs.Data().RecordCount(); ++i) {
      const uint8_t* rec = rs.Data().Record(i);
      out.emplace_back(int(rs.Data().GetFieldValue(rec, *fields.Items(0)).AsInt64()),
                       rs.Data().GetFieldValue(rec, *fields.Items(1)).AsString());
    }
    rs.Close();
    return out;
  }
  // Sets the v field of the current (last fetched) record to text and posts the update.
  void UpdateV(const String& text) {
    TKXRecordBuffer& d = rs_->Data();
    d.SetToEnd();
    d.GetPriorRecord();
    std::unique_ptr<uint8_t[]> rec = d.AllocRecord();
    d.CopyRecord(d.CurrentRecord(), rec.get());
    SetV(rec.get(), text);
    rs_->InternalUpdate(rec.get());
    d.FreeComplexFields(rec.get());
  }
  // Field values written as the record buffer lays them out: an int, a short national
  // string (through PutWideText, which keeps its length slot true).
  void SetId(uint8_t* rec, int32_t id) {
    const TKXFieldDesc& f = *rs_->Data().Fields().Items(0);
    std::memcpy(TKXRecordBuffer::FieldData(rec, f), &id, 4);
    TKXRecordBuffer::SetNull(rec, f, false);
  }
  void SetV(uint8_t* rec, const String& text) {
    const TKXFieldDesc& f = *rs_->Data().Fields().Items(1);
    ASSERT_EQ(f.DataType, dtWideString);
    TKXRecordBuffer::PutWideText(rs_->Data().StringHeap(), rec, f, text);
    TKXRecordBuffer::SetNull(rec, f, false);
  }

  TMSSQLConnection other_;
  std::unique_ptr<TTDS7RecordSet> rs_;
  std::vector<String> infos_;
};

TEST_F(TTDS7CursorServer, ScrollsEveryCursorKind) {
  struct TCase {
    TMSCursorType Type;
    const char16_t* Sql;
    TMSCursorType Kind;  // what the server chose
    std::string Moves;
    std::vector<int> Ids;
  } cases[] = {
      // past the end; last, back from there, first
      {ctStatic, u"SELECT id, v FROM cur_t ORDER BY id", ctStatic, "nnnnnlppf", {2, 3, 4, 5, 0, 5, 4, 3, 1}},
      // nothing before the first row; forward again from the window's end
      {ctKeyset, u"SELECT id, v FROM cur_t ORDER BY id", ctKeyset, "npnlpn", {2, 0, 3, 5, 4, 0}},
      // a dynamic cursor over an ORDER BY becomes a keyset one
      {ctDynamic, u"SELECT id, v FROM cur_t ORDER BY id", ctKeyset, "nlp", {2, 5, 4}},
      // a dynamic cursor moves from where the server's fetch buffer is
      {ctDynamic, u"SELECT id, v FROM cur_t", ctDynamic, "nnlppnf", {2, 3, 5, 4, 3, 0, 1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(int(c.Type));
    Open(c.Type, c.Sql);
    EXPECT_EQ(rs_->Command7().CursorType(), c.Kind);
    EXPECT_TRUE(rs_->Command7().CursorOpened());
    EXPECT_EQ(Moves(c.Moves), c.Ids);
    rs_->Close();
    EXPECT_FALSE(rs_->Command7().CursorOpened());
  }
}

TEST_F(TTDS7CursorServer, DynamicCursorTurnsBackAtTheEnd) {
  Open(ctDynamic, u"SELECT id, v FROM cur_t");
  // The server's position goes back onto the last row; a backward fetch then goes on from
  // the window's front, a relative move away.
  EXPECT_EQ(Moves("nnnnnp"), (std::vector<int>{2, 3, 4, 5, 0, 0}));
  EXPECT_EQ(Moves("lp"), (std::vector<int>{5, 4}));
}

TEST_F(TTDS7CursorServer, RowsDeletedFromTheKeysetArePassedOver) {
  Open(ctKeyset);
  // Several deleted rows in a row: each is passed over by one more fetch.
  Exec(u"DELETE FROM cur_t WHERE id IN (2, 3, 4)");
  // Back from the window's front (row 1) there is nothing.
  EXPECT_EQ(Moves("np"), (std::vector<int>{5, 0}));
  Exec(u"DELETE FROM cur_t WHERE id = 5");
  EXPECT_EQ(Moves("n"), (std::vector<int>{0}));
}

TEST_F(TTDS7CursorServer, RowsChangedThroughTheCursor) {
  Open(ctKeyset);
  ASSERT_EQ(Moves("n"), (std::vector<int>{2}));
  UpdateV(u"bb");
  // a delete of the current row
  rs_->InternalDelete();
  // an insert sends the non-null fields
  std::unique_ptr<uint8_t[]> rec = rs_->Data().AllocRecord();
  SetId(rec.get(), 9);
  SetV(rec.get(), u"new");
  rs_->InternalAppend(rec.get());
  rs_->Data().FreeComplexFields(rec.get());
  EXPECT_EQ(Table(), (std::vector<std::pair<int, String>>{{1, u"a"}, {3, u"c"}, {4, u"d"}, {5, u"e"}, {9, u"new"}}));
}

TEST_F(TTDS7CursorServer, ConcurrencyFailureOfAnUpdateRaises) {
  Open(ctKeyset);
  Exec(u"UPDATE cur_t SET v = N'x' WHERE id = 1");
  // SQL Server reports the failed check as an informational message with status 1.
  try {
    UpdateV(u"mine");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"sp_cursor exception Procedure failed.");
  }
  ASSERT_FALSE(infos_.empty());
  EXPECT_NE(infos_.back().find(u"Optimistic concurrency check failed"), String::npos);
  EXPECT_EQ(Table().front(), (std::pair<int, String>{1, u"x"}));
  // A refresh takes the row's current values; the update then goes through.
  rs_->Command7().CursorRefresh();
  UpdateV(u"mine");
  EXPECT_EQ(Table().front(), (std::pair<int, String>{1, u"mine"}));
}

TEST_F(TTDS7CursorServer, ReadOnlyCursorRefusesChangesWithTheServersError) {
  Open(ctStatic);
  EXPECT_THROW(rs_->InternalDelete(), ETDSError);
  EXPECT_EQ(Table().size(), 5u);
}

}  // namespace
