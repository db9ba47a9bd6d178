// The record set's side of server cursors: fetching and scrolling through
// sp_cursorfetch, and row changes through sp_cursor.
#include <algorithm>
#include <climits>

#include "base/YKMemDataSet.h"
#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Consts.h"

namespace {

constexpr const char16_t* kUnit = u"Tds7Classes";

// sp_cursorfetch fetch types.
enum : int {
  ftFirst = 0x01, ftNext = 0x02, ftLast = 0x08, ftAbsolute = 0x10, ftRelative = 0x20, ftRefresh = 0x80, ftInfo = 0x100,
  ftPrevNoAdjust = 0x200, ftSkipUpdateCheck = 0x400,
};

// ROWSTAT of a row deleted from a keyset since the cursor opened.
constexpr int kRowDeleted = 2;

const char16_t* const SCursorRowChanged =
    u"The row has been changed or deleted on the server since it was fetched; refresh the dataset";

}  // namespace

void TTDS7RecordSet::InternalOpen() {
  if (IsServerCursor() && SmartFetchState() != 0)
    DatabaseError(u"The SmartFetch mode not allowed for server cursors");
  if (FCursorType == ctBaseTable && !ReadOnly && FCursorUpdate) {
    FlatBuffers = true;
    SetFetchRows(1);
    SetFetchAllSwitch(false);
  }
  // Opened again (a refresh): the old cursor goes first.
  if (IsServerCursorType(Command7().CursorType()) && Command7().CursorOpened()) Command7().CursorClose();
  FFirstDynamicFetch = true;
  FCursorRow = 0;
  FServerBookmark = 0;
  FPastEnd = false;
  TTDSRecordSet::InternalOpen();
}

void TTDS7RecordSet::ProcessNoResult(bool fetchBack) {
  if (Command7().CursorType() == ctDefaultResultSet) TTDSRecordSet::ProcessNoResult(fetchBack);
}

bool TTDS7RecordSet::RowDeletedInKeyset() {
  const auto& fields = Data().Fields();
  if (fields.Count() == 0) return false;
  const TKXFieldDesc& last = *fields.Items(fields.Count() - 1);
  if (!SameText(last.Name, u"ROWSTAT")) return false;
  const std::vector<TTDSValue>& values = RowValues();
  if (last.ColumnIndex < 0 || size_t(last.ColumnIndex) >= values.size()) return false;
  const TTDSValue& v = values[size_t(last.ColumnIndex)];
  if (v.IsNull || v.Data.empty()) return false;
  int64_t status = 0;
  for (size_t i = std::min<size_t>(v.Data.size(), 8); i-- > 0;) status = status << 8 | v.Data[i];
  return status == kRowDeleted;
}

int TTDS7RecordSet::FetchNextRow(int count, bool fetchBack) {
  if (!IsServerCursor()) return TTDSRecordSet::FetchNextRow(count, fetchBack);
  // Rows deleted from a keyset are passed over, one fetch each, in the same direction
  // (backwards from the last row).
  const bool toLast = FFetchFromBookmark && FBookmarkSize == 1 && FBookmarkValue == 2;
  for (bool first = true;; first = false) {
    const int read = FetchCursorRow(count, fetchBack || (toLast && !first), first);
    if (read == 0 || !RowDeletedInKeyset()) return read;
  }
}

void TTDS7RecordSet::DynamicMove(int to, int& fetchType, int& row) {
  const int from = FServerBookmark ? Data().PositionOf(FServerBookmark) : -1;
  row = 0;
  if (from >= 0 && to - from != 1 && to - from != -1) {
    fetchType = ftRelative, row = to - from;
  } else {
    fetchType = to < from || (from < 0 && to < 0) ? ftPrevNoAdjust : ftSkipUpdateCheck | ftNext;
  }
}

int TTDS7RecordSet::FetchCursorRow(int count, bool fetchBack, bool first) {
  TTDS7Command& cmd = Command7();
  TKXRecordBuffer& window = Data();
  int fetchType, row = 0, n = count;
  const TMSCursorType kind = CursorKind();
  const bool positioned = first && FFetchFromBookmark;
  if (kind == ctStatic || kind == ctKeyset) {
    fetchType = ftAbsolute;
    if (positioned && FBookmarkSize == 1 && FBookmarkValue == 2) {
      int total = 0, position = 0;
      cmd.CursorFetch(ftInfo, position, total);
      FCursorRow = total;
    } else if (positioned) {
      FCursorRow = FBookmarkSize == 1 ? 1 : int(std::clamp<int64_t>(FBookmarkValue, 0, INT32_MAX));
    } else if (first && window.RecordCount() > 0) {
      // On from the end of the window the fetch leaves.
      FCursorRow = int(fetchBack ? window.Bookmark(0) - 1 : window.Bookmark(window.RecordCount() - 1) + 1);
    } else if (fetchBack || !FPastEnd) {
      // One past the last row is as far as forward fetches go.
      FCursorRow += fetchBack ? -1 : 1;
    }
    row = FCursorRow;
  } else if (kind == ctDynamic) {
    if (positioned && FBookmarkSize == 1)
      fetchType = FBookmarkValue == 2 ? ftLast : ftFirst;
    else if (positioned)
      fetchType = ftRefresh;
    else if (FFirstDynamicFetch)
      fetchType = ftRelative, row = 1;
    else if (window.RecordCount() == 0)
      fetchType = fetchBack ? ftPrevNoAdjust : ftSkipUpdateCheck | ftNext;
    else
      DynamicMove(fetchBack ? -1 : window.RecordCount(), fetchType, row);
    FFirstDynamicFetch = false;
  } else {
    throw Exception(Format(u"Not allowed cursor type %d", {int(cmd.CursorType())}));
  }
  // The positioning request is served.
  if (positioned) FFetchFromBookmark = false;
  FLastFetchBack = fetchBack;
  if (fetchType == ftAbsolute && row < 1) {
    // Before the first row; a static cursor stays there rather than counting below 0.
    FCursorRow = 0;
    return 0;
  }
  int result = 0;
  const int status = cmd.CursorFetch(fetchType, row, n, [&] { result = TTDSRecordSet::FetchNextRow(count, fetchBack); });
  if (status != 0) result = 0;
  if (kind != ctDynamic) FPastEnd = result == 0 && !fetchBack;
  if (result == 0 && kind == ctDynamic) {
    // Past either end: the server's position goes back onto the row at that end.
    int back = 0, one = count;
    cmd.CursorFetch(fetchBack ? ftSkipUpdateCheck | ftNext : ftPrevNoAdjust, back, one);
    FLastFetchBack = false;
    const int n = window.RecordCount();
    FServerBookmark = n == 0 ? 0 : window.Bookmark(fetchBack ? 0 : n - 1);
  }
  return result;
}

void TTDS7RecordSet::InitFetchedBlock(TKXRecordBuffer::TBlock* block, bool fetchBack) {
  switch (Command7().CursorType()) {
    case ctStatic: case ctKeyset:
      block->FirstRecNo = FCursorRow;
      FServerBookmark = FCursorRow;
      break;
    case ctDynamic: {
      // The window's rows in order, from a high mark so that rows before the first
      // fetched still get positive numbers.
      constexpr int64_t kOrigin = int64_t(1) << 40;
      const TKXRecordBuffer& window = Data();
      const int n = window.RecordCount();
      block->FirstRecNo = n == 0 ? kOrigin : fetchBack ? window.Bookmark(0) - 1 : window.Bookmark(n - 1) + 1;
      FServerBookmark = block->FirstRecNo;
      break;
    }
    default: break;
  }
}

bool TTDS7RecordSet::FetchCurrentRow(uint8_t* rec, bool refresh) {
  TKXRecordBuffer& window = Data();
  const int64_t bookmark = window.Bookmark(window.CurrentPosition());
  int fetchType = ftAbsolute, row = int(bookmark), n = 1;
  if (CursorKind() == ctDynamic) {
    if (refresh && bookmark == FServerBookmark)
      fetchType = ftRefresh, row = 0;
    else
      DynamicMove(window.CurrentPosition(), fetchType, row);
  }
  FServerBookmark = 0;
  bool found = false;
  Command7().CursorFetch(fetchType, row, n, [&] {
    if (TTDSRecordSet::FetchNextRow(1, false) == 0 || RowDeletedInKeyset()) return;
    CopyRow(rec);
    found = true;
  });
  if (!found) return false;
  FServerBookmark = bookmark;
  if (CursorKind() != ctDynamic) FCursorRow = int(bookmark);
  return true;
}

void TTDS7RecordSet::PositionOnCurrent() {
  TKXRecordBuffer& window = Data();
  const uint8_t* current = window.CurrentRecord();
  if (!current) return;  // no row shown: the fetch buffer as it is
  if (window.Bookmark(window.CurrentPosition()) == FServerBookmark) return;
  // The row read goes into a record of its own, compared with the one held.
  std::unique_ptr<uint8_t[]> rec = window.AllocRecord();
  const auto free = ScopeExit([&] { window.FreeComplexFields(rec.get()); });
  bool same = FetchCurrentRow(rec.get(), false);
  for (int i = 0; same && i < window.Fields().Count(); ++i) {
    const TKXFieldDesc& f = *window.Fields().Items(i);
    if (!f.Hidden && f.ColumnIndex >= 0 && !f.IsBlob() && FieldChanged(f, current, rec.get())) same = false;
  }
  if (!same) {
    FServerBookmark = 0;
    DatabaseError(SCursorRowChanged);
  }
}

bool TTDS7RecordSet::RefreshCurrentFromCursor(const std::vector<const TKXFieldDesc*>& keys) {
  RTL_ASSERT(IsServerCursor() && Command7().CursorOpened(), kUnit);
  TKXRecordBuffer& window = Data();
  uint8_t* current = window.CurrentRecord();
  if (!current) return false;
  std::unique_ptr<uint8_t[]> rec = window.AllocRecord();
  const auto free = ScopeExit([&] { window.FreeComplexFields(rec.get()); });
  if (!FetchCurrentRow(rec.get(), true)) return false;
  // A dynamic cursor shows whatever row now stands there: it must be the same one.
  bool same = true;
  for (const TKXFieldDesc* key : keys)
    if (key->ColumnIndex >= 0 && !key->Hidden && !key->IsBlob() && FieldChanged(*key, current, rec.get())) same = false;
  for (int i = 0; i < window.Fields().Count(); ++i) {
    const TKXFieldDesc& f = *window.Fields().Items(i);
    // Not read from the server: kept as the record holds it.
    if (f.ColumnIndex < 0 || f.Hidden) PutFieldValue(window, rec.get(), f, window.GetFieldValue(current, f));
  }
  if (!same) {
    FServerBookmark = 0;
    return false;
  }
  window.UpdateItem(rec.get());
  return true;
}

// ---------------------------------------------------------------- row changes

String TTDS7RecordSet::CursorTableName() {
  const auto& fields = Data().Fields();
  RTL_ASSERT(fields.Count() > 0, kUnit);
  const TKXFieldDesc& first = *fields.Items(0);
  if (const auto* f = dynamic_cast<const TSqlFieldDesc*>(&first); f && !f->BaseTableName.empty())
    return f->BaseTableName;
  return first.TableInfo ? first.TableInfo->TableName : String();
}

int TTDS7RecordSet::AddFieldParams(const uint8_t* rec, const uint8_t* old) {
  TTDS7Command& cmd = Command7();
  const auto& fields = Data().Fields();
  RTL_ASSERT(fields.Count() > 0, kUnit);
  int added = 0;
  for (int i = 0; i < fields.Count(); ++i) {
    const TKXFieldDesc& f = *fields.Items(i);
    if (f.Hidden || f.ColumnIndex < 0) continue;
    const bool blob = f.IsBlob();
    const Variant value = Data().GetFieldValue(rec, f);
    const bool wanted = old ? blob || FieldChanged(f, old, rec) : blob || !(value.IsNull() || value.IsEmpty());
    if (!wanted) continue;
    cmd.InsertParam(added++, f.Name, pdInput, f.DataType, value);
  }
  return added;
}

void TTDS7RecordSet::RefreshBeforeChange() {
  const TTDSProtocol* p = Command7().GetProtocol();
  const TMSCursorType t = Command7().CursorType();
  if (p && p->TdsVersion() < TDS7Version72 && (t == ctDynamic || t == ctBaseTable)) Command7().CursorRefresh();
}

void TTDS7RecordSet::WithFieldParams(int added, const std::function<void()>& change) {
  {
    const auto failed = ScopeFail([this, added] { Command7().DeleteParams(0, added); });
    change();
  }
  Command7().DeleteParams(0, added);
}

int TTDS7RecordSet::CursorRecordCount() {
  const TTDS7Command& c = Command7();
  return IsServerCursor() && IsStaticCursor() && c.CursorOpened() ? c.CursorRowCount() : -1;
}

void TTDS7RecordSet::InternalAppend(const uint8_t* rec) {
  FServerBookmark = 0;  // the insert leaves the fetch buffer where the server puts it
  const int added = AddFieldParams(rec, nullptr);
  WithFieldParams(added, [&] { Command7().CursorInsert(CursorTableName(), added); });
  // A keyset shows the row at its end.
  TTDS7Command& c = Command7();
  if (c.CursorType() == ctKeyset && c.CursorRowCount() >= 0) c.SetCursorRowCount(c.CursorRowCount() + 1);
}

void TTDS7RecordSet::InternalUpdate(const uint8_t* rec) {
  const uint8_t* current = Data().CurrentRecord();
  RTL_ASSERT(current != nullptr, kUnit);
  PositionOnCurrent();
  RefreshBeforeChange();
  const int added = AddFieldParams(rec, current);
  WithFieldParams(added, [&] { Command7().CursorUpdate(CursorTableName(), added); });
}

void TTDS7RecordSet::InternalDelete() {
  PositionOnCurrent();
  RefreshBeforeChange();
  Command7().CursorDelete();
  FServerBookmark = 0;
  // The keyset keeps the row's place, which the record set passes over from now on.
  TTDS7Command& c = Command7();
  if (c.CursorType() == ctKeyset && c.CursorRowCount() > 0) c.SetCursorRowCount(c.CursorRowCount() - 1);
}
