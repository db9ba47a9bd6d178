/*
 * Sends one command's request and turns the response into results, rows, output values and errors.
 * SendMessage hands the writer's contents to the protocol. BeginResponse then runs the token loop
 * result by result until a row is current or the response ends, and FetchRow or FetchRows takes
 * rows one at a time, moving on to the next token after each. A cancel travels through the atomic
 * attention_, which SendAttention may set from another thread and the token loop takes over at the
 * start of a run. The order of reads is the order of bytes on the wire, so a value read with the
 * wrong width, or not read, puts everything after it out of step.
 */
#include "tds/TdsCommandContext.h"

#include <cstring>

#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "tds/TdsConsts.h"
#include "tds/TdsErrors.h"

namespace {

constexpr const char16_t* kUnit = u"TdsProtocol";
constexpr uint32_t kVersion72 = 0x72090002;

// Copies instead of casting the pointer, because a value in a packet buffer need not be aligned
// for T. The bytes are taken in the machine's own order, and the caller must have checked that
// sizeof(T) bytes are there.
template <class T>
T Get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[noreturn]] void Fail(std::u16string_view fmt, int arg) { TDSProtocolFail(fmt, {arg}); }

bool IsFloatDataType(int32_t dataType) {
  return dataType == dtSingle || dataType == dtFloat || dataType == dtExtended;
}

}  // namespace

// Members are initialised in the order of their declaration, so the reader is built from a context
// whose protocol_ is not set yet. Its constructor must not ask for the protocol.
TTDSCommandContext::TTDSCommandContext(TTDSProtocol* protocol, std::unique_ptr<TTDSPacketWriter> writer)
    : reader_(std::make_unique<TTDSPacketReader>(*this)),
      writer_(writer ? std::move(writer) : std::make_unique<TTDSPacketWriter>()),
      protocol_(protocol),
      typeTable_(&TDSTypeTable()) {}

TTDSCommandContext::~TTDSCommandContext() = default;

void TTDSCommandContext::ReadPacketHeader(int& length, bool& endOfMessage) {
  uint8_t type = 0;
  protocol_->ReadPacketHeader(type, length, endOfMessage, SessionId());
  // Relaxed order is enough because the type byte stands alone: no other data is published through
  // it.
  lastReceivedType_.store(type, std::memory_order_relaxed);
}

void TTDSCommandContext::ReadPacketData(uint8_t* dest, int count, bool endOfMessage) {
  protocol_->ReadPacketData(dest, count, endOfMessage, SessionId());
}

void TTDSCommandContext::SendMessage(uint8_t packetType, uint8_t status) {
  lastSentType_ = packetType;
  // Cleared before the write, so that a response which ends without a final DONE is noticed by
  // CheckResponseEnd even if an earlier command left the flag true.
  finalDone_ = false;
  WriteMessage(packetType, status, *writer_);
  SetLastPacket(protocol_->ResponseComplete());
}

void TTDSCommandContext::WriteMessage(uint8_t packetType, uint8_t status, TTDSPacketWriter& writer) {
  protocol_->WriteMessage(packetType, status, writer, SessionId());
}

void TTDSCommandContext::SendAttention() {
  int expected = atNone;
  // The state is claimed before anything is written, so of two threads that cancel at once just
  // one sends. A call made while a cancel is atWritten or atTaken returns without sending.
  if (!attention_.compare_exchange_strong(expected, atWritten)) return;
  // If the write throws, the claim is given back. Otherwise later cancels would be dropped as
  // already outstanding, and the loop would wait for an acknowledgement of a packet that never
  // went out.
  const auto notSent = ScopeFail([this] { attention_.store(atNone); });
  attentionWriter_.Clear();
  // Leaves room for the packet header; the message has no body. It goes through WriteMessage and
  // not SendMessage, so lastSentType_, finalDone_ and the request writer keep what the running
  // request put there.
  attentionWriter_.Skip(TDSHeaderSize);
  WriteMessage(TDS_ATTENTION, GetAttentionStatus(), attentionWriter_);
}

void TTDSCommandContext::TakeAttention() {
  int expected = atWritten;
  if (attention_.compare_exchange_strong(expected, atTaken)) state_.SetAttentionSent(true);
}

// --- the token loop ---

void TTDSCommandContext::NextToken(bool& done) {
  currentToken_ = reader_->ReadByte();
  ProcessToken(done);
}

void TTDSCommandContext::RunLoop() {
  // Stops when a token handler sets done, when nothing is buffered and no packet is to come, or
  // when the state asks to stop ahead of the next token. With nothing to read, no token is
  // processed.
  bool done = false;
  while (!done && (!LastPacket() || reader_->HasData()) && !state_.StopsBeforeToken()) NextToken(done);
}

template <class F>
auto TTDSCommandContext::Reading(F&& read) {
  // Other exceptions pass through without marking the protocol, since they do not mean that the
  // stream is out of step.
  try {
    return read();
  } catch (const EConnectionBroken&) {
    // Bytes that break the protocol: the stream cannot be brought back into step.
    if (protocol_) protocol_->MarkBroken();
    throw;
  }
}

void TTDSCommandContext::ProcessTokens() {
  Reading([this] { RunTokens(); });
}

void TTDSCommandContext::RunTokens() {
  // The list covers a single run, so errors already reported by an earlier run are not reported
  // again.
  errors_.clear();
  TakeAttention();
  // A row left for FetchRow is passed over first, so that its bytes are not taken for
  // tokens (a cancel or a skip while a row is current).
  if (state_.RowTokenCurrent) {
    // Cleared ahead of the read, so an exception in the middle of the row cannot leave a
    // half-consumed row marked as current.
    state_.RowTokenCurrent = false;
    ReadRowInLoop();
  }
  RunLoop();
  // The acknowledgement of a cancel may come as a message of its own after the
  // cancelled response: read on until the DONE with the attention bit.
  while (state_.AttentionSent) {
    // With the response used up and the cancel still unacknowledged, clearing the last-packet flag
    // lets the reader receive a further message.
    if (LastPacket() && !reader_->HasData()) SetLastPacket(false);
    // The value set by the token handler is ignored here: a handler's wish to stop must not end
    // the search for the acknowledgement.
    bool done = false;
    NextToken(done);
  }
  CheckResponseEnd();
  // Exchanged and not simply stored: a cancel written during this run is still atWritten, and must
  // stay so for the next run to take it over.
  int taken = atTaken;
  attention_.compare_exchange_strong(taken, atNone);
  // Reported after the loop has come to rest, so a handler that throws does not interrupt the
  // reading of a token.
  if (!errors_.empty()) protocol_->OnErrors(errors_, owner_);
}

void TTDSCommandContext::ProcessResponse() {
  state_.BeginNextResult();
  ProcessTokens();
}

void TTDSCommandContext::BeginResponse() {
  if (holdResponse_ && !releaseResponse_) return;
  // The background thread must be off the reader before this thread waits on it. It is started
  // again below if packets are still to come, background reading is allowed and MARS is off.
  reader_->StopBackground();
  state_.RowTokenCurrent = false;
  state_.RowsAffected = 0;
  reader_->WaitForData();
  if (!LastPacket() && !noBackgroundRead_ && !protocol_->GetMarsEnabled())
    protocol_->BackgroundReader().Start(*reader_);
  while (!state_.RowTokenCurrent && (!LastPacket() || reader_->HasData())) ProcessResponse();
}

void TTDSCommandContext::FinishResponse() {
  if (holdResponse_ && !releaseResponse_) return;
  // Takes the receiving back from the background thread; what has arrived but is
  // not processed yet stays in the reader.
  reader_->ReadRemaining();
  ProcessResponse();
}

void TTDSCommandContext::SkipResults() {
  if (StreamBroken()) return AbandonResponse();
  state_.SetSkipping(true);
  const auto skipped = ScopeExit([this] { state_.SetSkipping(false); });
  // Runs at least once, even when the whole response has been received, because a row may still be
  // current and RunTokens has to pass over it.
  do {
    state_.BeginNextResult();
    ProcessTokens();
  } while (!LastPacket() || reader_->HasData());
}

void TTDSCommandContext::DiscardResponse() {
  if (StreamBroken()) return AbandonResponse();
  if (!LastPacket()) reader_->DiscardRemaining();
}

void TTDSCommandContext::AbandonResponse() {
  reader_->StopBackground();
  // With this set and the reader empty, the loops here take the response as finished and do not
  // wait on the broken stream.
  SetLastPacket(true);
  ResetResults();
}

void TTDSCommandContext::AfterRow() {
  // A response cut off after a row must not leave the row token current.
  state_.RowTokenCurrent = false;
  if (!TakeNextRowToken()) ProcessTokens();
}

bool TTDSCommandContext::TakeNextRowToken() {
  // A pending cancel, rows dropped inside the loop and a requested stop need the full loop. A
  // cancel written just after this test is seen after the next row.
  if (attention_.load() != atNone || state_.RowsReadInLoop || state_.StopBeforeNextToken) return false;
  const int next = reader_->PeekInPlace();
  if (next != TDS_TOKEN_ROW && next != TDS_TOKEN_NBCROW) return false;
  // From here on this does what a run of the loop would do for a row token: consume the byte, make
  // it current, empty the error list and let the state mark the row as current.
  reader_->TakeInPlace(1);
  currentToken_ = uint8_t(next);
  errors_.clear();
  state_.RowStops(currentToken_);
  return true;
}

bool TTDSCommandContext::FetchRow(std::vector<TTDSValue>& values, bool skip) {
  TCriticalSectionGuard guard(lock_);
  if (!state_.RowTokenCurrent || state_.ResultEnded) return false;
  // AfterRow stands outside this guard because ProcessTokens brings its own.
  Reading([&] { ReadRow(values, skip); });
  AfterRow();
  return true;
}

int TTDSCommandContext::FetchRows(TTDSRowReader& reader, int count) {
  TCriticalSectionGuard guard(lock_);
  int rows = 0;
  bool more = true;
  while (more && rows < count && state_.RowTokenCurrent && !state_.ResultEnded) {
    // The bitmap precedes the values on the wire and is read first, as the argument. When the
    // reader wants no more, its row has still been consumed, so it is counted and AfterRow still
    // moves on. With count 100 and 3 rows left, the third AfterRow leaves no row current and 3 is
    // returned.
    more = Reading([&] { return reader.ReadRow(ReadNullBitmap()); });
    ++rows;
    AfterRow();
  }
  return rows;
}

// Consumes bytes, so it must be called once per row, before the first value. The pointer holds
// until the next call, which may resize the buffer.
const uint8_t* TTDSCommandContext::ReadNullBitmap() {
  if (currentToken_ != TDS_TOKEN_NBCROW) return nullptr;
  // One bit per column, rounded up to whole bytes: 8 columns take 1 byte, 9 take 2.
  nullBitmap_.resize((columns_.size() + 7) / 8);
  reader_->ReadBuffer(nullBitmap_.data(), int64_t(nullBitmap_.size()));
  return nullBitmap_.data();
}

void TTDSCommandContext::ReadRow(std::vector<TTDSValue>& values, bool skip) {
  RTL_ASSERT(values.size() == columns_.size(), kUnit);
  const uint8_t* bitmap = ReadNullBitmap();
  for (size_t i = 0; i < columns_.size(); ++i) {
    TTDSValue& value = values[i];
    // A column flagged in the bitmap has no bytes in the row, so ReadValueData must not be called
    // for it. A first byte of 0x05 marks columns 0 and 2 as null. The slot is emptied because
    // callers may reuse it from row to row.
    if (IsNullIn(bitmap, i)) {
      value.IsNull = true;
      value.IsPlp = false;
      value.Data.clear();
      continue;
    }
    value.IsNull = false;
    ReadValueData(columns_[i], value, skip);
  }
}

void TTDSCommandContext::BrokenValueLength(int64_t length, int64_t max) {
  if (length < -1) TDSProtocolFail(u"Broken packet, wrong data length %d", {length});
  TDSProtocolFail(u"Broken packet, data length %d exceeds field length %d", {length, max});
}

void TTDSCommandContext::ReadRowInLoop() {
  // ReadRow asserts one slot per column. The bytes are passed over, but the row still has to be
  // walked to find where the next token starts.
  values_.resize(columns_.size());
  ReadRow(values_, true);
  // Consumed here: no row is left current for FetchRow.
  state_.RowTokenCurrent = false;
}

void TTDSCommandContext::ReadMessageToken() {
  TTDSMessageInfo m;
  m.Number = reader_->ReadInt32();
  m.State = reader_->ReadByte();
  m.Class = reader_->ReadByte();
  m.Message = reader_->ReadUsVarChar(false);
  m.ServerName = reader_->ReadBVarChar(false);
  m.ProcName = reader_->ReadBVarChar(false);
  // The line number takes 2 bytes before TDS 7.2 and in answers to login messages, else 4. The
  // wrong choice would shift what follows by 2 bytes.
  const bool shortLine =
      protocol_->TdsVersion() < kVersion72 || lastSentType_ == TDS_LOGIN7 || lastSentType_ == TDS_SSPI;
  m.LineNumber = shortLine ? reader_->ReadUInt16() : reader_->ReadInt32();
  // The class decides, not the token: class 11 is collected as an error, while class 10 goes to
  // OnInfo at once, in the middle of the loop.
  if (m.Class > 10)
    errors_.push_back(std::move(m));
  else if (protocol_->OnInfo)
    protocol_->OnInfo(m, owner_);
}

void TTDSCommandContext::ProcessDone(uint16_t status, uint16_t currentCommand, int64_t rowCount) {
  state_.ApplyDone(currentToken_, status, rowCount, IsSelectCountDone(status, currentCommand));
  // The acknowledgement of an ATTENTION written while this run was already going.
  if (status & TDS_DONE_ATTN) attention_.store(atNone);
  // Overwritten by each DONE: one with MORE sets it to false, and a later DONE without MORE sets
  // it to true.
  finalDone_ = currentToken_ != TDS_TOKEN_DONEINPROC && !(status & TDS_DONE_MORE);
}

void TTDSCommandContext::CheckResponseEnd() {
  // A loop that stopped early, with data buffered or packets to come, is no error; just a fully
  // consumed response must have seen its final DONE.
  if (finalDone_ || !LastPacket() || reader_->HasData()) return;
  // Rows or results may be missing: nothing after this can be taken for complete.
  TDSProtocolFail(u"Unexpected end of TDS response");
}

bool TTDSCommandContext::StreamBroken() const { return protocol_ && protocol_->Broken(); }

bool TTDSCommandContext::DoneStops() {
  // At the end of the response there is no byte to peek, so -1 stands for "nothing follows".
  const int next = reader_->HasData() || !LastPacket() ? reader_->PeekByte() : -1;
  return state_.DoneStops(currentToken_, next);
}

void TTDSCommandContext::ResetResults() {
  state_.ResetResults();
  attention_.store(atNone);
  columns_.clear();
  tableNames_.clear();
  values_.clear();
  // Unread bytes may belong to results still to be processed, so the reader is kept as it is while
  // it has data.
  if (!reader_->HasData()) reader_->Clear();
}

void TTDSCommandContext::ClearResultState() {
  ResetResults();
  state_.BeginNextResult();
}

int TTDSCommandContext::FindParamRef(const String& name) const {
  for (size_t i = 0; i < paramRefs_.size(); ++i)
    if (SameText(paramRefs_[i].Name, name)) return int(i);
  return -1;
}

void TTDSCommandContext::SetReturnStatus() {
  // The return-value entry is looked for in first place and nowhere else, so whoever fills
  // paramRefs_ must put it there.
  if (paramRefs_.empty() || paramRefs_.front().Direction != pdResult) return;
  RTL_ASSERT(OnSetParamValue != nullptr, kUnit);
  const TTDSParamRef& ref = paramRefs_.front();
  OnSetParamValue(ref.ParamIndex, ref.ItemIndex, Variant(int(returnStatus_)));
}

// --- type information ---

void TTDSCommandContext::ReadTypeInfo(TTDSColumnInfo& column) {
  // Keeps the table row of the type as sent. Resolving by length below replaces TypeByte but not
  // TypeInfo, so ReadValueLength still expects the one-byte prefix that the nullable type puts
  // before its values.
  const TTDSTypeInfo& row = *column.TypeInfo;
  const uint8_t type = column.TypeByte;
  switch (row.LengthKind) {
    case 1:
      // DATEN sends no length byte in its type information, so reading one would swallow the byte
      // after it.
      column.Length = type == TDS_DATENTYPE ? row.Size : reader_->ReadByte();
      break;
    case 2:
      column.Length = reader_->ReadUInt16();
      break;
    case 3:
      column.Length = reader_->ReadInt32();
      break;
    default:
      column.Length = row.Size;
      ReadExtraTypeInfo(column);
      break;
  }
  if (row.LengthKind == 1) {
    // A nullable type stands for several fixed ones and its length picks which: INTN with length 4
    // becomes INT4, while length 3 matches none and raises.
    if (row.ResolvedByLength) {
      auto resolve = [&](uint8_t fixed) {
        column.TypeByte = fixed;
        const TTDSTypeInfo& f = (*typeTable_)[fixed];
        return &f;
      };
      const int len = column.Length;
      const TTDSTypeInfo* fixed = nullptr;
      switch (type) {
        case TDS_INTNTYPE:
          if (len == 1) fixed = resolve(TDS_INT1TYPE);
          if (len == 2) fixed = resolve(TDS_INT2TYPE);
          if (len == 4) fixed = resolve(TDS_INT4TYPE);
          if (len == 8) fixed = resolve(TDS_INT8TYPE);
          break;
        case TDS_BITNTYPE:
          if (len == 0) fixed = resolve(TDS_NULLTYPE);
          if (len == 1) fixed = resolve(TDS_BITTYPE);
          break;
        case TDS_FLTNTYPE:
          if (len == 4) fixed = resolve(TDS_FLT4TYPE);
          if (len == 8) fixed = resolve(TDS_FLT8TYPE);
          if (fixed) {
            // The mask keeps the index between 0 and 63 whatever the type table holds.
            column.Precision = TDSMantissaDigits[size_t(fixed->Precision) & 63];
            column.Scale = uint16_t(fixed->Scale);
          }
          break;
        case TDS_MONEYNTYPE:
          // The comma joins both assignments under the if. The largest values show the digits:
          // 214748.3647 has 10, and 922337203685477.5807 has 19.
          if (len == 4) fixed = resolve(TDS_MONEY4TYPE), column.Precision = 10;
          if (len == 8) fixed = resolve(TDS_MONEYTYPE), column.Precision = 19;
          if (fixed) column.Scale = uint16_t(fixed->Scale);
          break;
        case TDS_DATETIMNTYPE:
          if (len == 4) fixed = resolve(TDS_DATETIM4TYPE);
          if (len == 8) fixed = resolve(TDS_DATETIMETYPE);
          break;
        default:
          break;
      }
      if (!fixed) Fail(u"Unacceptable length %d", len);
    } else {
      switch (type) {
        case TDS_GUIDTYPE:
          column.Length = 16;
          break;
        case TDS_VARBINARYTYPE:
        case TDS_VARCHARTYPE:
        case TDS_BINARYTYPE:
        case TDS_CHARTYPE:
        case TDS_SHORTDATETYPE:
        case TDS_SHORTTIMETYPE:
        case TDS_DECIMALNTYPE:
        case TDS_NUMERICNTYPE:
          break;
        case TDS_TIMENTYPE:
        case TDS_DATETIME2NTYPE:
        case TDS_DATETIMEOFFSETNTYPE:
          // For these types the byte read as the length is really the scale, so it is moved before
          // Length is replaced: a byte of 7 gives Scale 7. The value's maximum length comes from
          // the Precision field of the table row.
          column.Scale = uint16_t(column.Length);
          column.Length = row.Precision;
          break;
        case TDS_DATENTYPE:
        case TDS_SHORTDATENTYPE:
          column.Length = row.Precision;
          break;
        case TDS_DATETIM4TYPE:
          column.Scale = 0;
          break;
        case TDS_DATETIMETYPE:
          column.Scale = 3;
          break;
        case TDS_SHORTTIMENTYPE:
          column.Scale = 3;
          column.Length = row.Precision;
          break;
        case TDS_BIGDATETIMENTYPE:
        case TDS_BIGTIMENTYPE:
          // Here the scale is a second byte after the length, unlike the time types above, where
          // one byte serves for both.
          column.Scale = reader_->ReadByte();
          column.Length = row.Precision;
          break;
        default:
          Fail(u"Type %d not defined yet", type);
      }
    }
  }
  // Comes last because these bytes follow the length on the wire. The test uses the row of the
  // type as sent.
  if (row.HasCollation) {
    ReadCollation(column);
  } else if (row.PrecisionScale) {
    column.Precision = reader_->ReadByte();
    column.Scale = reader_->ReadByte();
  }
}

// --- values ---

Variant TTDSCommandContext::StringToVariant(const TTDSColumnInfo&, const uint8_t*, int) {
  RTL_ASSERT(false, kUnit);
  return Unassigned();
}

// Pure virtual in the class yet defined here, so a protocol's context can call it as a shared
// implementation. The scale is not used.
TDateTime TTDSCommandContext::DecodeDateTime(uint8_t type, int, const uint8_t* data, int size) {
  return TTDSValueConv::DecodeDateTime(type, data, size);
}

TTDSDecimal TTDSCommandContext::MakeDecimal(int precision, int scale, const uint8_t* data, int size) {
  return TTDSValueConv::MakeDecimal(precision, scale, data, size);
}

void TTDSCommandContext::DecodeTimeStamp(uint8_t type, int, int size, const uint8_t* data, TSQLTimeStamp& stamp) {
  TTDSValueConv::DecodeTimeStamp(type, size, data, stamp);
}

String TTDSCommandContext::RewriteQuestionParams(const String& sql) {
  std::vector<String> names;
  names.reserve(paramRefs_.size());
  for (const TTDSParamRef& r : paramRefs_) names.push_back(r.Name);
  // The leading :: picks the free function; without it the method would be meant. The names are
  // copied back by index, so that changes to them reach the entries, which relies on their order
  // staying the same.
  String out = ::RewriteQuestionParams(sql, names, ParserClass());
  for (size_t i = 0; i < names.size(); ++i) paramRefs_[i].Name = names[i];
  return out;
}

void TTDSCommandContext::FillBlob(const TTDSValue& value, TBlob& blob, const TTDSCollation& collation, int kind) {
  const Encoding* source = nullptr;
  // A null source means no conversion. That covers binary data, and also text when automatic
  // translation is off.
  if (autoTranslate_ && kind != 2) source = kind == 1 ? &Encoding::Unicode() : &GetTextEncoding(collation);
  TTDSValueConv::FillBlob(value.Data, blob, source, Encoding::Default());
}

void TTDSCommandContext::ValueToVariant(const TTDSSetParamNullEvent& setNull, const TTDSSetParamValueEvent& setValue,
                                        const TTDSGetParamObjectEvent& getObject, const TTDSParamRef& entry,
                                        const TTDSColumnInfo& column, const TTDSValue& value) {
  const int param = entry.ParamIndex, item = entry.ItemIndex;
  // The null flag is delivered for non-null values too, so a flag left from an earlier run is
  // reset. A null then ends the call without setValue.
  if (setNull) setNull(param, item, value.IsNull);
  if (value.IsNull || !setValue) return;
  // Null for an empty value, so the cases below check the size before they touch data[0].
  const uint8_t* data = value.Data.empty() ? nullptr : value.Data.data();
  const int n = int(value.Data.size());
  auto need = [&](int size) {
    if (n < size) TDSProtocolFail(u"Packet reading error: wrong data size %d", {n});
  };
  auto put = [&](const Variant& v) { setValue(param, item, v); };
  switch (column.TypeByte) {
    case TDS_TEXTTYPE: {
      if (!getObject) return;
      const TTDSTypeInfo* row = column.TypeInfo;
      // National text wins over ANSI text; without a table row, or with neither flag, the content
      // counts as binary.
      const int kind = row && row->NationalText ? 1 : row && row->AnsiText ? 0 : 2;
      TBlob* blob = getObject(param, item);
      // Owns just a blob made here, which goes when the case ends. A blob from getObject is filled
      // in place and is not released here.
      TSharedHandle<TBlob> made;
      if (!blob) {
        made.reset(new TBlob(kind == 1));
        blob = made.get();
      }
      const bool track = blob->TrackChanges();
      // Loading a value from the server is not an edit, so change tracking is off while the blob
      // is filled.
      blob->SetTrackChanges(false);
      FillBlob(value, *blob, column.Collation, kind);
      blob->SetTrackChanges(track);
      // An item without a blob gets the text (or bytes) as its value.
      if (made) put(kind == 2 ? BytesToVariant(blob->AsBytes()) : Variant(blob->AsWideString()));
      return;
    }
    case TDS_VARBINARYTYPE:
    case TDS_BINARYTYPE:
      // An empty, non-null value is an empty array, not the item's previous value.
      put(BytesToVariant(value.Data));
      return;
    case TDS_INTNTYPE:
      // The type byte does not tell the width here, so the value's own size does. Size 0 falls to
      // the default and raises.
      switch (n) {
        // One byte is unsigned, so 0xFF gives 255; the wider integers are signed.
        case 1: return put(Variant(data[0]));
        case 2: return put(Variant(Get<int16_t>(data)));
        case 4: return put(Variant(Get<int32_t>(data)));
        case 8: return put(Variant(Get<int64_t>(data)));
        default: Fail(u"Unknown TDS_INTNTYPE Data.Size %d", n);
      }
    case TDS_VARCHARTYPE:
    case TDS_CHARTYPE:
      return put(StringToVariant(column, data, n));
    case TDS_INT1TYPE:
      need(1);
      return put(Variant(data[0]));
    case TDS_BITTYPE:
      need(1);
      return put(Variant(data[0] != 0));
    case TDS_INT2TYPE:
      need(2);
      return put(Variant(Get<int16_t>(data)));
    case TDS_INT4TYPE:
      need(4);
      return put(Variant(Get<int32_t>(data)));
    case TDS_INT8TYPE:  // an INTN of length 8 as resolved by ReadTypeInfo
      need(8);
      return put(Variant(Get<int64_t>(data)));
    case TDS_DATETIM4TYPE:
    case TDS_DATETIMETYPE:
    case TDS_DATETIMNTYPE:
      return put(Variant::FromDateTime(DecodeDateTime(column.TypeByte, column.Scale, data, n)));
    case TDS_FLT4TYPE:
      need(4);
      return put(Variant(double(Get<float>(data))));
    case TDS_FLT8TYPE:
      need(8);
      return put(Variant(Get<double>(data)));
    case TDS_MONEYTYPE:
    case TDS_MONEYNTYPE:
    case TDS_MONEY4TYPE:
      return put(Variant(TTDSValueConv::DecodeMoney(data, n)));
    case TDS_DECIMALNTYPE:
    case TDS_NUMERICNTYPE:
      // An entry of a floating-point type gets a double; others get BCD, which keeps decimal
      // digits that a double would round.
      if (IsFloatDataType(entry.DataType))
        return put(Variant(TTDSValueConv::DecimalToDouble(column.Precision, column.Scale, data, n)));
      return put(Variant(TTDSValueConv::DecimalToBcd(column.Precision, column.Scale, data, n)));
    case TDS_FLTNTYPE:
      switch (n) {
        case 4: return put(Variant(double(Get<float>(data))));
        case 8: return put(Variant(Get<double>(data)));
        default: Fail(u"Unknown TDS_FLTNTYPE Data.Size %d", n);
      }
    default:
      Fail(u"Unknown FieldInfo.TdsFieldType %d", column.TypeByte);
  }
}
