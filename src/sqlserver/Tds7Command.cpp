/*
 * Turns a SQL Server command's text and parameters into TDS 7 requests and starts reading the
 * replies. The command side builds parameter references and value callbacks in
 * ApplyConnectionOptions, which has to run before a request since the request context reads both.
 * ExecuteRequest then picks the form: procedure by name, prepared handle, plain batch or server
 * cursor. The context builds the request into its writer, sends it and begins the response. Server
 * cursor calls borrow the command's own parameter list, putting their arguments in front and
 * removing them afterwards.
 */
#include <algorithm>
#include <cstring>

#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Consts.h"
#include "sqlserver/Tds7TypeFamilies.h"
#include "tds/TdsConsts.h"

namespace {

const char16_t* const SConnectionNotDefined = u"Connection is not defined";
const char16_t* const SPropertyNotImplemented = u"Property %s is not implemented";

bool IsLargeObjectType(int dataType) {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo || dataType == dtXML;
}

// An upper bound of the bytes a value takes on the wire. Only text and bytes can pass
// 8000; numbers, dates and the like are not turned into text to learn that.
size_t WireBytes(const Variant& value) {
  // A variant that refers to another one is measured by the value behind it.
  const Variant& v = value.Deref();
  switch (v.VarType()) {
    // Two bytes for each UTF-16 unit: 4000 units give 8000, which still fits, while 4001 give 8002
    // and make OnWriteParam choose the chunked form.
    case varUString: case varOleStr: case varString: return v.AsString().size() * 2;
    case varArray | varByte: return size_t(v.ElementCount());
    default: return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- type maps

int Tds7DataTypeOf(uint8_t tdsType) {
  // A type byte without a family in the table yields dtUnknown, not an error.
  const TTDSTypeFamily* family = Tds7TypeTable()[tdsType].Family;
  return family ? family->DataType(tdsType) : dtUnknown;
}

// Picks the wire type for a parameter from its data type and the negotiated version. The result 0
// means that there is no wire type, and BuildParamRefs turns it into an exception; dtUnknown is
// not such a case, as it travels as the null type.
uint8_t Tds7ParamTdsType(int dataType, uint32_t tdsVersion) {
  const bool v72 = tdsVersion >= TDS7Version72, v73 = tdsVersion >= TDS7Version73A;
  switch (dataType) {
    case dtUnknown: return TDS_NULLTYPE;
    case dtString: case dtExtString: return TDS7_BIGVARCHRTYPE;
    case dtWideString: case dtExtWideString: case dtXML: return TDS7_NVARCHARTYPE;
    case dtInt8: case dtInt16: case dtInt32: case dtInt64:
    case dtUInt8: case dtUInt16: case dtUInt32: case dtUInt64: return TDS_INTNTYPE;
    case dtSingle: case dtFloat: case dtExtended: return TDS_FLTNTYPE;
    case dtCurrency: return TDS_MONEYNTYPE;
    // A BCD holds a currency's 64-bit count of ten-thousandths, more than a float's digits.
    case dtBCD: case dtFMTBCD: return TDS_NUMERICNTYPE;
    // Servers before 7.3 have no separate date and time types, so both fall back to the nullable
    // datetime.
    case dtDate: return v73 ? uint8_t(TDS_DATENTYPE) : uint8_t(TDS_DATETIMNTYPE);
    case dtTime: return v73 ? uint8_t(TDS_TIMENTYPE) : uint8_t(TDS_DATETIMNTYPE);
    case dtDateTime: return TDS_DATETIMNTYPE;
    case dtSQLTimeStamp: return v72 ? uint8_t(TDS_DATETIME2NTYPE) : uint8_t(TDS_DATETIMNTYPE);
    case dtSQLTimeStampOffset: return v72 ? TDS_DATETIMEOFFSETNTYPE : 0;
    case dtBoolean: return TDS_BITNTYPE;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: case 36: return TDS7_BIGVARBINTYPE;
    // From 7.2 on, large values use the variable-length types, which can be sent in chunks; older
    // servers need the image, text and ntext types.
    case dtBlob: return v72 ? uint8_t(TDS7_BIGVARBINTYPE) : uint8_t(TDS_IMAGETYPE);
    case dtMemo: return v72 ? uint8_t(TDS7_BIGVARCHRTYPE) : uint8_t(TDS_TEXTTYPE);
    case dtWideMemo: return v72 ? uint8_t(TDS7_NVARCHARTYPE) : uint8_t(TDS7_NTEXTTYPE);
    case dtVariant: return v72 ? uint8_t(TDS7_SSVARIANTTYPE) : uint8_t(TDS7_NVARCHARTYPE);
    case dtTable: return TDS7_TABLETYPE;
    case dtGuid: return TDS_GUIDTYPE;
    default: return 0;
  }
}

// Differs from Tds7ParamTdsType for dtDateTime from 7.3A on: it becomes datetime2 with scale 7,
// because datetime keeps time in steps of 1/300 second and would round the value. In that case the
// caller's scale is overwritten, say 0 by 7; otherwise it is left alone.
uint8_t Tds7ParamWireType(int dataType, uint32_t tdsVersion, int& scale) {
  if (dataType == dtDateTime && tdsVersion >= TDS7Version73A) {
    scale = 7;
    return TDS_DATETIME2NTYPE;
  }
  return Tds7ParamTdsType(dataType, tdsVersion);
}

// ---------------------------------------------------------------- the request context

TTDS7RequestContext::TTDS7RequestContext(TTDS7Protocol* protocol)
    : TTDS7CommandContext(protocol, std::make_unique<TTDS7PacketWriter>()) {}

// Gives the MARS session this context talks on, taking one at the first call after login and
// keeping it for later calls. The result is -1 without a protocol, without MARS or before login,
// and then no session is taken.
int TTDS7RequestContext::SessionId() {
  if (!Protocol()) return -1;
  TTDS7Protocol& p = Protocol7();
  if (!p.GetMarsEnabled() || !p.LoggedIn()) return -1;
  TTDS7SmpSessionSlot* slot = SessionSlot();
  // A slot of an earlier transport of the connection is gone with it.
  if (!slot || &slot->Owner != &p) {
    slot = &p.AcquireSmpSession();
    slot->Free = false;
    SetSessionSlot(slot);
  }
  return slot->SessionId;
}

// The background thread reads through SessionId: it leaves the reader before this
// context's own parts are destroyed.
TTDS7RequestContext::~TTDS7RequestContext() {
  // The reader goes first, since its thread may still call SessionId, which could take a new slot
  // after ReleaseSession gave the old one back.
  Reader().Detach();
  ReleaseSession();
}

// Gives the session back to the protocol that owns the slot, which need not be the current one.
// The slot is then cleared, so a second call does nothing.
void TTDS7RequestContext::ReleaseSession() noexcept {
  if (TTDS7SmpSessionSlot* slot = SessionSlot()) slot->Owner.ReleaseSmpSession(*slot);
  SetSessionSlot(nullptr);
}

void TTDS7RequestContext::SetProtocol(TTDSProtocol* protocol) {
  // The base SetProtocol drops the slot, so it is saved here and put back below when the same
  // protocol is set again. Another protocol, or null, releases the session first, while the slot
  // is still known.
  TTDS7SmpSessionSlot* kept = protocol && protocol == Protocol() ? SessionSlot() : nullptr;
  if (!kept) ReleaseSession();
  TTDS7CommandContext::SetProtocol(protocol);
  SetSessionSlot(kept);
}

// Collects the connection's and the command's current state for one request. The result points at
// this context's ParamRefs and its callbacks capture this context, so it must not outlive the
// context, and the references must be complete before a request is built from it.
TTDS7Requests TTDS7RequestContext::Requests() {
  TTDS7Protocol& p = Protocol7();
  TTDS7Requests r(Writer());
  r.TdsVersion = p.TdsVersion();
  r.TransactionDescriptor = p.TransactionDescriptor();
  r.NotificationEnabled = NotificationEnabled;
  r.NotificationId = NotificationMessage;
  r.SsbDeployment = u"service=" + NotificationService;
  r.NotificationTimeout = NotificationTimeout;
  r.ReturnValueAsParam = ReturnValueAsParam();
  r.ParamRefs = &ParamRefs();
  r.OnGetParamValue = [this](const TTDSParamRef& ref) {
    // Without a value callback each parameter is written as null.
    return OnGetParamValue ? OnGetParamValue(ref.ParamIndex, ref.ItemIndex) : Variant(Null());
  };
  r.OnWriteParam = [this](TTDSPacketWriter& w, const TTDSParamRef& ref, const Variant& value) {
    // A parameter with its own writer, which BuildParamRefs sets for tables, bypasses the codec:
    // the type byte goes out here and the writer supplies the rest.
    if (ref.ValueWriter) {
      w.WriteUInt8(ref.TdsType);
      return ref.ValueWriter(ref.ParamIndex, w);
    }
    // Chunked form needs a codec that supports it and one of three reasons: a large type, a
    // direction other than input, whose returned value may be longer than the one sent, or a value
    // above 8000 bytes.
    const bool plp = Codec().SupportsPlp() &&
                     (IsLargeObjectType(ref.DataType) || ref.Direction != pdInput || WireBytes(value) > 8000);
    Codec().WriteParam(w, ref.TdsType, ref.DataType, ref.Size, ref.Scale, plp, value,
                       ref.Direction != pdInput && ref.Direction != pdUnknown);
  };
  return r;
}

// Sends what the request has already put into the writer. State of the previous result is cleared
// before the message goes out, so nothing of it mixes with the new reply.
void TTDS7RequestContext::Send(TTDS7Requests& requests, uint8_t type) {
  // The codec writes under the connection's version and collation.
  Codec().SetTdsVersion(Protocol7().TdsVersion());
  Codec().SetServerCollation(Protocol7().ServerCollation());
  ClearResultState();
  SendMessage(type, 0);
  // Has to be set before the response is read: ReadReturnValue subtracts it from the ordinal on
  // the wire to find the reference of an unnamed output value.
  SetOrdinalOffset(requests.OrdinalOffset());
}

void TTDS7RequestContext::ExecuteBatch(bool) {
  TTDS7Requests r = Requests();
  SetExpectHandle(false);
  // Question marks are rewritten only when there are references for them to stand for; otherwise
  // the text goes out unchanged.
  const String sql = ParamRefs().empty() ? CommandText() : RewriteQuestionParams(CommandText());
  const uint8_t type = r.ExecuteBatch(sql);
  Send(r, type);
  BeginResponse();
}

void TTDS7RequestContext::ExecuteProcByName(const String& name) {
  TTDS7Requests r = Requests();
  SetExpectHandle(false);
  const uint8_t type = r.ExecuteProcByName(name);
  Send(r, type);
  BeginResponse();
}

// Serves the prepared statement calls. SpExecute returns with the response just begun, leaving its
// rows to the reader; the other calls read their response to the end here. After SpPrepare, handle
// receives the server's value.
void TTDS7RequestContext::ExecutePreparedRpc(int procId, int32_t& handle) {
  TTDS7Requests r = Requests();
  const String sql = procId == TTDS7Requests::SpPrepare && !ParamRefs().empty() ? RewriteQuestionParams(CommandText())
                                                                                : CommandText();
  const uint8_t type = r.ExecutePreparedRpc(procId, handle, sql);
  // Lets ReadReturnValue take an unnamed value with ordinal 0 as the statement handle. It is
  // switched off again at the end, or a later output parameter could be mistaken for one.
  SetExpectHandle(procId == TTDS7Requests::SpPrepare);
  SetStatementHandle(handle);
  Send(r, type);
  if (procId == TTDS7Requests::SpExecute) return BeginResponse();
  BeginResponse();
  SkipResults();
  // The handle is known only after SkipResults has read the return value. The declaration is kept
  // with it for PreparedDeclarationHolds.
  if (procId == TTDS7Requests::SpPrepare) handle = StatementHandle(), preparedDeclaration_ = r.PreparedDeclaration;
  SetExpectHandle(false);
}

// Builds the declaration afresh from the present references and compares it with the one used at
// prepare time. A difference makes ExecuteRequest prepare the statement again.
bool TTDS7RequestContext::PreparedDeclarationHolds() { return Requests().ParamsDeclaration(true) == preparedDeclaration_; }

void TTDS7RequestContext::ExecuteProcById(int procId, uint16_t options, int firstNamed) {
  TTDS7Requests r = Requests();
  SetExpectHandle(false);
  const uint8_t type = r.ExecuteProcById(procId, options, firstNamed);
  Send(r, type);
  // With this option bit the server leaves out the column metadata, and ReadColMetadata then keeps
  // the columns it finds. The ones of the open cursor are therefore put in place after Send has
  // cleared the old result and before any row is read.
  if (options & 2) Columns() = cursorColumns_;
  BeginResponse();
}

void TTDS7RequestContext::ExecuteProcParams(const String& rpcName, const String& schema, const String& name,
                                            int group) {
  TTDS7Requests r = Requests();
  SetExpectHandle(false);
  const uint8_t type = r.ExecuteProcParamsRpc(rpcName, schema, name, group);
  Send(r, type);
  BeginResponse();
}

// Brings back the cursor's columns after the replies of other cursor procedures, and sets
// HasColumns to match, so that the command again shows a result set if the cursor has one.
void TTDS7RequestContext::RestoreCursorColumns() {
  Columns() = cursorColumns_;
  state_.HasColumns = !cursorColumns_.empty();
}

// ---------------------------------------------------------------- the command

// Unprepared here, while the TDS 7 requests and context are still this object's: the
// base destructor can no longer reach them (a batch command keeps its last statement
// prepared when its chunks are all of one size).
TTDS7Command::~TTDS7Command() {
  try {
    Unprepare();
  } catch (...) {
    // Nothing to report to from a destructor.
  }
}

// Null when there is no connection or it is of another class; ApplyConnectionOptions tests for
// this.
TMSSQLConnection* TTDS7Command::MSConnection() const { return dynamic_cast<TMSSQLConnection*>(GetConnection()); }

TSQLParserClass TTDS7Command::GetParserClass() { return CreateParser<TMSParser>; }

std::unique_ptr<TTDSCommandContext> TTDS7Command::GetContextClass() {
  return std::make_unique<TTDS7RequestContext>(nullptr);
}

void TTDS7Command::Close() {
  // The server cursor is closed with a request of its own, so this comes before the base class
  // closes the command.
  if (FCursorOpen) CursorClose();
  TTDSCommand::Close();
}

// Keeps the notification settings in fields; they reach the server when ApplyConnectionOptions
// copies them to the context before an execution.
bool TTDS7Command::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prNotification: FNotification = value.AsBoolean(); return true;
    case prNotificationMessage: FNotificationMessage = value.AsString(); return true;
    case prNotificationService: FNotificationService = value.AsString(); return true;
    case prNotificationTimeout: FNotificationTimeout = int32_t(value.AsInt64()); return true;
    case prOutputStream: throw Exception(Format(SPropertyNotImplemented, {String(u"OutputStream")}));
    default: return TSqlCommand::SetProp(prop, value);
  }
}

bool TTDS7Command::GetProp(int prop, Variant& value) {
  if (prop != prClientResultSet) return TSqlCommand::GetProp(prop, value);
  value = Variant(FClientResultSet);
  return true;
}

String TTDS7Command::InternalGetBatchSQL(const String& sql, int sqlType, const std::vector<TKXParamInfo>& paramsInfo,
                                         int iters) {
  return TMSSQLCommandHelper::GetBatchSQL(sql, sqlType, paramsInfo, iters);
}

// Builds the call of a stored procedure in two spellings: with "@" names as this command's SQL,
// and with ":" names as the returned text. For procedure p with result r and parameters a and b
// these are "EXEC @r = p @a, @b" and "EXEC :r = p :a, :b". Connects first if needed and, when
// describe is set, asks the server for the parameters.
String TTDS7Command::CreateProcCall(const String& name, bool describe, bool) {
  TKXConnection* c = GetConnection();
  if (!c) DatabaseError(SConnectionNotDefined);
  FStoredProcName = name;
  if (!c->GetConnected()) c->Connect(String());
  if (describe) {
    DescribeProcParams(false);
    String database, schema, object;
    MSSQLInfo.SplitObjectName(name, database, schema, object);
    // Quotes and case are removed before the test, so [SP_Help] gives "sp_". A second describe is
    // tried only for such a name without a database part whose first describe found no parameters.
    const String prefix = LowerCase(MSSQLInfo.UnQuote(object).substr(0, 3));
    if (Params().empty() && database.empty() && (prefix == u"sp_" || prefix == u"xp_")) DescribeProcParams(true);
  }
  String procName = name, number;
  // The number of a name such as "p;2" is split off before normalizing, so that it is not taken as
  // part of the identifier, and is appended again afterwards.
  ParseProcName(procName, number);
  procName = MSSQLInfo.NormalizeName(procName);
  if (!number.empty()) procName += u";" + number;
  String atList, colonList, atResult, colonResult;
  int unnamed = 0;
  for (auto& p : Params()) {
    // The generated name is stored in the parameter itself. Only nameless ones are counted: "",
    // "a", "" become p1, a, p2.
    if (p->Name.empty()) p->Name = u"p" + IntToStr(++unnamed);
    const String bare = GetParamNameWODog(p->Name);
    // The result parameter stands before the procedure name, so it is kept out of the argument
    // lists.
    if (p->Direction == pdResult) {
      atResult = u"@" + bare;
      colonResult = u":" + bare;
      continue;
    }
    if (!atList.empty()) atList += u", ", colonList += u", ";
    atList += u"@" + bare;
    colonList += u":" + bare;
  }
  String sql, text;
  if (!atResult.empty()) {
    sql = Format(u"EXEC %s = %s %s", {atResult, procName, atList});
    text = Format(u"EXEC %s = %s %s", {colonResult, procName, colonList});
  } else {
    sql = Format(u"EXEC %s %s", {procName, atList});
    text = Format(u"EXEC %s %s", {procName, colonList});
  }
  // Setting the text keeps the parameters (ParseSQL only adds missing ones).
  SetSQL(sql);
  // Together with FStoredProcName this makes ExecuteRequest call the procedure by name instead of
  // sending the text built above.
  FIsSProc = true;
  return text;
}

// The new command holds a plain pointer to this one and takes parameter definitions and values
// from it, so this command must outlive the batch.
std::unique_ptr<TKXCommand> TTDS7Command::CreateBatchCommand() {
  auto batch = std::make_unique<TTDS7Command>();
  batch->FBatchOwner = this;
  return batch;
}

void TTDS7Command::Prepare() {
  // References are built anew while preparing. They may be kept afterwards only for a prepared
  // batch chunk that is not a procedure call, where the next chunk differs just in its item
  // indexes.
  FRefsKept = false;
  TTDSCommand::Prepare();
  FRefsKept = FBatchOwner && GetPrepared() && !ProcCall();
}

void TTDS7Command::Unprepare() {
  FRefsKept = false;
  TTDSCommand::Unprepare();
}

// Fills the context's references, one for each value to send. Each carries the parameter index,
// the item index, and the wire type for the connection's version; without a protocol 7.4 is
// assumed.
void TTDS7Command::BuildParamRefs() {
  TTDS7RequestContext& ctx = Context7();
  const TTDSProtocol* p = GetProtocol();
  const uint32_t version = p ? p->TdsVersion() : TDS7Version74;
  std::vector<TTDSParamRef>& refs = ctx.ParamRefs();
  // The prepared chunk of another offset: the same references, moved to its items.
  if (FRefsKept && version == FRefsVersion) {
    // Moving from offset 0 to 100 turns item 5 into 105. A changed version rules this shortcut
    // out, since wire types depend on it.
    for (TTDSParamRef& r : refs) r.ItemIndex += ParamsOffset() - FRefsOffset;
    FRefsOffset = ParamsOffset();
    return;
  }
  FRefsOffset = ParamsOffset();
  FRefsVersion = version;
  refs.clear();
  // A batch command: one reference for each "?" of its text, row by row in text order.
  std::vector<std::pair<size_t, int>> slots;  // parameter index, item index
  if (FBatchOwner) {
    const auto& owned = FBatchOwner->Params();
    // With offset 10, two rows and markers for parameters 1 and 0, the slots are (1,10), (0,10),
    // (1,11), (0,11). A parameter used by two markers gets two slots per row.
    for (int row = 0; row < Iters(); ++row)
      for (const TKXParamInfo& info : FBatchOwner->ParamsInfo()) {
        size_t i = 0;
        while (i < owned.size() && owned[i].get() != info.ParamRef) ++i;
        // Parameters are matched by identity, not by name, so every marker has to refer to a
        // parameter object of the owner.
        RTL_ASSERT(i < owned.size(), u"Tds7Classes");
        slots.emplace_back(i, ParamsOffset() + row);
      }
  } else {
    for (size_t i = 0; i < Params().size(); ++i) slots.emplace_back(i, ParamsOffset());
  }
  const auto& params = FBatchOwner ? FBatchOwner->Params() : Params();
  for (const auto& [i, item] : slots) {
    const TKXParam& param = *params[i];
    const int dt = param.DataType;
    TTDSParamRef r;
    r.Name = GetParamNameWODog(param.Name);
    r.ParamIndex = int32_t(i);
    r.ItemIndex = item;
    r.Direction = uint8_t(param.Direction);
    r.IsBound = param.IsBound;
    // A decimal's precision when no size says it.
    r.Size = dt == dtFMTBCD && !param.Size ? param.Precision : param.Size;
    // Outside describe mode these two types get scale 3 whatever the parameter says. The scale
    // must be set before the next call, which may replace it for dtDateTime.
    r.Scale = (dt == dtSQLTimeStamp || dt == dtSQLTimeStampOffset) && !FDescribeMode ? 3 : param.Scale;
    r.IsNational = dt == dtWideString || dt == dtExtWideString || dt == dtWideMemo;
    r.TdsType = Tds7ParamWireType(dt, version, r.Scale);
    r.DataType = dt;
    // Stops here, before any part of the request is written.
    if (r.TdsType == 0) throw Exception(Format(u"Unknown DataType %d", {dt}));
    if (dt == dtTable) r.ValueWriter = [this](int index, TTDSPacketWriter& w) { WriteTableParam(index, w); };
    refs.push_back(std::move(r));
  }
}

// Copies everything the context needs from the command and its connection, then rebuilds the
// references. It must run again whenever the parameter list changes, as the cursor methods do
// after inserting their arguments.
void TTDS7Command::ApplyConnectionOptions() {
  TTDSCommand::ApplyConnectionOptions();
  TTDS7RequestContext& ctx = Context7();
  ctx.SetCommandText(SQL());
  ctx.SetReleaseResponse(FRequestResultSet);
  if (TMSSQLConnection* c = MSConnection()) ctx.SetAutoTranslate(c->Options.AutoTranslate);
  if (TTDSProtocol* p = GetProtocol()) p->SetReceiveTimeout(FCommandTimeout);
  // The subscription travels with the statement itself, the record set's too: running it
  // again only to subscribe would repeat its effects and miss changes in between.
  ctx.NotificationEnabled = FNotification;
  ctx.NotificationMessage = FNotificationMessage;
  ctx.NotificationService = FNotificationService;
  ctx.NotificationTimeout = FNotificationTimeout;
  BuildParamRefs();
  // For a batch command the values live in the owner, so reads and returned outputs both go there.
  TTDS7Command* owner = FBatchOwner ? FBatchOwner : this;
  ctx.OnGetParamValue = [owner](int pi, int ii) -> const Variant& { return owner->GetParamItemPtr(pi, ii); };
  ctx.OnSetParamValue = [owner](int pi, int ii, const Variant& v) { owner->SetParamItemValue(pi, ii, v); };
  ctx.OnSetParamNull = [owner](int pi, int ii, bool isNull) { owner->SetParamItemNull(pi, ii, isNull); };
  // An object that is not a TBlob gives null, and ValueToVariant then stores the value through
  // OnSetParamValue.
  ctx.OnGetParamObject = [owner](int pi, int ii) { return dynamic_cast<TBlob*>(owner->GetParamObject(pi, ii)); };
}

// Chooses the request in a fixed order: describing, stored procedure, prepared statement, server
// cursor, and last the plain batch. The earlier cases return at once, so each later one can rely
// on their conditions being false.
void TTDS7Command::ExecuteRequest() {
  TTDS7RequestContext& ctx = Context7();
  if (FDescribeMode) return ctx.ExecuteProcParams(FStoredProcName, FProcSchema, FProcName, FProcNumber);
  if (FIsSProc && !FStoredProcName.empty()) {
    // The return status goes to the result parameter, which is not sent.
    ctx.SetReturnValueAsParam(false);
    return ctx.ExecuteProcByName(FStoredProcName);
  }
  // A call given as text travels as text: a result parameter is an ordinary one.
  ctx.SetReturnValueAsParam(true);
  if (GetPrepared() && !ProcCall()) {
    // A handle of another session, or a declaration that does not hold the values at
    // hand, is not executed: the statement is prepared again.
    if (!PreparedOnThisSession() || !ctx.PreparedDeclarationHolds()) PrepareAgain();
    // Read after a possible PrepareAgain, which can bring a new handle.
    int32_t handle = StatementHandle();
    return ctx.ExecutePreparedRpc(TTDS7Requests::SpExecute, handle);
  }
  // A cursor left from the previous execution is closed before its handle can be replaced by a new
  // one.
  if (FCursorOpen) CursorClose();
  ctx.SetCommandText(SQL());
  if (FCursorType == ctDefaultResultSet) {
    const auto& params = Params();
    // Parameters without a type are described first; the options are then applied again because
    // the existing references still carry the unknown type.
    if (std::any_of(params.begin(), params.end(), [](const auto& p) { return p->DataType == dtUnknown; })) {
      DescribeParams(false);
      ApplyConnectionOptions();
    }
  } else {
    CursorOpen();
    // Text and image columns as data, not text pointers.
    CursorOption(3, 0);
    return ctx.RestoreCursorColumns();
  }
  ctx.ExecuteBatch(DescribeOnly());
}

// ---------------------------------------------------------------- server cursors

void TTDS7Command::CursorOptions(TMSCursorType type, int& scrollOpt, int& ccOpt) {
  static const int scroll[] = {0, 0x88008, 0x18001, 0x38002, 0x38002};
  static const int cc[] = {0, 0x18001, 0x4C004, 0x48004, 0x48004};
  scrollOpt = scroll[type];
  ccOpt = cc[type];
}

// Reads the cursor kind from the low bits, testing them in this order: 0x18001 has bit 1 and is
// keyset, 0x38002 has bit 2 and is dynamic, 0x88008 has only bit 8 of the three and is static.
// With none of them set it throws.
TMSCursorType TTDS7Command::CursorKindOf(int scrollOpt) {
  if (scrollOpt & 0x1) return ctKeyset;
  if (scrollOpt & 0x2) return ctDynamic;
  if (scrollOpt & 0x8) return ctStatic;
  throw Exception(Format(u"Unknown cursor type %.2X", {scrollOpt}));
}

// Runs one cursor procedure by placing its arguments in front of the command's own parameters, so
// that the usual reference building covers both. A negative sentCount sends all references. With
// checkStatus, status 1 becomes an exception; otherwise the status is just returned.
int TTDS7Command::RunCursorProc(int procId, uint16_t options, const std::vector<std::pair<String, Variant>>& in,
                                int sentCount, const char16_t* name, bool checkStatus) {
  // The extra one is RETURN_VALUE. The sum is also the index where the command's own parameters
  // begin, passed on as firstNamed.
  const int added = int(in.size()) + 1;
  InsertParam(0, u"RETURN_VALUE", pdResult, dtInt32, Null());
  for (size_t i = 0; i < in.size(); ++i) {
    // Strings go as Unicode text and everything else as a 32-bit integer, so other value types
    // need a case here.
    const int type = in[i].second.VarType() == varUString ? dtWideString : dtInt32;
    InsertParam(int(i) + 1, in[i].first, pdInput, type, in[i].second);
  }
  int status = 0;
  {
    // Removes the borrowed parameters on every way out of the block, exceptions included;
    // otherwise they would be sent with the next statement.
    const auto deleteParams = ScopeExit([this, added] { DeleteParams(0, added); });
    // The connection lock (re-entrant: an execute holds it already).
    TTDSProtocolGuard guard(GetProtocol());
    ApplyConnectionOptions();
    TTDS7RequestContext& ctx = Context7();
    // RETURN_VALUE is filled from the status token, not from an output parameter. This has to be
    // set before the call, because Requests copies it.
    ctx.SetReturnValueAsParam(false);
    // Only the first sentCount references go unless all are wanted.
    if (sentCount >= 0 && sentCount < int(ctx.ParamRefs().size())) ctx.ParamRefs().resize(size_t(sentCount));
    ctx.ExecuteProcById(procId, options, added);
    // The status can be trusted only once the whole reply has been read.
    ctx.SkipResults();
    status = ctx.ReturnStatus();
  }
  // Status 1: the procedure failed (an optimistic-concurrency conflict comes as an info
  // message with it).
  if (checkStatus && status == 1)
    throw Exception(String(name) + u" exception " + Tds7CursorStatusTexts[1]);
  return status;
}

// Opens a server cursor for the command's text. The six inserted parameters are later read by
// position: 1 is the handle, 3 the scroll option and 5 the row count.
void TTDS7Command::CursorOpen() {
  int scrollOpt, ccOpt;
  CursorOptions(FCursorType, scrollOpt, ccOpt);
  InsertParam(0, u"RETURN_VALUE", pdResult, dtInt32, Null());
  InsertParam(1, u"CursorHandle", pdOutput, dtInt32, Null());
  InsertParam(2, u"Statement", pdInput, dtWideString, Variant(SQL()));
  InsertParam(3, u"scrollopt", pdInputOutput, dtInt32, Variant(scrollOpt));
  InsertParam(4, u"ccopt", pdInputOutput, dtInt32, Variant(ccOpt));
  InsertParam(5, u"rowcount", pdOutput, dtInt32, Null());
  const auto deleteParams = ScopeExit([this] { DeleteParams(0, 6); });
  {
    // The connection lock (re-entrant: an execute holds it already).
    TTDSProtocolGuard guard(GetProtocol());
    ApplyConnectionOptions();
    TTDS7RequestContext& ctx = Context7();
    ctx.SetReturnValueAsParam(false);
    ctx.ExecuteProcById(2, 0, 6);
    // The columns are kept before the rest of the reply is read; fetches and RestoreCursorColumns
    // use them later.
    ctx.KeepCursorColumns();
    ctx.SkipResults();
    if (ctx.ReturnStatus() == 0 && !Params()[1]->Value().IsNull()) {
      FCursorHandle = int32_t(Params()[1]->Value().AsInt64());
      // The server may grant another kind than requested. If a dynamic cursor was asked for and 8
      // comes back, FCursorType becomes ctStatic.
      FCursorType = CursorKindOf(int(Params()[3]->Value().AsInt64()));
      const Variant rows = Params()[5]->Value();
      // A row count of -1 means that the server gave none.
      FCursorRowCount = rows.IsNull() ? -1 : int(rows.AsInt64());
      FCursorOpen = true;
    }
  }
}

void TTDS7Command::CursorClose() {
  // Cleared before the call, so that a failing close is not tried again by Close or by the next
  // execution.
  FCursorOpen = false;
  RunCursorProc(9, 0, {{u"CursorHandle", Variant(FCursorHandle)}}, -1, u"sp_cursorclose", false);
}

void TTDS7Command::CursorOption(int code, int value) {
  RunCursorProc(8, 0, {{u"CursorHandle", Variant(FCursorHandle)}, {u"Code", Variant(code)}, {u"Value", Variant(value)}},
                -1, u"sp_cursoroption", false);
}

// Fetches rows through the open cursor and returns the procedure's status; status 1 throws. With
// bit 0x100 in fetchType, row and count are also outputs and are updated when the status is 0.
int TTDS7Command::CursorFetch(int fetchType, int& row, int& count, const std::function<void()>& onRow) {
  const bool info = fetchType & 0x100;
  InsertParam(0, u"RETURN_VALUE", pdResult, dtInt32, Null());
  InsertParam(1, u"CursorHandle", pdInput, dtInt32, Variant(FCursorHandle));
  InsertParam(2, u"FetchType", pdInput, dtInt32, Variant(fetchType));
  InsertParam(3, u"RowNum", info ? pdInputOutput : pdInput, dtInt32, Variant(row));
  InsertParam(4, u"NRows", info ? pdInputOutput : pdInput, dtInt32, Variant(count));
  int status = 0;
  {
    const auto deleteParams = ScopeExit([this] { DeleteParams(0, 5); });
    // The connection lock (re-entrant: an execute holds it already).
    TTDSProtocolGuard guard(GetProtocol());
    ApplyConnectionOptions();
    TTDS7RequestContext& ctx = Context7();
    ctx.SetReturnValueAsParam(false);
    ctx.ExecuteProcById(7, 2, 5);
    // onRow runs while the first row is current, and not at all for an empty fetch. What it leaves
    // unread is skipped next, since the outputs and the status follow the rows.
    if (onRow && ctx.RowTokenCurrent()) onRow();
    ctx.SkipResults();
    status = ctx.ReturnStatus();
    if (info && status == 0) {
      // Must be read inside this block, as the scope guard deletes these parameters at its end.
      row = int(Params()[3]->Value().AsInt64());
      count = int(Params()[4]->Value().AsInt64());
    }
  }
  if (status == 1) throw Exception(String(u"sp_cursorfetch exception ") + Tds7CursorStatusTexts[1]);
  return status;
}

// Inserts a row through the cursor. RETURN_VALUE and the four arguments make 5 references, so with
// 2 values the first 7 are sent; a negative count sends all of them.
void TTDS7Command::CursorInsert(const String& table, int values) {
  RunCursorProc(1, 2,
                {{u"CursorHandle", Variant(FCursorHandle)}, {u"optype", Variant(4)}, {u"rownum", Variant(0)},
                 {u"tablename", Variant(table)}},
                values < 0 ? -1 : 5 + values, u"sp_cursor", true);
}

// Counts references as CursorInsert does, but addresses row 1 where the insert passes 0.
void TTDS7Command::CursorUpdate(const String& table, int values) {
  RunCursorProc(1, 2,
                {{u"CursorHandle", Variant(FCursorHandle)}, {u"optype", Variant(0x21)}, {u"rownum", Variant(1)},
                 {u"tablename", Variant(table)}},
                values < 0 ? -1 : 5 + values, u"sp_cursor", true);
}

void TTDS7Command::CursorDelete() {
  RunCursorProc(1, 2, {{u"CursorHandle", Variant(FCursorHandle)}, {u"optype", Variant(0x22)}, {u"RowNum", Variant(1)}},
                -1, u"sp_cursor", true);
}

// The limit of 4 covers RETURN_VALUE and the three arguments, so the command's own parameters are
// not sent.
void TTDS7Command::CursorRefresh() {
  RunCursorProc(1, 2, {{u"CursorHandle", Variant(FCursorHandle)}, {u"optype", Variant(0x28)}, {u"rownum", Variant(1)}},
                4, u"sp_cursor", true);
}
