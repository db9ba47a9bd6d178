/*
 * Runs SQL Server commands and record sets on top of the general data-access classes: batches of
 * parameter rows, background execution and fetching, and positioning in server cursors. A batch is
 * cut into chunks, and a second command executes a generated statement for each chunk, which is
 * kept while BatchKey stays the same. In non-blocking mode a TSqlThreadWrapper waits for the
 * response or fetches the rows, and its handlers lead back to EndExecute or EndFetchAll. The
 * record set forwards some properties to its command and holds them until there is one. It also
 * scans the FROM clause to match table aliases with the tables it already knows, and moves a
 * server cursor by clearing the rows held and fetching from a bookmark.
 */
#include "tds/SqlClasses.h"

#include <algorithm>

#include "base/KXCancellation.h"
#include "rtl/RtlException.h"
#include "rtl/RtlScopeGuard.h"
#include "tds/TdsConsts.h"
#include "tds/TdsErrors.h"

namespace {

constexpr const char16_t* kUnit = u"SqlClasses";

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Everything above 0x7F counts as plain, so a name in a non-Latin script is written without
// brackets.
bool IsPlainIdentChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || IsDigit(c) || c == u'_' || c == u'@' ||
         c == u'#' || c == u'$' || c > 0x7F;
}

// --- object names: parts split at "." outside quotes, quoted with "[" "]" ---

std::vector<String> SplitObjectName(const String& text) {
  // Starting with one part keeps parts.back() valid, so even an empty text gives one empty part.
  // Quotes stay in the parts for Unquote to remove: "[a.b].c" gives "[a.b]" and "c".
  std::vector<String> parts(1);
  char16_t close = 0;
  for (char16_t c : text) {
    if (close) {
      if (c == close) close = 0;
    } else if (c == u'[') {
      close = u']';
    } else if (c == u'"') {
      close = u'"';
    } else if (c == u'.') {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

// Quotes are removed only when both ends match; other text is just trimmed. "[a]]b]" becomes
// "a]b".
String Unquote(const String& part) {
  String s = Trim(part);
  if (s.size() >= 2 && ((s.front() == u'[' && s.back() == u']') || (s.front() == u'"' && s.back() == u'"'))) {
    const char16_t close = s.back();
    String out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      // The bound i + 2 keeps the closing quote itself from being taken as the second half of a
      // doubled one.
      if (s[i] == close && i + 2 < s.size() && s[i + 1] == close) ++i;  // a doubled quote
    }
    return out;
  }
  return s;
}

// A name that is empty or starts with a digit gets brackets even if its characters are plain. A
// "]" inside is doubled, which Unquote reverses: "a]b" becomes "[a]]b]".
String QuoteIfNeed(const String& name) {
  bool plain = !name.empty() && !IsDigit(name[0]);
  for (char16_t c : name) plain = plain && IsPlainIdentChar(c);
  if (plain) return name;
  String out = u"[";
  for (char16_t c : name) {
    out += c;
    if (c == u']') out += c;
  }
  return out + u"]";
}

// A table name from the FROM clause rebuilt as the table list writes it: a table
// function keeps its text as written.
String RebuildTableName(const String& written, const String& defaultCatalog) {
  if (written.find(u'(') != String::npos) return Trim(written);
  std::vector<String> parts = SplitObjectName(written);
  // GenerateTableName takes a catalog, a schema and a name, so a fourth part has no place to go.
  if (parts.size() > 3) DatabaseError(u"Wrong object name " + written);
  for (String& p : parts) p = Unquote(p);
  if (parts.back().empty()) DatabaseError(u"TableName cannot be empty");
  // Missing parts are filled in from the left, so the last part stays the table: "dbo.t" becomes
  // "", "dbo", "t".
  parts.insert(parts.begin(), 3 - parts.size(), String());
  return TSqlRecordSet::GenerateTableName(parts[0], parts[1], parts[2], defaultCatalog);
}

}  // namespace

// ---- TSqlThreadWrapper ----

TSqlThreadWrapper::TSqlThreadWrapper(TKXCommand* command, TRunMethod method)
    : FCommand(command), FRunMethod(std::move(method)) {}

void TSqlThreadWrapper::InternalExecute() {
  if (FRunMethod) FRunMethod();
}

// Rethrows the stored exception to reach its object and builds a copy of it. Anything not derived
// from std::exception is handed back as it is.
std::exception_ptr TSqlThreadWrapper::CloneException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    TKXConnection* connection = FCommand ? FCommand->GetConnection() : nullptr;
    TKXConnector* connector = connection ? connection->GetConnector() : nullptr;
    // With no connector to make the copy, only the message is carried over, in a plain Exception.
    if (!connector) {
      const auto* rtl = dynamic_cast<const Exception*>(&ex);
      return std::make_exception_ptr(Exception(rtl ? rtl->Message() : Utf8ToString(ex.what())));
    }
    std::unique_ptr<Exception> clone = connector->CloneException(ex);
    // make_exception_ptr copies by static type, so a clone passed as Exception would lose its
    // ETDSError part. That is why the derived type is tested first.
    if (auto* tds = dynamic_cast<ETDSError*>(clone.get())) return std::make_exception_ptr(*tds);
    return std::make_exception_ptr(*clone);
  } catch (...) {
    return e;
  }
}

// ---- TSqlCommand ----

TSqlCommand::TSqlCommand() = default;

// The worker's callbacks use this object, so the wrapper goes first, while the other members still
// exist.
TSqlCommand::~TSqlCommand() { FExecutor.reset(); }

bool TSqlCommand::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prCanReadParams: FCanReadParams = value.AsBoolean(); return true;
    case prIsStoredProc: FIsSProc = value.AsBoolean(); return true;
    case prUseDescribeParams: FUseDescribeParams = value.AsBoolean(); return true;
    case prSensibleBCDMapping: FSensibleBCDMapping = value.AsBoolean(); return true;
    case prCommandTimeout: FCommandTimeout = value.AsInteger(); return true;
    case prNonBlocking: FNonBlocking = value.AsBoolean(); return true;
    default: return TKXCommand::SetProp(prop, value);
  }
}

bool TSqlCommand::GetProp(int prop, Variant& value) {
  switch (prop) {
    case prRowsProcessed: {
      // A row count of -1 is reported as 0; other counts pass unchanged.
      const int64_t n = GetRowsAffected();
      value = Variant(n == -1 ? int64_t(0) : n);
      return true;
    }
    case prCanReadParams: value = FCanReadParams; return true;
    case prIsStoredProc: value = FIsSProc; return true;
    case prUseDescribeParams: value = FUseDescribeParams; return true;
    case prCommandTimeout: value = Variant(int(FCommandTimeout)); return true;
    case prNonBlocking: value = FNonBlocking; return true;
    default: return TKXCommand::GetProp(prop, value);
  }
}

bool TSqlCommand::CalcEnableBCD() const {
  return EnableBCD() || (GetConnection() && GetConnection()->EnableBCD());
}

bool TSqlCommand::CalcEnableFMTBCD() const {
  const bool f = EnableFMTBCD() || (GetConnection() && GetConnection()->EnableFMTBCD());
  // Without FSensibleBCDMapping the command's own EnableBCD switches FMTBCD off. The connection's
  // BCD setting does not do this, as only the command's flag is tested here.
  return FSensibleBCDMapping ? f : f && !EnableBCD();
}

// Looks at the word after a parameter in the SQL text. Blanks on the way are added to builder so
// the rebuilt text keeps them, and the word itself goes back to the parser for the caller to read.
// OUT, in any letter case, makes the parameter input and output.
void TSqlCommand::CheckSQLParamType(String& builder, TSQLParser& parser, TKXParam* param) {
  if (!param) return;
  String lexem;
  int code;
  while ((code = parser.GetNext(lexem)) == lcBlank) builder += lexem;
  if (code != lcEnd && LowerCase(lexem) == u"out") param->Direction = pdInputOutput;
  parser.Back();
}

// Pairs with Release. Both test FNonBlocking, so it must not change between the two calls, or the
// lock would be left held or released without being entered.
void TSqlCommand::Busy() {
  if (FNonBlocking) FLock.Enter();
}

void TSqlCommand::Release() {
  if (FNonBlocking) FLock.Leave();
}

// Each row repeats all parameter references, so the parameter limit is divided by their number.
// With more references than MaxBatchParams the result is 0, which InternalExecuteBatch treats as
// row by row.
int TSqlCommand::GetMaxBatchSize() {
  const int refs = int(ParamsInfo().size());
  const int size = refs ? MaxBatchParams / refs : MaxBatchParams;
  return SQLType() == lxINSERT ? std::min(size, MaxInsertRows) : size;
}

// Batches of more than one row need a class that overrides this; here it only asserts.
String TSqlCommand::InternalGetBatchSQL(const String&, int, const std::vector<TKXParamInfo>&, int) {
  RTL_ASSERT(false, kUnit);
  return String();
}

// Describes what the batch statement was generated from: the SQL text, the row count, and the
// position and type of each parameter. Values are left out, so new values alone do not cause a new
// statement. The zero character keeps neighbouring numbers apart, so 1 and 23 differ from 12 and
// 3.
String TSqlCommand::BatchKey(int rows) {
  String key = SQL();
  auto add = [&key](int64_t n) { key += u'\0' + IntToStr(n); };
  add(rows);
  for (const TKXParamInfo& info : ParamsInfo()) {
    add(int64_t(info.StartPosition));
    add(int64_t(info.EndPosition));
    if (const TKXParam* p = info.ParamRef)
      for (int64_t n : {int64_t(p->DataType), int64_t(p->Direction), int64_t(p->Size), int64_t(p->Precision),
                        int64_t(p->Scale), int64_t(p->IsBound)})
        add(n);
  }
  return key;
}

// Executes iters rows of parameters starting at offset, in chunks on the batch command. If the
// limit were 100, 250 rows would run as 100, 100 and 50: the second chunk reuses the first one's
// statement, the third needs its own, and that one is dropped at the end.
void TSqlCommand::InternalExecuteBatch(int iters, int offset) {
  auto* batch = dynamic_cast<TSqlCommand*>(GetBatchCommand());
  RTL_ASSERT(batch != nullptr, kUnit);
  const int full = std::min(GetMaxBatchSize(), iters);
  int size = full;
  SetRowsAffected(0);
  if (size <= 1) {
    // Row by row: the total is the sum of the server's counts.
    int64_t total = 0;
    for (int i = 0; i < iters; ++i) {
      SetIters(1, offset + i);
      Execute();
      // A negative count means nothing to add, so it must not lower the total.
      total += std::max<int64_t>(GetRowsAffected(), 0);
      SetProcessedIters(ProcessedIters() + 1);
    }
    SetIters(1, 0);
    SetRowsAffected(total);
    return;
  }
  SetProcessedIters(0);
  int done = 0;
  int64_t total = 0;
  bool sqlChanged = false;
  // A statement just made for a shorter last chunk, or for a chunk that failed, is not
  // kept: the next call's chunks are full.
  auto unprepareChanged = [&](bool failed) {
    // size still holds the row count of the last chunk here, so comparing it with full tells
    // whether the statement was made for a shortened one.
    if (!sqlChanged || (size == full && !failed)) return;
    FBatchKey.clear();
    if (batch->GetCursorState() >= csPrepared) batch->Unprepare();
  };
  {
    const auto failed = ScopeFail([&] { unprepareChanged(true); });
    while (done < iters) {
      if (done + size > iters) size = iters - done;
      batch->SetIters(size, offset + done);
      // The statement of the chunk before, or of the last call, is executed again
      // while it was made of the same text, parameter types and rows.
      String key = BatchKey(size);
      // The same key is not enough when the batch has to be prepared: if the statement was
      // unprepared in the meantime, it is made again.
      sqlChanged = key != FBatchKey || (NeedPrepareOnBatch() && !batch->GetPrepared());
      if (sqlChanged) {
        // The key is cleared before the statement is touched and stored only after Prepare has
        // succeeded. If a step between them throws, no key is left that would match a half-made
        // statement.
        FBatchKey.clear();
        if (batch->GetPrepared()) batch->Unprepare();
        batch->SetSQL(InternalGetBatchSQL(SQL(), SQLType(), ParamsInfo(), size));
        batch->SetIters(size, offset + done);
        if (NeedPrepareOnBatch()) batch->Prepare();
        FBatchKey = std::move(key);
      }
      batch->Execute();
      total += std::max<int64_t>(batch->GetRowsAffected(), 0);
      // Totals are published after each chunk, so when a later chunk fails the caller still sees
      // what was done before it.
      SetRowsAffected(total);
      SetProcessedIters(ProcessedIters() + size);
      done += size;
    }
  }
  unprepareChanged(false);
}

// Moves the wait for the server's response to a worker. The handlers are set before Resume,
// because once the worker runs it may finish at once and need them.
void TSqlCommand::CreateExecutor() {
  FExecutor.reset();
  FExecutor = std::make_unique<TSqlThreadWrapper>(this, [this] { WaitAsynchCompletion(); });
  FExecutor->OnException = [this](TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail) {
    DoExecuteException(sender, e, fail);
  };
  FExecutor->OnTerminate = [this](TKXThreadWrapper* sender) { EndExecute(sender->StoredException()); };
  FExecutor->Resume();
}

// Stops a running command. In blocking mode sending the cancel is enough; in non-blocking mode the
// worker is also stopped and the execute is ended from here.
void TSqlCommand::BreakExec() {
  TCriticalSectionGuard guard(FBreakExecCS);
  FWaitForBreak = true;
  if (!(FNonBlocking && FExecutor)) {
    if (Executing()) CancelCommand();
    return;
  }
  // The worker is stopped here and the execute is ended here, after the cancelled
  // response has been read: its own end must not run.
  FExecutor->OnException = nullptr;
  FExecutor->OnTerminate = nullptr;
  FExecutor->Terminate();
  // Read before the cancel and the wait, as it decides below whether there is an acknowledgement
  // to read and an execute to end.
  const bool executing = Executing();
  std::exception_ptr failure;
  try {
    // Sent before WaitFor, because the worker is waiting for the response and would otherwise hold
    // this thread until the statement ended by itself.
    if (executing) CancelCommand();
  } catch (...) {
    // The first failure is kept and the remaining steps still run, so the wrapper is freed and the
    // execute is ended before the failure is thrown to the caller.
    failure = std::current_exception();
  }
  try {
    FExecutor->WaitFor();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  FExecutor.reset();
  if (!executing) {
    if (failure) std::rethrow_exception(failure);
    return;
  }
  try {
    ReadBreakAcknowledge();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // The statement did not complete: its end says so (the break itself went as asked).
  EndExecute(failure ? failure : std::make_exception_ptr(OperationCanceledException(SOperationCancelled)));
  if (failure) std::rethrow_exception(failure);
}

// Ends an execute; a null pointer means success. AfterExecute is called while the command still
// counts as executing.
void TSqlCommand::EndExecute(const std::exception_ptr& e) {
  if (AfterExecute) AfterExecute(e == nullptr);
  SetExecuting(false);
  FWaitForBreak = false;
}

// ---- text routines ----

void ParseProcName(String& name, String& overloadNo) {
  // Splits a trailing procedure number from the name: "proc;2" gives "proc" and "2". Without
  // digits after the last ";" the name stays whole and overloadNo is empty.
  overloadNo.clear();
  if (name.find(u';') == String::npos) return;
  size_t i = name.size();
  while (i > 0 && IsDigit(name[i - 1])) --i;
  if (i > 0 && i < name.size() && name[i - 1] == u';') {
    overloadNo = name.substr(i);
    name.resize(i - 1);
  }
}

// Only one leading "@" is dropped, so "@@x" becomes "@x". At most 1000 characters are kept after
// it.
String GetParamNameWODog(const String& name) {
  if (!name.empty() && name[0] == u'@') return name.substr(1, 1000);
  return name;
}

TGUID StrToGUID(const String& text) {
  String s = Trim(text);
  // A missing brace is added on either side. Texts shorter than two characters go to StringToGUID
  // unchanged.
  if (s.size() >= 2) {
    if (s.front() != u'{') s = u"{" + s;
    if (s.back() != u'}') s += u'}';
  }
  return StringToGUID(s);
}

// ---- TSqlRecordSet ----

TSqlRecordSet::TSqlRecordSet() {
  SetFetchRows(25);
  TablesInfo().SetFactory([] { return std::make_unique<TSqlTableInfo>(); });
}

// The fetch worker's callbacks use this object, so it is freed before the other members.
TSqlRecordSet::~TSqlRecordSet() { FFetchExecutor.reset(); }

void TSqlRecordSet::SetCommand(std::unique_ptr<TKXCommand> command) {
  TKXRecordSet::SetCommand(std::move(command));
  // A typed view of the command the base class has taken over; null when it is not a TSqlCommand,
  // and then the held properties go on waiting.
  FCommand = dynamic_cast<TSqlCommand*>(GetCommand());
  if (!FCommand) return;
  std::vector<std::pair<int, Variant>> held = std::move(FHeldCommandProps);
  FHeldCommandProps.clear();
  for (const auto& [prop, value] : held) SetProp(prop, value);
}

void TSqlRecordSet::CreateCommand() {
  std::unique_ptr<TSqlCommand> command = GetCommandClass();
  command->FRequestResultSet = true;
  SetCommand(std::move(command));
}

namespace {

// Apart from prCommandTimeout these are all Boolean, and SetProp relies on that when it converts a
// value to hold. A property of another type added here needs its own conversion there.
bool IsCommandProp(int prop) {
  switch (prop) {
    case prIsStoredProc:
    case prNonBlocking:
    case prCommandTimeout:
    case prUseDescribeParams:
    case prOpenNext: return true;
    default: return false;
  }
}

// prOpenNext has no case in TSqlCommand::SetProp, so it is written to the field directly;
// GetCommandProp reads it back the same way.
bool SetCommandProp(TSqlCommand& command, int prop, const Variant& value) {
  switch (prop) {
    case prUseDescribeParams: command.FUseDescribeParams = value.AsBoolean(); return true;
    case prOpenNext: command.FOpenNext = value.AsBoolean(); return true;
    default: return command.SetProp(prop, value);
  }
}

bool GetCommandProp(TSqlCommand& command, int prop, Variant& value) {
  switch (prop) {
    case prUseDescribeParams: value = command.FUseDescribeParams; return true;
    case prOpenNext: value = command.FOpenNext; return true;
    default: return command.GetProp(prop, value);
  }
}

}  // namespace

bool TSqlRecordSet::ForwardsToCommand(int prop) const { return IsCommandProp(prop); }

bool TSqlRecordSet::SetProp(int prop, const Variant& value) {
  if (ForwardsToCommand(prop)) {
    // With no command yet, the value is converted now, so a wrong one fails in this call and not
    // later when SetCommand replays it.
    if (FCommand) return SetCommandProp(*FCommand, prop, value);
    // Checked now, as the command would check it.
    const Variant checked = prop == prCommandTimeout ? Variant(value.AsInteger())
                            : IsCommandProp(prop)    ? Variant(value.AsBoolean())
                                                     : value;
    // One entry per property: a later value replaces the earlier one and keeps its place in the
    // replay order.
    auto it = std::find_if(FHeldCommandProps.begin(), FHeldCommandProps.end(),
                           [prop](const auto& held) { return held.first == prop; });
    if (it != FHeldCommandProps.end()) it->second = checked;
    else FHeldCommandProps.emplace_back(prop, checked);
    return true;
  }
  switch (prop) {
    case prCursorUpdate: FCursorUpdate = value.AsBoolean(); return true;
    default: return TKXRecordSet::SetProp(prop, value);
  }
}

bool TSqlRecordSet::GetProp(int prop, Variant& value) {
  if (ForwardsToCommand(prop)) {
    if (FCommand) return GetCommandProp(*FCommand, prop, value);
    for (const auto& [id, held] : FHeldCommandProps)
      if (id == prop) {
        value = held;
        return true;
      }
    // Nothing was set and there is no command, so a temporary one is made just to answer with its
    // default.
    std::unique_ptr<TSqlCommand> defaults = GetCommandClass();
    return GetCommandProp(*defaults, prop, value);
  }
  switch (prop) {
    case prCursorUpdate: value = FCursorUpdate; return true;
    default: return TKXRecordSet::GetProp(prop, value);
  }
}

bool TSqlRecordSet::UidWithBraces() const {
  TKXConnection* c = GetConnection();
  return c ? c->UuidWithBraces() : true;
}

// The blob is created with new, and the caller takes it over. Wide memo and XML fields get a
// Unicode blob; without a command it is never compressed.
TBlob* TSqlRecordSet::CreateBlob(const TKXFieldDesc& field) const {
  const bool unicode = field.DataType == dtWideMemo || field.DataType == dtXML;
  TBlob* blob = FCommand && FCommand->CompressBlob() ? new TCompressedBlob(unicode) : new TBlob(unicode);
  blob->SetRollbackEnabled(true);
  return blob;
}

// The command's lock is held for the whole fetch and released on an exception too. In blocking
// mode both calls do nothing.
bool TSqlRecordSet::InternalFetch(bool fetchBack) {
  FCommand->Busy();
  const auto release = ScopeExit([this] { FCommand->Release(); });
  return TKXRecordSet::InternalFetch(fetchBack);
}

void TSqlRecordSet::DoAfterFetch() {
  if (!AfterFetch) return;
  // On the fetch worker the event is posted to the dispatcher, so the handler does not run on that
  // thread.
  if (FCommand->FNonBlocking && FFetchExecutor && !TKXDispatcher::IsMainThread())
    TKXDispatcher::Post([this] { AfterFetch(); }, FFetchExecutor.get());
  else
    AfterFetch();
}

void TSqlRecordSet::FetchAll() {
  // A repeated call does nothing, except for a dynamic cursor, which is fetched again.
  if (FCommand->GetCursorState() >= csFetchingAll && !IsDynamicCursor()) return;
  FCommand->SetCursorState(csFetchingAll);
  if (!FCommand->FNonBlocking) return DoFetchAll();
  FFetchExecutor.reset();
  FFetchExecutor = std::make_unique<TSqlThreadWrapper>(FCommand, [this] { DoFetchAll(); });
  FFetchExecutor->OnException = [this](TKXThreadWrapper*, const std::exception_ptr& e, bool& fail) {
    DoFetchException(e, fail);
  };
  FFetchExecutor->OnTerminate = [this](TKXThreadWrapper*) { EndFetchAll(); };
  // While the worker adds rows, other threads may use the same string heap. EndFetchAll switches
  // the protection off again.
  Data().StringHeap().SetThreadSafety(true);
  // Left suspended: the dataset resumes it once it is active.
}

void TSqlRecordSet::DoFetchAll() {
  while (Fetch()) {
    // The request is tested between fetches, so the block being read is completed first.
    if (FFetchExecutor && BreakFetchRequested()) break;
  }
}

void TSqlRecordSet::DoFetchException(const std::exception_ptr& e, bool& fail) {
  // A cancelled fetch is an expected end, so it is not passed on as a failure. Other exceptions go
  // to the connection, which can change fail.
  if (ExceptionIsCanceled(e)) {
    fail = false;
    return;
  }
  OfferToConnection<EYKError>(FCommand->GetConnection(), e, fail);
}

void TSqlRecordSet::EndFetchAll() {
  Data().StringHeap().SetThreadSafety(false);
  // Rows arrive in the server's order, so the local sort waits until the worker has fetched them.
  if (FCommand->FNonBlocking && !Data().IndexFieldNames().empty()) Data().SortItems();
}

void TSqlRecordSet::BreakFetch() {
  // The base class asks for the break first, so the loop in DoFetchAll can end before its wrapper
  // is freed.
  TKXRecordSet::BreakFetch();
  FFetchExecutor.reset();
}

void TSqlRecordSet::Disconnect() {
  if (FCommand->FNonBlocking) BreakFetch();
  // Read before the base class disconnects, while the connection can still be asked.
  if (TKXConnection* c = GetConnection()) FDisconnectedMode = c->DisconnectedMode();
  TKXRecordSet::Disconnect();
}

// Goes through the fields backwards and lets each match overwrite the last, so the first one in
// field order wins: with identity fields at 1 and 4, field 1 is kept.
void TSqlRecordSet::DetectIdentityField() {
  SetIdentityField(nullptr);
  FTimestampField = nullptr;
  TKXTableInfo* updating = UpdatingTableInfo();
  auto& fields = Data().Fields();
  for (int i = fields.Count() - 1; i >= 0; --i) {
    TKXFieldDesc* f = fields.Items(i);
    if (f->Hidden) continue;
    if (f->IsAutoIncrement) {
      if (SetFieldsReadOnly()) f->ReadOnly = true;
      // TableInfo is tested for null as well, since a field without a table would otherwise equal
      // a missing updating table.
      if (f->TableInfo && f->TableInfo == updating) SetIdentityField(f);
    }
    auto* sql = dynamic_cast<TSqlFieldDesc*>(f);
    if (sql && sql->IsTimestamp && !f->HasParent && f->TableInfo && f->TableInfo == updating) FTimestampField = f;
  }
}

// Collects the visible key and identity fields, of every table with all set, else of the updating
// table only.
void TSqlRecordSet::FillKeyFieldDescs(std::vector<TKXFieldDesc*>& keyFields, bool all) {
  keyFields.clear();
  TKXTableInfo* updating = UpdatingTableInfo();
  auto& fields = Data().Fields();
  for (int i = 0; i < fields.Count(); ++i) {
    TKXFieldDesc* f = fields.Items(i);
    if (f->Hidden || !(f->IsKey || f->IsAutoIncrement)) continue;
    if (!all && f->TableInfo != updating) continue;
    // A field selected twice is taken once. The comparison is with the last field collected, not
    // with the whole list.
    if (!keyFields.empty() && keyFields.back()->Name == f->Name && keyFields.back()->SecondName == f->SecondName)
      continue;
    keyFields.push_back(f);
  }
}

int TSqlRecordSet::FindTableInfoBySimpleName(const String& name) const {
  auto& tables = const_cast<TSqlRecordSet*>(this)->TablesInfo();
  for (int i = 0; i < tables.Count(); ++i) {
    const String simple = tables.Items(i)->SimpleName();
    if (tables.CaseSensitive ? simple == name : SameText(simple, name)) return i;
  }
  return -1;
}

// The name must match exactly, letter case included; an unknown name throws.
int TSqlRecordSet::GetFieldOffsetByName(const String& name) {
  auto& fields = Data().Fields();
  for (int i = 0; i < fields.Count(); ++i)
    if (fields.Items(i)->Name == name) return fields.Items(i)->Offset;
  throw Exception(Format(u"GetFieldOffsetByName: field %s not found", {name}));
}

// The default catalog is left out, compared without regard to case: "Sales", "dbo", "t" with the
// default "sales" gives "dbo.t".
String TSqlRecordSet::GenerateTableName(const String& catalog, const String& schema, const String& name,
                                        const String& defaultCatalog) {
  if (!catalog.empty() && !SameText(catalog, defaultCatalog))
    return Format(u"%s.%s.%s", {QuoteIfNeed(catalog), QuoteIfNeed(schema), QuoteIfNeed(name)});
  if (!schema.empty()) return Format(u"%s.%s", {QuoteIfNeed(schema), QuoteIfNeed(name)});
  return QuoteIfNeed(name);
}

// ---- the FROM clause ----

namespace {

// One table reference of the FROM clause.
struct TFromRef {
  String Name;  // as written
  String Alias;
  bool Awaiting = false;  // inside a derived table: its alias is the derived table's
};

// Cuts the FROM clause of a SELECT into table references.
class TFromScanner {
 public:
  explicit TFromScanner(TSQLParser& parser) : p_(parser) {}

  // Each pass of the loop reads one table reference. For "FROM (SELECT a FROM t1, t2) d" two
  // passes collect t1 and t2 without an alias, and a third finds only "d" and gives it to both.
  std::vector<TFromRef> Scan() {
    int code;
    do code = Next(); while (code != lcEnd && code != lxWITH && code != lxSELECT);
    // A text with no SELECT or no FROM gives an empty list, and FillTablesAliases then changes no
    // table.
    if (code == lcEnd || (code == lxWITH && !p_.ToLexem(lxSELECT)) || !p_.ToLexem(lxFROM)) return {};
    for (;;) {
      code = NextNonBlank();
      TFromRef ref;
      int end;
      // A derived table has just closed, so only its alias can follow. The lexeme goes back for
      // ReadAlias, and the empty name keeps this pass from adding a reference.
      if (aliasPending_) {
        end = lcBlank;
        p_.Back();
      } else {
        if (code == SymbolCode(u'(')) code = OpenGroup();
        end = ReadName(code, ref.Name);
      }
      ref.Awaiting = inDerived_;
      ReadAlias(end, ref);
      if (!ref.Name.empty()) refs_.push_back(ref);
      // A comma that ended the name is already consumed, so the next reference starts right here.
      if (end != SymbolCode(u',') && !ToNextReference()) break;
    }
    return std::move(refs_);
  }

 private:
  int Next() { return p_.GetNext(lexem_); }
  int NextNonBlank() {
    int code;
    while ((code = Next()) == lcBlank) {
    }
    return code;
  }
  static bool IsKeyword(int code) { return code >= 100; }

  // A "(" of a table reference: a derived table (its inner FROM) or, inside one, a
  // group passed over. The first lexeme of the name, or lcEnd for no name.
  int OpenGroup() {
    if (inDerived_) {
      SkipGroup();
      return NextNonBlank();
    }
    // Remembered so that a group without a FROM can be read again and passed over whole; it then
    // gives no name.
    const size_t at = p_.CurrPos();
    int depth = 1, code;
    while ((code = Next()) != lcEnd && code != lxFROM) {
      if (code == SymbolCode(u'(')) ++depth;
      if (code == SymbolCode(u')') && --depth == 0) break;
    }
    if (code != lxFROM) {
      p_.SetPos(at);
      SkipGroup();
      return lcEnd;
    }
    inDerived_ = true;
    return NextNonBlank();
  }

  // After a "(": up to its ")".
  void SkipGroup() {
    int depth = 1, code;
    while (depth > 0 && (code = Next()) != lcEnd) {
      if (code == SymbolCode(u'(')) ++depth;
      if (code == SymbolCode(u')')) --depth;
    }
  }

  // The name from code on; answers what ended it (lcEnd, lcBlank, a symbol or a keyword).
  int ReadName(int code, String& name) {
    int depth = 0;
    bool afterDot = false;
    for (;; code = Next()) {
      if (code == lcEnd) return lcEnd;
      if (depth == 0) {
        if (code == lcBlank) {
          // Looks one lexeme past the blank and returns. A name may have blanks around its dots:
          // "dbo . t" is read as "dbo.t".
          const size_t at = p_.CurrPos();
          const bool dotNext = Next() == SymbolCode(u'.');
          p_.SetPos(at);
          if (afterDot || dotNext) continue;
          return lcBlank;
        }
        // After a dot a keyword is part of the name, as in "dbo.order".
        if (code == SymbolCode(u')') || code == SymbolCode(u',') || code == SymbolCode(u';') ||
            (IsKeyword(code) && !afterDot))
          return code;
      }
      if (code == SymbolCode(u'(')) ++depth;
      if (code == SymbolCode(u')')) --depth;
      name += lexem_;
      afterDot = code == SymbolCode(u'.');
    }
  }

  void ReadAlias(int end, TFromRef& ref) {
    String alias;
    // A keyword that ended the name has been read already and is examined itself. Whatever follows
    // AS is the alias; a lexeme that is no alias, such as JOIN, goes back for ToNextReference.
    if (end == lcBlank || IsKeyword(end)) {
      int code = end == lcBlank ? NextNonBlank() : end;
      if (code == lxAS) {
        NextNonBlank();
        alias = lexem_;
      } else if (code == lcIdent) {
        alias = lexem_;
      } else {
        p_.Back();
      }
    } else if (end != lcEnd && end != SymbolCode(u',') && end != SymbolCode(u';')) {
      // Mostly the ")" that closes a derived table: ToNextReference has to see it.
      p_.Back();
    }
    if (aliasPending_) {
      for (TFromRef& r : refs_)
        if (r.Awaiting && r.Alias.empty()) r.Alias = alias, r.Awaiting = false;
      aliasPending_ = false;
    } else if (!inDerived_) {
      ref.Alias = alias;
    }
  }

  // Passes over join conditions and clauses to the next reference; false at the end.
  bool ToNextReference() {
    int code;
    while ((code = Next()) != lcEnd) {
      if (code == SymbolCode(u',') || code == lxJOIN) return true;
      // Groups are skipped whole, so a comma among function arguments does not look like the next
      // table.
      if (code == SymbolCode(u'(')) {
        SkipGroup();
      } else if (code == SymbolCode(u')')) {
        if (inDerived_) {
          inDerived_ = false;
          aliasPending_ = true;
          return true;
        }
      } else if (code == lxWHERE || code == lxHAVING || code == lxGROUP || code == lxORDER || code == lxUNION) {
        // The rest of the SELECT can hold commas, as in "ORDER BY a, b", so it is passed over
        // without looking for tables. A UNION leads on to the FROM of the next SELECT.
        if (code != lxUNION && !SkipToUnion()) {
          if (inDerived_) continue;  // at the ")" that ends the derived table
          return false;
        }
        return p_.ToLexem(lxFROM);
      }
    }
    return false;
  }

  // Up to the next UNION at this level; false at the end (or at the end of a derived table).
  bool SkipToUnion() {
    int code;
    while ((code = Next()) != lcEnd) {
      if (code == SymbolCode(u'(')) SkipGroup();
      if (code == lxUNION) return true;
      if (code == SymbolCode(u')') && inDerived_) {
        // The ")" is left for ToNextReference, which ends the derived table there.
        p_.Back();
        return false;
      }
    }
    return false;
  }

  TSQLParser& p_;
  // The text of the last lexeme read; each Next replaces it, including the ones that only look
  // ahead.
  String lexem_;
  // Never set together with aliasPending_: the closing ")" clears this one and sets the other.
  bool inDerived_ = false;
  bool aliasPending_ = false;
  std::vector<TFromRef> refs_;
};

}  // namespace

void TSqlRecordSet::FillTablesAliases() {
  FTableInfoWasModified = false;
  if (!FCommand) return;
  std::unique_ptr<TSQLParser> parser = FCommand->GetParserClass()(FCommand->SQL());
  // Blanks are needed as lexemes, since the scanner uses them to tell where a name ends and an
  // alias begins.
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  std::vector<TFromRef> refs = TFromScanner(*parser).Scan();
  if (refs.empty()) return;
  TKXTableInfos& tables = TablesInfo();
  // Old aliases are cleared first, because below a filled alias means that an earlier reference
  // has already taken the entry.
  for (int i = 0; i < tables.Count(); ++i) tables.Items(i)->TableAlias.clear();
  TKXConnection* connection = GetConnection();
  const String database = connection ? connection->CurrentDatabase() : String();
  for (const TFromRef& ref : refs) {
    const String name = RebuildTableName(ref.Name, database);
    const String alias = ref.Alias.empty() ? String() : Unquote(ref.Alias);
    TKXTableInfo* entry = nullptr;
    // One reference and one known table belong together whatever their names. If they differ, the
    // name as written serves as the alias, unless the text gives one, which replaces it below.
    if (refs.size() == 1 && tables.Count() == 1) {
      entry = tables.Items(0);
      if (!SameText(entry->TableName, name)) {
        entry->TableAlias = name;
        entry->FromSQL = true;
      }
    } else {
      int i = tables.FindByNameAndAlias(name, alias);
      if (i < 0) i = tables.FindByName(name);
      // A table joined with itself needs an entry per reference: in "t a, t b" the first takes the
      // known entry, and the second finds it taken and adds another.
      if (i < 0 || !tables.Items(i)->TableAlias.empty()) {
        entry = tables.Add();
        entry->TableName = name;
        entry->FromSQL = true;
        FTableInfoWasModified = true;
      } else {
        entry = tables.Items(i);
      }
    }
    if (!alias.empty()) entry->TableAlias = alias;
  }
}

// ---------------------------------------------------------------- server-cursor positions

void TSqlRecordSet::FetchToBookmarkValue() {
  RTL_ASSERT(IsServerCursor(), kUnit);
  FFetchFromBookmark = true;
  try {
    Fetch();
  } catch (...) {
    FFetchFromBookmark = false;
    throw;
  }
  FFetchFromBookmark = false;
}

// Replaces the rows held with those at a new position. Size 8 goes with a row's bookmark; size 1
// goes with the value 1 for the first row or 2 for the last. Afterwards the size is 8 again.
void TSqlRecordSet::FetchPositioned(int32_t size, int64_t value) {
  Data().ClearItems();
  FLastFetchBack = false;
  FBookmarkSize = size;
  FBookmarkValue = value;
  FetchToBookmarkValue();
  FBookmarkSize = 8;
}

void TSqlRecordSet::SetToBegin() {
  if (IsServerCursor() && Active()) {
    // In a static cursor bookmark 1 is the first row, so a window that starts with it is used as
    // it is. Other server cursors fetch again.
    TKXRecordBuffer& d = Data();
    // The first rows held already: nothing to fetch.
    if (!(IsStaticCursor() && d.RecordCount() > 0 && d.Bookmark(0) == 1)) FetchPositioned(1, 1);
  }
  Data().SetToBegin();
}

void TSqlRecordSet::SetToEnd() {
  // Without a server cursor the last row is known only once all rows have been fetched.
  if (!IsServerCursor()) {
    FetchAll();
  } else if (Active()) {
    FetchPositioned(1, 2);
  }
  Data().SetToEnd();
}

bool TSqlRecordSet::SetToBookmark(int64_t bookmark) {
  // A row still in the window is found without a fetch; only one outside it moves the server's
  // position.
  if (BookmarkMayBeFetched(bookmark) && Active() && Data().PositionOf(bookmark) < 0) {
    FetchPositioned(8, bookmark);
    if (Data().RecordCount() == 0) {
      // No such row (past the end, or gone): the window is kept on the last row.
      SetToEnd();
      // SetToEnd stands behind the last row, so one step back makes that row current.
      Data().GetPriorRecord();
      return false;
    }
  }
  return Data().SetToBookmark(bookmark);
}

int TSqlRecordSet::CompareBookmarks(int64_t a, int64_t b) {
  if (!(IsServerCursor() && IsStaticCursor())) return Data().CompareBookmarks(a, b);
  // Bookmark 0 sorts after all others: 5 against 0 gives -1, 0 against 5 gives 1, and two zeros
  // are equal.
  if (a == 0 || b == 0) return a == b ? 0 : b == 0 ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

void TSqlRecordSet::InsertRecord(const uint8_t* rec) {
  if (!IsServerCursor()) return TKXRecordSet::InsertRecord(rec);
  // Without FCursorUpdate nothing is sent from here; only the window moves to the end.
  if (FCursorUpdate) InternalAppend(rec);
  // Where the row sorts among the others is the server's; a keyset cursor shows it last.
  SetToEnd();
  Data().GetPriorRecord();
}

void TSqlRecordSet::DeleteRecord() {
  if (!IsServerCursor()) return TKXRecordSet::DeleteRecord();
  TKXRecordBuffer& d = Data();
  RTL_ASSERT(d.CurrentRecord() != nullptr, kUnit);
  // Position and bookmark are read before the row is removed, since the choice of the next row
  // depends on both.
  const int position = d.CurrentPosition();
  const int64_t bookmark = d.Bookmark(position);
  if (FCursorUpdate) InternalDelete();
  d.DeleteItem();
  if (position < d.RecordCount()) return;  // the next row held is current now
  // It was the last row held: the next one from the server, else the one before.
  const int held = d.RecordCount();
  // Static bookmarks are numbered in row order, so the neighbours can be computed: after deleting
  // row 7 as the only one held, row 8 is tried, then row 6.
  if (IsStaticCursor() && held == 0)
    FetchPositioned(8, bookmark + 1);
  else
    Fetch();
  if (d.RecordCount() == 0) {
    // For other cursors the row before is reached by fetching backwards. When static row 1 is
    // deleted and nothing follows, there is no row before it and the window stays empty.
    if (!IsStaticCursor())
      Fetch(true);
    else if (bookmark > 1)
      FetchPositioned(8, bookmark - 1);
  }
  // The row fetched, else the one before, is the last held.
  d.SetToEnd();
  d.GetPriorRecord();
}
