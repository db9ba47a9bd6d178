/*
 * Runs a statement on a locked, free protocol object and brings the command back to a state from
 * which it can run again. Prepare and Execute start in LockFreeProtocol, which may move the
 * command to an extra connection; EndExecute, Unprepare and SetConnection move it back through
 * ReleaseExtraConnection. A time-out or a cancel sets an atomic flag and sends an ATTENTION, and
 * CheckCancelled later turns the flag into an exception. The context's protocol pointer has to
 * follow a change of connection. The rest recognises procedure calls in the text, splits procedure
 * names and gives access to parameter items.
 */
#include <cerrno>

#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "tds/TdsClasses.h"
#include "tds/TdsConsts.h"

namespace {

constexpr const char16_t* kUnit = u"TdsClasses";

using TProtocolGuard = TTDSProtocolGuard;

// How long the server has to acknowledge the cancel of a command that timed out before
// the connection is given up.
constexpr int kAttentionGraceSeconds = 2;

// A statement ended by a cancel the server acknowledged: the connection goes on.
[[noreturn]] void RaiseCancelled(const String& text, int code) {
  ETDSError e(0, text);
  e.SetErrorSource(0);
  e.SetTdsErrorCode(code);
  throw e;
}

}  // namespace

void TTDSCommand::CheckCancelled() const {
  // The time-out is tested first, so it names the error when a cancel was sent during the same
  // execute.
  if (FTimedOut) RaiseCancelled(SQueryTimeoutExpired, ETIMEDOUT);
  if (FCancelled) RaiseCancelled(SOperationCancelled, ECANCELED);
}

namespace {

// A static value, because GetParamItemPtr returns a reference and needs something that outlives
// the call for a null item.
const Variant& UnassignedValue() {
  static const Variant value = Unassigned();
  return value;
}

}  // namespace

TTDSCommand::TTDSCommand() = default;

TTDSCommand::~TTDSCommand() {
  // The worker has to end first: Unprepare resets the context that the worker reads through.
  FreeExecutor();
  try {
    Unprepare();
  } catch (...) {
    // Nothing to report to from a destructor.
  }
}

TTDSConnector* TTDSCommand::GetConnector() const {
  TKXConnection* c = GetConnection();
  return c ? dynamic_cast<TTDSConnector*>(c->GetConnector()) : nullptr;
}

TTDSProtocol* TTDSCommand::GetProtocol() const {
  TTDSConnector* connector = GetConnector();
  return connector ? &connector->Protocol() : nullptr;
}

TTDSCommandContext& TTDSCommand::Context() {
  if (!FContext) {
    FContext = GetContextClass();
    FContext->SetOwner(GetConnection());
  }
  return *FContext;
}

// A total set by SetRowsAffected hides the context's count until Execute resets it.
int64_t TTDSCommand::GetRowsAffected() { return FRowsAffected ? *FRowsAffected : Context().RowsAffected(); }

bool TTDSCommand::HasResultSet() {
  TTDSCommandContext& ctx = Context();
  return (ctx.HasColumns() || ctx.ResultState().RowsSeen) && !ctx.Columns().empty();
}

bool TTDSCommand::InTransaction() const {
  TKXConnection* c = GetConnection();
  TTDSProtocol* p = GetProtocol();
  return (c && c->GetInTransaction()) || (p && p->TransactionDescriptor() != 0);
}

// --- busy connections ---

void TTDSCommand::CheckConnectionBusy(TTDSProtocol& protocol) {
  // A command already on an extra connection does not open another. On these early returns a
  // protocol object that is not free is still refused by LockFreeProtocol.
  if (FCursorState == csExecuted || FHomeConnection || protocol.IsFree()) return;
  TCriticalSectionGuard guard(FBusyLock);
  TTDSConnector* connector = GetConnector();
  if (!connector->MultipleConnectionsSupported()) {
    // With a single connection the only way on is to read the pending response to its end; if the
    // protocol object is still not free after that, another result set holds it.
    protocol.FinishBackgroundRead();
    if (protocol.IsFree()) return;
    throw Exception(SObjectWasOpen);
  }
  // An extra connection is another server session and would work outside the current transaction,
  // so it is refused.
  if (InTransaction()) throw Exception(SCannotCreateNewConnectionInTransaction);
  OpenExtraConnection();
}

void TTDSCommand::OpenExtraConnection() {
  TKXConnection* home = GetConnection();
  std::unique_ptr<TKXConnection> extra;
  if (home->OnGetExtraConnection) {
    extra = home->OnGetExtraConnection();
  } else {
    extra = home->GetConnector()->CreateConnection();
    RTL_ASSERT(extra != nullptr, kUnit);
    // Without a callback the extra connection is a new one of the connector's kind with the home
    // connection's settings.
    extra->Assign(*home);
  }
  extra->Connect(String());
  extra->SetIsExtraConnection(true);
  // The members change only after Connect has succeeded, so a failed connect leaves the command on
  // its home connection.
  FHomeConnection = home;
  FExtraConnection = std::move(extra);
  // The base method is called directly, because this class's SetConnection would release the extra
  // connection just stored.
  TKXCommand::SetConnection(FExtraConnection.get());
}

void TTDSCommand::ReleaseExtraConnection(bool failed) {
  TCriticalSectionGuard guard(FBusyLock);
  if (!FHomeConnection) return;
  TKXConnection* home = FHomeConnection;
  // The context must not keep the protocol object of a connection about to go.
  if (FContext) FContext->SetProtocol(nullptr);
  // Ownership moves to a local first, so the command is back on its home connection before the
  // extra one is returned to the pool or freed.
  std::unique_ptr<TKXConnection> extra = std::move(FExtraConnection);
  FHomeConnection = nullptr;
  TKXCommand::SetConnection(home);
  if (!extra) return;
  extra->SetIsExtraConnection(true);
  if (home->OnGetExtraConnection) {
    // A connection whose response could not be read to its end is marked invalid before it goes
    // back to the pool. Without an OnReturnToPool callback it is freed at the end of this scope.
    extra->SetIsValid(!failed);
    if (home->OnReturnToPool) home->OnReturnToPool(std::move(extra));
  } else {
    extra->Disconnect();
  }
}

void TTDSCommand::SetConnection(TKXConnection* connection) {
  if (connection == GetConnection()) return;
  // The extra connection goes back before the new one is set, since the release puts the command
  // on its home connection again.
  ReleaseExtraConnection(false);
  TKXCommand::SetConnection(connection);
  if (FContext) {
    FContext->SetProtocol(nullptr);
    FContext->SetOwner(connection);
  }
}

TTDSProtocol& TTDSCommand::LockFreeProtocol() {
  TTDSProtocol* first = GetProtocol();
  if (!first) throw Exception(SConnectionIsBusy);
  if (first->Broken()) throw SocketException(u"Socket not connected", ENOTCONN);
  first->Lock();
  // Leaves the first lock on return and on a throw. If the connection did not change, the same
  // object is locked twice and unlocked once here, so one lock stays for the caller; the lock must
  // therefore be re-entrant.
  const auto unlockFirst = ScopeExit([first] { first->Unlock(); });
  CheckConnectionBusy(*first);
  // Asked again, because CheckConnectionBusy may have moved the command to an extra connection
  // with a protocol object of its own.
  TTDSProtocol* p = GetProtocol();
  if (!p || !p->IsFree()) throw Exception(SConnectionIsBusy);
  p->Lock();
  return *p;
}

// --- prepare, execute, end ---

void TTDSCommand::ApplyConnectionOptions() {
  TTDSCommandContext& ctx = Context();
  TTDSConnector* connector = GetConnector();
  ctx.SetNoBackgroundRead(connector && connector->MultipleConnectionsSupported());
  ctx.SetHoldResponse(FNonBlocking && !FRequestResultSet);
  ctx.SetOwner(GetConnection());
}

void TTDSCommand::Prepare() {
  if (FPrepared) return;
  {
    TTDSProtocol& p = LockFreeProtocol();
    const auto unlock = ScopeExit([&p] { p.Unlock(); });
    Context().SetProtocol(&p);
    BeforeRequest();
    if (FUseDescribeParams) DescribeParams(true);
    TSqlCommand::Prepare();
    FProcCall = IsProcCallSQL(SQL());
    // A procedure call gets no handle on the server, yet the command still counts as prepared.
    if (!FProcCall) {
      FStatementHandle = GetInitialHandle();
      ApplyConnectionOptions();
      Context().ExecutePreparedRpc(GetPrepareProcId(), FStatementHandle);
      // Kept with the handle, since the number has a meaning only in the session that made it.
      FPreparedSession = p.Session();
    }
  }
  // Set last, so a throw anywhere above leaves the command unprepared.
  FPrepared = true;
}

bool TTDSCommand::PreparedOnThisSession() const {
  const TTDSProtocol* p = GetProtocol();
  return p && p->Session() == FPreparedSession;
}

void TTDSCommand::PrepareAgain() {
  RTL_ASSERT(FPrepared && !FProcCall && Context().Protocol(), kUnit);
  // From here until the new handle is there, the old one may be gone already, so a throw must not
  // leave the command marked as prepared.
  const auto unprepared = ScopeFail([this] { FPrepared = false; });
  if (PreparedOnThisSession()) Context().ExecutePreparedRpc(GetUnprepareProcId(), FStatementHandle);
  FStatementHandle = GetInitialHandle();
  Context().ExecutePreparedRpc(GetPrepareProcId(), FStatementHandle);
  FPreparedSession = Context().Protocol()->Session();
}

void TTDSCommand::Unprepare() {
  TSqlCommand::Unprepare();
  if (!FPrepared) return;
  {
    // Declared before the guard, so on a throw it runs after the guard has left the lock: the
    // release may free the extra connection and with it the protocol object.
    const auto release = ScopeFail([this] {
      FPrepared = false;
      ReleaseExtraConnection(false);
    });
    TTDSProtocol* p = GetProtocol();
    TProtocolGuard guard(p);
    TTDSCommandContext& ctx = Context();
    if (p) ctx.SetProtocol(p);
    // The rest of an open response has to go first, or the protocol object would not be free for
    // the unprepare call below.
    if (ctx.Protocol()) ctx.DiscardResponse();
    ctx.ResetResults();
    // Cleared before the request, so the command is unprepared even when the handle is not dropped
    // on the server.
    FPrepared = false;
    // A handle of an earlier session means nothing (or another statement) now.
    if (p && p->IsFree() && !p->Broken() && !FProcCall && PreparedOnThisSession()) {
      ApplyConnectionOptions();
      ctx.ExecutePreparedRpc(GetUnprepareProcId(), FStatementHandle);
    }
  }
  // Outside the block for the same reason: the lock must be left before its protocol object can
  // go.
  ReleaseExtraConnection(false);
}

void TTDSCommand::Execute() {
  // A command that is executing or still has an open result set ignores the call without an error.
  if (FCursorState != csInactive && FCursorState != csPrepared) return;
  TTDSProtocol& p = LockFreeProtocol();
  Context().SetProtocol(&p);
  // One bound for the whole execute (the begin of the response, its end, the drain): when
  // it passes, one ATTENTION goes out and the server has a short grace to acknowledge it.
  const bool blocking = !FNonBlocking || FRequestResultSet;
  // Both flags are cleared before the deadline starts; a later reset could wipe out a time-out
  // that has just passed.
  FTimedOut = false;
  FCancelled = false;
  TTDSDeadlineScope deadline(blocking ? &p : nullptr, this, FCommandTimeout, SCancelNotAcknowledged,
                             CancelOnTimeout(p));
  // Output parameters stay unreadable until EndExecute sets this again.
  FCanReadParams = false;
  SetExecuting(true);
  FWaitForBreak = false;
  FCursorState = csExecuting;
  FRowsAffected.reset();
  try {
    // Prepare has already called BeforeRequest for a prepared command.
    if (!FPrepared) BeforeRequest();
    FProcCall = IsProcCallSQL(SQL());
    ApplyConnectionOptions();
    // A held response is read by the worker without BeginResponse: nothing of the
    // previous one may stay current.
    if (Context().HoldResponse()) Context().ResetResults();
    ExecuteRequest();
    // Inside the try, so a cancelled execute is cleaned up by EndExecute like any other failure.
    CheckCancelled();
  } catch (...) {
    const std::exception_ptr e = std::current_exception();
    // Unlocked before EndExecute, which takes its own lock and may free the extra connection that
    // owns p.
    p.Unlock();
    EndExecute(e);
    throw;
  }
  p.Unlock();
  if (!blocking) return CreateExecutor();
  EndExecute(nullptr);
  // Tested once more, because the time-out can also pass while EndExecute reads the rest of the
  // response.
  CheckCancelled();
}

// The handler returns how many more seconds the deadline may run. The first call sets FTimedOut,
// sends the ATTENTION and returns 2; a second call finds the flag set and returns 0. It also
// returns 0 when no ATTENTION can be sent, but the flag is set even then. The handler keeps a
// reference to p, so it must not be called after p is gone.
TTDSProtocol::TDeadlineHandler TTDSCommand::CancelOnTimeout(TTDSProtocol& p) {
  return [this, &p] {
    if (FTimedOut.exchange(true) || !p.SupportsAttention()) return 0;
    try {
      Context().SendAttention();
    } catch (...) {
      return 0;
    }
    return kAttentionGraceSeconds;
  };
}

std::unique_ptr<TTDSDeadlineScope> TTDSCommand::ReadDeadline() {
  TTDSProtocol* p = Context().Protocol();
  // When a deadline of this command already runs, nullptr is returned and that one covers the
  // read.
  if (!p || p->HasDeadline(this) || FCommandTimeout <= 0) return nullptr;
  FTimedOut = false;
  return std::make_unique<TTDSDeadlineScope>(p, this, FCommandTimeout, SCancelNotAcknowledged, CancelOnTimeout(*p));
}

// Unlike CheckCancelled, this does not raise for a cancel sent by CancelCommand.
void TTDSCommand::CheckTimedOut() const {
  if (FTimedOut) RaiseCancelled(SQueryTimeoutExpired, ETIMEDOUT);
}

void TTDSCommand::EndExecute(const std::exception_ptr& e) {
  FCanReadParams = true;
  // A result cut short by a cancel (its time-out's or BreakExec) is no result set.
  const bool resultSet = HasResultSet() && FRequestResultSet && !FTimedOut && !FCancelled;
  // The state after the execute: csExecuted while rows wait for a record set, else csPrepared if a
  // later Execute can use the prepared statement, else csInactive.
  FCursorState = resultSet ? csExecuted : FPrepared ? csPrepared : csInactive;
  // The response is left unread here, as the record set fetches its rows from it; the extra
  // connection, if there is one, stays as well.
  if (resultSet && !e) return TSqlCommand::EndExecute(e);
  try {
    TProtocolGuard guard(Context().Protocol());
    TTDSProtocol* p = Context().Protocol();
    if (resultSet)
      Context().ClearResultState();
    else if (p && (Context().AttentionSent() || p->HasDeadline(this)))
      Context().SkipResults();  // a cancel's acknowledgement is found only among the tokens
    else if (p)
      Context().DiscardResponse();
  } catch (...) {
    // The drain failed, so the state of the connection is unknown and a pooled one must not be
    // used again.
    if (!FPrepared) ReleaseExtraConnection(true);
    // The base hears of the execute's own failure if there was one, otherwise of the failed drain.
    TSqlCommand::EndExecute(e ? e : std::current_exception());
    throw;
  }
  // A prepared command keeps its extra connection, because its handle belongs to that session.
  if (!FPrepared) ReleaseExtraConnection(false);
  TSqlCommand::EndExecute(e);
}

void TTDSCommand::Close() { Context().ResetResults(); }

// --- cancel and the non-blocking worker ---

void TTDSCommand::CancelCommand() {
  TTDSProtocol* p = Context().Protocol();
  if (!p || !p->SupportsAttention()) return;
  // Set before the ATTENTION goes out, so the thread that reads the acknowledgement finds the flag
  // already there.
  FCancelled = true;
  Context().SendAttention();
}

void TTDSCommand::DoExecuteException(TKXThreadWrapper*, const std::exception_ptr& e, bool& fail) {
  OfferToConnection<ETDSError>(GetConnection(), e, fail);
}

void TTDSCommand::WaitAsynchCompletion() {
  TTDSCommandContext& ctx = Context();
  TSqlThreadWrapper* worker = Executor();
  // Waiting goes on until the last packet is there or the worker has been terminated; the response
  // is processed only in the first case.
  ctx.Reader().StopBackground();
  while (!worker->Terminated() && !ctx.LastPacket()) ctx.Reader().WaitForData();
  if (!worker->Terminated()) ctx.ProcessResponse();
}

void TTDSCommand::ReadBreakAcknowledge() {
  TTDSCommandContext& ctx = Context();
  TProtocolGuard guard(ctx.Protocol());
  // The tokens are read and not just thrown away, since the acknowledgement is one of them.
  if (ctx.Protocol()) ctx.SkipResults();
}

// --- the procedure-call test ---

bool TTDSCommand::IsProcCallSQL(const String& sql) {
  std::unique_ptr<TSQLParser> parser = GetParserClass()(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  String lexem;
  const int code = parser->GetNext(lexem);
  if (code == SymbolCode(u'{')) return true;
  const String word = UpperCase(lexem);
  if (word == u"EXEC" || word == u"EXECUTE" || word == u"CALL") return true;
  if (code != lcIdent && code != SymbolCode(u'?')) return false;
  // An identifier alone is not enough: "p ?" and "? = p" count as calls, while "p" or "p 1" does
  // not.
  const int next = parser->GetNext(lexem);
  return next == SymbolCode(u'=') || next == SymbolCode(u'?');
}

namespace {

// A name such as dbo.p or [dbo].[p] can come as several lexemes, which ParseProcCall joins again.
bool IsNamePart(int code) {
  return code == lcIdent || code == SymbolCode(u'.') || code == SymbolCode(u'[') || code == SymbolCode(u']');
}

// Only the lexeme is put into upper case, so the words passed in must be in upper case already.
bool IsWord(const String& lexem, std::initializer_list<const char16_t*> words) {
  const String upper = UpperCase(lexem);
  for (const char16_t* w : words)
    if (upper == w) return true;
  return false;
}

}  // namespace

// The escape form ({? = CALL p(?)}) is lexed inside its braces and starts before CALL;
// the plain form starts where a name or EXEC may come.
String TTDSCommand::ParseProcCall(const String& sql, bool& isSimple) {
  enum { sPlain, sName, sOverload, sResult, sParams, sEscapeStart, sEscapeName };
  isSimple = true;
  String name;
  const bool escape = sql.size() >= 2 && sql.front() == u'{' && sql.back() == u'}';
  std::unique_ptr<TSQLParser> parser = GetParserClass()(escape ? sql.substr(1, sql.size() - 2) : sql);
  // Blanks are kept here, unlike in IsProcCallSQL, because a blank marks the end of the name.
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  const auto markResult = [this] {
    std::vector<TTDSParamRef>& refs = Context().ParamRefs();
    // The result needs a parameter to go into, so a return-value marker without parameter
    // references is an error.
    if (refs.empty()) throw EAssertionFailed(u"FCmdContext.ParamRefs are empty", kUnit, __LINE__);
    refs.front().Direction = pdResult;
  };
  // "EXEC p ?, ?" runs sPlain, sName at EXEC, "p" into name, sParams at the blank, and ends with
  // "p". "? = CALL p(?)" from inside braces runs sEscapeStart, marks the result at "=", goes to
  // sEscapeName at CALL and to sParams at "(".
  int state = escape ? sEscapeStart : sPlain;
  bool dog = false;  // an "@" was read: the next lexeme is a parameter's name
  String lexem;
  for (int code; (code = parser->GetNext(lexem)) != lcEnd;) {
    const bool question = code == SymbolCode(u'?'), at = code == SymbolCode(u'@');
    switch (state) {
      case sEscapeStart:
        // The "?" of the return value and the blanks before CALL fall through both tests and are
        // passed over.
        if (IsWord(lexem, {u"CALL"}))
          state = sEscapeName;
        else if (code == SymbolCode(u'='))
          markResult();
        break;
      case sPlain:
      case sName:
      case sEscapeName:
        if (state == sPlain && IsWord(lexem, {u"EXEC", u"EXECUTE"})) {
          state = sName;
        } else if (IsNamePart(code)) {
          name += lexem;
        } else if (code == SymbolCode(u';')) {
          name += lexem;
          state = sOverload;
        } else if (code == lcBlank) {
          // The blank between EXEC and the name changes nothing, as name is still empty. In the
          // plain form a blank does not end the name either; the "?" after it does.
          if (state != sPlain && !name.empty()) state = sParams;
        } else if (state == sPlain && question) {
          // "p ?" ends here with the name "p"; the text after the first "?" is not looked at.
          if (!name.empty()) return name;
          state = sResult;
        } else if (state == sName && (question || at)) {
          // "EXEC @r = p" has no name yet at the "@", so the lexemes up to "=" belong to the
          // result marker. With a name already read, the "@" starts the first parameter.
          state = name.empty() ? sResult : sParams;
          dog = at;
        } else if (!name.empty() && (code == SymbolCode(u'(') ? state != sName : state == sEscapeName && question)) {
          state = sParams;
        } else if (name.empty()) {
          throw Exception(Format(u"Expected ProcName, \"%s\" instead", {lexem}));
        } else {
          isSimple = false;
          return name;
        }
        break;
      case sOverload:
        // A ";" before a blank ends the statement: what follows is more than the call.
        if (code == lcBlank) {
          // In "EXEC p; SELECT 1" the name is "p;" at this point. The ";" is taken off again, and
          // SELECT then makes the call not simple in sParams.
          name.pop_back();
          state = sParams;
          break;
        }
        if (code != lcNumber) throw Exception(Format(u"Expected OverloadNo, \"%s\" instead", {lexem}));
        // "p;2" keeps its number in the name; SplitProcName is what takes such a name apart.
        name += lexem;
        state = sParams;
        break;
      case sResult:  // after a leading "?" or "@": "=" makes it the result, the name follows
        if (code == SymbolCode(u'=')) {
          markResult();
          state = sName;
        } else {
          // The lexeme after "@" is the variable's name; clearing the flag here keeps it from
          // hiding a lexeme of the parameter list later.
          dog = false;
        }
        break;
      case sParams:
        // The lexeme after an "@" is the parameter's name, whatever it reads ("@out").
        if (at) {
          dog = true;
        } else if (code == lcBlank) {
        } else if (dog) {
          dog = false;
        } else if (!(question || code == SymbolCode(u'(') || code == SymbolCode(u')') || code == SymbolCode(u',') ||
                     code == SymbolCode(u';') || IsWord(lexem, {u"OUT", u"OUTPUT"}))) {
          // Anything but placeholders, names after "@" and the output words needs the full text:
          // "EXEC p 1" and "EXEC p @a = ?" both end here, while "EXEC p @a OUT" does not.
          isSimple = false;
          return name;
        }
        break;
    }
  }
  if (state == sOverload) name.pop_back();  // "EXEC p;"
  return name;
}

void TTDSCommand::SplitProcName(bool useMaster, String& catalog, String& database, String& schema, String& name,
                                int& overloadNo) {
  const TSQLInfo& info = SQLInfo();
  TSQLObjectName parts;
  info.SplitObjectName(FStoredProcName, parts);
  overloadNo = 1;
  String bare = parts.Name;
  // "p;2": the number after the last ";" of an unquoted name.
  const size_t semicolon = bare.rfind(u';');
  if (semicolon != String::npos && !info.IsQuoted(bare)) {
    // For "p;2" the ";" is at index 1, so overloadNo becomes 2 and bare "p". A quoted name is left
    // whole, since its ";" can be part of the name.
    overloadNo = StrToInt(bare.substr(semicolon + 1));
    bare.resize(semicolon);
  }
  // The catalog is returned as it was written, with its quotes; only database gets the unquoted
  // form.
  catalog = parts.Catalog;
  schema = info.UnQuote(parts.Schema);
  name = info.UnQuote(bare);
  TKXConnection* c = GetConnection();
  database = !catalog.empty() ? info.UnQuote(catalog) : useMaster ? String(u"master")
                                                                 : c ? c->CurrentDatabase() : String();
}

const TSQLInfo& TTDSCommand::SQLInfo() const {
  // The default rules, made once and shared by the commands that do not override this method.
  static const TSQLInfo info;
  return info;
}

// --- parameter items ---

void TTDSCommand::SetParamItemValue(int paramIndex, int itemIndex, const Variant& value) {
  // An index out of range is ignored here, while the other item methods assert on it.
  if (paramIndex < 0 || paramIndex >= int(Params().size())) return;
  Params()[paramIndex]->SetItemValue(itemIndex, value);
}

void TTDSCommand::SetParamItemNull(int paramIndex, int itemIndex, bool isNull) {
  RTL_ASSERT(paramIndex >= 0 && paramIndex < int(Params().size()), kUnit);
  Params()[paramIndex]->SetItemNull(itemIndex, isNull);
}

const Variant& TTDSCommand::GetParamItemPtr(int paramIndex, int itemIndex) {
  RTL_ASSERT(paramIndex >= 0 && paramIndex < int(Params().size()), kUnit);
  const TKXParam& p = *Params()[paramIndex];
  // The reference may point into the parameter, so it should not be kept once the parameter is
  // changed or deleted.
  return p.ItemNull(itemIndex) ? UnassignedValue() : p.ItemValue(itemIndex);
}

// The item index has no effect: a parameter has one object for all its items.
TSharedObject* TTDSCommand::GetParamObject(int paramIndex, int) {
  RTL_ASSERT(paramIndex >= 0 && paramIndex < int(Params().size()), kUnit);
  return Params()[paramIndex]->Object;
}

TKXParam* TTDSCommand::InsertParam(int index, const String& name, int direction, int dataType,
                                   const Variant& value) {
  // An index equal to the size is allowed and appends the parameter.
  RTL_ASSERT(index >= 0 && index <= int(Params().size()), kUnit);
  auto p = std::make_unique<TKXParam>();
  p->Name = name;
  p->Direction = direction;
  p->DataType = dataType;
  p->SetValue(value);
  // Params() owns the new parameter; the pointer returned is good until the parameter is deleted.
  return Params().insert(Params().begin() + index, std::move(p))->get();
}

void TTDSCommand::DeleteParams(int index, int count) {
  RTL_ASSERT(index >= 0 && count >= 0 && index + count <= int(Params().size()), kUnit);
  Params().erase(Params().begin() + index, Params().begin() + index + count);
}

// True only for the three large-object types with a direction that returns a value; an input blob
// or an output integer gives false.
bool TTDSCommand::IsOutputCapable(const TKXParam& param) {
  const bool lob = param.DataType == dtBlob || param.DataType == dtMemo || param.DataType == dtWideMemo;
  return lob && (param.Direction == pdOutput || param.Direction == pdInputOutput || param.Direction == pdResult);
}
