/*
 * Builds the bytes of requests to SQL Server: SQL batches, procedure calls, prepared statement
 * calls and transaction manager requests. Each whole request calls Begin to reset the shared
 * packet writer w_, appends its parts in wire order and returns the packet type to send them
 * under. Parameters come from ParamRefs, with values asked from OnGetParamValue; national text is
 * written here and other types go through OnWriteParam. ordinalOffset_ counts the parameters that
 * a request puts ahead of the user's own. An exception can leave a partly built request in the
 * writer until the next Begin clears it.
 */
#include "sqlserver/Tds7Requests.h"

#include "base/KXRecordBuffer.h"
#include "rtl/RtlException.h"
#include "rtl/RtlNumeric.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7TypeFamilies.h"
#include "sqlserver/Tds7Values.h"
#include "tds/TdsConsts.h"
#include "tds/TdsProtocol.h"

namespace {
constexpr const char16_t* kUnit = u"SqlServer/Source/Tds7Protocol";
constexpr int kMaxVarByte = 8000, kMaxVarChar = 4000;
constexpr uint8_t kByRef = 1, kDefault = 2;
// The total length of a null PLP value.
constexpr int64_t kPlpNull = -1;

// Null and unassigned values both read as empty text, so they measure as length 0.
String TextOf(const Variant& v) { return v.IsNull() || v.IsEmpty() ? String() : v.AsString(); }
// SQL Server's longest identifier, the parameter's "@" included.
constexpr size_t kMaxParamNameLength = 128;

bool IsNameChar(char16_t c, bool first) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'@' || c == u'#') return true;
  // Beyond ASCII everything passes except spaces, line and paragraph separators and the byte order
  // mark, which could split or hide part of a name.
  if (c >= 0x80) return c != 0xA0 && c != 0x3000 && c != 0xFEFF && !(c >= 0x2000 && c <= 0x200B) && c != 0x2028 &&
                        c != 0x2029;
  return !first && ((c >= u'0' && c <= u'9') || c == u'$');
}

}  // namespace

// Expects the name without its "@", which the + 1 accounts for: 127 characters pass, 128 do not.
// ParamsDeclaration puts the name straight into SQL text, so a space, comma or quote has to be
// refused here.
void Tds7CheckParamName(const String& name) {
  bool valid = !name.empty() && name.size() + 1 <= kMaxParamNameLength;
  for (size_t i = 0; valid && i < name.size(); ++i) valid = IsNameChar(name[i], i == 0);
  if (!valid) throw Exception(Format(u"Invalid parameter name \"%s\"", {name}));
}

// --- the PLP packet writer ---

void TTDS7PacketWriter::WritePlp(const void* data, int64_t count) {
  // A value is its total length in 8 bytes, one chunk with a 4-byte length, and a zero that ends
  // the chunks: 5 bytes of data take 8 + 4 + 5 + 4 = 21. An empty value skips the chunk, because a
  // chunk length of zero is already the end mark. The single chunk means count must fit in 32
  // bits.
  WriteInt64(count);
  if (count > 0) {
    WriteInt32(int32_t(count));
    WriteBytes(data, count);
  }
  WriteInt32(0);
}
void TTDS7PacketWriter::WriteUsVarByte(const void* data, int64_t count, bool plp) {
  // No pointer together with no bytes means null, which is the length -1 alone, without an end
  // mark.
  if (plp) return !data && count == 0 ? WriteInt64(kPlpNull) : WritePlp(data, count);
  CheckLength(u"US_VARBYTE", count, kMaxVarByte);
  TTDSPacketWriter::WriteUsVarByte(data, count, false);
}
void TTDS7PacketWriter::WriteUsVarByteBlob(const TBlob& blob, bool plp) {
  TBytes b = blob.AsBytes();
  // An empty blob is passed without a pointer, so in PLP form it goes out as null.
  WriteUsVarByte(b.empty() ? nullptr : b.data(), Count(b), plp);
}
void TTDS7PacketWriter::WriteUsVarBinary(const void* data, int64_t count, bool plp) {
  // A value in either form, also when it has no bytes (and so, maybe, no pointer).
  if (plp) return WritePlp(data, count);
  CheckLength(u"US_VARBYTE", count, kMaxVarByte);
  TTDSPacketWriter::WriteUsVarBinary(data, count, false);
}
void TTDS7PacketWriter::WriteUsVarChar(std::u16string_view text, bool plp) {
  // PLP counts bytes, hence twice the units, while the short form's limit of 4000 counts UTF-16
  // units.
  if (plp) return WritePlp(text.data(), Count(text) * 2);
  CheckLength(u"US_VARBYTE", Count(text), kMaxVarChar);
  TTDSPacketWriter::WriteUsVarChar(text, false);
}

// --- headers ---

void TTDS7Requests::Begin() {
  // Clearing comes first so that nothing from an earlier request, finished or not, is sent along.
  w_.Clear();
  w_.Skip(TDSHeaderSize);
  WriteAllHeaders();
}

void TTDS7Requests::WriteAllHeaders() {
  // This block starts with TDS 7.2; an older server would read it as part of the request.
  if (TdsVersion < TDS7Version72) return;
  // Size of the notification header, 0 when there is none. The 10 is its length field (4), type
  // (2) and two string lengths (2 each). An id of 20 units, a deployment of 10 and a timeout give
  // 10 + 60 + 4 = 74.
  int32_t notify = 0;
  if (NotificationEnabled)
    notify = 10 + 2 * int32_t(NotificationId.size() + SsbDeployment.size()) + (NotificationTimeout > 0 ? 4 : 0);
  // The total includes its own 4 bytes and the transaction header's 18, which are length (4), type
  // (2), descriptor (8) and request count (4). With a notification of 74 it is 96.
  w_.WriteInt32(22 + notify);
  w_.WriteInt32(18);
  w_.WriteUInt16(2);
  w_.WriteUInt64(TransactionDescriptor);
  w_.WriteInt32(1);
  if (!NotificationEnabled) return;
  w_.WriteInt32(notify);
  w_.WriteUInt16(1);
  w_.WriteUInt16(uint16_t(NotificationId.size() * 2));
  w_.WriteWideChars(NotificationId);
  w_.WriteUInt16(uint16_t(SsbDeployment.size() * 2));
  w_.WriteWideChars(SsbDeployment);
  if (NotificationTimeout > 0) w_.WriteInt32(NotificationTimeout);
}

void TTDS7Requests::WriteRpcHeader(int procId, uint16_t options) {
  RTL_ASSERT(procId >= 1 && procId <= 15, kUnit);
  if (TdsVersion >= TDS7Version71) {
    // 0xFFFF where the name's length would stand tells the server that a procedure number follows.
    // Before TDS 7.1 the name itself is sent; ids start at 1 and the name table at 0.
    w_.WriteUInt16(0xFFFF);
    w_.WriteUInt16(uint16_t(procId));
  } else {
    TTDSPacketWriter& base = w_;
    base.TTDSPacketWriter::WriteUsVarChar(Tds7RpcProcNames[procId - 1], false);
  }
  w_.WriteUInt16(options);
}

void TTDS7Requests::WriteRpcHeader(const String& name, uint16_t options) {
  // The qualified call goes straight to the base writer, past the length check and PLP choice of
  // TTDS7PacketWriter.
  w_.TTDSPacketWriter::WriteUsVarChar(name, false);
  w_.WriteUInt16(options);
}

// --- parameters ---

void TTDS7Requests::WriteParamName(const String& name, uint8_t status) {
  w_.WriteBVarChar(name);
  w_.WriteUInt8(status);
}

void TTDS7Requests::WriteNationalText(uint8_t type, const Variant& value, bool plp) {
  TTDS7ValueCodec codec(TdsVersion);
  codec.SetServerCollation(Collation);
  // Always the largest length: the declaration carries the value's.
  codec.WriteParam(w_, type, dtWideString, kMaxVarByte, 0, plp, value);
}

void TTDS7Requests::WriteNTextParam(const String& text) {
  WriteParamName(String(), 0);
  // Unnamed, so PLP from TDS 7.2 on: NVARCHAR(MAX), as other clients send statement texts.
  const bool nvarchar = Plp() || text.size() <= size_t(kMaxVarChar);
  // Without PLP, a text of 4000 units still goes as NVARCHAR and one of 4001 as NTEXT.
  WriteNationalText(nvarchar ? TDS7_NVARCHARTYPE : TDS7_NTEXTTYPE, Variant(text), Plp());
}

void TTDS7Requests::WriteIntParam(const String& name, uint8_t status, const Variant& value) {
  WriteParamName(name, status);
  w_.WriteUInt8(TDS_INTNTYPE);
  w_.WriteUInt8(4);
  // The first 4 is the type's size and the next byte the value's: 0 there means null and no data
  // follows.
  if (value.IsNull() || value.IsEmpty()) return w_.WriteUInt8(0);
  w_.WriteUInt8(4);
  w_.WriteInt32(int32_t(value.AsInt64()));
}

void TTDS7Requests::WriteNVarCharParam(const String& name, const Variant& value) {
  WriteParamName(name, 0);
  // The reference stays unnamed even when a name was written, so WriteParamValue picks PLP
  // whenever Plp() holds.
  TTDSParamRef ref;
  ref.TdsType = TDS7_NVARCHARTYPE;
  WriteParamValue(ref, value);
}

// Gives null for a return value that is not sent as a parameter. WriteParams and ParamsDeclaration
// both skip by this test, which keeps declarations and values in step.
const TTDSParamRef* TTDS7Requests::SentRef(int i) const {
  const TTDSParamRef& r = (*ParamRefs)[i];
  if (r.Direction == pdResult && !ReturnValueAsParam) return nullptr;
  return &r;
}

void TTDS7Requests::WriteParams(bool named, int first, int last) {
  RTL_ASSERT(ParamRefs && OnGetParamValue, kUnit);
  // Both bounds are inclusive and are clamped to the list, so an empty range writes nothing.
  last = std::min(last, int(ParamRefs->size()) - 1);
  for (int i = std::max(first, 0); i <= last; ++i) {
    const TTDSParamRef* r = SentRef(i);
    if (!r) continue;
    String name = named && !r->Name.empty() ? u"@" + r->Name : String();
    bool input = r->Direction == pdUnknown || r->Direction == pdInput;
    // Bound inputs send 0 and unbound ones 2; bound outputs send 1 and unbound ones 3.
    uint8_t status = input ? (r->IsBound ? 0 : kDefault) : (r->IsBound ? kByRef : kByRef | kDefault);
    WriteParamName(name, status);
    // Only inputs stop here: an unbound output still goes on to write its type and value.
    if (input && !r->IsBound) {
      w_.WriteUInt8(TDS_NULLTYPE);  // the server uses the parameter's default
      continue;
    }
    WriteParamValue(*r, OnGetParamValue(*r));
  }
}

void TTDS7Requests::WriteParamValue(const TTDSParamRef& ref, const Variant& value) {
  switch (ref.TdsType) {
    case TDS7_NVARCHARTYPE:
    case TDS7_NCHARTYPE: {
      const size_t length = TextOf(value).size();
      if (!Plp() && length > size_t(kMaxVarChar))
        throw Exception(Format(u"US_VARBYTE size %d exceeds max length %d", {int(length), kMaxVarChar}));
      // A named pdInput value of up to 4000 units keeps the short form; a longer one, an unnamed
      // one or one of another direction uses PLP if available. pdUnknown counts as another
      // direction here, although WriteParams treats it as input.
      return WriteNationalText(ref.TdsType, value,
                               Plp() && (length > size_t(kMaxVarChar) || ref.Direction != pdInput || ref.Name.empty()));
    }
    default:
      RTL_ASSERT(static_cast<bool>(OnWriteParam), kUnit);
      if (ref.TdsType != TDS7_SSVARIANTTYPE) return OnWriteParam(w_, ref, value);
      // A value sql_variant cannot hold is refused with the parameter's name; the request
      // is still being built, so nothing has gone to the server.
      try {
        OnWriteParam(w_, ref, value);
      } catch (const Exception& e) {
        // An unnamed parameter is reported by its position counted from 1, so ParamIndex 0 reads
        // "Parameter 1".
        const String name = ref.Name.empty() ? IntToStr(ref.ParamIndex + 1) : ref.Name;
        throw Exception(Format(u"Parameter %s: %s", {name, e.Message()}));
      }
  }
}

String TTDS7Requests::GetParamDeclaration(const TTDSParamRef& ref, const Variant& value, bool prepared) const {
  const TTDSTypeInfo& row = Tds7TypeTable()[ref.TdsType];
  const bool input = ref.Direction == pdUnknown || ref.Direction == pdInput;
  String decl = u"SQL_VARIANT";
  // A type row without a declaration text keeps SQL_VARIANT; otherwise the family builds the text,
  // and may use the value for it.
  if (!row.Declaration.empty()) decl = row.Family->Declare({&ref, &value, prepared, input, TdsVersion >= TDS7Version72});
  if (!input && ref.TdsType != TDS_NULLTYPE) decl += u" OUTPUT";
  return decl;
}

String TTDS7Requests::ParamsDeclaration(bool prepared) {
  RTL_ASSERT(ParamRefs && OnGetParamValue, kUnit);
  String out;
  for (int i = 0; i < int(ParamRefs->size()); ++i) {
    const TTDSParamRef* r = SentRef(i);
    if (!r) continue;
    Tds7CheckParamName(r->Name);  // the name becomes part of the declaration's text
    if (!out.empty()) out += u",";
    // The value is asked for here and again in WriteParams, so OnGetParamValue has to answer the
    // same both times, or the declaration would not fit the value sent.
    out += u"@" + r->Name + u" " + GetParamDeclaration(*r, OnGetParamValue(*r), prepared);
  }
  return out;
}

void TTDS7Requests::WriteParamsDeclaration() {
  WriteNTextParam(ParamsDeclaration());
  // The declaration is itself a parameter of the call, so it moves the user's parameters one place
  // on.
  ++ordinalOffset_;
}

// --- whole requests ---

uint8_t TTDS7Requests::ExecuteBatch(const String& sql) {
  if (sql.empty()) throw Exception(u"Command text was not set for the command object");
  Begin();
  // Without parameters the text travels as a plain batch, with no procedure call around it.
  if (!ParamRefs || ParamRefs->empty()) {
    w_.WriteWideChars(sql);
    return TDS_SQL_BATCH;
  }
  // Ends at 2, as the statement and the declaration go before the user's parameters. The server
  // takes these two by position, so their order is fixed.
  ordinalOffset_ = 0;
  WriteRpcHeader(SpExecuteSql, 0);
  WriteNTextParam(sql);
  ++ordinalOffset_;
  WriteParamsDeclaration();
  WriteParams(NamedParams(), 0, int(ParamRefs->size()) - 1);
  return TDS_RPC;
}

uint8_t TTDS7Requests::ExecuteProcByName(const String& name) {
  Begin();
  ordinalOffset_ = 0;
  WriteRpcHeader(name, 0);
  // Names are not sent, so ParamRefs must be in the order in which the procedure declares its
  // parameters.
  if (ParamRefs) WriteParams(false, 0, int(ParamRefs->size()) - 1);
  return TDS_RPC;
}

uint8_t TTDS7Requests::ExecutePreparedRpc(int procId, int32_t handle, const String& sql) {
  RTL_ASSERT(procId >= 1 && procId <= 15, kUnit);
  Begin();
  ordinalOffset_ = 0;
  WriteRpcHeader(procId, 0);
  // The handle goes first and by reference, so the server can hand back a new one from a prepare.
  WriteIntParam(procId == SpExecute ? String() : String(u"ReservedParamName_StatementID"), kByRef, Variant(handle));
  ++ordinalOffset_;
  if (procId == SpPrepare) {
    // The declaration is kept in PreparedDeclaration as well as sent. Handle, declaration and
    // statement bring ordinalOffset_ to 3, while the other procedures stop at 1.
    PreparedDeclaration = ParamsDeclaration(true);
    WriteNTextParam(PreparedDeclaration);
    ++ordinalOffset_;
    WriteNTextParam(sql);
    ++ordinalOffset_;
    WriteIntParam(String(), 0, Variant(1));
  } else if (procId == SpExecute && ParamRefs) {
    WriteParams(NamedParams(), 0, int(ParamRefs->size()) - 1);
  }
  return TDS_RPC;
}

uint8_t TTDS7Requests::ExecuteProcById(int procId, uint16_t options, int firstNamed) {
  Begin();
  ordinalOffset_ = 0;
  WriteRpcHeader(procId, options);
  int last = ParamRefs ? int(ParamRefs->size()) - 1 : -1;
  // firstNamed is the index from which parameters are named whatever NamedParams() says; below 1
  // there is no such split. With 5 references and firstNamed 2, indexes 0 and 1 follow
  // NamedParams() and 2 to 4 are named.
  if (firstNamed < 1) {
    WriteParams(NamedParams(), 0, last);
  } else {
    WriteParams(NamedParams(), 0, firstNamed - 1);
    // Up to and including the last reference.
    if (firstNamed <= last) WriteParams(true, firstNamed, last);
  }
  return TDS_RPC;
}

uint8_t TTDS7Requests::ExecuteProcParamsRpc(const String& rpcName, const String& schema, const String& procName,
                                           int group) {
  Begin();
  ordinalOffset_ = 0;
  WriteRpcHeader(rpcName, 0);
  // All four arguments are unnamed, so their order carries the meaning: procedure, group, schema
  // and a final null.
  WriteNVarCharParam(String(), Variant(procName));
  // An integer type goes through OnWriteParam, which must therefore be set even though ParamRefs
  // is not used here.
  TTDSParamRef intRef;
  intRef.TdsType = TDS_INTNTYPE;
  intRef.DataType = dtInt32;
  WriteParamName(String(), 0);
  WriteParamValue(intRef, Variant(group));
  // An empty schema is sent as null, not as an empty name.
  WriteNVarCharParam(String(), schema.empty() ? Null() : Variant(schema));
  WriteNVarCharParam(String(), Null());
  return TDS_RPC;
}

uint8_t TTDS7Requests::TransactionRequest(uint16_t type, int isolation, const String& name, const TBytes& cookie) {
  RTL_ASSERT(type <= 1 || (type >= 5 && type <= 9), kUnit);
  // Types 5 to 9 need TDS 7.2 or later; types 0 and 1 pass with any version.
  RTL_ASSERT(type <= 1 || TdsVersion >= TDS7Version72, kUnit);
  Begin();
  w_.WriteUInt16(type);
  auto writeName = [&] {
    // The length byte counts bytes: 127 units make 254, while 128 would make 256 and not fit.
    RTL_ASSERT(name.size() <= 127, kUnit);
    w_.WriteUInt8(uint8_t(name.size() * 2));
    w_.WriteWideChars(name);
  };
  switch (type) {
    case tmGetDtcAddress: w_.WriteUInt16(0); break;
    case tmPropagateXact: w_.TTDSPacketWriter::WriteUsVarBinary(cookie.data(), int64_t(cookie.size()), false); break;
    case tmBeginXact: {
      // isolation is an index into this table, so its order must follow the callers' numbering: 0
      // sends 2 and 3 sends 4.
      static const uint8_t levels[] = {2, 1, 3, 4, 5, 0};
      RTL_ASSERT(isolation >= 0 && isolation <= 5, kUnit);
      w_.WriteUInt8(levels[isolation]);
      writeName();
      break;
    }
    // An empty name and a zero flag byte: no new transaction starts after the commit.
    case tmCommitXact: w_.WriteUInt8(0); w_.WriteUInt8(0); break;
    case tmRollbackXact: writeName(); w_.WriteUInt8(0); break;
    case tmSaveXact: writeName(); break;
    default: break;  // promote: nothing
  }
  return TDS_TRANSACTION_MANAGER;
}
