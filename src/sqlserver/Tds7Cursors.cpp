// The record set's side of server cursors: fetching and scrolling through
// sp_cursorfetch, and row changes through sp_cursor.
#include "rtl/RtlException.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Consts.h"

namespace {

constexpr const char16_t* kUnit = u"Tds7Classes";

// sp_cursorfetch fetch types.
enum : int {
  ftNext = 0x02, ftAbsolute = 0x10, ftRelative = 0x20, ftRefresh = 0x80, ftInfo = 0x100,
  ftPrevNoAdjust = 0x200, ftSkipUpdateCheck = 0x400,
};

// ROWSTAT of a row deleted from a keyset since the cursor opened.
constexpr int kRowDeleted = 2;

}  // namespace

void TTDS7RecordSet::InternalOpen() {
  if (IsServerCursor() && SmartFetchState() != 0)
    DatabaseError(u"The SmartFetch mode not allowed for server cursors");
  if (FCursorType == ctBaseTable && !ReadOnly && FCursorUpdate) {
    FlatBuffers = true;
    SetFetchRows(1);
    SetFetchAllSwitch(false);
  }
  FFirstDynamicFetch = true;
  FCursorRow = 0;
  FPastEnd = false;
  FPosition = prqNone;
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
  // Rows deleted from a keyset are passed over, one fetch each, in the same direction.
  for (;;) {
    const int read = FetchCursorRow(count, fetchBack);
    if (read == 0 || !RowDeletedInKeyset()) return read;
  }
}

int TTDS7RecordSet::FetchCursorRow(int count, bool fetchBack) {
  TTDS7Command& cmd = Command7();
  int fetchType, row = 0, n = count;
  const TMSCursorType kind = CursorKind();
  if (kind == ctStatic || kind == ctKeyset) {
    fetchType = ftAbsolute;
    switch (FPosition) {
      case prqNone:
        // One past the last row is as far as forward fetches go.
        if (fetchBack || !FPastEnd) FCursorRow += fetchBack ? -1 : 1;
        break;
      case prqFirst: FCursorRow = 1; break;
      case prqRow: FCursorRow = FPositionRow; break;
      case prqLast: {
        int total = 0, position = 0;
        cmd.CursorFetch(ftInfo, position, total);
        FCursorRow = total;
        break;
      }
    }
    row = FCursorRow;
  } else if (kind == ctDynamic) {
    if (FFirstDynamicFetch)
      fetchType = ftRelative, row = 1;
    else if (FPosition != prqNone)
      fetchType = ftRefresh;
    else
      fetchType = fetchBack ? ftPrevNoAdjust : ftSkipUpdateCheck | ftNext;
    FFirstDynamicFetch = false;
  } else {
    throw Exception(Format(u"Not allowed cursor type %d", {int(cmd.CursorType())}));
  }
  FPosition = prqNone;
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
    // Past either end: the server's position goes back onto the last row seen.
    int back = 0, one = count;
    cmd.CursorFetch(fetchBack ? ftSkipUpdateCheck | ftNext : ftPrevNoAdjust, back, one);
    FLastFetchBack = false;
  }
  return result;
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
  try {
    change();
  } catch (...) {
    Command7().DeleteParams(0, added);
    throw;
  }
  Command7().DeleteParams(0, added);
}

void TTDS7RecordSet::InternalAppend(const uint8_t* rec) {
  const int added = AddFieldParams(rec, nullptr);
  WithFieldParams(added, [&] { Command7().CursorInsert(CursorTableName(), added); });
}

void TTDS7RecordSet::InternalUpdate(const uint8_t* rec) {
  const uint8_t* current = Data().CurrentRecord();
  RTL_ASSERT(current != nullptr, kUnit);
  RefreshBeforeChange();
  const int added = AddFieldParams(rec, current);
  WithFieldParams(added, [&] { Command7().CursorUpdate(CursorTableName(), added); });
}

void TTDS7RecordSet::InternalDelete() {
  RefreshBeforeChange();
  Command7().CursorDelete();
}
