/*
 * Opens, shares and closes provider connections on behalf of components, and runs transactions
 * over one or several of them. Connect asks for a login and hands over to PerformConnect, where
 * DoConnect takes the provider connection from the pool or the class factory before the registered
 * clients are told. Disconnect ends transactions first, then tells the clients, then lets the
 * provider connection go. Connections and transactions hold raw pointers to each other, which Link
 * and Unlink keep in step. A session found lost is taken apart by ForgetSession, after which
 * CheckFailOver may have the failed operation repeated on a new one.
 */
#include "base/YKAccess.h"
#include "rtl/RtlScopeGuard.h"

#include <algorithm>
#include <exception>

#include "base/KXErrors.h"
#include "base/KXSockets.h"

const String SConnectionLostText = u"Connection lost";
const String STransactionActive = u"Transaction is already active";
const String SCommitPartly =
    u"%s (the transactions of %d of %d connections were committed before the failure and stay committed)";
namespace {
const String SConnectionOpen = u"Operation is not allowed while the connection is open";
const String STransactionNotActive = u"Transaction is not active";
const String SNoNamesStatement = u"This connection cannot list names";
constexpr const char16_t* kUnit = u"YKAccess";

}  // namespace

// ---------------------------------------------------------------- options

void TYKConnectionOptions::Apply() const {
  // Without a provider connection a changed option just stays in its field; SetBaseConnectionProps
  // hands it over when the component creates one.
  if (TKXConnection* c = owner_ ? owner_->IConnection() : nullptr) ApplyTo(*c);
}

void TYKConnectionOptions::ApplyTo(TKXConnection& c) const {
  c.SetDisconnectedMode(disconnectedMode_);
  c.SetUuidWithBraces(uuidWithBraces_);
  c.SetEnableBCD(enableBCD_);
  c.SetEnableFMTBCD(enableFMTBCD_);
}

void TYKConnectionOptions::SetDisconnectedMode(bool v) {
  disconnectedMode_ = v;
  Apply();
}
void TYKConnectionOptions::SetUuidWithBraces(bool v) {
  uuidWithBraces_ = v;
  Apply();
}
void TYKConnectionOptions::SetEnableBCD(bool v) {
  enableBCD_ = v;
  Apply();
}
void TYKConnectionOptions::SetEnableFMTBCD(bool v) {
  enableFMTBCD_ = v;
  Apply();
}

// Copies the fields directly instead of calling the setters, so the target's provider connection
// gets its options in one Apply at the end. The owner is not copied: the target goes on serving
// its own connection.
void TYKConnectionOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TYKConnectionOptions*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->keepDesignConnected_ = keepDesignConnected_;
  d->disconnectedMode_ = disconnectedMode_;
  d->localFailover_ = localFailover_;
  d->defaultSortType_ = defaultSortType_;
  d->uuidWithBraces_ = uuidWithBraces_;
  d->enableBCD_ = enableBCD_;
  d->enableFMTBCD_ = enableFMTBCD_;
  d->Apply();
}

// ---------------------------------------------------------------- connection

TCustomYKConnection::TCustomYKConnection(TComponent* owner) : TComponent(owner) {}

TCustomYKConnection::~TCustomYKConnection() {
  // Only what this class itself does is left here: a derived class let go of its
  // provider connection in its own destructor (ReleaseOnDestroy).
  try {
    Disconnect();
  } catch (...) {
    // Nothing may leave a destructor; the provider connection is freed below anyway.
  }
  // Unlink erases from transactions_, so the loop walks a copy.
  for (TYKTransaction* t : std::vector<TYKTransaction*>(transactions_)) t->Unlink(this);
  // Already unlinked above, so its destructor cannot reach back into this connection.
  defaultTransaction_.reset();
  SetIConnection(nullptr);
}

void TCustomYKConnection::InitOptions() { options_ = CreateOptions(); }

void TCustomYKConnection::ReleaseOnDestroy() noexcept {
  try {
    Disconnect();
  } catch (...) {
    // Nothing may leave a destructor: the provider connection goes below anyway.
  }
  // After a successful disconnect a pooled connection has already left iconnection_, and nothing
  // remains to be done.
  if (!iconnection_) return;
  try {
    // Still here after a failed disconnect, or one that died unnoticed: not for reuse.
    if (pooled_) iconnection_->SetIsValid(false);
    SetIConnection(nullptr);
  } catch (...) {
    iconnection_.reset();
    pooled_ = false;
  }
}

void TCustomYKConnection::PushProp(int prop, const Variant& value) const {
  if (iconnection_) iconnection_->SetProp(prop, value);
}

void TCustomYKConnection::Trace(TYKTraceFlag flag, const String& text) { MonitorTrace(SQLMonitorClass(), flag, text, this); }

// An equal value returns before the disconnect, so setting the same server again does not cost an
// open session. The push is needed because the component's own provider connection survives a
// disconnect and CreateIConnection reuses it without setting its properties again. SetUsername and
// SetPassword follow the same pattern.
void TCustomYKConnection::SetServer(const String& v) {
  if (v == server_) return;
  Disconnect();
  server_ = v;
  PushProp(prServer, Variant(v));
}
void TCustomYKConnection::SetUsername(const String& v) {
  if (v == username_) return;
  Disconnect();
  username_ = v;
  PushProp(prUsername, Variant(v));
}
void TCustomYKConnection::SetPassword(const String& v) {
  if (v == password_) return;
  Disconnect();
  password_ = v;
  PushProp(prPassword, Variant(v));
}
// Unlike the login settings, this one changes on the open session, without a disconnect.
void TCustomYKConnection::SetAutoCommit(bool v) {
  if (v == autoCommit_) return;
  autoCommit_ = v;
  PushProp(prAutoCommit, Variant(v));
}
// The session has to close first, because DoConnect picks its source by this flag: a pooled
// connection goes back to its pool now, and the next connect starts from the new setting.
void TCustomYKConnection::SetPooling(bool v) {
  if (v == pooling_) return;
  Disconnect();
  pooling_ = v;
}

void TCustomYKConnection::CheckInactive() const {
  if (Connected()) DatabaseError(SConnectionOpen);
}

String TCustomYKConnection::ConnectString() { return CreateConnectionStringBuilder()->ConnectionString(); }

void TCustomYKConnection::SetConnectString(const String& text) {
  CreateConnectionStringBuilder()->SetConnectionString(text);
}

// This switch and the one in SetConnectionStringParam must agree on each code, or a value read
// from one setting would be written to another.
Variant TCustomYKConnection::GetConnectionStringParam(int code) {
  switch (code) {
    case prUsername: return Variant(username_);
    case prPassword: return Variant(password_);
    case prServer: return Variant(server_);
    case -1: return Variant(loginPrompt_);
    case -2: return Variant(pooling_);
    case -3: return Variant(poolingOptions_.ConnectionLifetime);
    case -4: return Variant(poolingOptions_.MaxPoolSize);
    case -5: return Variant(poolingOptions_.MinPoolSize);
    case -6: return Variant(poolingOptions_.Validate);
    default: return Null();
  }
}

// Login values and pooling go through their setters, so a changed one closes an open connection.
// The pool numbers are stored directly and count from the next time SetConnectionParameters runs.
void TCustomYKConnection::SetConnectionStringParam(int code, const Variant& value) {
  switch (code) {
    case prUsername: return SetUsername(value.AsString());
    case prPassword: return SetPassword(value.AsString());
    case prServer: return SetServer(value.AsString());
    case -1: return SetLoginPrompt(value.AsBoolean());
    case -2: return SetPooling(value.AsBoolean());
    case -3: poolingOptions_.ConnectionLifetime = value.AsInteger(); return;
    case -4: poolingOptions_.MaxPoolSize = value.AsInteger(); return;
    case -5: poolingOptions_.MinPoolSize = value.AsInteger(); return;
    case -6: poolingOptions_.Validate = value.AsBoolean(); return;
    default: return;  // keys the component keeps no value for
  }
}

void TCustomYKConnection::SetBaseConnectionProps(TKXConnection& c) {
  c.SetProp(prUsername, Variant(username_));
  c.SetProp(prPassword, Variant(password_));
  c.SetProp(prServer, Variant(server_));
  // Applied to the parameter directly, since CreateIConnection calls this before the new
  // connection is stored in iconnection_, where Apply would look for it.
  options_->ApplyTo(c);
}

void TCustomYKConnection::SetConnectionProps(TKXConnection& c) {
  // The handler captures this component, so it must not stay on a provider connection that goes to
  // someone else; SetIConnection removes it before pooling.
  c.OnError = [this](EYKError& e, bool& fail) { DoError(e, fail); };
}

void TCustomYKConnection::SetConnectionParameters(TKXConnectionParameters& p) {
  p.MinPoolSize = poolingOptions_.MinPoolSize;
  p.MaxPoolSize = poolingOptions_.MaxPoolSize;
  p.ConnectionLifetime = poolingOptions_.ConnectionLifetime;
  p.Validate = poolingOptions_.Validate;
  p.Server = server_;
  p.Username = username_;
  p.Password = password_;
  // The handler is passed here too, because DoConnect can call SetConnectionProps only after the
  // pool has answered.
  p.OnError = [this](EYKError& e, bool& fail) { DoError(e, fail); };
}

void TCustomYKConnection::CreateIConnection() {
  // The component's own provider connection is kept across disconnects and used again. A pooled
  // one is replaced, and SetIConnection gives it back to the pool.
  if (iconnection_ && !pooled_) return;
  std::unique_ptr<TKXConnection> c = GetIConnectionClass()();
  SetBaseConnectionProps(*c);
  SetConnectionProps(*c);
  SetIConnection(std::move(c));
}

// The single place where the provider connection changes hands. An own connection that is replaced
// is destroyed when this function returns, after the new one is in place; a pooled one is moved on
// to its pool.
void TCustomYKConnection::SetIConnection(std::unique_ptr<TKXConnection> connection) {
  // Has to run while the old connection still exists, since the references being cleared point to
  // it.
  if (iconnection_ != connection) ClearRefs();
  std::unique_ptr<TKXConnection> old = std::move(iconnection_);
  if (old && pooled_) {
    // A pooled connection can outlive this component, and these handlers may capture it, so they
    // go before the pool can pass the connection on.
    old->OnError = nullptr;
    old->OnInfoMessage = nullptr;
    ResetPooledConnection(*old);
    GetConnectionPoolingManagerClass()().PutConnection(std::move(old));
  }
  // A new connection counts as the component's own until the caller says otherwise.
  pooled_ = false;
  iconnection_ = std::move(connection);
}

void TCustomYKConnection::DoConnect() {
  if (!pooling_) {
    CreateIConnection();
    iconnection_->Connect(String());
    return;
  }
  std::unique_ptr<TKXConnectionParameters> params = GetConnectionParametersClass()();
  SetConnectionParameters(*params);
  std::unique_ptr<TKXConnection> c = GetConnectionPoolingManagerClass()().GetConnection(*params);
  SetConnectionProps(*c);
  SetIConnection(std::move(c));
  // Set after SetIConnection, which clears the flag. Set before it, the flag would send a replaced
  // own connection into the pool.
  pooled_ = true;
}

void TCustomYKConnection::SetConnectDialog(TCustomConnectDialog* v) {
  if (connectDialog_ == v) return;
  TCustomConnectDialog* old = connectDialog_;
  // The field changes before either dialog is told, so a dialog that calls back with the same
  // value stops at the test at the top.
  connectDialog_ = v;
  // The free notification links the two while either refers to the other.
  if (old) {
    if (old->Connection() == this)
      old->SetConnection(nullptr);
    else
      RemoveFreeNotification(old);
  }
  if (!v) return;
  FreeNotification(v);
  v->SetConnection(this);
}

void TCustomYKConnection::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == connectDialog_) connectDialog_ = nullptr;
}

// Answers false only when the dialog's Execute does; the other paths let the connect go on with
// the settings as they are.
bool TCustomYKConnection::DoLoginPrompt() {
  if (!loginPrompt_ || lockLoginPrompt_ || (ComponentState() & csDesigning)) return true;
  if (OnLogin) {
    // The handler edits copies. The setters then compare them with the current values and push
    // what changed to the provider connection, which writing to the fields would skip.
    String user = username_, password = password_;
    OnLogin(*this, user, password);
    SetUsername(user);
    SetPassword(password);
    return true;
  }
  // Owns the default dialog until Execute has returned; an assigned connectDialog_ is only
  // borrowed.
  std::unique_ptr<TCustomConnectDialog> defaultDialog;
  TCustomConnectDialog* dialog = connectDialog_;
  if (!dialog) {
    const TConnectDialogClass dialogClass = ConnectDialogClass();
    if (!dialogClass) return true;
    defaultDialog = dialogClass(nullptr);
    dialog = defaultDialog.get();
  }
  dialog->SetConnection(this);
  return dialog->Execute();
}

// Connected already answers false for a lost session, so without this step a connect would open a
// new session while transactions and clients still held on to the old one, and a disconnect would
// return without telling them.
void TCustomYKConnection::ForgetLostSession() {
  if (iconnection_ && iconnection_->GetConnected() && iconnection_->IsLost()) ForgetSession();
}

void TCustomYKConnection::Connect() {
  ForgetLostSession();
  if (Connected()) return;
  if (BeforeConnect) BeforeConnect(this);
  if (!DoLoginPrompt()) throw EAbort(u"Operation aborted");
  if (!Connected()) PerformConnect(false);
}

void TCustomYKConnection::PerformConnect(bool retry) {
  ForgetLostSession();
  if (Connected()) return;
  // CreateIConnection would otherwise reuse the provider connection of the failed attempt. A
  // pooled one needs no such step, as DoConnect replaces it anyway.
  if (retry && iconnection_ && !pooled_) SetIConnection(nullptr);
  try {
    DoConnect();
  } catch (EYKError& e) {
    // Without a handler the original error goes on. A handler that clears fail turns it into
    // EAbort, which is still an exception, so a caller cannot take the failed attempt for a
    // connection.
    bool fail = true;
    DoError(e, fail);
    Trace(tfError, e.Message());
    if (fail) throw;
    throw EAbort(u"Operation aborted");
  }
  // Decided before the clients are told, because they may take and give back holds in their
  // notice. With no hold counted this is false, and a client whose hold takes the count from 0 to
  // 1 and back to 0 does not close what the application opened.
  internallyOpened_ = internalConnects_ > 0;
  Trace(tfConnect, u"Connect: " + username_ + u"@" + server_);
  NotifyClients(true);
  if (AfterConnect) AfterConnect(this);
}

// A pooled connection is given back without being closed here; an own one closes its session but
// stays, with its settings, for the next connect.
void TCustomYKConnection::DoDisconnect() {
  if (pooled_)
    SetIConnection(nullptr);
  else if (iconnection_)
    iconnection_->Disconnect();
}

void TCustomYKConnection::DropLostConnection() {
  if (!iconnection_) return;
  iconnection_->SetIsValid(false);
  iconnection_->Disconnect();
}

void TCustomYKConnection::Disconnect() {
  ForgetLostSession();
  if (!Connected()) return;
  // Holds given back from here on (the clients' notices among them) must not start a
  // second disconnect inside this one.
  internallyOpened_ = false;
  if (BeforeDisconnect) BeforeDisconnect(this);
  // A failing commit or rollback must not leave the connection half closed: the error is kept
  // until the clients have been told, the session is gone and AfterDisconnect has run, and goes on
  // only then.
  std::exception_ptr closeFailure;
  try {
    CloseTransactions();
  } catch (...) {
    closeFailure = std::current_exception();
  }
  NotifyClients(false);
  DoDisconnect();
  Trace(tfConnect, u"Disconnect: " + username_ + u"@" + server_);
  if (AfterDisconnect) AfterDisconnect(this);
  if (closeFailure) std::rethrow_exception(closeFailure);
}

void TCustomYKConnection::NotifyClients(bool connecting) {
  // Walks a copy, since a client may register or unregister during its notice and change clients_.
  for (const TClient& c : std::vector<TClient>(clients_))
    if (c.Event) c.Event(connecting);
}

void TCustomYKConnection::CloseTransactions() {
  for (TYKTransaction* t : std::vector<TYKTransaction*>(transactions_)) {
    if (!t->Active()) continue;
    // Ends the transaction on all its connections, not just this one, and through the public
    // methods, so its trace and events happen as usual.
    if (t->DefaultCloseAction() == taCommit)
      t->Commit();
    else
      t->Rollback();
  }
}

void TCustomYKConnection::DoError(EYKError& e, bool& fail) {
  if (OnError) OnError(this, e, fail);
}

// Besides the two exception types, an error of whatever kind counts as a loss once the provider
// connection reports itself closed. Without a provider connection only the type decides.
bool TCustomYKConnection::IsConnectionLost(const std::exception& e) const {
  return dynamic_cast<const SocketException*>(&e) != nullptr || dynamic_cast<const EConnectionBroken*>(&e) != nullptr ||
         (iconnection_ && !iconnection_->GetConnected());
}

// Works like Disconnect for a session that cannot be talked to: BeforeDisconnect and
// AfterDisconnect do not fire, and transactions are reset instead of being committed or rolled
// back.
void TCustomYKConnection::ForgetSession() {
  for (TYKTransaction* t : std::vector<TYKTransaction*>(transactions_)) t->ConnectionLost(this);
  internallyOpened_ = false;
  // The clients let go of the session while it still exists, closed and marked unfit
  // for reuse: only then does it go (a pooled one to its pool, which frees it).
  DropLostConnection();
  sessionLost_ = true;
  // Clears the flag even when a client's notice throws.
  const auto heard = ScopeExit([this] { sessionLost_ = false; });
  NotifyClients(false);
  DoDisconnect();
  Trace(tfError, SConnectionLostText + u": " + username_ + u"@" + server_);
}

// With two operations running that may both run again, the outer at index 0 and the inner at index
// 1, a failure of the inner one returns from the loop below. The error travels outwards, the inner
// operation is popped, and the outer one, now last in the list, gets its own turn here.
void TDBAccessUtils::CheckFailOver(TCustomYKConnection& c, const std::exception& e) {
  if (c.operations_.empty() || !c.operations_.back().AllowFailOver || !c.IsConnectionLost(e)) return;
  // An operation inside another that may run again (the statements of ApplyUpdates)
  // leaves the loss to that one: repeating it repeats this one.
  for (size_t i = 0; i + 1 < c.operations_.size(); ++i)
    if (c.operations_[i].AllowFailOver) return;
  // A transaction lost with the session cannot be repeated by one operation.
  const bool inTransaction = c.InTransaction();
  // InTransaction has to be asked before this call, because ConnectionLost drops the running
  // entries and the answer would then be false. The call itself is made in both cases, so the
  // session is forgotten, and perhaps opened anew, even when the original error goes on.
  if (c.ConnectionLost(c.operations_.back().Cause) == rmRaise || inTransaction) return;
  throw EFailOver(SConnectionLostText);
}

TRetryMode TCustomYKConnection::ConnectionLost(TConnLostCause cause) {
  ForgetSession();
  // This default stands when LocalFailover is off or no handler is assigned: the session is
  // forgotten and not reopened.
  TRetryMode mode = rmRaise;
  if (options_->LocalFailover() && OnConnectionLost) OnConnectionLost(this, this, cause, mode);
  // Both reconnect modes connect here; telling them apart is left to the caller. A failing connect
  // leaves as an exception, so a mode other than rmRaise is returned only after Connect succeeded.
  if (mode != rmRaise) Connect();
  return mode;
}

void TCustomYKConnection::ReadNames(const String& sql, TStrings& list) {
  if (sql.empty()) DatabaseError(SNoNamesStatement);
  // Opens the connection if need be and gives it back at the end. Being declared before the record
  // set, it is destroyed after it, so the record set does not outlive the session.
  TInternalConnection hold(*this);
  std::unique_ptr<TKXRecordSet> rs = GetIRecordSetClass()();
  rs->CreateCommand();
  rs->GetCommand()->SetConnection(iconnection_.get());
  rs->GetCommand()->SetSQL(sql);
  // The loop below goes by RecordCount, so the rows have to be in the buffer once Open returns.
  rs->SetFetchAllSwitch(true);
  Trace(tfExecute, sql);
  rs->Open();
  // Cleared only after Open succeeded, so a failing statement leaves the caller's list as it was.
  list.Clear();
  TKXRecordBuffer& data = rs->Data();
  RTL_ASSERT(data.Fields().Count() > 0, kUnit);
  for (int r = 0; r < data.RecordCount(); ++r) list.Add(data.GetFieldValue(data.Record(r), *data.Fields().Items(0)).AsString());
  rs->Close();
}

void TCustomYKConnection::GetDatabaseNames(TStrings& list) { ReadNames(DatabaseNamesSQL(), list); }

void TCustomYKConnection::GetTableNames(TStrings& list, bool allTables, bool onlyTables) {
  ReadNames(TableNamesSQL(allTables, onlyTables), list);
}

// Created on first use, which may be a Commit or Rollback; these then fail with the "not active"
// error because nothing was started.
TYKTransaction& TCustomYKConnection::DefaultTransaction() {
  if (!defaultTransaction_) defaultTransaction_ = CreateTransaction();
  return *defaultTransaction_;
}
void TCustomYKConnection::StartTransaction() { DefaultTransaction().StartTransaction(); }
void TCustomYKConnection::Commit() { DefaultTransaction().Commit(); }
void TCustomYKConnection::Rollback() { DefaultTransaction().Rollback(); }

// Looks at the running entries instead of Active: after ConnectionLost a transaction can still be
// active on other connections while its entry for this one is gone.
bool TCustomYKConnection::InTransaction() const {
  return std::any_of(transactions_.begin(), transactions_.end(), [this](const TYKTransaction* t) {
    return std::any_of(t->running_.begin(), t->running_.end(),
                       [this](const TYKTransaction::TRunning& r) { return r.Connection == this; });
  });
}

void TCustomYKConnection::AssignConnectOptions(const TCustomYKConnection& source) {
  // The setters disconnect this connection when a value differs, so assigning equal settings
  // leaves it open.
  SetUsername(source.username_);
  SetPassword(source.password_);
  SetServer(source.server_);
  SetLoginPrompt(source.loginPrompt_);
  SetPooling(source.pooling_);
  poolingOptions_ = source.poolingOptions_;
  options_->Assign(source.options_.get());
}

void TCustomYKConnection::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TCustomYKConnection*>(dest);
  if (!d) return TComponent::AssignTo(dest);
  d->AssignConnectOptions(*this);
  d->SetAutoCommit(autoCommit_);
  d->SetConnectDialog(connectDialog_);
  d->dataTypeMap_->Assign(dataTypeMap_.get());
}

// ---------------------------------------------------------------- utilities

void TDBAccessUtils::RegisterClient(TCustomYKConnection& c, TObject* client,
                                    TCustomYKConnection::TConnectChangeEvent event) {
  // Registering again replaces the earlier event, so a client is listed once and hears each change
  // once.
  UnRegisterClient(c, client);
  c.clients_.push_back({client, std::move(event)});
}

void TDBAccessUtils::UnRegisterClient(TCustomYKConnection& c, TObject* client) {
  std::erase_if(c.clients_, [client](const auto& e) { return e.Client == client; });
}

std::vector<TObject*> TDBAccessUtils::Clients(const TCustomYKConnection& c) {
  std::vector<TObject*> out;
  for (const auto& e : c.clients_) out.push_back(e.Client);
  return out;
}

// The count goes up before the connect, because PerformConnect reads it to decide whether the
// session was opened internally; a failed connect takes it back.
void TDBAccessUtils::InternalConnect(TCustomYKConnection& c) {
  const bool wasConnected = c.Connected();
  ++c.internalConnects_;
  try {
    c.Connect();
  } catch (...) {
    --c.internalConnects_;
    throw;
  }
  if (!wasConnected) c.internallyOpened_ = true;
}

// Two nested holds on a closed connection count 1 (opens), 2, 1, 0 (closes). Had the application
// connected first, internallyOpened_ would be false and the connection would stay open at 0. A
// running transaction also keeps it open, since closing would end the transaction with its close
// action; a later hold can close it once the transaction is over.
void TDBAccessUtils::InternalDisconnect(TCustomYKConnection& c) {
  RTL_ASSERT(c.internalConnects_ > 0, kUnit);
  if (--c.internalConnects_ == 0 && c.internallyOpened_ && !c.InTransaction()) c.Disconnect();
}

TInternalConnection::~TInternalConnection() noexcept(false) {
  try {
    TDBAccessUtils::InternalDisconnect(c_);
  } catch (...) {
    // The exception caught here no longer counts as uncaught, so a number above zero means that
    // another one is unwinding the stack, and throwing now would end the program.
    if (std::uncaught_exceptions() == 0) throw;
  }
}

// ---------------------------------------------------------------- transaction

TYKTransaction::TYKTransaction(TComponent* owner) : TComponent(owner) {}

TYKTransaction::~TYKTransaction() {
  if (Active()) {
    try {
      Finish(defaultCloseAction_ == taCommit);  // no events: the component is going
    } catch (...) {
      // Nothing may leave a destructor; the server ends a transaction whose session closes.
    }
  }
  for (TCustomYKConnection* c : Connections()) Unlink(c);
}

// A connection that is both the default and an added one is still listed once.
void TYKTransaction::Link(TCustomYKConnection* c) {
  if (c && std::find(c->transactions_.begin(), c->transactions_.end(), this) == c->transactions_.end())
    c->transactions_.push_back(this);
}

// Drops the running entry without commit or rollback, so whatever should still be ended has to be
// ended before this call.
void TYKTransaction::Unlink(TCustomYKConnection* c) {
  if (!c) return;
  std::erase(c->transactions_, this);
  std::erase_if(running_, [c](const TRunning& r) { return r.Connection == c; });
  std::erase(connections_, c);
  if (defaultConnection_ == c) defaultConnection_ = nullptr;
}

void TYKTransaction::SetDefaultConnection(TCustomYKConnection* connection) {
  if (connection == defaultConnection_) return;
  CheckActive();
  // The old default keeps its link when it is also among the added connections. DoRemoveConnection
  // makes the matching test the other way round.
  if (defaultConnection_ && std::find(connections_.begin(), connections_.end(), defaultConnection_) == connections_.end())
    std::erase(defaultConnection_->transactions_, this);
  defaultConnection_ = connection;
  Link(connection);
}

void TYKTransaction::DoAddConnection(TCustomYKConnection* connection) {
  if (!connection || std::find(connections_.begin(), connections_.end(), connection) != connections_.end()) return;
  CheckActive();
  connections_.push_back(connection);
  Link(connection);
}

void TYKTransaction::DoRemoveConnection(TCustomYKConnection* connection) {
  if (std::find(connections_.begin(), connections_.end(), connection) == connections_.end()) return;
  CheckActive();
  std::erase(connections_, connection);
  if (connection != defaultConnection_) std::erase(connection->transactions_, this);
}

// Added connections replace the default instead of joining it: with default A and added B and C,
// the transaction runs on B and C. The result is a copy, so callers may change the lists while
// walking it.
std::vector<TCustomYKConnection*> TYKTransaction::Connections() const {
  if (!connections_.empty()) return connections_;
  if (defaultConnection_) return {defaultConnection_};
  return {};
}

void TYKTransaction::CheckActive() const {
  if (Active()) DatabaseError(STransactionActive);
}

void TYKTransaction::SetIsolationLevel(int level) {
  // Tested before CheckActive, so setting the current level again is allowed while the transaction
  // runs. SetTransactionType has no such test and refuses then.
  if (level == isolationLevel_) return;
  CheckActive();
  isolationLevel_ = level;
}

void TYKTransaction::SetTransactionType(int v) {
  CheckActive();
  transactionType_ = v;
}

void TYKTransaction::Trace(const String& text) {
  for (TCustomYKConnection* c : Connections()) MonitorTrace(SQLMonitorClass(), tfTransaction, text, c);
}

void TYKTransaction::StartTransaction() {
  CheckActive();
  const std::vector<TCustomYKConnection*> connections = Connections();
  if (connections.empty()) DatabaseError(SNoConnectionsInTransaction);
  // Connects them all before anything starts, so a connection that cannot be opened leaves no
  // transaction to roll back.
  for (TCustomYKConnection* c : connections) c->Connect();
  const TTransactionFactory shared = GetITransactionClass();
  try {
    if (shared) {
      auto t = shared();
      for (TCustomYKConnection* c : connections) t->AddConnection(c->IConnection());
      t->SetIsolationLevel(isolationLevel_);
      t->StartTransaction();
      running_.push_back({connections.front(), std::move(t)});
    } else {
      for (TCustomYKConnection* c : connections) {
        auto t = c->GetITransactionClass()();
        t->AddConnection(c->IConnection());
        t->SetIsolationLevel(isolationLevel_);
        t->StartTransaction();
        // Recorded only after its start succeeded, so the Finish in the handler below rolls back
        // just those that are running.
        running_.push_back({c, std::move(t)});
      }
    }
  } catch (...) {
    Finish(false);
    throw;
  }
  Trace(u"Start transaction");
  if (OnStart) OnStart(this);
}

void TYKTransaction::Finish(bool commit) {
  // Taken out before the first call, so Active is false from here on, and a failed commit does not
  // leave the transaction active.
  std::vector<TRunning> running = std::move(running_);
  running_.clear();
  std::exception_ptr failure;
  int committed = 0;
  for (TRunning& r : running) {
    try {
      // After the first failure the remaining connections are rolled back, even though a commit
      // was asked for.
      if (commit && !failure) {
        r.Provider->Commit();
        ++committed;
      } else {
        r.Provider->Rollback();
      }
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (!failure) return;
  // A rollback, or a commit on one connection, has no partial result to report, so its error goes
  // on unchanged.
  if (!commit || running.size() < 2) std::rethrow_exception(failure);
  // Say how far the commit got: the connections before the failing one stay committed.
  try {
    std::rethrow_exception(failure);
  } catch (Exception& e) {
    // With three connections and a commit failing on the second, committed is 1 and the third is
    // rolled back, so the message says 1 of 3. The plain throw below keeps the exception's own
    // type, so handlers for it still match.
    e.SetMessage(Format(SCommitPartly, {e.Message(), committed, int(running.size())}));
    throw;
  }
}

void TYKTransaction::Commit() {
  if (!Active()) DatabaseError(STransactionNotActive);
  // A failure leaves from here, so Commit is traced and OnCommit is called only when each
  // connection has committed.
  Finish(true);
  Trace(u"Commit");
  if (OnCommit) OnCommit(this);
}

void TYKTransaction::Rollback() {
  if (!Active()) DatabaseError(STransactionNotActive);
  Finish(false);
  Trace(u"Rollback");
  if (OnRollback) OnRollback(this);
}

void TYKTransaction::Savepoint(const String& name) {
  if (!Active()) DatabaseError(STransactionNotActive);
  for (TRunning& r : running_) r.Provider->Savepoint(name);
  Trace(u"Savepoint " + name);
}

void TYKTransaction::RollbackToSavepoint(const String& name) {
  if (!Active()) DatabaseError(STransactionNotActive);
  for (TRunning& r : running_) r.Provider->RollbackToSavepoint(name);
  Trace(u"Rollback to savepoint " + name);
}

void TYKTransaction::ConnectionLost(TCustomYKConnection* connection) {
  for (TRunning& r : running_)
    if (r.Connection == connection) r.Provider->Reset();
  // Entries on other connections stay, so the transaction may still be active there.
  std::erase_if(running_, [connection](const TRunning& r) { return r.Connection == connection; });
}

// ---------------------------------------------------------------- form streams

void TCustomYKConnection::SetConnected(bool value) {
  // Properties arrive one by one while a form is read, so connecting now could use a server or
  // login that has not been read yet.
  if (ComponentState() & csReading) {
    streamedConnected_ = value;
    return;
  }
  value ? Connect() : Disconnect();
}

void TCustomYKConnection::Loaded() {
  TComponent::Loaded();
  if (!streamedConnected_) return;
  streamedConnected_ = false;
  Connect();
}

// The defaults given here (true, 0, true) match the field initializers in the class; a change to
// one needs the same change to the other.
RTL_DEFINE_CLASS(TYKConnectionOptions, TPersistent, nullptr,
                 BoolProp(u"KeepDesignConnected", &Self::KeepDesignConnected, &Self::SetKeepDesignConnected, true),
                 BoolProp(u"DisconnectedMode", &Self::DisconnectedMode, &Self::SetDisconnectedMode),
                 BoolProp(u"LocalFailover", &Self::LocalFailover, &Self::SetLocalFailover),
                 IntProp(u"DefaultSortType", &Self::DefaultSortType, &Self::SetDefaultSortType, 0),
                 BoolProp(u"UuidWithBraces", &Self::UuidWithBraces, &Self::SetUuidWithBraces, true),
                 BoolProp(u"EnableBCD", &Self::EnableBCD, &Self::SetEnableBCD),
                 BoolProp(u"EnableFMTBCD", &Self::EnableFMTBCD, &Self::SetEnableFMTBCD))

RTL_DEFINE_CLASS(TCustomYKConnection, TComponent, nullptr,
                 StrProp(u"Username", &Self::Username, &Self::SetUsername),
                 StrProp(u"Password", &Self::Password, &Self::SetPassword),
                 StrProp(u"Server", &Self::Server, &Self::SetServer),
                 BoolProp(u"AutoCommit", &Self::AutoCommit, &Self::SetAutoCommit, true),
                 BoolProp(u"Pooling", &Self::Pooling, &Self::SetPooling),
                 BoolProp(u"LoginPrompt", &Self::LoginPrompt, &Self::SetLoginPrompt, true),
                 BoolProp(u"Connected", &Self::Connected, &Self::SetConnected),
                 EventProp(u"BeforeConnect", &Self::BeforeConnect), EventProp(u"AfterConnect", &Self::AfterConnect),
                 EventProp(u"BeforeDisconnect", &Self::BeforeDisconnect),
                 EventProp(u"AfterDisconnect", &Self::AfterDisconnect), EventProp(u"OnLogin", &Self::OnLogin),
                 EventProp(u"OnError", &Self::OnError))
