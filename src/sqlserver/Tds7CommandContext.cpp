#include <cstring>

#include "rtl/RtlException.h"
#include "tds/TdsErrors.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7Protocol.h"

namespace {

const char16_t* const kUnit = u"SqlServer/Source/Tds7Protocol";
constexpr const char16_t* kStatementIdName = u"ReservedParamName_StatementID";

// Token bytes up to this one lie below the smallest token.
constexpr uint8_t kLastBelowMinimal = 0x21;
// Bits 4 and 5 of a token byte: how its length is given; this class has a 16-bit length.
constexpr int kTokenClassShift = 4;
constexpr int kTokenClassMask = 3;
constexpr int kLengthTokenClass = 2;

bool IsLengthToken(uint8_t token) { return (token >> kTokenClassShift & kTokenClassMask) == kLengthTokenClass; }

// What the server sent does not fit the protocol.
[[noreturn]] void Fail(std::u16string_view fmt, int arg) { TDSProtocolFail(fmt, {arg}); }

bool IsFloatDataType(int32_t dataType) {
  return dataType == dtSingle || dataType == dtFloat || dataType == dtExtended;
}

// Tokens the protocol knows and this client does not read.
bool NotImplemented(uint8_t token) {
  return token == TDS7_TOKEN_ALTMETADATA || token == TDS7_TOKEN_ALTROW || token == 0x22 ||
         (token >= 0xA6 && token <= 0xA8) || token == 0xE2;
}

[[noreturn]] void Refuse(uint8_t token) {
  Fail(NotImplemented(token) ? u"Token %.2X Not implemented yet" : u"Unknown Token %.2X", token);
}

// Parts of a multi-part name, each a US_VARCHAR, joined with ".".
String ReadNameParts(TTDSPacketReader& r, int parts) {
  String name;
  for (int i = 0; i < parts; ++i) name += (i ? u"." : u"") + r.ReadUsVarChar(false);
  return name;
}

}  // namespace

TTDS7CommandContext::TTDS7CommandContext(TTDS7Protocol* protocol, std::unique_ptr<TTDSPacketWriter> writer)
    : TTDSCommandContext(protocol, std::move(writer)) {
  SetTypeTable(Tds7TypeTable());
}

void TTDS7CommandContext::SetProtocol(TTDSProtocol* protocol) {
  RTL_ASSERT(protocol == nullptr || dynamic_cast<TTDS7Protocol*>(protocol) != nullptr, kUnit);
  TTDSCommandContext::SetProtocol(protocol);
  sessionSlot_.reset();
}

TTDS7Protocol& TTDS7CommandContext::Protocol7() const {
  RTL_ASSERT(Protocol() != nullptr, kUnit);
  return static_cast<TTDS7Protocol&>(*Protocol());
}

TSQLParserClass TTDS7CommandContext::ParserClass() const { return CreateParser<TMSParser>; }

int64_t TTDS7CommandContext::Unread() { return Reader().GetReceivedSize() - Reader().GetPosition(); }

void TTDS7CommandContext::SyncCodec() {
  const TTDS7Protocol& p = Protocol7();
  codec_.SetTdsVersion(p.TdsVersion());
  codec_.SetAutoTranslate(AutoTranslate());
  // Until the server names its collation the codec keeps its default.
  if (p.ServerCollation().Word() != 0) codec_.SetServerCollation(p.ServerCollation());
}

// --- the token loop ---

void TTDS7CommandContext::ProcessToken(bool& done) {
  const uint8_t token = CurrentToken();
  if (token <= kLastBelowMinimal) Fail(u"Token %.2X below minimal", token);
  SyncCodec();
  // Every token says whether a row token is current (any other leaves none); the row
  // reader asks the same again for its answer.
  RowTokenStops();
  switch (token) {
    case TDS_TOKEN_COLMETADATA: return ReadColMetadata();
    case TDS_TOKEN_ROW:
    case TDS_TOKEN_NBCROW: return ReadRowToken(done);
    case TDS7_TOKEN_RETURNVALUE: return ReadReturnValueToken();
    case TDS_TOKEN_RETURNSTATUS: return ReadReturnStatus();
    case TDS_TOKEN_DONE:
    case TDS_TOKEN_DONEPROC:
    case TDS_TOKEN_DONEINPROC: return ReadDoneToken(done);
    default: return IsLengthToken(token) ? ReadLengthToken(token) : Refuse(token);
  }
}

void TTDS7CommandContext::ReadLengthToken(uint8_t token) {
  TTDSPacketReader& r = Reader();
  const uint16_t length = r.ReadUInt16();
  const int64_t end = r.GetPosition() + length;
  r.SetTokenEnd(end);
  switch (token) {
    case TDS7_TOKEN_TABNAME: ReadTableNames(length); break;
    case TDS7_TOKEN_COLINFO: ReadColumnInfo(end); break;
    case TDS7_TOKEN_ORDER: ReadOrder(length); break;
    case TDS_TOKEN_ERROR:
    case TDS_TOKEN_INFO: ReadMessageToken(); break;
    case TDS7_TOKEN_RETURNVALUE: ReadReturnValue(0); break;
    case TDS7_TOKEN_LOGINACK: Protocol7().ProcessLoginAck(r); break;
    case TDS_TOKEN_ENVCHANGE: Protocol7().ProcessEnvChange(r); break;
    case TDS7_TOKEN_SSPI: break;  // nothing to read: the token end passes over it
    default: Refuse(token);
  }
  // A handler that read past the token's length met a token that lies about it.
  if (r.GetPosition() > end)
    TDSProtocolFail(u"Broken packet, token %.2X is longer than its length %d", {int(token), int(length)});
  r.SkipToTokenEnd();
}

void TTDS7CommandContext::ReadReturnValueToken() {
  // From TDS 7.2 on RETURNVALUE has no length: the 16 bits are the parameter ordinal.
  if (!codec_.SupportsPlp()) return ReadLengthToken(TDS7_TOKEN_RETURNVALUE);
  ReadReturnValue(Reader().ReadUInt16());
}

void TTDS7CommandContext::ReadReturnStatus() {
  returnStatus_ = Reader().ReadInt32();
  SetReturnStatus();
  // The return-value reference is not among the RPC parameters: ordinals of the
  // output values count from the one after it.
  const auto& refs = ParamRefs();
  if (!refs.empty() && refs.front().Direction == pdResult && !ReturnValueAsParam() && !returnStatusCounted_) {
    --ordinalOffset_;
    returnStatusCounted_ = true;
  }
}

void TTDS7CommandContext::ReadDoneToken(bool& done) {
  TTDSPacketReader& r = Reader();
  const uint16_t status = r.ReadUInt16();
  const uint16_t command = r.ReadUInt16();
  const TTDS7Protocol& p = Protocol7();
  int64_t count;
  if (p.LoggedIn() && p.TdsVersion() < TDS7Version72) {
    count = r.ReadInt32();
  } else if (p.LoggedIn()) {
    count = r.ReadInt64();
  } else {
    // Before LOGINACK the version is not known: the 64-bit form when more follows.
    const uint32_t low = r.ReadUInt32();
    count = Unread() >= 4 ? int64_t(uint64_t(r.ReadUInt32()) << 32 | low) : int64_t(low);
  }
  ProcessDone(status, command, count);
  done = DoneStops();
}

// --- column metadata ---

void TTDS7CommandContext::ReadColumnHeader(TTDSColumnInfo& column, int ordinal) {
  TTDSPacketReader& r = Reader();
  column.Ordinal = column.FieldNo = uint16_t(ordinal);
  column.UserType = codec_.SupportsPlp() ? r.ReadUInt32() : r.ReadUInt16();
  column.Flags = r.ReadUInt16();
  const uint8_t type = r.ReadByte();
  column.TypeByte = type;
  column.TypeInfo = &TypeTable()[type];
  if (column.TypeInfo->TypeName.empty()) TDSProtocolFail(u"Unknown Sql type %X", {int(type)});
  codec_.ReadTypeDetails(r, column);
}

void TTDS7CommandContext::ReadColMetadata() {
  TTDSPacketReader& r = Reader();
  state_.RowsSeen = false;
  const uint16_t count = r.ReadUInt16();
  if (count == 0xFFFF) return;  // no metadata: the previous columns stay
  state_.ResultEndStop = state_.ResultEndStop || count > 0;
  state_.HasColumns = count > 0;
  std::vector<TTDSColumnInfo>& columns = Columns();
  columns.assign(count, TTDSColumnInfo{});
  for (int i = 0; i < count; ++i) {
    TTDSColumnInfo& c = columns[size_t(i)];
    ReadColumnHeader(c, i);
    if (c.TypeInfo->LongData) c.TableName = ReadNameParts(r, codec_.SupportsPlp() ? r.ReadByte() : 1);
    c.Name = r.ReadBVarChar(false);
    c.IsTimestamp = c.UserType == 80;
  }
}

void TTDS7CommandContext::ReadTableNames(int length) {
  TTDSPacketReader& r = Reader();
  const int64_t end = r.GetPosition() + length;
  const bool parts = codec_.TdsVersion() >= TDS7Version71;
  while (r.GetPosition() < end) TableNames().push_back(ReadNameParts(r, parts ? r.ReadByte() : 1));
}

void TTDS7CommandContext::ReadColumnInfo(int64_t end) {
  TTDSPacketReader& r = Reader();
  std::vector<TTDSColumnInfo>& columns = Columns();
  // Bounded by the token's own length: a COLINFO for fewer columns (or none) is read as sent.
  for (size_t i = 0; i < columns.size() && r.GetPosition() < end; ++i) {
    TTDSColumnInfo& c = columns[i];
    if (const int number = r.ReadByte(); number != int(i) + 1)
      TDSProtocolFail(u"Broken packet, COLINFO names column %d where %d was due", {number, int(i) + 1});
    c.TableNumber = r.ReadByte();
    const uint8_t status = r.ReadByte();
    c.IsExpression = status & 0x04;
    c.IsKey = status & 0x08;
    c.IsHidden = status & 0x10;
    if (status & 0x20) c.BaseColumnName = r.ReadBVarChar(false);
  }
}

void TTDS7CommandContext::ReadOrder(int length) {
  std::vector<TTDSColumnInfo>& columns = Columns();
  for (int i = 0; i < length / 2; ++i) {
    const uint16_t n = Reader().ReadUInt16();
    if (n >= 1 && n <= columns.size()) columns[n - 1].InOrderBy = true;
  }
}

// --- returned values ---

int TTDS7CommandContext::OutputRef(int index) {
  const auto& refs = ParamRefs();
  if (index < 0 || size_t(index) >= refs.size() || refs[size_t(index)].Direction == pdInput)
    Fail(u"ParamIdx %d param is pdInput or wrong index", index);
  return index;
}

void TTDS7CommandContext::ReadReturnValue(int ordinal) {
  TTDSPacketReader& r = Reader();
  String name = r.ReadBVarChar(false);
  r.ReadByte();  // status
  TTDSColumnInfo column;
  ReadColumnHeader(column, 0);
  while (name.find(u'@') != String::npos) name.erase(0, 1);
  const bool handle = name == kStatementIdName || (name.empty() && ordinal == 0 && expectHandle_);
  const bool wanted = handle || !ParamRefs().empty();
  // The value is read whole before anything can fail, so the stream stays in step; one
  // nobody asked for is dropped.
  TTDSValue value;
  ReadValueData(column, value, !wanted);
  if (!wanted) return;
  if (handle) {
    if (column.TypeByte != TDS_INT4TYPE || !(value.IsNull || value.Data.size() == 4))
      TDSProtocolFail(u"Broken packet, statement handle of type %.2X", {int(column.TypeByte)});
    int32_t h = -1;
    if (!value.IsNull) std::memcpy(&h, value.Data.data(), 4);
    statementHandle_ = h;
    return;
  }
  int index;
  if (!name.empty())
    index = OutputRef(FindParamRef(name));
  else if (codec_.SupportsPlp())
    index = OutputRef(ordinal - ordinalOffset_);
  else
    TDSProtocolFail(u"Param is not handled");
  ValueToVariant(OnSetParamNull, OnSetParamValue, OnGetParamObject, ParamRefs()[size_t(index)], column, value);
}

void TTDS7CommandContext::ValueToVariant(const TTDSSetParamNullEvent& setNull, const TTDSSetParamValueEvent& setValue,
                                         const TTDSGetParamObjectEvent& getObject, const TTDSParamRef& entry,
                                         const TTDSColumnInfo& column, const TTDSValue& value) {
  if (setNull) setNull(entry.ParamIndex, entry.ItemIndex, value.IsNull);
  if (value.IsNull || !setValue) return;
  const bool longValue = column.TypeInfo->LongData || value.IsPlp;
  if (TBlob* blob = longValue && getObject ? getObject(entry.ParamIndex, entry.ItemIndex) : nullptr) {
    const bool track = blob->TrackChanges();
    blob->SetTrackChanges(false);
    codec_.ValueToBlob(column, value, *blob);
    blob->SetTrackChanges(track);
    return;
  }
  setValue(entry.ParamIndex, entry.ItemIndex, codec_.ValueToVariant(column, value, IsFloatDataType(entry.DataType)));
}
