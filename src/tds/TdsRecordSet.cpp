#include <cstring>

#include "rtl/RtlException.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"

namespace {

constexpr const char16_t* kUnit = u"TdsClasses";
const String SNotRows = u"SQL statement doesn't return rows";

template <class T>
void Store(uint8_t* dest, const T& v) {
  std::memcpy(dest, &v, sizeof v);
}

template <class T>
T Load(const TBytes& data) {
  T v{};
  std::memcpy(&v, data.data(), std::min(sizeof v, data.size()));
  return v;
}

// Field sub-types that mark a decimal column mapped to a float.
constexpr int kDecimalSubTypes = 0xCA;

// The braced text of a GUID's 16 wire bytes (the first three groups little-endian),
// upper-case digits.
void GuidText(const uint8_t* bytes, char (&text)[38]) {
  static constexpr uint8_t kByteOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* out = text;
  *out++ = '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    const uint8_t b = bytes[kByteOrder[i]];
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0xF];
  }
  *out = '}';
}

}  // namespace

TTDSRecordSet::TTDSRecordSet() { SetFetchAllSwitch(true); }

void TTDSRecordSet::SetCommand(std::unique_ptr<TKXCommand> command) {
  TSqlRecordSet::SetCommand(std::move(command));
  FTdsCommand = dynamic_cast<TTDSCommand*>(GetCommand());
}

// --- open and close ---

void TTDSRecordSet::InternalPrepare() {
  try {
    ApplyCursorType();
    TSqlRecordSet::InternalPrepare();
    if (FServerFlag) FTdsCommand->SetCommandType(FTdsCommand->Context().Columns().empty() ? 1 : 2);
  } catch (...) {
    InternalUnPrepare();
    throw;
  }
}

void TTDSRecordSet::InternalUnPrepare() {
  try {
    TSqlRecordSet::InternalUnPrepare();
  } catch (...) {
    FTdsCommand->SetCursorState(csInactive);
    FTdsCommand->SetCommandType(0);
    throw;
  }
  FTdsCommand->SetCursorState(csInactive);
  FTdsCommand->SetCommandType(0);
}

void TTDSRecordSet::InternalOpen() {
  try {
    TSqlRecordSet::InternalOpen();
  } catch (...) {
    DrainAllResults();
    throw;
  }
}

void TTDSRecordSet::InternalClose() {
  TTDSCommand& c = *FTdsCommand;
  if (c.FNonBlocking && !c.FRequestResultSet) BreakFetch();
  auto finish = [&] {
    c.SetCursorState(csInactive);
    if (!Prepared()) c.SetCommandType(0);
    c.Close();
    FFetchStarted = false;
  };
  try {
    if (c.FOpenNext)
      DrainResults(true);
    else
      DrainAllResults();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TTDSRecordSet::Reopen() {
  DrainAllResults();
  FFetchStarted = false;
  TSqlRecordSet::Reopen();
}

void TTDSRecordSet::Disconnect() {
  DrainAllResults();
  TSqlRecordSet::Disconnect();
  const TCursorState s = FTdsCommand->GetCursorState();
  if (s == csFetching || s == csFetchingAll) FTdsCommand->SetCursorState(csFetched);
}

bool TTDSRecordSet::CanDisconnect() { return !FTdsCommand->Context().ResultEnded(); }

bool TTDSRecordSet::RowsReturn() {
  return FTdsCommand->CommandType() != 0 ? FTdsCommand->CommandType() == 2 : FTdsCommand->HasResultSet();
}

void TTDSRecordSet::ExecCommand(int iters, int offset) {
  if (!FServerFlag) return;
  TTDSCommand& c = *FTdsCommand;
  if (!Prepared() && !c.HasResultSet()) ApplyCursorType();
  try {
    TSqlRecordSet::ExecCommand(iters, offset);
  } catch (...) {
    if (c.CommandType() != 2) c.SetCursorState(csInactive);
    throw;
  }
  if (c.HasResultSet()) {
    c.SetCommandType(2);
  } else {
    c.SetCommandType(1);
    c.SetCursorState(csInactive);
  }
}

// --- field descriptions ---

void TTDSRecordSet::CreateFieldDescs() {
  TTDSCommand& c = *FTdsCommand;
  if (!FServerFlag) c.SetCommandType(2);
  if (c.CommandType() == 0 || (c.FIsSProc && c.GetCursorState() <= csExecuting)) {
    c.SetDescribeOnly(true);
    try {
      ExecCommand(1, 0);
    } catch (...) {
      c.SetDescribeOnly(false);
      throw;
    }
    c.SetDescribeOnly(false);
    BuildFieldDescs();
    DrainAllResults();
    if (!Prepared()) c.SetCursorState(csInactive);
  } else if (FServerFlag) {
    BuildFieldDescs();
  }
}

void TTDSRecordSet::BuildFieldDescs() {
  auto& fields = Data().Fields();
  TablesInfo().BeginUpdate();
  const int columns = int(FTdsCommand->Context().Columns().size());
  for (int i = 0; i < columns; ++i) {
    std::unique_ptr<TKXFieldDesc> field = CreateFieldDesc();
    CreateColumnFieldDesc(field, i);
    if (!field) continue;
    field->FieldNo = fields.Count() + 1;
    fields.Add(field.release());
  }
  TablesInfo().EndUpdate();
  if (fields.Count() == 0) {
    DrainAllResults();
    DatabaseError(SNotRows);
  }
  FillTablesAliases();
}

// --- fetching ---

bool TTDSRecordSet::FetchingAccessible(bool fetchBack) {
  TTDSCommandContext& ctx = FTdsCommand->Context();
  if (!FFetchStarted) {
    FFetchStarted = true;
    FCursorFetch = false;
    AllocFetchBuffer();
    Data().SetRowsPerBlock(FetchRows());
    FLastFetchBack = false;
    if (IsStaticCursor()) FFetchFromBookmark = true;
    FBookmarkValue = 1;
    FBookmarkSize = 8;
    auto& fields = Data().Fields();
    for (int i = 0; i < fields.Count(); ++i) {
      auto* f = dynamic_cast<TSqlFieldDesc*>(fields.Items(i));
      if (auto* table = f && f->IsTimestamp ? dynamic_cast<TSqlTableInfo*>(f->TableInfo) : nullptr)
        table->SetMaxTimestamp(0);
    }
  }
  FRowValues.assign(ctx.Columns().size(), TTDSValue{});
  if (UsesCursorFetch()) return false;
  return FetchNextRow(FetchRows(), fetchBack) > 0;
}

int TTDSRecordSet::FetchNextRow(int count, bool fetchBack) {
  try {
    if (FTdsCommand->GetProtocol() && FTdsCommand->Context().FetchRow(FRowValues, false)) return count;
  } catch (const std::exception& e) {
    ProcessFetchedException(e);
    throw;
  }
  ProcessNoResult(fetchBack);
  return 0;
}

void TTDSRecordSet::FetchBlock(TKXRecordBuffer::TBlock* block, bool fetchBack, int& rowCount) {
  TTDSCommandContext& ctx = FTdsCommand->Context();
  rowCount = 0;
  try {
    for (int i = 0; i < FetchRows(); ++i) {
      if (i > 0) ctx.FetchRow(FRowValues, false);
      CopyRow(Data().BlockRecord(block, i));
      ++rowCount;
      if (!ctx.RowTokenCurrent() || ctx.ResultEnded()) {
        if (IsServerCursor()) return;
        ProcessNoResult(fetchBack);
        DrainResults(true);
        FTdsCommand->SetCursorState(csFetched);
        return;
      }
    }
    if (SmartFetchState() == 3) {
      DrainResults(false);
      FTdsCommand->SetCursorState(csFetched);
    }
  } catch (...) {
    DrainResults(false);
    throw;
  }
}

void TTDSRecordSet::ProcessNoResult(bool) {
  TTDSCommandContext& ctx = FTdsCommand->Context();
  if (ctx.RowTokenCurrent() && !ctx.ResultEnded()) return;
  FTdsCommand->FCanReadParams = true;
  if (FTdsCommand->OnReadEndOfRows) FTdsCommand->OnReadEndOfRows();
  ctx.ResetResults();
  FTdsCommand->SetCursorState(csFetched);
}

void TTDSRecordSet::DrainResults(bool final) {
  TTDSCommand& c = *FTdsCommand;
  TTDSProtocol* p = c.GetProtocol();
  if (!p) return;
  bool attention = false;
  {
    p->Lock();
    try {
      TTDSCommandContext& ctx = c.Context();
      if (ctx.RowTokenCurrent()) {
        if (!final && !ctx.LastPacket() && p->SupportsAttention()) {
          ctx.SendAttention();
          attention = true;
        }
        std::vector<TTDSValue> scratch(ctx.Columns().size());
        while (ctx.FetchRow(scratch, true)) {
        }
      } else if (!final && !ctx.LastPacket()) {
        ctx.DiscardResponse();
      }
    } catch (...) {
      p->Unlock();
      throw;
    }
    p->Unlock();
  }
  if (!Prepared() && c.GetProtocol()->IsFree()) c.ReleaseExtraConnection(attention);
}

void TTDSRecordSet::DrainAllResults() {
  TTDSCommand* c = FTdsCommand;
  if (!c || !c->GetProtocol()) return;
  // Binds the context to the connection the rows come from before anything is read.
  if (!c->Context().Protocol()) return;
  do DrainResults(false);
  while (c->Context().Protocol() && !c->Context().LastPacket());
  c->Context().ClearResultState();
}

bool TTDSRecordSet::HasNextResult() { return FTdsCommand->Context().ResultEnded(); }

bool TTDSRecordSet::CheckNextResult() {
  TTDSCommandContext& ctx = FTdsCommand->Context();
  // Rows of the current result not fetched are read away first, so that no row's
  // bytes are taken for tokens.
  if (ctx.RowTokenCurrent()) DrainResults(true);
  ctx.ResetResults();
  ctx.ProcessResponse();
  if (!ctx.HasColumns() || ctx.Columns().empty()) return false;
  FTdsCommand->SetCursorState(csExecuted);
  return true;
}

void TTDSRecordSet::AssignToNextResult() { throw Exception(u"Not implemented yet"); }

int TTDSRecordSet::BytesToChars(const TKXFieldDesc& field, int length) {
  return IsWideField(field) ? length / 2 : length;
}

int TTDSRecordSet::CharsToBytes(const TKXFieldDesc& field, int length) {
  return IsWideField(field) ? length : length * 2;
}

bool TTDSRecordSet::FieldChanged(const TKXFieldDesc& field, const uint8_t* recA, const uint8_t* recB) {
  if (field.IsBlob()) {
    const TBlob* blob = TKXRecordBuffer::GetBlob(recB, field);
    return blob && blob->CanRollback();
  }
  return Data().GetFieldValue(recA, field) != Data().GetFieldValue(recB, field);
}

// --- rows into records ---

void TTDSRecordSet::CopyRow(uint8_t* rec) {
  auto& fields = Data().Fields();
  for (int i = 0; i < fields.Count(); ++i) {
    const TKXFieldDesc& f = *fields.Items(i);
    if (f.ColumnIndex >= 0 && !f.Hidden) CopyColumnToRecord(f, rec);
  }
}

void TTDSRecordSet::PutText(const TKXFieldDesc& field, const TTDSColumnInfo& column, const TTDSValue& value,
                            uint8_t* dest) {
  TTDSCommandContext& ctx = FTdsCommand->Context();
  const bool national = column.TypeInfo && column.TypeInfo->NationalText;
  const bool wideTarget = field.DataType == dtWideString || field.DataType == dtExtWideString;
  const int size = int(value.Data.size());
  const bool trim = GetTrimFlag(field.Fixed);
  const size_t limit = size_t(field.Length);
  TStringHeap& heap = Data().StringHeap();
  // In the record itself: up to the first NUL, trailing blanks trimmed when asked, then a NUL.
  auto putInRecord = [trim, dest](const auto* text, size_t n) {
    using C = std::remove_cv_t<std::remove_pointer_t<decltype(text)>>;
    while (trim && n > 0 && text[n - 1] == C(' ')) --n;
    n = std::min(n, std::basic_string_view<C>(text, n).find(C(0)));
    std::memcpy(dest, text, n * sizeof(C));
    Store(dest + n * sizeof(C), C(0));
  };
  if (wideTarget) {
    String text = TTDSValueConv::DecodeText(value.Data.data(), size,
                                            national ? nullptr : &ctx.GetCollationEncoding(column.Collation));
    if (text.size() > limit) text.resize(limit);
    if (field.Fixed && text.size() < limit) text.append(limit - text.size(), u' ');
    if (field.DataType == dtExtWideString) return Store(dest, heap.AllocWideStr(text, trim));
    return putInRecord(text.data(), text.size());
  }
  // 8-bit text: the bytes as received, or national text in the client's code page.
  TBytes converted;
  const TBytes* bytes = &value.Data;
  if (national) converted = Encoding::Default().GetBytes(TTDSValueConv::DecodeText(value.Data.data(), size, nullptr));
  if (national || bytes->size() > limit || (field.Fixed && bytes->size() < limit)) {
    if (!national) converted = value.Data;
    converted.resize(field.Fixed ? limit : std::min(converted.size(), limit), ' ');
    bytes = &converted;
  }
  const auto* chars = reinterpret_cast<const char*>(bytes->data());
  if (field.DataType == dtExtString) return Store(dest, heap.AllocStr(std::string_view(chars, bytes->size()), trim));
  putInRecord(chars, bytes->size());
}

void TTDSRecordSet::CopyColumnToRecord(const TKXFieldDesc& field, uint8_t* rec) {
  TTDSCommandContext& ctx = FTdsCommand->Context();
  if (field.ColumnIndex >= int(ctx.Columns().size()) || field.ColumnIndex >= int(FRowValues.size()))
    throw Exception(SFieldIndexError);
  const TTDSColumnInfo& column = ctx.Columns()[field.ColumnIndex];
  const TTDSValue& value = FRowValues[field.ColumnIndex];
  const int type = field.DataType;
  uint8_t* dest = TKXRecordBuffer::FieldData(rec, field);
  TKXRecordBuffer::SetNull(rec, field, value.IsNull);
  if (value.IsNull) {
    if (type == dtExtString || type == dtExtWideString || type == dtExtVarBytes) Store(dest, (void*)nullptr);
    if (type == dtBlob || type == dtMemo || type == dtWideMemo || type == dtXML)
      TKXRecordBuffer::SetObject(rec, field, CreateBlob(field));
    if (type == dtVariant) TKXRecordBuffer::SetObject(rec, field, new TVariantObject);
    return;
  }
  const TBytes& data = value.Data;
  const int size = int(data.size());
  if (auto* sql = field.TableInfo ? dynamic_cast<const TSqlFieldDesc*>(&field) : nullptr; sql && sql->IsTimestamp) {
    RTL_ASSERT(size == 8, kUnit);
    uint64_t stamp = 0;
    for (uint8_t b : data) stamp = stamp << 8 | b;
    if (auto* table = dynamic_cast<TSqlTableInfo*>(field.TableInfo); table && stamp > table->MaxTimestamp())
      table->SetMaxTimestamp(stamp);
  }
  auto copyFirst = [&](size_t n) {
    RTL_ASSERT(data.size() >= n, kUnit);
    std::memcpy(dest, data.data(), n);
  };
  switch (type) {
    case dtString:
    case dtExtString:
    case dtWideString:
    case dtExtWideString: return PutText(field, column, value, dest);
    case dtInt8:
    case dtUInt8: return copyFirst(1);
    case dtInt16:
    case dtUInt16: return copyFirst(2);
    case dtInt32:
    case dtUInt32: return copyFirst(4);
    case dtSingle:
      // REAL arrives as 4 bytes; a FLOAT in a single field is narrowed by value.
      if (size == 8) return Store(dest, float(Load<double>(data)));
      return copyFirst(4);
    case dtInt64:
    case dtUInt64: return copyFirst(8);
    case dtFloat: {
      double d;
      if (field.SubDataType & kDecimalSubTypes)
        d = TTDSValueConv::DecimalToDouble(column.Precision, column.Scale, data.data(), size);
      else if (size == 4)
        d = Load<float>(data);  // a REAL: converted by value
      else if (size == 8)
        d = Load<double>(data);
      else
        throw Exception(Format(u"Unknown TDS_FLTNTYPE Data.Size %d", {size}));
      return Store(dest, d);
    }
    case dtCurrency: return Store(dest, TTDSValueConv::MoneyToDouble(data.data(), size));
    case dtBCD: {
      const Currency c = field.SubDataType == 202 ? TTDSValueConv::DecodeMoney(data.data(), size)
                                                  : TTDSValueConv::DecimalToCurrency(column.Precision, column.Scale,
                                                                                     data.data(), size);
      return Store(dest, c);
    }
    case dtFMTBCD: return Store(dest, TTDSValueConv::DecimalToBcd(column.Precision, column.Scale, data.data(), size));
    case dtDate:
    case dtTime:
    case dtDateTime: return Store(dest, double(ctx.DecodeDateTime(column.TypeByte, column.Scale, data.data(), size)));
    case dtSQLTimeStamp: {
      TSQLTimeStamp stamp{};
      ctx.DecodeTimeStamp(column.TypeByte, column.Scale, size, data.data(), stamp);
      return Store(dest, stamp);
    }
    case dtSQLTimeStampOffset: {
      TSQLTimeStampOffset stamp{};
      TTDSValueConv::DecodeDateTimeOffset(column.Scale, size, data.data(), stamp);
      return Store(dest, stamp);
    }
    case dtBoolean: return Store(dest, int16_t(size > 0 && data[0] != 0 ? -1 : 0));
    case dtBytes:
      if (size > field.Length)
        throw EAssertionFailed(Format(u"ConvertToBytes Size %d > Field.Length %d", {size, field.Length}), kUnit, __LINE__);
      std::memset(dest, 0, size_t(field.Length));
      std::memcpy(dest, data.data(), size_t(size));
      return;
    case dtVarBytes:
      if (size > field.Length)
        throw EAssertionFailed(Format(u"ConvertToVarBytes Size %d > Field.Length %d", {size, field.Length}), kUnit, __LINE__);
      Store(dest, uint16_t(size));
      std::memcpy(dest + 2, data.data(), size_t(size));
      return;
    case dtExtVarBytes: {
      const size_t room = 2 + size_t(field.Fixed ? std::max(field.Length, size) : size);
      auto* buf = static_cast<uint8_t*>(Data().StringHeap().NewBuf(room));
      std::memset(buf, 0, room);
      Store(buf, uint16_t(size));
      std::memcpy(buf + 2, data.data(), size_t(size));
      return Store(dest, buf);
    }
    case dtBlob:
    case dtMemo:
    case dtWideMemo:
    case dtXML: {
      TBlob* blob = CreateBlob(field);
      TKXRecordBuffer::SetObject(rec, field, blob);
      blob->SetTrackChanges(false);
      const int kind = type == dtMemo || type == dtWideMemo ? (IsWideField(field) ? 1 : 0) : 2;
      ctx.FillBlob(value, *blob, column.Collation, kind);
      blob->SetTrackChanges(true);
      return;
    }
    case dtVariant: {
      auto* object = new TVariantObject;
      TKXRecordBuffer::SetObject(rec, field, object);
      object->Value = ctx.DecodeSqlVariant(value);
      if (object->Value.IsEmpty() || object->Value.IsNull()) TKXRecordBuffer::SetNull(rec, field, true);
      return;
    }
    case dtGuid: {
      RTL_ASSERT(size == 16, kUnit);
      char text[38];
      GuidText(data.data(), text);
      const size_t brace = UidWithBraces() ? 0 : 1;  // without braces: the text between them
      const size_t n = std::min(sizeof text - 2 * brace, size_t(field.Length));
      std::memcpy(dest, text + brace, n);
      dest[n] = 0;
      return;
    }
    default: RTL_ASSERT(false, kUnit);
  }
}
