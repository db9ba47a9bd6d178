/*
 * Turns SQL text with &macros and :parameters into a provider command and runs it. With
 * paramCheck_ on, a text change rescans the macros and then the parameters in the expanded text.
 * Prepare and Execute build the final text with the connection's own markers and copy the
 * parameters into the command; a successful run reads the outputs back. A statement holds its
 * connection open through held_ while prepared or running. Non-blocking runs normally finish
 * through the command's AfterExecute callback, which leads to the same EndExecute as blocking
 * ones.
 */
#include "base/YKSQL.h"

#include <algorithm>
#include <cwctype>

#include "base/KXDataTypes.h"

namespace {

const char16_t* const kUnit = u"YKSQL";
const String SMacroNotFound = u"Macro '%s' not found";
const String SEmptySQLStatement = u"No SQL statement provided";

// A ":name" or "&name" reference: the marker right before a plain word, neither of
// them doubled ("::" and "&&" are operators).
struct TMarkerRef {
  size_t Start, End;
  String Name;
};
// Returns the references in text order, with Start at the marker and End just past the name: 3 and
// 5 for "id=:a". In "x::int" neither colon counts: the first is not followed by a word, and the
// second has a colon right before it.
std::vector<TMarkerRef> MarkerRefs(const String& sql, char16_t marker, TSQLParserClass parserClass) {
  std::vector<TMarkerRef> out;
  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  // Blanks must arrive as lexems, otherwise ": a" would pass as a reference.
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  String lexem;
  const int code = SymbolCode(marker);
  for (int c = parser->GetNext(lexem); c != lcEnd; c = parser->GetNext(lexem)) {
    if (c != code) continue;
    const size_t start = parser->PrevPos();
    if (start > 0 && sql[start - 1] == marker) continue;
    const int next = parser->GetNext(lexem);
    const bool word = (next == lcIdent || next == lcNumber || next >= 100) && !lexem.empty() &&
                      (std::iswalnum(wint_t(lexem[0])) || lexem[0] == u'_' || lexem[0] > 0x7F);
    if (!word) {
      // The lexem just read may itself be a marker, so it is put back for the loop to see.
      if (next != lcEnd) parser->Back();
      continue;
    }
    out.push_back({start, parser->CurrPos(), lexem});
  }
  return out;
}

struct TFieldTypeRow {
  TFieldType Field;
  int Data;
};
// Types without a row come out as dtUnknown, which WriteParams refuses to send. ftUnknown has a
// row, so a parameter fresh from ScanParams can go out as a variant.
constexpr TFieldTypeRow kParamTypes[] = {
    {ftUnknown, dtVariant}, {ftString, dtString}, {ftSmallint, dtInt16}, {ftInteger, dtInt32},
    {ftWord, dtUInt16}, {ftBoolean, dtBoolean}, {ftFloat, dtFloat}, {ftCurrency, dtCurrency}, {ftBCD, dtBCD},
    {ftDate, dtDate}, {ftTime, dtTime}, {ftDateTime, dtDateTime}, {ftBytes, dtBytes}, {ftVarBytes, dtVarBytes},
    {ftAutoInc, dtInt32}, {ftBlob, dtBlob}, {ftMemo, dtMemo}, {ftGraphic, dtBlob}, {ftFmtMemo, dtMemo},
    {ftTypedBinary, dtBlob}, {ftFixedChar, dtFixedChar}, {ftWideString, dtWideString}, {ftLargeint, dtInt64},
    {ftDataSet, dtTable}, {ftOraBlob, dtBlob}, {ftOraClob, dtMemo}, {ftVariant, dtVariant}, {ftGuid, dtGuid},
    {ftTimeStamp, dtSQLTimeStamp}, {ftFMTBcd, dtFMTBCD}, {ftFixedWideChar, dtFixedWideChar},
    {ftWideMemo, dtWideMemo}, {ftLongWord, dtUInt32}, {ftShortint, dtInt8}, {ftByte, dtUInt8},
    {ftExtended, dtExtended}, {ftTimeStampOffset, dtSQLTimeStampOffset}, {ftSingle, dtSingle}, {ftXML, dtXML},
    {ftUDT, dtVarBytes},
};

int DirectionOf(TParamType t) {
  switch (t) {
    case ptOutput: return pdOutput;
    case ptInputOutput: return pdInputOutput;
    case ptResult: return pdResult;
    // ptUnknown, which newly scanned parameters start with, is sent as input.
    default: return pdInput;
  }
}

}  // namespace

int ParamDataTypeOf(TFieldType type) {
  for (const TFieldTypeRow& r : kParamTypes)
    if (r.Field == type) return r.Data;
  return dtUnknown;
}

// ---------------------------------------------------------------- macros

void TYKMacro::SetValue(const String& v) {
  if (v == value_) return;
  value_ = v;
  if (OnChange) OnChange();
}

void TYKMacro::SetActive(bool v) {
  if (v == active_) return;
  active_ = v;
  if (OnChange) OnChange();
}

// OnChange is not copied: the target keeps reporting to its own collection.
void TYKMacro::Assign(const TPersistent* source) {
  const auto* m = dynamic_cast<const TYKMacro*>(source);
  if (!m) return TPersistent::Assign(source);
  name_ = m->name_;
  value_ = m->value_;
  active_ = m->active_;
  if (OnChange) OnChange();
}

TYKMacro* TYKMacros::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return items_[size_t(index)].get();
}

TYKMacro* TYKMacros::FindMacro(const String& name) const {
  for (const auto& m : items_)
    if (SameText(m->Name(), name)) return m.get();
  return nullptr;
}

TYKMacro* TYKMacros::MacroByName(const String& name) const {
  TYKMacro* m = FindMacro(name);
  if (!m) DatabaseError(Format(SMacroNotFound, {name}));
  return m;
}

// The collection owns the macro, and the returned pointer lasts until Scan or Assign rebuilds the
// list. Names are not checked for duplicates; FindMacro returns the first match. The hook captures
// this, so the collection must stay at its address.
TYKMacro* TYKMacros::Add(const String& name, const String& value) {
  items_.push_back(std::make_unique<TYKMacro>(name, value));
  items_.back()->OnChange = [this] {
    if (OnChange) OnChange();
  };
  return items_.back().get();
}

std::vector<TYKMacros::TRef> TYKMacros::References(const String& sql) const {
  std::vector<TRef> out;
  for (const TMarkerRef& r : MarkerRefs(sql, u'&', parserClass_)) out.push_back({r.Start, r.End, r.Name});
  return out;
}

// Rebuilds the list in the order of the text, one macro per name regardless of case. A macro whose
// name was there before keeps its value and active flag; names gone from the text are dropped.
void TYKMacros::Scan(const String& sql) {
  std::vector<std::unique_ptr<TYKMacro>> old = std::move(items_);
  items_.clear();
  for (const TRef& r : References(sql)) {
    if (FindMacro(r.Name)) continue;
    auto kept = std::find_if(old.begin(), old.end(), [&](const auto& m) { return m && SameText(m->Name(), r.Name); });
    TYKMacro* m = Add(r.Name);
    if (kept != old.end()) m->Assign(kept->get());
  }
}

// With t set to emp, "from &t x" becomes "from emp x"; an inactive macro leaves nothing in its
// place. Inserted values are not searched for further macros, and a reference without a macro
// stays as plain text.
String TYKMacros::Expand(const String& sql) const {
  if (items_.empty()) return sql;
  String out;
  size_t at = 0;
  for (const TRef& r : References(sql)) {
    const TYKMacro* m = FindMacro(r.Name);
    if (!m) continue;
    out += sql.substr(at, r.Start - at) + (m->Active() ? m->Value() : String());
    at = r.End;
  }
  return out + sql.substr(at);
}

void TYKMacros::Assign(const TPersistent* source) {
  const auto* s = dynamic_cast<const TYKMacros*>(source);
  if (!s) return TPersistent::Assign(source);
  if (s == this) return;
  items_.clear();
  for (const auto& m : s->items_) Add(m->Name())->Assign(m.get());
}

// ---------------------------------------------------------------- the component

TCustomYKSQL::TCustomYKSQL(TComponent* owner) : TComponent(owner), macros_(CreateParser<TSQLParser>) {
  params_ = CreateParamsObject();
  sql_.OnChange = [this](TObject*) { SQLChanged(); };
  macros_.OnChange = [this] { UnPrepare(); };
}

TCustomYKSQL::~TCustomYKSQL() {
  try {
    if (executing_) BreakExec();
  } catch (...) {
    // Nothing may leave a destructor; the command is freed below anyway.
  }
  ReleaseCommand();
  if (connection_) {
    TDBAccessUtils::UnRegisterClient(*connection_, this);
    connection_->RemoveFreeNotification(this);
  }
}

void TCustomYKSQL::SetConnection(TCustomYKConnection* connection) {
  if (connection == connection_) return;
  if (executing_) BreakExec();
  // The old command and hold go while connection_ still names the old connection, because
  // ReleaseInternalConnect compares held_ with it to decide whether a free notification must be
  // withdrawn.
  ReleaseCommand();
  if (connection_) {
    TDBAccessUtils::UnRegisterClient(*connection_, this);
    connection_->RemoveFreeNotification(this);
  }
  connection_ = connection;
  if (connection_) {
    TDBAccessUtils::RegisterClient(*connection_, this, [this](bool connecting) { ConnectionChange(connecting); });
    connection_->FreeNotification(this);
  }
}

void TCustomYKSQL::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove) return;
  // Cleared first, so that the ReleaseCommand below does not disconnect a component that is being
  // destroyed.
  if (component == held_) held_ = nullptr;
  if (component != connection_) return;
  // The connection's own teardown disconnected it: the command has gone already.
  ReleaseCommand();
  connection_ = nullptr;
}

void TCustomYKSQL::ConnectionChange(bool connecting) {
  if (!connecting) ReleaseCommand();
}

void TCustomYKSQL::ReleaseCommand() {
  if (!icommand_) return;
  TKXCommand& cmd = *icommand_;
  TKXConnection* c = cmd.GetConnection();
  // Only a provider connection that is still this connection's may be talked to: a
  // lost one may have been freed already.
  TCustomYKConnection* used = UsedConnection();
  const bool live = c && used && c == used->IConnection() && c->GetConnected();
  try {
    if (live && executing_) cmd.BreakExec();
    if (live && prepared_) cmd.Unprepare();
  } catch (...) {
    // The command goes anyway; the server drops what was prepared with the session.
  }
  cmd.SetConnection(nullptr);
  SetICommand(nullptr);
  prepared_ = false;
  executing_ = false;
  ReleaseInternalConnect();
}

// At most one hold is taken, however often this is called, so one ReleaseInternalConnect undoes
// it. held_ is set after InternalConnect, so a failed connect leaves nothing to give back.
void TCustomYKSQL::HoldConnection(TCustomYKConnection& c) {
  if (held_) return;
  TDBAccessUtils::InternalConnect(c);
  held_ = &c;
  if (held_ != connection_) held_->FreeNotification(this);
}

void TCustomYKSQL::ReleaseInternalConnect() {
  TCustomYKConnection* c = held_;
  if (!c) return;
  // Cleared before disconnecting: the disconnect can reach ReleaseCommand through
  // ConnectionChange, and that must not release the hold a second time.
  held_ = nullptr;
  if (c != connection_) c->RemoveFreeNotification(this);
  TDBAccessUtils::InternalDisconnect(*c);
}

void TCustomYKSQL::SetParamCheck(bool v) {
  if (v == paramCheck_) return;
  paramCheck_ = v;
  // Switching the check on scans the present text; switching it off keeps the parameters and only
  // ends the prepared state.
  SQLChanged();
}

void TCustomYKSQL::SetNonBlocking(bool v) {
  nonBlocking_ = v;
  if (icommand_) icommand_->SetProp(prNonBlocking, Variant(v));
}

void TCustomYKSQL::SQLChanged() {
  UnPrepare();
  if (!paramCheck_) return;
  macros_.Scan(sql_.Text());
  ScanParams();
}

void TCustomYKSQL::ScanParams() {
  const String text = macros_.Expand(sql_.Text());
  TYKParams& params = *params_;
  // The old parameters are moved out, and those whose names come again come back.
  std::vector<std::unique_ptr<TParam>> old;
  while (params.Count() > 0) old.push_back(params.RemoveParam(params.Items(0)));
  for (const TMarkerRef& r : MarkerRefs(text, u':', macros_.ParserClass())) {
    if (params.FindParam(r.Name)) continue;
    // Entries already moved back are null, hence the test on p. Reuse keeps the same object with
    // its type and value, so pointers to a surviving parameter stay valid.
    auto kept = std::find_if(old.begin(), old.end(), [&](const auto& p) { return p && SameText(p->Name(), r.Name); });
    if (kept != old.end()) {
      params.AddParam(std::move(*kept));
    } else {
      params.CreateParam(ftUnknown, r.Name, ptUnknown);
    }
  }
}

// Replaces each parameter reference by the connection's marker; without a connection, or with
// paramCheck_ off, the expanded text is returned as it is. With "?" as marker, "a=:id" becomes
// "a=?".
String TCustomYKSQL::FinalSQL() const {
  const String text = macros_.Expand(sql_.Text());
  TCustomYKConnection* c = UsedConnection();
  if (!paramCheck_ || !c) return text;
  String out;
  size_t at = 0;
  for (const TMarkerRef& r : MarkerRefs(text, u':', macros_.ParserClass())) {
    out += text.substr(at, r.Start - at) + c->ParamMarker(r.Name);
    at = r.End;
  }
  return out + text.substr(at);
}

TYKParam* TCustomYKSQL::FindResultParam() {
  TYKParam* p = params_->FindParam(u"Result");
  // ReadParams skips input parameters, so the type must change before Execute for a value to come
  // back.
  if (p) p->SetParamType(ptInputOutput);
  return p;
}

// ---------------------------------------------------------------- provider command

void TCustomYKSQL::CreateICommand() {
  if (icommand_) return;
  if (TCustomYKConnection* c = UsedConnection()) SetICommand(c->GetICommandClass()());
}

void TCustomYKSQL::SetICommand(std::unique_ptr<TKXCommand> command) {
  icommand_ = std::move(command);
  if (icommand_) icommand_->SetProp(prNonBlocking, Variant(nonBlocking_));
}

TKXCommand& TCustomYKSQL::ReadyCommand() {
  TCustomYKConnection* c = UsedConnection();
  if (!c) DatabaseError(SConnectionNotDefined);
  if (Trim(sql_.Text()).empty()) DatabaseError(SEmptySQLStatement);
  CreateICommand();
  // Callers take HoldConnection first, since the provider connection has to exist here.
  RTL_ASSERT(c->IConnection(), kUnit);
  icommand_->SetConnection(c->IConnection());
  return *icommand_;
}

void TCustomYKSQL::WriteParams(bool withValues) {
  TKXCommand& cmd = *icommand_;
  // The provider command finds no markers of its own in the final text: the
  // parameters and the positions of their references come from here.
  const String text = macros_.Expand(sql_.Text());
  const String final = FinalSQL();
  // A prepared command with the same text is left alone, so that a repeated Execute can use what
  // was prepared.
  if (cmd.SQL() != final || !cmd.GetPrepared()) cmd.SetSQL(final);
  // The entries of ParamsInfo refer to those of Params, so both lists are rebuilt together.
  cmd.Params().clear();
  cmd.ParamsInfo().clear();
  for (int i = 0; i < params_->Count(); ++i) {
    const TYKParam& p = *params_->Items(i);
    TKXParam& d = *cmd.AddParam(p.Name(), DirectionOf(p.ParamType()), ParamDataTypeOf(p.DataType()));
    if (d.DataType == dtUnknown)
      DatabaseError(Format(u"Parameter '%s': data type %d cannot be sent", {p.Name(), int(p.DataType())}));
    d.Size = p.Size();
    d.Precision = p.Precision();
    d.Scale = p.NumericScale();
    d.IsBound = p.Bound() || p.ParamType() == ptOutput || p.ParamType() == ptResult;
    if (!withValues) continue;
    d.SetValueCount(p.ValueCount());
    for (int k = 0; k < p.ValueCount(); ++k) d.SetItemValue(k, p.Values(k));
    d.Object = p.ParamObject();
  }
  if (!paramCheck_) return;
  // Where each reference stands in the final text.
  TCustomYKConnection* c = UsedConnection();
  size_t shift = 0;  // how far the final text has moved from the expanded one
  for (const TMarkerRef& r : MarkerRefs(text, u':', macros_.ParserClass())) {
    TKXParamInfo info;
    info.ParamName = r.Name;
    info.StartPosition = r.Start + shift;
    const size_t length = c->ParamMarker(r.Name).size();
    info.EndPosition = info.StartPosition + length;
    // The subtraction may wrap below zero, and the later unsigned addition wraps it back. In
    // "a=:id and b=:nm" with "?" as marker, the first reference spans 2 to 5 and shift becomes -2;
    // the second starts at 12 in the expanded text and at 10 in the final one.
    shift = shift + length - (r.End - r.Start);
    info.ParamRef = cmd.FindParam(r.Name);
    // Params emptied or edited by hand after the text was set: the text names a parameter
    // that is not there.
    if (!info.ParamRef) DatabaseError(Format(u"Parameter '%s' not found", {r.Name}));
    RTL_ASSERT(final.compare(info.StartPosition, length, c->ParamMarker(r.Name)) == 0, kUnit);
    cmd.ParamsInfo().push_back(info);
  }
}

// item is the row whose outputs are read, which is the offset of the run: after Execute(1, 2) the
// value at index 2 goes to Values(2). Parameters the collection does not have and rows without a
// value are passed over.
void TCustomYKSQL::ReadParams(int item) {
  TKXCommand& cmd = *icommand_;
  for (const auto& d : cmd.Params()) {
    if (d->Direction == pdInput) continue;
    TYKParam* p = params_->FindParam(d->Name);
    if (!p || item >= d->ValueCount()) continue;
    const Variant v = d->ItemValue(item);
    if (item == 0)
      p->SetValue(v);
    else if (item < p->ValueCount())
      p->SetValues(item, v);
  }
}

void TCustomYKSQL::InternalPrepare() {
  TKXCommand& cmd = ReadyCommand();
  WriteParams(true);
  cmd.Prepare();
}

void TCustomYKSQL::Prepare() {
  if (prepared_) return;
  TCustomYKConnection* c = UsedConnection();
  if (!c) DatabaseError(SConnectionNotDefined);
  // A prepared statement keeps its connection open.
  HoldConnection(*c);
  Trace(tfPrepare, FinalSQL());
  try {
    InternalPrepare();
  } catch (...) {
    // prepared_ is still false, so no later UnPrepare would give the hold back.
    ReleaseInternalConnect();
    throw;
  }
  prepared_ = true;
}

void TCustomYKSQL::UnPrepare() {
  if (!prepared_) return;
  // Breaks while prepared_ is still true, so that EndExecute leaves the hold in place for the
  // Unprepare below.
  if (executing_) BreakExec();
  prepared_ = false;
  if (icommand_) {
    TKXCommand& cmd = *icommand_;
    if (cmd.GetConnection() && cmd.GetConnection()->GetConnected()) cmd.Unprepare();
  }
  ReleaseInternalConnect();
}

// ---------------------------------------------------------------- execute

void TCustomYKSQL::InternalExecute(int iters, int offset) {
  TKXCommand& cmd = *icommand_;
  if (iters > 1) return cmd.ExecuteBatch(iters, offset);
  cmd.SetIters(1, offset);
  cmd.Execute();
}

void TCustomYKSQL::Execute(int iters, int offset) {
  if (iters < 1 || offset < 0) DatabaseError(Format(u"Invalid iteration count %d or offset %d", {iters, offset}));
  // Each parameter must cover the last row used: Execute(3, 2) runs rows 2 to 4 and needs 5
  // values.
  for (int i = 0; i < params_->Count(); ++i)
    if (params_->Items(i)->ValueCount() < offset + iters)
      DatabaseError(Format(u"Parameter '%s' has %d values: rows %d to %d asked",
                           {params_->Items(i)->Name(), params_->Items(i)->ValueCount(), offset, offset + iters - 1}));
  TCustomYKConnection* c = UsedConnection();
  if (!c) DatabaseError(SConnectionNotDefined);
  if (BeforeExecute) BeforeExecute(this);
  bool repeated = false;
  // Runs at most twice: the second pass comes only after a lost connection was restored outside a
  // transaction.
  for (;;) {
    try {
      HoldConnection(*c);
      TKXCommand& cmd = ReadyCommand();
      WriteParams(true);
      Trace(tfExecute, FinalSQL());
      if (debug_ && params_->Count() > 0) Trace(tfParams, ParamsText());
      // Batches run blocking even in non-blocking mode.
      const bool async = nonBlocking_ && iters == 1;
      cmd.SetProp(prNonBlocking, Variant(async));
      cmd.AfterExecute = nullptr;
      if (async)
        cmd.AfterExecute = [this, offset](bool ok) { EndExecute(ok, offset); };
      // Set before the call, so that BreakExec takes effect and the catch below knows a run was
      // started.
      executing_ = true;
      InternalExecute(iters, offset);
      if (!async) EndExecute(true, offset);
      return;
    } catch (const std::exception& e) {
      const bool lost = TDBAccessUtils::IsConnectionLost(*c, e);
      if (executing_)
        EndExecute(false, offset);
      else
        ReleaseInternalConnect();
      Trace(tfError, Utf8ToString(e.what()));
      if (!lost || repeated || TDBAccessUtils::OperationFailsOver(*c)) throw;
      // Read before ConnectionLost, whose handling can end the transaction. ConnectionLost is
      // called even inside a transaction; only the repeat is withheld.
      const bool inTransaction = c->InTransaction();
      // A statement inside a transaction that was lost is not repeated: its work is gone.
      if (TDBAccessUtils::ConnectionLost(*c, clExecute) != rmReconnectExecute || inTransaction) throw;
      repeated = true;
    }
  }
}

// Common end of blocking, non-blocking, failed and broken runs. A row count of -1 means the
// provider gave none, outputs are read only after success, and the connection hold goes back
// before the event unless the statement is prepared.
void TCustomYKSQL::EndExecute(bool ok, int item) {
  executing_ = false;
  if (icommand_) {
    icommand_->AfterExecute = nullptr;
    Variant rows;
    rowsAffected_ = icommand_->GetProp(prRowsProcessed, rows) ? rows.AsInt64() : -1;
    if (ok) ReadParams(item);
  }
  if (!prepared_) ReleaseInternalConnect();
  if (AfterExecute) AfterExecute(this, ok);
}

void TCustomYKSQL::BreakExec() {
  if (!executing_ || !icommand_) return;
  // If the break already reached EndExecute through the callback, executing_ is false afterwards
  // and the end is not run twice.
  icommand_->BreakExec();
  // A non-blocking execute was ended by the break; its end is not run again.
  if (executing_ && nonBlocking_) EndExecute(false, icommand_->ParamsOffset());
}

// ---------------------------------------------------------------- monitor

void TCustomYKSQL::Trace(TYKTraceFlag flag, const String& text) const {
  if (TCustomYKConnection* c = UsedConnection())
    MonitorTrace(c->SQLMonitorClass(), flag, text, const_cast<TCustomYKSQL*>(this));
}

String TCustomYKSQL::ParamsText() const {
  String out;
  for (int i = 0; i < params_->Count(); ++i) {
    const TYKParam& p = *params_->Items(i);
    if (!out.empty()) out += u"\r\n";
    out += u":" + p.Name() + u" (" + IntToStr(int(p.DataType())) + u") = " +
           (p.IsNull() ? String(u"<NULL>") : p.Value().AsString());
  }
  return out;
}

void TCustomYKSQL::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TCustomYKSQL*>(dest);
  if (!d) return TComponent::AssignTo(dest);
  // Set first, because assigning the text scans the target's macros and parameters only when the
  // check is on. The macros come after the text, since that scan drops macros the text does not
  // name. The connection and the parameter values are not copied.
  d->SetParamCheck(paramCheck_);
  d->sql_.Assign(&sql_);
  d->macros_.Assign(&macros_);
  d->debug_ = debug_;
}

// ---------------------------------------------------------------- the connection's statements

std::unique_ptr<TCustomYKSQL> TCustomYKConnection::CreateSQL() {
  auto sql = std::make_unique<TCustomYKSQL>();
  sql->SetConnection(this);
  return sql;
}

Variant TCustomYKConnection::ExecSQL(const String& text, const std::vector<Variant>& values) {
  std::unique_ptr<TCustomYKSQL> sql = CreateSQL();
  sql->SQL().SetText(text);
  // Values go to parameters in order of first appearance: "f(:a, :b, :a)" takes two. Surplus
  // values are ignored, and parameters without one stay unset.
  for (int i = 0; i < sql->ParamCount() && size_t(i) < values.size(); ++i) {
    TYKParam& p = *sql->Params()[i];
    const Variant& v = values[size_t(i)];
    // A value the caller leaves Null may come back as anything.
    if (v.IsNull() || v.IsEmpty()) p.SetDataType(ftVariant);
    p.SetValue(v);
  }
  TYKParam* result = sql->FindResultParam();
  sql->Execute();
  return result ? result->Value() : Null();
}
