// Result state of one response as the token loop of a command context keeps it, with
// the DONE rules of the engine and of the TDS 7 token handling in one place.
//
// Loop states (what the next token byte means to the loop):
//   Idle        nothing sent; LastPacket true.
//   Reading     a response is being read; tokens are handled one by one.
//   AtRow       RowTokenCurrent: a ROW/NBCROW byte was read and left for FetchRow
//               (unless RowsReadInLoop). FetchRow reads it and continues Reading.
//   ResultEnd   StopBeforeNextToken: a result set ended with MORE and another may
//               follow; the loop stops before the next token, without consuming its
//               byte (it tests the flag before reading one). ProcessResponse
//               (moving to the next result) clears it and goes on Reading.
//   Cancelling  AttentionSent: rows are read inside the loop until the DONE with the
//               attention bit (0x20), which may come as a message of its own.
//   Exhausted   LastPacket and no data left.
#pragma once

#include <cstdint>

enum : uint8_t {
  TDS_TOKEN_ROW = 0xD1,
  TDS_TOKEN_NBCROW = 0xD2,
  TDS_TOKEN_COLMETADATA = 0x81,
  TDS_TOKEN_ENVCHANGE = 0xE3,
  TDS_TOKEN_DONE = 0xFD,
  TDS_TOKEN_DONEPROC = 0xFE,
  TDS_TOKEN_DONEINPROC = 0xFF,
};

enum : uint16_t {
  TDS_DONE_MORE = 0x01,
  TDS_DONE_ERROR = 0x02,
  TDS_DONE_INXACT = 0x04,  // a transaction is in progress
  TDS_DONE_COUNT = 0x10,
  TDS_DONE_ATTN = 0x20,
  TDS_DONE_RPCINBATCH = 0x80,
  TDS_DONE_SRVERROR = 0x100,
};

struct TTDSResultState {
  uint16_t DoneStatus = 0;
  int64_t RowsAffected = 0;
  // The current result was described by column metadata: set by the protocol's
  // metadata reader.
  bool HasColumns = false;
  bool RowTokenCurrent = false;  // the current token is ROW or NBCROW
  bool RowsSeen = false;         // rows in the current result (cleared by COLMETADATA)
  bool RowsSinceDone = false;    // rows since the last DONE
  bool AttentionSent = false;    // an ATTENTION is outstanding
  bool ResultEnded = false;      // the current row set ended with DONE/DONEPROC carrying MORE
  bool MoreResults = false;      // MORE bit of the last DONE (the "last DONE had MORE" flag)
  // Stop the loop when a result set ends: set by column metadata with columns and by a
  // counting SELECT DONE; cleared with the results.
  bool ResultEndStop = false;
  // Row tokens are consumed inside the loop instead of being left for FetchRow: while an
  // ATTENTION is outstanding and while the rest of a response is skipped.
  bool RowsReadInLoop = false;
  // The loop stops before the next token without consuming it (state ResultEnd).
  bool StopBeforeNextToken = false;
  bool Skipping = false;  // SkipResults is draining the response

  // Before the next result is read (ProcessResponse).
  void BeginNextResult() {
    RowsSeen = ResultEnded = MoreResults = StopBeforeNextToken = false;
  }
  // Before a request (ResetResults): the flags of the response; MoreResults,
  // ResultEnded and RowsSeen stay (ClearResultState clears them too).
  void ResetResults() {
    SetSkipping(false);
    SetAttentionSent(false);
    RowsSinceDone = RowTokenCurrent = HasColumns = ResultEndStop = StopBeforeNextToken = false;
    RowsAffected = 0;
  }
  // The loop stops before reading the next token byte.
  bool StopsBeforeToken() const { return StopBeforeNextToken && !RowsReadInLoop; }

  void SetAttentionSent(bool value) {
    AttentionSent = value;
    RowsReadInLoop = AttentionSent || Skipping;
  }
  void SetSkipping(bool value) {
    Skipping = value;
    RowsReadInLoop = AttentionSent || Skipping;
  }

  // A row token was read: whether the loop stops and leaves it to FetchRow.
  bool RowStops(uint8_t token) {
    RowTokenCurrent = token == TDS_TOKEN_ROW || token == TDS_TOKEN_NBCROW;
    if (RowTokenCurrent) RowsSeen = RowsSinceDone = true;
    return (RowTokenCurrent || StopBeforeNextToken) && !RowsReadInLoop;
  }

  // Applies a DONE, DONEPROC or DONEINPROC (status, current command, row count).
  // selectCountDone: the counting DONE belongs to a row set (the context's IsSelectCountDone).
  void ApplyDone(uint8_t token, uint16_t status, int64_t count, bool selectCountDone) {
    DoneStatus = status;
    ResultEndStop = ResultEndStop || selectCountDone;
    if ((status & TDS_DONE_COUNT) && !(selectCountDone && !(RowsSeen && RowsSinceDone))) RowsAffected = count;
    RowsSinceDone = false;
    MoreResults = (status & TDS_DONE_MORE) != 0;
    bool endsResult = token == TDS_TOKEN_DONE || token == TDS_TOKEN_DONEPROC;
    if (endsResult && MoreResults) ResultEnded = RowsSeen;
    // A row set that ends while more follows: stop before the next token, so the next
    // result's metadata is read by the next ProcessResponse and not by this loop.
    StopBeforeNextToken = endsResult && MoreResults && HasColumns && !RowsReadInLoop;
    if (status & TDS_DONE_ATTN) SetAttentionSent(false);
  }

  // Whether the loop stops after the DONE just applied; next is the peeked next byte,
  // -1 when the response has no more bytes.
  bool DoneStops(uint8_t token, int next) {
    if (token == TDS_TOKEN_DONEINPROC)
      return next == TDS_TOKEN_COLMETADATA && ResultEndStop && HasColumns && !RowsReadInLoop;
    bool done = ResultEndStop && HasColumns && !RowsReadInLoop;
    if (MoreResults && (next == TDS_TOKEN_ENVCHANGE || next == TDS_TOKEN_DONE || next == TDS_TOKEN_DONEPROC ||
                        next == TDS_TOKEN_DONEINPROC)) {
      // No new result follows: go on reading.
      StopBeforeNextToken = false;
      done = false;
    }
    return done;
  }
};
