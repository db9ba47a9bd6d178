#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"

namespace {

constexpr const char16_t* kUnit = u"TdsClasses";
const String SNotRows = u"SQL statement doesn't return rows";

template <class T>
void Store(uint8_t* dest, const T& v) {
  std::memcpy(dest, &v, sizeof v);
}

// The value at data; the caller has checked that sizeof(T) bytes are there.
template <class T>
T Load(const uint8_t* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

// Length prefixes read from the packet buffer in place (the caller has checked that the
// prefix is there), for TTDSCommandContext::ReadValueLengthOf.
struct TInPlaceSource {
  const uint8_t* at;
  uint8_t ReadByte() { return *at++; }
  uint16_t ReadUInt16() { return Next<uint16_t>(); }
  int32_t ReadInt32() { return Next<int32_t>(); }
  template <class T>
  T Next() {
    const T v = Load<T>(at);
    at += sizeof(T);
    return v;
  }
};

// The text of a GUID's 16 wire bytes (the first three groups little-endian), upper-case
// digits, braced or not: 38 or 36 characters into text, no NUL.
void GuidText(const uint8_t* bytes, bool braces, char* text) {
  static constexpr uint8_t kByteOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  // The two digits of each byte value as they lie in memory.
  static constexpr auto kPairs = [] {
    std::array<uint16_t, 256> pairs{};
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      const uint8_t first = uint8_t(kDigits[b >> 4]), second = uint8_t(kDigits[b & 0xF]);
      pairs[size_t(b)] = std::endian::native == std::endian::little ? uint16_t(first | second << 8)
                                                                    : uint16_t(first << 8 | second);
    }
    return pairs;
  }();
  if (braces) *text++ = '{';
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) std::memcpy(text + kAt[i], &kPairs[bytes[kByteOrder[i]]], 2);
  text[8] = text[13] = text[18] = text[23] = '-';
  if (braces) text[36] = '}';
}

}  // namespace

TTDSRecordSet::TTDSRecordSet() { SetFetchAllSwitch(true); }

void TTDSRecordSet::SetCommand(std::unique_ptr<TKXCommand> command) {
  TSqlRecordSet::SetCommand(std::move(command));
  FTdsCommand = dynamic_cast<TTDSCommand*>(GetCommand());
}

// --- open and close ---

void TTDSRecordSet::InternalPrepare() {
  const auto unprepare = ScopeFail([this] { InternalUnPrepare(); });
  ApplyCursorType();
  TSqlRecordSet::InternalPrepare();
  if (FServerFlag) FTdsCommand->SetCommandType(FTdsCommand->Context().Columns().empty() ? 1 : 2);
}

void TTDSRecordSet::InternalUnPrepare() {
  const auto inactive = ScopeExit([this] {
    FTdsCommand->SetCursorState(csInactive);
    FTdsCommand->SetCommandType(0);
  });
  TSqlRecordSet::InternalUnPrepare();
}

void TTDSRecordSet::InternalOpen() {
  const auto drain = ScopeFail([this] { DrainAllResults(); });
  TSqlRecordSet::InternalOpen();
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
  {
    const auto finishFailed = ScopeFail(finish);
    if (c.FOpenNext)
      DrainResults(true);
    else
      DrainAllResults();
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
  {
    const auto inactive = ScopeFail([&c] {
      if (c.CommandType() != 2) c.SetCursorState(csInactive);
    });
    TSqlRecordSet::ExecCommand(iters, offset);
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
    {
      const auto described = ScopeExit([&c] { c.SetDescribeOnly(false); });
      ExecCommand(1, 0);
    }
    BuildFieldDescs();
    DrainAllResults();
    if (!Prepared()) c.SetCursorState(csInactive);
  } else if (FServerFlag) {
    BuildFieldDescs();
  }
}

void TTDSRecordSet::BuildFieldDescs() {
  FConversions.clear();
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
    FPlanFor.reset();  // a new result: a new plan
    FCursorFetch = false;
    AllocFetchBuffer();
    Data().SetRowsPerBlock(FetchRows());
    FLastFetchBack = false;
    if (IsStaticCursor()) FFetchFromBookmark = true;
    FBookmarkValue = 1;
    FBookmarkSize = 8;
    auto& fields = Data().Fields();
    // CopyRow and ReadRow write each of these in every record they fill.
    std::vector<int> filled;
    for (int i = 0; i < fields.Count(); ++i) {
      const TKXFieldDesc* field = fields.Items(i);
      if (field->ColumnIndex >= 0 && !field->Hidden) filled.push_back(field->FieldNo);
      auto* f = dynamic_cast<const TSqlFieldDesc*>(field);
      if (auto* table = f && f->IsTimestamp ? dynamic_cast<TSqlTableInfo*>(f->TableInfo) : nullptr)
        table->SetMaxTimestamp(0);
    }
    Data().SetFilledFields(filled);
  }
  // Kept across blocks: each read resets every value.
  FRowValues.resize(ctx.Columns().size());
  // The plan holds for every block of the result; a server cursor's fetches describe
  // the columns afresh, and the options the writers took may have changed.
  const TPlanFor planFor{ctx.Columns().data(), ctx.Columns().size(), TrimFixedChar(), TrimVarChar(), UidWithBraces()};
  if (!FPlanFor || *FPlanFor != planFor || IsServerCursor()) {
    BuildPlan();
    FPlanFor = planFor;
  }
  if (UsesCursorFetch()) return false;
  // A plan reads every row of the block, the first too, in FetchBlock; a server cursor
  // fetches its rows one by one through FetchNextRow.
  FFirstRowRead = FPlan.empty() || IsServerCursor();
  if (FFirstRowRead) return FetchNextRow(FetchRows(), fetchBack) > 0;
  if (FTdsCommand->GetProtocol() && ctx.RowTokenCurrent() && !ctx.ResultEnded()) return true;
  ProcessNoResult(fetchBack);
  return false;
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
  FPlanBlock = block;
  FPlanRow = 0;
  const std::unique_ptr<TTDSDeadlineScope> deadline = FTdsCommand->ReadDeadline();
  try {
    if (FFirstRowRead) {
      CopyRow(Data().BlockRecord(block, 0));
      rowCount = FPlanRow = 1;
    }
    if (!FPlan.empty()) {
      ctx.FetchRows(*this, FetchRows() - rowCount);
      rowCount = FPlanRow;
      if (FPlanFailure) std::rethrow_exception(std::exchange(FPlanFailure, nullptr));
    } else {
      for (; rowCount < FetchRows() && ctx.RowTokenCurrent() && !ctx.ResultEnded(); ++rowCount) {
        ctx.FetchRow(FRowValues, false);
        CopyRow(Data().BlockRecord(block, rowCount));
      }
    }
    // The rows stopped at a cancel of the time-out: no end of the result.
    FTdsCommand->CheckTimedOut();
    if (!ctx.RowTokenCurrent() || ctx.ResultEnded()) {
      if (IsServerCursor()) return;
      ProcessNoResult(fetchBack);
      DrainResults(true);
      FTdsCommand->SetCursorState(csFetched);
      return;
    }
    if (SmartFetchState() == 3) {
      DrainResults(false);
      FTdsCommand->SetCursorState(csFetched);
    }
  } catch (...) {
    if (!FPlan.empty()) rowCount = FPlanRow;
    // The row being read never becomes an item: the blobs and objects it took go now.
    if (rowCount < FetchRows()) Data().FreeComplexFields(Data().BlockRecord(block, rowCount));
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
    TTDSProtocolGuard guard(p);
    TTDSCommandContext& ctx = c.Context();
    try {
      // A row token left current after the end of its result has no rows to read: the
      // rest of the response is discarded, else draining never gets on.
      if (ctx.StreamBroken()) {
        ctx.AbandonResponse();  // nothing more comes: closing goes on without it
      } else if (ctx.RowTokenCurrent() && !ctx.ResultEnded()) {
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
      // The stream broke under the drain: the rest is lost with it, and closing goes on.
      if (!ctx.StreamBroken()) throw;
      ctx.AbandonResponse();
    }
  }
  TTDSProtocol* now = c.GetProtocol();
  if (!Prepared() && now && (now->IsFree() || now->Broken())) c.ReleaseExtraConnection(attention || now->Broken());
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

void TTDSRecordSet::PutNull(const TKXFieldDesc& field, uint8_t* rec) {
  const int type = field.DataType;
  TKXRecordBuffer::SetNull(rec, field, true);
  if (type == dtExtString || type == dtExtWideString || type == dtExtVarBytes)
    Store(TKXRecordBuffer::FieldData(rec, field), (void*)nullptr);
  if (type == dtBlob || type == dtMemo || type == dtWideMemo || type == dtXML)
    TKXRecordBuffer::SetObject(rec, field, CreateBlob(field));
  if (type == dtVariant) TKXRecordBuffer::SetObject(rec, field, new TVariantObject);
}

void TTDSRecordSet::CopyColumnToRecord(const TKXFieldDesc& field, uint8_t* rec) {
  TTDSCommandContext& ctx = FTdsCommand->Context();
  if (field.ColumnIndex >= int(ctx.Columns().size()) || field.ColumnIndex >= int(FRowValues.size()))
    throw Exception(SFieldIndexError);
  const TTDSColumnInfo& column = ctx.Columns()[field.ColumnIndex];
  const TTDSValue& value = FRowValues[field.ColumnIndex];
  if (value.IsNull) return PutNull(field, rec);
  if (Converts(field)) {
    TFetchConversion& conversion = ConversionOf(field, column);
    TKXRecordBuffer::SetNull(rec, field, false);
    return PutConverted(field, conversion, [&](uint8_t* at) { CopyColumnToRecord(conversion.Fetched, at); }, rec);
  }
  TKXRecordBuffer::SetNull(rec, field, false);
  const int type = field.DataType;
  if (type == dtBlob || type == dtMemo || type == dtWideMemo || type == dtXML) {
    TBlob* blob = CreateBlob(field);
    TKXRecordBuffer::SetObject(rec, field, blob);
    blob->SetTrackChanges(false);
    const int kind = type == dtMemo || type == dtWideMemo ? (IsWideField(field) ? 1 : 0) : 2;
    ctx.FillBlob(value, *blob, column.Collation, kind);
    blob->SetTrackChanges(true);
    return;
  }
  if (type == dtVariant) {
    auto* object = new TVariantObject;
    TKXRecordBuffer::SetObject(rec, field, object);
    object->Value = ctx.DecodeSqlVariant(value);
    if (object->Value.IsEmpty() || object->Value.IsNull()) TKXRecordBuffer::SetNull(rec, field, true);
    return;
  }
  // An empty value's bytes: a valid address all the same, as in a packet.
  static constexpr uint8_t kEmpty = 0;
  const uint8_t* data = value.Data.empty() ? &kEmpty : value.Data.data();
  const TColumnStep step = MakeStep(field, column);
  step.Put(*this, step, data, int(value.Data.size()), rec);
}

namespace {

bool IsObjectType(int t) { return t == dtBlob || t == dtMemo || t == dtWideMemo || t == dtXML || t == dtVariant; }

[[noreturn]] void ConversionFailed(const TKXFieldDesc& field, const String& why) {
  DatabaseError(Format(u"Value of field %s cannot be converted: %s", {field.Name, why}));
}

template <class T>
void PutInteger(const TKXFieldDesc& field, const Variant& v, uint8_t* dest) {
  if constexpr (std::is_signed_v<T>) {
    const int64_t n = v.AsInt64();
    if (n < int64_t(std::numeric_limits<T>::min()) || n > int64_t(std::numeric_limits<T>::max()))
      ConversionFailed(field, v.AsString() + u" is out of range");
    Store(dest, T(n));
  } else {
    const String text = v.AsString();
    if (text.starts_with(u"-")) ConversionFailed(field, text + u" is out of range");
    const uint64_t n = v.AsUInt64();
    if (n > uint64_t(std::numeric_limits<T>::max())) ConversionFailed(field, v.AsString() + u" is out of range");
    Store(dest, T(n));
  }
}

// The value into field of rec as the field's data type (not null).
void PutVariant(TStringHeap& heap, const TKXFieldDesc& field, const Variant& v, uint8_t* rec) {
  uint8_t* dest = TKXRecordBuffer::FieldData(rec, field);
  try {
    switch (field.DataType) {
      case dtString: case dtFixedChar: case dtExtString: {
        const std::string text = v.AsAnsiString().Bytes;
        if (int64_t(text.size()) > field.Length) ConversionFailed(field, u"the text is longer than the field");
        return TKXRecordBuffer::PutText(heap, rec, field, text);
      }
      case dtWideString: case dtFixedWideChar: case dtExtWideString: {
        const String text = v.AsString();
        if (int64_t(text.size()) > field.Length) ConversionFailed(field, u"the text is longer than the field");
        return TKXRecordBuffer::PutWideText(heap, rec, field, text);
      }
      case dtInt8: return PutInteger<int8_t>(field, v, dest);
      case dtInt16: return PutInteger<int16_t>(field, v, dest);
      case dtInt32: return PutInteger<int32_t>(field, v, dest);
      case dtInt64: return PutInteger<int64_t>(field, v, dest);
      case dtUInt8: return PutInteger<uint8_t>(field, v, dest);
      case dtUInt16: return PutInteger<uint16_t>(field, v, dest);
      case dtUInt32: return PutInteger<uint32_t>(field, v, dest);
      case dtUInt64: return PutInteger<uint64_t>(field, v, dest);
      case dtSingle: return Store(dest, float(v.AsDouble()));
      case dtFloat: return Store(dest, v.AsDouble());
      case dtBCD: return Store(dest, v.AsCurrency().Raw());
      case dtFMTBCD: return Store(dest, v.AsBcd());
      case dtSQLTimeStamp: return Store(dest, v.AsSQLTimeStamp());
      default: ConversionFailed(field, u"no conversion to its data type");
    }
  } catch (const EVariantError& e) {
    ConversionFailed(field, e.Message());
  } catch (const EConvertError& e) {
    ConversionFailed(field, e.Message());
  }
}

}  // namespace

TTDSRecordSet::TFetchConversion& TTDSRecordSet::ConversionOf(const TKXFieldDesc& field,
                                                             const TTDSColumnInfo& column) const {
  TFetchConversion* c = nullptr;
  for (auto& each : FConversions)
    if (each->For == &field) c = each.get();
  if (!c) c = FConversions.emplace_back(std::make_unique<TFetchConversion>()).get();
  TKXFieldDesc& f = c->Fetched;
  const bool current = c->For == &field && f.DataType == field.FetchType && f.ColumnIndex == field.ColumnIndex &&
                       f.Length == field.Length && f.Scale == field.Scale &&
                       (IsObjectType(f.DataType) || c->Inner.Column == &column);
  if (current) return *c;
  c->For = &field;
  f = TKXFieldDesc();
  f.Name = field.Name;
  f.DataType = field.FetchType;
  f.SubDataType = field.SubDataType;
  f.Length = field.Length;
  f.Scale = field.Scale;
  f.Fixed = field.Fixed;
  f.ColumnIndex = field.ColumnIndex;
  f.FieldNo = 1;
  f.Offset = sizeof(uint64_t);  // after the null flag, aligned
  c->Scratch.assign((f.Offset + size_t(TKXRecordBuffer::DataSize(f)) + 2 * sizeof(uint64_t)) / sizeof(uint64_t), 0);
  c->Inner = IsObjectType(f.DataType) ? TColumnStep{} : MakeStep(f, column);
  return *c;
}

template <class F>
void TTDSRecordSet::PutConverted(const TKXFieldDesc& field, TFetchConversion& conversion, F&& fetch, uint8_t* rec) {
  uint8_t* at = conversion.Rec();
  std::memset(at, 0, conversion.Scratch.size() * sizeof(uint64_t));
  const TKXFieldDesc& fetched = conversion.Fetched;
  // A blob the fetch makes goes with the value taken from it, or with a failure.
  const auto release = ScopeExit([&] {
    if (!IsObjectType(fetched.DataType)) return;
    if (TSharedObject* object = TKXRecordBuffer::GetObject(at, fetched)) object->Release();
  });
  fetch(at);
  const Variant value = Data().GetFieldValue(at, fetched);
  if (value.IsNull()) return PutNull(field, rec);
  PutVariant(Data().StringHeap(), field, value, rec);
}

struct TTDSRecordSet::TWriters {
  static uint8_t* Dest(uint8_t* rec, const TKXFieldDesc& field) { return TKXRecordBuffer::FieldData(rec, field); }
  // The server's value is shorter than its type.
  static void Need(int size, int n) {
    if (size < n) TDSProtocolFail(u"Broken packet, value of %d bytes where %d are due", {size, n});
  }

  // In the record itself, NULs and all (the record keeps its length), trailing blanks
  // trimmed when asked.
  template <class C>
  static void TextInRecord(const C* text, size_t n, bool trim, uint8_t* rec, const TKXFieldDesc& field) {
    while (trim && n > 0 && text[n - 1] == C(' ')) --n;
    TKXRecordBuffer::PutInlineText(rec, field, text, n);
  }

  // Every kind of text field from every kind of text column.
  static void Text(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TKXFieldDesc& field = *step.Field;
    const TTDSColumnInfo& column = *step.Column;
    uint8_t* dest = Dest(rec, field);
    TTDSCommandContext& ctx = rs.FTdsCommand->Context();
    const bool national = column.TypeInfo && column.TypeInfo->NationalText;
    const bool trim = step.Trim;
    const size_t limit = size_t(field.Length);
    TStringHeap& heap = rs.Data().StringHeap();
    if (field.DataType == dtExtWideString && national && !field.Fixed && size % 2 == 0)
      return Store(dest, NationalInHeap(heap, data, std::min(size_t(size) / 2, limit), trim));
    if (field.DataType == dtWideString || field.DataType == dtExtWideString) {
      String text = TTDSValueConv::DecodeText(data, size, national ? nullptr : &ctx.GetCollationEncoding(column.Collation));
      if (text.size() > limit) text.resize(limit);
      if (field.Fixed && text.size() < limit) text.append(limit - text.size(), u' ');
      if (field.DataType == dtExtWideString) return Store(dest, heap.AllocWideStr(text, trim));
      return TextInRecord(text.data(), text.size(), trim, rec, field);
    }
    // 8-bit text: the bytes as received, or national text in the client's code page.
    TBytes converted;
    std::string_view bytes(reinterpret_cast<const char*>(data), size_t(size));
    if (national) converted = Encoding::Default().GetBytes(TTDSValueConv::DecodeText(data, size, nullptr));
    if (national || bytes.size() > limit || (field.Fixed && bytes.size() < limit)) {
      if (!national) converted.assign(data, data + size);
      converted.resize(field.Fixed ? limit : std::min(converted.size(), limit), ' ');
      bytes = std::string_view(reinterpret_cast<const char*>(converted.data()), converted.size());
    }
    if (field.DataType == dtExtString) return Store(dest, heap.AllocStr(bytes, trim));
    TextInRecord(bytes.data(), bytes.size(), trim, rec, field);
  }

  // n UTF-16 code units as received, trimmed when asked, into the heap with a NUL.
  static char16_t* NationalInHeap(TStringHeap& heap, const uint8_t* data, size_t n, bool trim) {
    auto unit = [data](size_t i) { return char16_t(data[2 * i] | data[2 * i + 1] << 8); };
    while (trim && n > 0 && unit(n - 1) == u' ') --n;
    auto* to = static_cast<char16_t*>(heap.NewRawBuf((n + 1) * sizeof(char16_t)));
    if constexpr (std::endian::native == std::endian::little)
      KXCopyBytes(to, data, n * 2);
    else
      for (size_t i = 0; i < n; ++i) to[i] = unit(i);
    to[n] = 0;
    return to;
  }

  // The common text cases, each without the others' tests: nvarchar into a wide heap
  // string, and 8-bit text of the field's code page into an 8-bit heap string. Anything
  // else (an odd byte count, a value longer than the field) goes through Text.
  static void NationalVarText(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size,
                              uint8_t* rec) {
    if (size % 2 != 0) return Text(rs, step, data, size, rec);
    const size_t n = std::min(size_t(size) / 2, size_t(step.Field->Length));
    Store(Dest(rec, *step.Field), NationalInHeap(rs.Data().StringHeap(), data, n, step.Trim));
  }

  static void AnsiVarText(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    if (size > step.Field->Length) return Text(rs, step, data, size, rec);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size_t(size));
    Store(Dest(rec, *step.Field), rs.Data().StringHeap().AllocStr(bytes, step.Trim));
  }

  template <int N>
  static void Fixed(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    Need(size, N);
    std::memcpy(Dest(rec, *step.Field), data, N);
  }

  // REAL arrives as 4 bytes; a FLOAT in a single field is narrowed by value.
  static void Single(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    if (size == 8) return Store(Dest(rec, *step.Field), float(Load<double>(data)));
    Need(size, 4);
    std::memcpy(Dest(rec, *step.Field), data, 4);
  }

  static void Float(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    if (size == 4) return Store(Dest(rec, *step.Field), double(Load<float>(data)));  // a REAL: converted by value
    if (size == 8) return Store(Dest(rec, *step.Field), Load<double>(data));
    TDSProtocolFail(u"Unknown TDS_FLTNTYPE Data.Size %d", {size});
  }

  static void DecimalFloat(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TTDSColumnInfo& column = *step.Column;
    Store(Dest(rec, *step.Field), TTDSValueConv::DecimalToDouble(column.Precision, column.Scale, data, size));
  }

  static void Currency_(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    Store(Dest(rec, *step.Field), TTDSValueConv::DecodeMoney(data, size).Raw());
  }

  static void BCD(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TTDSColumnInfo& column = *step.Column;
    // Sub-type 202: a decimal column read as BCD; else money bytes.
    const Currency c = step.Field->SubDataType == 202
                           ? TTDSValueConv::DecimalToCurrency(column.Precision, column.Scale, data, size)
                           : TTDSValueConv::DecodeMoney(data, size);
    Store(Dest(rec, *step.Field), c);
  }

  static void FMTBCD(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TTDSColumnInfo& column = *step.Column;
    Store(Dest(rec, *step.Field), TTDSValueConv::DecimalToBcd(column.Precision, column.Scale, data, size));
  }

  static void DateTime(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TTDSColumnInfo& column = *step.Column;
    TTDSCommandContext& ctx = rs.FTdsCommand->Context();
    Store(Dest(rec, *step.Field), double(ctx.DecodeDateTime(column.TypeByte, column.Scale, data, size)));
  }

  static void TimeStamp(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TTDSColumnInfo& column = *step.Column;
    TSQLTimeStamp stamp{};
    rs.FTdsCommand->Context().DecodeTimeStamp(column.TypeByte, column.Scale, size, data, stamp);
    Store(Dest(rec, *step.Field), stamp);
  }

  // DATETIME2 straight into the stamp, without the context's decoder for every type.
  static void DateTime2(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    Store(Dest(rec, *step.Field), TTDSValueConv::DecodeDateTime2(step.Column->Scale, size, data));
  }

  static void TimeStampOffset(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    TSQLTimeStampOffset stamp{};
    TTDSValueConv::DecodeDateTimeOffset(step.Column->Scale, size, data, stamp);
    Store(Dest(rec, *step.Field), stamp);
  }

  static void Boolean(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    Store(Dest(rec, *step.Field), int16_t(size > 0 && data[0] != 0 ? -1 : 0));
  }

  static void CheckBytes(const char16_t* what, int size, const TKXFieldDesc& field) {
    if (size > field.Length)
      TDSProtocolFail(u"%s Size %d > Field.Length %d", {what, size, field.Length});
  }

  static void Bytes(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TKXFieldDesc& field = *step.Field;
    CheckBytes(u"ConvertToBytes", size, field);
    uint8_t* dest = Dest(rec, field);
    std::memset(dest, 0, size_t(field.Length));
    if (size > 0) std::memcpy(dest, data, size_t(size));
  }

  static void VarBytes(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TKXFieldDesc& field = *step.Field;
    CheckBytes(u"ConvertToVarBytes", size, field);
    uint8_t* dest = Dest(rec, field);
    Store(dest, uint16_t(size));
    if (size > 0) std::memcpy(dest + 2, data, size_t(size));
  }

  static void ExtVarBytes(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    const TKXFieldDesc& field = *step.Field;
    const size_t room = 2 + size_t(field.Fixed ? std::max(field.Length, size) : size);
    auto* buf = static_cast<uint8_t*>(rs.Data().StringHeap().NewRawBuf(room));
    Store(buf, uint16_t(size));
    KXCopyBytes(buf + 2, data, size_t(size));
    // A fixed field is read to its full length: the part past the value is zeros.
    if (room > 2 + size_t(size)) std::memset(buf + 2 + size, 0, room - 2 - size_t(size));
    Store(Dest(rec, field), buf);
  }

  static void Guid(TTDSRecordSet&, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    if (size != 16) TDSProtocolFail(u"Broken packet, uniqueidentifier of %d bytes", {size});
    const TKXFieldDesc& field = *step.Field;
    const bool braces = step.Braces;
    const size_t length = braces ? 38 : 36;
    uint8_t* dest = Dest(rec, field);
    if (size_t(field.Length) >= length) {
      GuidText(data, braces, reinterpret_cast<char*>(dest));
      dest[length] = 0;
      return;
    }
    char text[38];  // a field too short for the whole text takes its start
    GuidText(data, braces, text);
    std::memcpy(dest, text, size_t(field.Length));
    dest[field.Length] = 0;
  }

  // A value read as the field's fetch type, then converted.
  static void Converted(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    TFetchConversion& c = *step.Conversion;
    rs.PutConverted(*step.Field, c, [&](uint8_t* at) { c.Inner.Put(rs, c.Inner, data, size, at); }, rec);
  }

  // Put behind a length prefix of kind Kind, read in place. Always inline: ReadRow runs
  // the common ones in its own body (kInlined).
  template <TTDSLengthKind Kind, TPutValue Put>
  [[gnu::always_inline]] static inline const uint8_t* InPlace(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* at, const uint8_t* end,
                                uint8_t* rec) {
    constexpr int kPrefix = Kind == lkByte ? 1 : Kind == lkUShort ? 2 : Kind == lkLong ? 4 : 0;
    if (end - at < kPrefix) return nullptr;
    TInPlaceSource source{at};
    const int64_t length = TTDSCommandContext::ReadValueLengthOf<Kind>(source, step.MaxLength, step.NullType);
    if (length >= 0 && end - source.at < length) return nullptr;
    try {
      if (length < 0) {
        rs.PutNull(*step.Field, rec);
      } else {
        TKXRecordBuffer::SetNull(rec, *step.Field, false);
        Put(rs, step, source.at, int(length), rec);
      }
    } catch (...) {
      rs.KeepPlanFailure();
    }
    return source.at + (length < 0 ? 0 : length);
  }

  // The writers that have a reader of their own for each length kind; the others are
  // read through the row loop.
  template <TPutValue Put>
  static TReadValue ReaderOf(TTDSLengthKind kind) {
    switch (kind) {
      case lkByte: return &InPlace<lkByte, Put>;
      case lkUShort: return &InPlace<lkUShort, Put>;
      case lkLong: return &InPlace<lkLong, Put>;
      default: return &InPlace<lkFixed, Put>;
    }
  }

  // The writer Put, or for a row version of a table Put after the table's highest row
  // version seen is raised.
  template <TPutValue Put>
  static TPutValue Pick(bool rowVersion) {
    return rowVersion ? &RowVersion<Put> : Put;
  }

  template <TPutValue Put>
  static void RowVersion(TTDSRecordSet& rs, const TColumnStep& step, const uint8_t* data, int size, uint8_t* rec) {
    if (size != 8) TDSProtocolFail(u"Broken packet, timestamp of %d bytes", {size});
    uint64_t stamp = 0;
    for (int i = 0; i < size; ++i) stamp = stamp << 8 | data[i];
    if (auto* table = dynamic_cast<TSqlTableInfo*>(step.Field->TableInfo); table && stamp > table->MaxTimestamp())
      table->SetMaxTimestamp(stamp);
    Put(rs, step, data, size, rec);
  }

  // The readers of the common columns (integers, bit and float, fixed or nullable;
  // decimal as a float, datetime2, GUID, nvarchar, varchar, varbinary), which ReadRow
  // runs in its own body: a call, its register saves and its return per value were
  // about a fifth of a row's instructions. The others go through TColumnStep::Read.
  static constexpr TReadValue kInlined[] = {
      &InPlace<lkFixed, &Fixed<4>>,       &InPlace<lkByte, &Fixed<4>>,         &InPlace<lkFixed, &Fixed<8>>,
      &InPlace<lkByte, &Fixed<8>>,       &InPlace<lkFixed, &Fixed<2>>,         &InPlace<lkByte, &Fixed<2>>,
      &InPlace<lkFixed, &Fixed<1>>,       &InPlace<lkByte, &Fixed<1>>,         &InPlace<lkFixed, &Float>,
      &InPlace<lkByte, &Float>,          &InPlace<lkFixed, &Boolean>,          &InPlace<lkByte, &Boolean>,
      &InPlace<lkByte, &DecimalFloat>,   &InPlace<lkByte, &DateTime2>,        &InPlace<lkByte, &Guid>,
      &InPlace<lkUShort, &NationalVarText>, &InPlace<lkUShort, &AnsiVarText>,     &InPlace<lkUShort, &ExtVarBytes>,
  };
  static constexpr size_t kInlinedCount = sizeof kInlined / sizeof kInlined[0];
  static_assert(kInlinedCount < 256, "TColumnStep::Inlined holds the index in a byte");

  static uint8_t InlinedIndexOf(TReadValue read) {
    for (size_t i = 0; i < kInlinedCount; ++i)
      if (kInlined[i] == read) return uint8_t(i + 1);
    return 0;
  }

  // step.Read, inline when it is one of kInlined (every call below has a constant target).
  template <size_t... I>
  [[gnu::always_inline]] static inline const uint8_t* ReadValue(TTDSRecordSet& rs, const TColumnStep& step,
                                                                const uint8_t* at, const uint8_t* end, uint8_t* rec,
                                                                std::index_sequence<I...>) {
    const uint8_t* next = nullptr;
    const bool inlined = ((step.Inlined == I + 1 && (next = kInlined[I](rs, step, at, end, rec), true)) || ...);
    return inlined ? next : step.Read(rs, step, at, end, rec);
  }
};

TTDSRecordSet::TColumnStep TTDSRecordSet::MakeStep(const TKXFieldDesc& field, const TTDSColumnInfo& column) const {
  using W = TWriters;
  TColumnStep step;
  step.Field = &field;
  step.Column = &column;
  step.Trim = GetTrimFlag(field.Fixed);
  step.Braces = field.DataType == dtGuid && UidWithBraces();
  step.MaxLength = column.Length;
  step.NullType = column.TypeByte == TDS_NULLTYPE;
  const auto* sql = field.TableInfo ? dynamic_cast<const TSqlFieldDesc*>(&field) : nullptr;
  const bool rowVersion = sql && sql->IsTimestamp;
  const TTDSValueForm form = column.TypeInfo ? column.TypeInfo->ValueForm : vfBytes;
  const bool national = TDSNationalForm(form);
  const TTDSLengthKind kind = column.TypeInfo ? column.TypeInfo->LengthKind : lkFixed;
  // The writer; the common ones also read their values in place, each behind its own
  // length rule (InPlace).
  if (Converts(field)) {
    step.Conversion = &ConversionOf(field, column);
    step.Put = &W::Converted;
    return step;
  }
  auto use = [&]<TPutValue Put, bool InPlace = false>() {
    step.Put = W::Pick<Put>(rowVersion);
    if (InPlace && !rowVersion) {
      step.Read = W::ReaderOf<Put>(kind);
      step.Inlined = W::InlinedIndexOf(step.Read);
    }
  };
  switch (field.DataType) {
    case dtExtWideString:
      if (national && !field.Fixed)
        use.operator()<&W::NationalVarText, true>();
      else
        use.operator()<&W::Text, true>();
      break;
    case dtExtString:
      if (!national && !field.Fixed)
        use.operator()<&W::AnsiVarText, true>();
      else
        use.operator()<&W::Text, true>();
      break;
    case dtString:
    case dtWideString: use.operator()<&W::Text, true>(); break;
    case dtInt8:
    case dtUInt8: use.operator()<&W::Fixed<1>, true>(); break;
    case dtInt16:
    case dtUInt16: use.operator()<&W::Fixed<2>, true>(); break;
    case dtInt32:
    case dtUInt32: use.operator()<&W::Fixed<4>, true>(); break;
    case dtInt64:
    case dtUInt64: use.operator()<&W::Fixed<8>, true>(); break;
    case dtSingle: use.operator()<&W::Single>(); break;
    case dtFloat:
      if (form == vfDecimal)
        use.operator()<&W::DecimalFloat, true>();
      else
        use.operator()<&W::Float, true>();
      break;
    case dtCurrency: use.operator()<&W::Currency_>(); break;
    case dtBCD: use.operator()<&W::BCD>(); break;
    case dtFMTBCD: use.operator()<&W::FMTBCD>(); break;
    case dtDate:
    case dtTime:
    case dtDateTime: use.operator()<&W::DateTime>(); break;
    case dtSQLTimeStamp:
      if (form == vfDateTime2)
        use.operator()<&W::DateTime2, true>();
      else
        use.operator()<&W::TimeStamp, true>();
      break;
    case dtSQLTimeStampOffset: use.operator()<&W::TimeStampOffset>(); break;
    case dtBoolean: use.operator()<&W::Boolean, true>(); break;
    case dtBytes: use.operator()<&W::Bytes>(); break;
    case dtVarBytes: use.operator()<&W::VarBytes>(); break;
    case dtExtVarBytes: use.operator()<&W::ExtVarBytes, true>(); break;
    case dtGuid: use.operator()<&W::Guid, true>(); break;
    default: RTL_ASSERT(false, kUnit);
  }
  return step;
}

void TTDSRecordSet::BuildPlan() {
  FPlan.clear();
  TTDSCommandContext& ctx = FTdsCommand->Context();
  if (!ctx.ReadsValuesInPlace()) return;
  const std::vector<TTDSColumnInfo>& columns = ctx.Columns();
  // Built in place: the vector's room is kept from block to block.
  FPlan.resize(columns.size());
  auto& fields = Data().Fields();
  for (int i = 0; i < fields.Count(); ++i) {
    const TKXFieldDesc& f = *fields.Items(i);
    if (f.ColumnIndex < 0 || f.Hidden) continue;
    if (size_t(f.ColumnIndex) >= columns.size() || FPlan[size_t(f.ColumnIndex)].Field) return FPlan.clear();
    TColumnStep& step = FPlan[size_t(f.ColumnIndex)];
    step.Field = &f;
    const TTDSColumnInfo& c = columns[size_t(f.ColumnIndex)];
    if (!c.TypeInfo) return FPlan.clear();
    const bool inPlace = TDSInPlaceForm(c.TypeInfo->ValueForm, c.Length);
    const bool object = IsObjectType(f.DataType) || (Converts(f) && IsObjectType(f.FetchType));
    if (inPlace && !object) step = MakeStep(f, c);
  }
}

bool TTDSRecordSet::ReadRow(const uint8_t* nullBitmap) {
  uint8_t* const rec = FPlanRecord = Data().BlockRecord(FPlanBlock, FPlanRow);
  TTDSCommandContext& ctx = FTdsCommand->Context();
  TTDSPacketReader& reader = ctx.Reader();
  const size_t count = FPlan.size();
  RTL_ASSERT(ctx.Columns().size() == count && FRowValues.size() == count, kUnit);
  // Held in locals: the writers' calls do not make the compiler fetch them again.
  const TColumnStep* const plan = FPlan.data();
  TTDSColumnInfo* const columns = ctx.Columns().data();
  // A value the record refuses is raised once the row is read to its end, so that the
  // stream stays in step.
  auto guarded = [this](auto&& write) {
    try {
      write();
    } catch (...) {
      KeepPlanFailure();
    }
  };
  // The values are read from the packet buffer through at, up to end; the reader is
  // told where they stopped before anything else reads from it (a value that goes on in
  // the next packet, a value not read in place, the end of the row, a failure).
  const uint8_t* at = reader.InPlaceBegin();
  const uint8_t* end = reader.InPlaceEnd();
  // While the reader reads, at is null: a failure then leaves the reader where it is.
  auto toReader = [&] {
    reader.ConsumeInPlace(at);
    at = nullptr;
  };
  auto fromReader = [&] {
    at = reader.InPlaceBegin();
    end = reader.InPlaceEnd();
  };
  try {
  for (size_t i = 0; i < count; ++i) {
    const TColumnStep& step = plan[i];
    const bool null = TTDSCommandContext::IsNullIn(nullBitmap, i);
    if (step.Read && !null) {
      if (const uint8_t* next =
              TWriters::ReadValue(*this, step, at, end, rec, std::make_index_sequence<TWriters::kInlinedCount>())) {
        at = next;
        continue;
      }
    }
    // The rest through the reader: values without a reader of their own, NULLs by the
    // bitmap, and values that go on in the next packet block.
    TTDSColumnInfo& column = columns[i];
    toReader();
    if (!step.Put) {
      TTDSValue& value = FRowValues[i];
      value.IsNull = null;
      if (null) {
        value.IsPlp = false;
        value.Data.clear();
      } else {
        ctx.ReadValueData(column, value, !step.Field);
      }
      fromReader();
      if (step.Field) guarded([&] { CopyColumnToRecord(*step.Field, rec); });
      continue;
    }
    const int64_t length = null ? -1 : TTDSCommandContext::ReadValueLength(reader, column);
    // In place when it lies in the current block (valid until the reader reads again).
    const uint8_t* data = length >= 0 ? reader.TakeInPlace(length) : nullptr;
    if (length >= 0 && !data) {
      FStraddled.clear();
      reader.AppendTo(FStraddled, length);
      data = FStraddled.data();
    }
    fromReader();
    const TKXFieldDesc& field = *step.Field;
    if (length < 0) {
      guarded([&] { PutNull(field, rec); });
      continue;
    }
    TKXRecordBuffer::SetNull(rec, field, false);
    guarded([&] { step.Put(*this, step, data, int(length), rec); });
  }
  } catch (...) {
    if (at) reader.ConsumeInPlace(at);
    throw;
  }
  toReader();
  // A refused value ends the block with the row before it.
  if (FPlanFailure) return false;
  ++FPlanRow;
  return true;
}
