#include "tds/TdsResultState.h"

#include <gtest/gtest.h>

namespace {
TTDSResultState AfterRows() {
  TTDSResultState s;
  s.HasColumns = true;
  s.ResultEndStop = true;
  EXPECT_TRUE(s.RowStops(TDS_TOKEN_ROW));
  return s;
}
}  // namespace

TEST(TdsResultState, DoneStatusCombinations) {
  struct Case {
    uint16_t status;
    int next;
    bool done, more, stopBefore, resultEnded;
    int64_t rows;
  } cases[] = {
      {0x11, TDS_TOKEN_COLMETADATA, true, true, true, true, 5},  // count + more, another result follows
      {0x11, TDS_TOKEN_DONEPROC, false, true, false, true, 5},   // more, but no new result
      {0x11, TDS_TOKEN_ENVCHANGE, false, true, false, true, 5},
      {0x10, -1, true, false, false, false, 5},                  // final count
      {0x00, -1, true, false, false, false, 0},                  // no count
      {0x01, TDS_TOKEN_COLMETADATA, true, true, true, true, 0},  // more without count
  };
  for (const Case& c : cases) {
    TTDSResultState s = AfterRows();
    s.ApplyDone(TDS_TOKEN_DONE, c.status, 5, false);
    EXPECT_EQ(s.DoneStops(TDS_TOKEN_DONE, c.next), c.done) << c.status << " " << c.next;
    EXPECT_EQ(s.MoreResults, c.more);
    EXPECT_EQ(s.StopBeforeNextToken, c.stopBefore);
    EXPECT_EQ(s.ResultEnded, c.resultEnded);
    EXPECT_EQ(s.RowsAffected, c.rows);
    EXPECT_FALSE(s.RowsSinceDone);
  }
}

TEST(TdsResultState, SelectCountKeepsRowsOfTheRowSet) {
  TTDSResultState s = AfterRows();
  s.ApplyDone(TDS_TOKEN_DONE, 0x10, 7, true);
  EXPECT_EQ(s.RowsAffected, 7);
  TTDSResultState empty;
  empty.ApplyDone(TDS_TOKEN_DONE, 0x10, 9, true);
  EXPECT_EQ(empty.RowsAffected, 0);  // no rows seen since the last DONE: not the row set's count
  EXPECT_TRUE(empty.ResultEndStop);
}

TEST(TdsResultState, DoneInProcStopsOnlyBeforeMetadata) {
  TTDSResultState s = AfterRows();
  s.ApplyDone(TDS_TOKEN_DONEINPROC, 0x11, 1, false);
  EXPECT_FALSE(s.StopBeforeNextToken);
  EXPECT_FALSE(s.DoneStops(TDS_TOKEN_DONEINPROC, TDS_TOKEN_DONEPROC));
  EXPECT_TRUE(s.DoneStops(TDS_TOKEN_DONEINPROC, TDS_TOKEN_COLMETADATA));
  s.ResultEndStop = false;
  EXPECT_FALSE(s.DoneStops(TDS_TOKEN_DONEINPROC, TDS_TOKEN_COLMETADATA));
}

// While an ATTENTION is outstanding rows are read in the loop and nothing stops it
// until the acknowledging DONE; a later stop-before flag cannot stall the loop.
TEST(TdsResultState, AttentionDrainsUntilAcknowledged) {
  TTDSResultState s = AfterRows();
  s.SetAttentionSent(true);
  EXPECT_FALSE(s.RowStops(TDS_TOKEN_NBCROW));
  s.ApplyDone(TDS_TOKEN_DONE, 0x11, 3, false);
  EXPECT_FALSE(s.StopBeforeNextToken);
  EXPECT_FALSE(s.DoneStops(TDS_TOKEN_DONE, TDS_TOKEN_COLMETADATA));
  s.ApplyDone(TDS_TOKEN_DONE, 0x20, 0, false);
  EXPECT_FALSE(s.AttentionSent);
  EXPECT_FALSE(s.RowsReadInLoop);
  EXPECT_TRUE(s.RowStops(TDS_TOKEN_ROW));
}

TEST(TdsResultState, NextResultClearsTheStop) {
  TTDSResultState s = AfterRows();
  s.ApplyDone(TDS_TOKEN_DONE, 0x11, 1, false);
  ASSERT_TRUE(s.StopBeforeNextToken);
  EXPECT_TRUE(s.RowStops(TDS_TOKEN_COLMETADATA));  // stopped before the next token
  s.BeginNextResult();
  EXPECT_FALSE(s.RowStops(TDS_TOKEN_COLMETADATA));
  s.SetSkipping(true);
  EXPECT_FALSE(s.RowStops(TDS_TOKEN_ROW));
}
