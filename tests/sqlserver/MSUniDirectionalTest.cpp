// A unidirectional query against the test server: every row comes once, in order,
// while the dataset holds no more than one block; going back is refused once rows
// were let go, and Last walks to the end the same way.
#include "MSDataSetTestUtil.h"

namespace {

TEST_F(TMSDataSetServer, UniDirectionalKeepsOneBlockAndRefusesGoingBack) {
  // Row counts around the block size of 25: none, short of a block, one block
  // exactly (the end is found with the block), blocks and a part.
  for (const int rows : {0, 1, 24, 25, 50, 61}) {
    SCOPED_TRACE(rows);
    c_.ExecSQL(u"CREATE TABLE t_uni (id INT, name NVARCHAR(20))");
    String values;
    for (int i = 1; i <= rows; ++i)
      values += (i > 1 ? u"," : u"") + (u"(" + IntToStr(i) + u", N'n" + IntToStr(i) + u"')");
    if (rows > 0) c_.ExecSQL(u"INSERT INTO t_uni (id, name) VALUES " + values);

    TMSQuery q;
    Bind(q, u"SELECT id, name FROM t_uni ORDER BY id");
    q.SetUniDirectional(true);
    q.Open();
    EXPECT_THROW(q.SetUniDirectional(false), EDatabaseError);
    int seen = 0;
    size_t largest = 0;
    for (; !q.Eof(); q.Next()) {
      ++seen;
      ASSERT_EQ(q.FieldByName(u"id")->AsInteger(), seen);
      ASSERT_EQ(q.FieldByName(u"name")->AsString(), u"n" + IntToStr(seen));
      largest = std::max(largest, size_t(q.Data().RecordCount()));
    }
    EXPECT_EQ(seen, rows);
    EXPECT_LE(largest, size_t(q.FetchRows()));
    if (rows > q.FetchRows()) {
      EXPECT_THROW(q.First(), EDatabaseError);
    } else {
      q.First();  // nothing was let go yet
      EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), rows ? 1 : 0);
    }
    // Opened again it starts over; Last lets the rows go as it walks.
    q.Close();
    q.Open();
    q.Last();
    EXPECT_EQ(q.FieldByName(u"id")->AsInteger(), rows);
    EXPECT_LE(size_t(q.Data().RecordCount()), size_t(q.FetchRows()));
    q.Close();
    c_.ExecSQL(u"DROP TABLE t_uni");
  }
}

}  // namespace
