#include "sqlserver/MSAccess.h"

#include "sqlserver/MSConnectionPool.h"
#include "sqlserver/MSConnectionString.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSSQLMonitor.h"
#include "sqlserver/MSTables.h"
#include "sqlserver/MSServerEnumerator.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7MetaData.h"
#include "sqlserver/Tds7Transaction.h"
#include "tds/TdsErrors.h"

TConnectDialogClass (*DefConnectDialogClassProc)() = nullptr;
String CurrentProjectOutputDir;
bool UseUpdateOptimization = false;

namespace {

int moduleStarts = 0;

// After the globals above in this unit: built after them, destroyed before them.
struct TMSAccessModule {
  TMSAccessModule() { MSAccessInitialization(); }
  ~TMSAccessModule() { MSAccessFinalization(); }
} msAccessModule;

}  // namespace

void MSAccessInitialization() {
  if (moduleStarts++ > 0) return;
  UseUpdateOptimization = true;
  TMSConnectionPoolManager::ClearPools();
  RegisterClass(TMSXMLField::StaticClassInfo());
}

void MSAccessFinalization() {
  if (moduleStarts == 0 || --moduleStarts > 0) return;
  CurrentProjectOutputDir.clear();
}

namespace {

constexpr const char16_t* kUnit = u"MSAccess";

template <class T>
Variant ToVariant(const T& v) {
  if constexpr (std::is_same_v<T, String> || std::is_same_v<T, bool>)
    return Variant(v);
  else
    return Variant(int32_t(v));
}

template <class T>
T FromVariant(const Variant& v) {
  if constexpr (std::is_same_v<T, String>)
    return v.AsString();
  else if constexpr (std::is_same_v<T, bool>)
    return v.AsBoolean();
  else
    return T(v.AsInteger());
}

// One connection-string parameter of a component: its property as getter and setter.
template <class C>
struct TParamBinding {
  int Id;
  Variant (*Get)(C&);
  void (*Set)(C&, const Variant&);
};
template <class C>
const TParamBinding<C>* FindBinding(const std::vector<TParamBinding<C>>& table, int id) {
  for (const auto& b : table)
    if (b.Id == id) return &b;
  return nullptr;
}
// A binding of a property through its getter and setter.
#define KVOR_BIND(id, Obj, get, set, T)                                        \
  TParamBinding<Obj> {                                                         \
    id, [](Obj& c) { return ToVariant<T>(c.get()); },                          \
        [](Obj& c, const Variant& v) { c.set(FromVariant<T>(v)); }            \
  }

}  // namespace

// ---------------------------------------------------------------- connection options

TCustomMSConnectionOptions::TCustomMSConnectionOptions(TCustomMSConnection* owner) : TYKConnectionOptions(owner) {}

template <class T>
void TCustomMSConnectionOptions::Change(T& field, T value, int prop, bool inactiveGuard) {
  if (field == value) return;
  if (inactiveGuard) OwnerConnection().CheckInactive();
  field = value;
  OwnerConnection().PushProp(prop, ToVariant(value));
}
// The header's inline setters call Change: one instance for each field type they use, so
// that an optimised build, which inlines the implicit ones away, still exports them.
template void TCustomMSConnectionOptions::Change(bool&, bool, int, bool);
template void TCustomMSConnectionOptions::Change(int32_t&, int32_t, int, bool);
template void TCustomMSConnectionOptions::Change(String&, String, int, bool);
template void TCustomMSConnectionOptions::Change(TIPVersion&, TIPVersion, int, bool);
template void TCustomMSConnectionOptions::Change(TCompactVersion&, TCompactVersion, int, bool);
template void TCustomMSConnectionOptions::Change(TNativeClientVersion&, TNativeClientVersion, int, bool);
template void TCustomMSConnectionOptions::Change(TApplicationIntent&, TApplicationIntent, int, bool);

void TCustomMSConnectionOptions::SetProvider(TMSProvider v) {
  if (v != prAuto && v != prDirect) throw Exception(SOnlyDirectModeSupported);
  Change(FProvider, v, propProvider, true);
}

void TCustomMSConnectionOptions::SetDefaultLockTimeout(int32_t v) {
  if (v == FDefaultLockTimeout) return;
  OwnerConnection().CheckInactive();
  FDefaultLockTimeout = v;
  if (TKXConnection* c = OwnerConnection().IConnection()) PushLockTimeout(*c);
}

void TCustomMSConnectionOptions::PushLockTimeout(TKXConnection& c) const {
  c.SetProp(propSetLockTimeout, Variant(FDefaultLockTimeout >= 1));
  if (FDefaultLockTimeout >= 1) c.SetProp(propDefaultLockTimeout, Variant(FDefaultLockTimeout));
}

TYKNumericType TCustomMSConnectionOptions::NumericType() const {
  return EnableBCD() ? ntBCD : EnableFMTBCD() ? ntFmtBCD : ntFloat;
}

void TCustomMSConnectionOptions::SetNumericType(TYKNumericType v) {
  SetEnableBCD(v == ntBCD);
  SetEnableFMTBCD(v == ntFmtBCD);
}

void TCustomMSConnectionOptions::AssignTo(TPersistent* dest) const {
  TYKConnectionOptions::AssignTo(dest);
  auto* d = dynamic_cast<TCustomMSConnectionOptions*>(dest);
  if (!d) return;
  d->SetQuotedIdentifier(FQuotedIdentifier);
  d->SetEncrypt(FEncrypt);
  d->SetProvider(FProvider);
  d->SetIPVersion(FIPVersion);
  d->SetCompactVersion(FCompactVersion);
  d->SetNativeClientVersion(FNativeClientVersion);
  d->SetDefaultLockTimeout(FDefaultLockTimeout);
  d->SetUseWideMemos(FUseWideMemos);
  d->SetForceCreateDatabase(FForceCreateDatabase);
}

void TMSConnectionOptions::AssignTo(TPersistent* dest) const {
  TCustomMSConnectionOptions::AssignTo(dest);
  auto* d = dynamic_cast<TMSConnectionOptions*>(dest);
  if (!d) return;
  d->SetLanguage(FLanguage);
  d->SetPersistSecurityInfo(FPersistSecurityInfo);
  d->SetAutoTranslate(FAutoTranslate);
  d->SetNetworkLibrary(FNetworkLibrary);
  d->SetApplicationName(FApplicationName);
  d->SetWorkstationID(FWorkstationID);
  d->SetPacketSize(FPacketSize);
  d->SetFailoverPartner(FFailoverPartner);
  d->SetTrustServerCertificate(FTrustServerCertificate);
  d->SetApplicationIntent(FApplicationIntent);
  d->SetMultipleConnections(FMultipleConnections);
  d->SetMultiSubnetFailover(FMultiSubnetFailover);
}

// ---------------------------------------------------------------- TCustomMSConnection

TCustomMSConnection::TCustomMSConnection(TComponent* owner) : TCustomYKConnection(owner) { InitOptions(); }

TCustomMSConnection::~TCustomMSConnection() { ReleaseOnDestroy(); }

std::unique_ptr<TYKConnectionOptions> TCustomMSConnection::CreateOptions() {
  return std::make_unique<TCustomMSConnectionOptions>(this);
}

std::unique_ptr<TKXConnectionStringBuilder> TCustomMSConnection::CreateConnectionStringBuilder() {
  return std::make_unique<TCustomMSConnectionStringBuilder>(
      [this](int code) { return GetConnectionStringParam(code); },
      [this](int code, const Variant& v) { SetConnectionStringParam(code, v); });
}

std::unique_ptr<TYKTransaction> TCustomMSConnection::CreateTransaction() {
  auto t = std::make_unique<TCustomMSTransaction>();
  t->SetDefaultConnection(this);
  return t;
}

TConnectionFactory TCustomMSConnection::GetIConnectionClass() const {
  return MakeProviderObject<TMSSQLConnection, TKXConnection>;
}
TCommandFactory TCustomMSConnection::GetICommandClass() const { return MakeProviderObject<TTDS7Command, TKXCommand>; }
TRecordSetFactory TCustomMSConnection::GetIRecordSetClass() const {
  return MakeProviderObject<TTDS7RecordSet, TKXRecordSet>;
}
TTransactionFactory TCustomMSConnection::GetITransactionClass() const {
  return MakeProviderObject<TTDS7Transaction, TKXTransaction>;
}

TMetaDataFactory TCustomMSConnection::GetIMetaDataClass() const {
  const TMSSQLConnection* c = MSConnection();
  if (c && c->GetConnected() && c->ServerMajorVer() <= 8) return MakeProviderObject<TTDS7MetaData2000, TKXMetaData>;
  return MakeProviderObject<TTDS7MetaData, TKXMetaData>;
}

TConnectionParametersFactory TCustomMSConnection::GetConnectionParametersClass() const {
  return MakeProviderObject<TMSConnectionParameters, TKXConnectionParameters>;
}
TPoolManagerAccessor TCustomMSConnection::GetConnectionPoolingManagerClass() const {
  return [] () -> TKXConnectionPoolManager& { return TMSConnectionPoolManager::Instance(); };
}
TSQLMonitorClass TCustomMSConnection::SQLMonitorClass() const { return TMSSQLMonitor::CurrentMonitor; }

TConnectDialogClass TCustomMSConnection::ConnectDialogClass() const {
  return DefConnectDialogClassProc ? DefConnectDialogClassProc() : nullptr;
}

String DesignTimeDatabasePath(const String& outputDir, const String& name) {
  if (outputDir.empty()) return name;
  const char16_t last = outputDir.back();
  return last == u'/' || last == u'\\' ? outputDir + name : outputDir + u"/" + name;
}

void TCustomMSConnection::SetDatabase(const String& value) {
  FDatabaseFromServer = false;
  if (value == FDatabase) return;
  const bool compact = IsCompact();
  if (compact) Disconnect();
  FDatabase = value;
  // A relative compact database file at design time lives in the project's output folder.
  String pushed = value;
  if (compact && (ComponentState() & csDesigning) && !value.empty() && value[0] == u'.' &&
      !CurrentProjectOutputDir.empty())
    pushed = DesignTimeDatabasePath(CurrentProjectOutputDir, value);
  PushProp(propDatabase, Variant(pushed));
}

TKXIsolationLevel TCustomMSConnection::IsolationLevel() {
  return TKXIsolationLevel(DefaultTransaction().IsolationLevel());
}

void TCustomMSConnection::SetIsolationLevel(TKXIsolationLevel level) {
  if (level == IsolationLevel()) return;
  // The transaction refuses a change while it runs; nothing has been sent then.
  DefaultTransaction().SetIsolationLevel(level);
  PushProp(propIsolationLevel, Variant(int32_t(level)));
}

String TCustomMSConnection::GetClientVersion() {
  TInternalConnection hold(*this);
  RTL_ASSERT(MSConnection() != nullptr, kUnit);
  return MSConnection()->GetClientVersion();
}

String TCustomMSConnection::GetServerVersion() {
  TInternalConnection hold(*this);
  RTL_ASSERT(MSConnection() != nullptr, kUnit);
  return MSConnection()->GetServerVersion();
}

int TCustomMSConnection::GetServerMajorVer() {
  TInternalConnection hold(*this);
  RTL_ASSERT(MSConnection() != nullptr, kUnit);
  return MSConnection()->ServerMajorVer();
}

void TCustomMSConnection::DoConnect() {
  TCustomYKConnection::DoConnect();
  if (!FDatabase.empty()) return;
  Variant v;
  if (!IConnection()->GetProp(propDatabase, v)) return;
  FDatabase = v.AsString();
  FDatabaseFromServer = true;
}

bool TCustomMSConnection::IsConnectionLost(const std::exception& e) const {
  if (const auto* tds = dynamic_cast<const ETDSError*>(&e); tds && tds->IsFatalError()) return true;
  return TCustomYKConnection::IsConnectionLost(e);
}

void TCustomMSConnection::SetBaseConnectionProps(TKXConnection& c) {
  TCustomYKConnection::SetBaseConnectionProps(c);
  const TCustomMSConnectionOptions& o = Options();
  c.SetProp(propDatabase, Variant(FDatabase));
  c.SetProp(propQuotedIdentifier, Variant(o.QuotedIdentifier()));
  c.SetProp(propEncrypt, Variant(o.Encrypt()));
  c.SetProp(propProvider, ToVariant(o.Provider()));
  c.SetProp(propIPVersion, ToVariant(o.IPVersion()));
  c.SetProp(propCompactVersion, ToVariant(o.CompactVersion()));
  c.SetProp(propNativeClientVersion, ToVariant(o.NativeClientVersion()));
  o.PushLockTimeout(c);
  c.SetProp(propForceCreateDatabase, Variant(o.ForceCreateDatabase()));
  c.SetProp(propIsolationLevel, Variant(int32_t(IsolationLevel())));
}

void TCustomMSConnection::SetConnectionProps(TKXConnection& c) {
  TCustomYKConnection::SetConnectionProps(c);
  if (IConnection() && IConnection() != &c) c.Assign(*IConnection());
  c.SetProp(propAutoCommit, Variant(AutoCommit()));
  c.SetProp(propWideMemos, Variant(Options().UseWideMemos()));
}

void TCustomMSConnection::SetConnectionParameters(TKXConnectionParameters& params) {
  TCustomYKConnection::SetConnectionParameters(params);
  auto& p = static_cast<TMSConnectionParameters&>(params);
  const TCustomMSConnectionOptions& o = Options();
  p.Database = FDatabaseFromServer ? String() : FDatabase;
  p.IsolationLevel = uint8_t(IsolationLevel());
  p.Provider = o.Provider();
  p.IPVersion = uint8_t(o.IPVersion());
  p.QuotedIdentifier = o.QuotedIdentifier();
  p.Encrypt = o.Encrypt();
  p.ForceCreateDatabase = o.ForceCreateDatabase();
  // What changes an open connection's behaviour reaches pooled connections too.
  p.DefaultLockTimeout = o.DefaultLockTimeout();
  p.SetLockTimeout = o.DefaultLockTimeout() >= 1;
  p.WideMemos = o.UseWideMemos();
}

void TCustomMSConnection::SetIConnection(std::unique_ptr<TKXConnection> connection) {
  const bool given = connection != nullptr;
  TCustomYKConnection::SetIConnection(std::move(connection));
  if (given && !FDatabase.empty()) PushProp(propDatabase, Variant(FDatabase));
}

void TCustomMSConnection::ResetPooledConnection(TKXConnection& connection) {
  auto* ms = dynamic_cast<TMSSQLConnection*>(&connection);
  if (!ms || FDatabase.empty() || !ms->GetConnected()) return;
  try {
    ms->SetDatabase(FDatabase);
  } catch (const Exception&) {
    ms->Disconnect();  // left in another database: not to be handed out again
  }
}

void TCustomMSConnection::AssignTo(TPersistent* dest) const {
  TCustomYKConnection::AssignTo(dest);
  auto* d = dynamic_cast<TCustomMSConnection*>(dest);
  if (!d) return;
  d->SetDatabase(FDatabase);
  d->SetIsolationLevel(const_cast<TCustomMSConnection*>(this)->IsolationLevel());
}

void TCustomMSConnection::AssignConnectOptions(const TCustomYKConnection& source) {
  TCustomYKConnection::AssignConnectOptions(source);
  if (const auto* s = dynamic_cast<const TCustomMSConnection*>(&source)) SetDatabase(s->FDatabase);
}

String TCustomMSConnection::DatabaseNamesSQL() const { return u"SELECT name FROM master.dbo.sysdatabases ORDER BY name"; }

String TCustomMSConnection::TableNamesSQL(bool allTables, bool onlyTables) const {
  String sql = u"SELECT TABLE_SCHEMA + '.' + TABLE_NAME FROM INFORMATION_SCHEMA.TABLES";
  if (onlyTables) sql += u" WHERE TABLE_TYPE = 'BASE TABLE'";
  if (!allTables) sql += onlyTables ? u" AND TABLE_SCHEMA <> 'sys'" : u" WHERE TABLE_SCHEMA <> 'sys'";
  return sql + u" ORDER BY 1";
}

namespace {
const std::vector<TParamBinding<TCustomMSConnection>>& CustomBindings() {
  static const std::vector<TParamBinding<TCustomMSConnection>> table = {
      KVOR_BIND(propPassword, TCustomMSConnection, Password, SetPassword, String),
      KVOR_BIND(propDatabase, TCustomMSConnection, Database, SetDatabase, String),
      KVOR_BIND(propEncrypt, TCustomMSConnection, Options().Encrypt, Options().SetEncrypt, bool),
      KVOR_BIND(propForceCreateDatabase, TCustomMSConnection, Options().ForceCreateDatabase,
                Options().SetForceCreateDatabase, bool),
      KVOR_BIND(propCompactVersion, TCustomMSConnection, Options().CompactVersion, Options().SetCompactVersion,
                TCompactVersion),
      KVOR_BIND(propNativeClientVersion, TCustomMSConnection, Options().NativeClientVersion,
                Options().SetNativeClientVersion, TNativeClientVersion),
  };
  return table;
}
}  // namespace

Variant TCustomMSConnection::GetConnectionStringParam(int code) {
  // The two version ids are only read from the text, never written into it.
  if (code != propCompactVersion && code != propNativeClientVersion)
    if (const auto* b = FindBinding(CustomBindings(), code)) return b->Get(*this);
  return TCustomYKConnection::GetConnectionStringParam(code);
}

void TCustomMSConnection::SetConnectionStringParam(int code, const Variant& value) {
  if (const auto* b = FindBinding(CustomBindings(), code)) return b->Set(*this, value);
  TCustomYKConnection::SetConnectionStringParam(code, value);
}

// ---------------------------------------------------------------- TMSConnection

TMSConnection::TMSConnection(TComponent* owner) : TCustomMSConnection(owner) { InitOptions(); }

TMSConnection::~TMSConnection() { ReleaseOnDestroy(); }

std::unique_ptr<TYKConnectionOptions> TMSConnection::CreateOptions() {
  return std::make_unique<TMSConnectionOptions>(this);
}

std::unique_ptr<TKXConnectionStringBuilder> TMSConnection::CreateConnectionStringBuilder() {
  return std::make_unique<TMSConnectionStringBuilder>(
      [this](int code) { return GetConnectionStringParam(code); },
      [this](int code, const Variant& v) { SetConnectionStringParam(code, v); });
}

void TMSConnection::SetAuthentication(TMSAuthentication v) {
  if (v == FAuthentication) return;
  Disconnect();
  FAuthentication = v;
  PushProp(propAuthentication, ToVariant(v));
}

void TMSConnection::SetPort(int32_t v) {
  if (v == FPort) return;
  Disconnect();
  FPort = v;
  PushProp(propPort, Variant(v));
}

void TMSConnection::SetConnectionTimeout(int32_t v) {
  if (v == FConnectionTimeout) return;
  FConnectionTimeout = v;
  PushProp(propConnectionTimeout, Variant(v));
}

void TMSConnection::SetBaseConnectionProps(TKXConnection& c) {
  TCustomMSConnection::SetBaseConnectionProps(c);
  const TMSConnectionOptions& o = Options();
  c.SetProp(propAuthentication, ToVariant(FAuthentication));
  c.SetProp(propPort, Variant(FPort));
  c.SetProp(propConnectionTimeout, Variant(FConnectionTimeout));
  c.SetProp(propLanguage, Variant(o.Language()));
  c.SetProp(propPersistSecurityInfo, Variant(o.PersistSecurityInfo()));
  c.SetProp(propAutoTranslate, Variant(o.AutoTranslate()));
  c.SetProp(propNetworkLibrary, Variant(o.NetworkLibrary()));
  c.SetProp(propApplicationName, Variant(o.ApplicationName()));
  c.SetProp(propWorkstationID, Variant(o.WorkstationID()));
  c.SetProp(propPacketSize, Variant(o.PacketSize()));
  c.SetProp(propInitialFileName, Variant(o.InitialFileName()));
  c.SetProp(propMultipleActiveResultSets, Variant(o.MultipleActiveResultSets()));
  c.SetProp(propFailoverPartner, Variant(o.FailoverPartner()));
  c.SetProp(propTrustServerCertificate, Variant(o.TrustServerCertificate()));
  c.SetProp(propApplicationIntent, ToVariant(o.ApplicationIntent()));
  c.SetProp(propMultipleConnections, Variant(o.MultipleConnections()));
  c.SetProp(propMultiSubnetFailover, Variant(o.MultiSubnetFailover()));
}

void TMSConnection::SetConnectionParameters(TKXConnectionParameters& params) {
  TCustomMSConnection::SetConnectionParameters(params);
  auto& p = static_cast<TMSConnectionParameters&>(params);
  const TMSConnectionOptions& o = Options();
  p.Port = FPort;
  p.Language = o.Language();
  p.PersistSecurityInfo = o.PersistSecurityInfo();
  p.AutoTranslate = o.AutoTranslate();
  p.NetworkLibrary = o.NetworkLibrary();
  p.ApplicationName = o.ApplicationName();
  p.WorkstationID = o.WorkstationID();
  p.PacketSize = o.PacketSize();
  p.TrustServerCertificate = o.TrustServerCertificate();
  p.MultipleConnections = o.MultipleConnections();
  p.ApplicationIntent = o.ApplicationIntent();
  p.MultiSubnetFailover = o.MultiSubnetFailover();
  // Settings of an open connection that pooled connections must carry as well.
  p.MultipleActiveResultSets = o.MultipleActiveResultSets();
  p.FailoverPartner = o.FailoverPartner();
  p.ConnectionTimeout = FConnectionTimeout;
  p.Authentication = FAuthentication;
}

void TMSConnection::SetIConnection(std::unique_ptr<TKXConnection> connection) {
  FSPID = -1;
  TCustomMSConnection::SetIConnection(std::move(connection));
  if (TKXConnection* c = IConnection()) c->OnInfoMessage = [this](EYKError& e) { DoInfoMessage(e); };
}

void TMSConnection::DoConnect() {
  TCustomMSConnection::DoConnect();
  FLoggedIn = true;
}

void TMSConnection::DoDisconnect() {
  FSPID = -1;
  TCustomMSConnection::DoDisconnect();
}

void TCustomMSConnection::OpenDatasets(const std::vector<TCustomMSDataSet*>& dataSets) {
  if (dataSets.empty()) return;
  for (const TCustomMSDataSet* d : dataSets) {
    RTL_ASSERT(d != nullptr, u"MSAccess");
    if (d->CursorType() != ctDefaultResultSet) DatabaseError(SUnallowableCursorType, d);
  }
  DatabaseError(SOpenDatasetsNotSupported);
}

int TMSConnection::GetSPID() {
  if (FSPID == -1) FSPID = ExecSQL(u"SET :Result = @@SPID").AsInteger();
  return FSPID;
}

void TMSConnection::ChangePassword(const String& newPassword) {
  const bool wasConnected = Connected();
  if (!wasConnected) CreateIConnection();
  RTL_ASSERT(MSConnection() != nullptr, kUnit);
  MSConnection()->ChangePassword(newPassword);
  FLoggedIn = true;
  SetPasswordField(MSConnection()->Password());
  // A pooled connection now logs in with a password its pool's key does not name.
  if (Pooling()) MSConnection()->SetIsValid(false);
  if (!wasConnected) Disconnect();
}

void TMSConnection::DoInfoMessage(EYKError& e) {
  TMSSQLMonitor::InfoMessage(this, e.Message());
  if (OnInfoMessage) OnInfoMessage(this, e);
}

void TMSConnection::AssignTo(TPersistent* dest) const {
  TCustomMSConnection::AssignTo(dest);
  auto* d = dynamic_cast<TMSConnection*>(dest);
  if (!d) return;
  d->SetAuthentication(FAuthentication);
  d->SetPort(FPort);
  d->SetConnectionTimeout(FConnectionTimeout);
}

namespace {
const std::vector<TParamBinding<TMSConnection>>& Bindings() {
  using C = TMSConnection;
  static const std::vector<TParamBinding<C>> table = {
      KVOR_BIND(propUsername, C, Username, SetUsername, String),
      KVOR_BIND(propPassword, C, Password, SetPassword, String),
      KVOR_BIND(propServer, C, Server, SetServer, String),
      KVOR_BIND(propConnectionTimeout, C, ConnectionTimeout, SetConnectionTimeout, int32_t),
      KVOR_BIND(propDatabase, C, Database, SetDatabase, String),
      KVOR_BIND(propPort, C, Port, SetPort, int32_t),
      KVOR_BIND(propMultipleConnections, C, Options().MultipleConnections, Options().SetMultipleConnections, bool),
      KVOR_BIND(propIPVersion, C, Options().IPVersion, Options().SetIPVersion, TIPVersion),
      KVOR_BIND(propAuthentication, C, Authentication, SetAuthentication, TMSAuthentication),
      KVOR_BIND(propLanguage, C, Options().Language, Options().SetLanguage, String),
      KVOR_BIND(propEncrypt, C, Options().Encrypt, Options().SetEncrypt, bool),
      KVOR_BIND(propNetworkLibrary, C, Options().NetworkLibrary, Options().SetNetworkLibrary, String),
      KVOR_BIND(propPacketSize, C, Options().PacketSize, Options().SetPacketSize, int32_t),
      KVOR_BIND(propApplicationName, C, Options().ApplicationName, Options().SetApplicationName, String),
      KVOR_BIND(propWorkstationID, C, Options().WorkstationID, Options().SetWorkstationID, String),
      KVOR_BIND(propAutoTranslate, C, Options().AutoTranslate, Options().SetAutoTranslate, bool),
      KVOR_BIND(propProvider, C, Options().Provider, Options().SetProvider, TMSProvider),
      KVOR_BIND(propPersistSecurityInfo, C, Options().PersistSecurityInfo, Options().SetPersistSecurityInfo, bool),
      KVOR_BIND(propInitialFileName, C, Options().InitialFileName, Options().SetInitialFileName, String),
      KVOR_BIND(propMultipleActiveResultSets, C, Options().MultipleActiveResultSets,
                Options().SetMultipleActiveResultSets, bool),
      KVOR_BIND(propFailoverPartner, C, Options().FailoverPartner, Options().SetFailoverPartner, String),
      KVOR_BIND(propTrustServerCertificate, C, Options().TrustServerCertificate,
                Options().SetTrustServerCertificate, bool),
      KVOR_BIND(propCompactVersion, C, Options().CompactVersion, Options().SetCompactVersion, TCompactVersion),
      KVOR_BIND(propNativeClientVersion, C, Options().NativeClientVersion, Options().SetNativeClientVersion,
                TNativeClientVersion),
      KVOR_BIND(propForceCreateDatabase, C, Options().ForceCreateDatabase, Options().SetForceCreateDatabase, bool),
      KVOR_BIND(propApplicationIntent, C, Options().ApplicationIntent, Options().SetApplicationIntent,
                TApplicationIntent),
      KVOR_BIND(propMultiSubnetFailover, C, Options().MultiSubnetFailover, Options().SetMultiSubnetFailover, bool),
  };
  return table;
}
}  // namespace

Variant TMSConnection::GetConnectionStringParam(int code) {
  if (code == propPassword && (FLoggedIn || Connected()) && !Options().PersistSecurityInfo()) return Null();
  if (const auto* b = FindBinding(Bindings(), code)) return b->Get(*this);
  return TCustomMSConnection::GetConnectionStringParam(code);
}

void TMSConnection::SetConnectionStringParam(int code, const Variant& value) {
  if (code == propPassword) FLoggedIn = false;  // an explicitly given string shows what it was given
  if (const auto* b = FindBinding(Bindings(), code)) return b->Set(*this, value);
  TCustomMSConnection::SetConnectionStringParam(code, value);
}

// ---------------------------------------------------------------- transaction

TTransactionFactory TCustomMSTransaction::GetITransactionClass() const {
  if (TransactionType() == 0) return MakeProviderObject<TTDS7Transaction, TKXTransaction>;
  return TYKTransaction::GetITransactionClass();
}

TSQLMonitorClass TCustomMSTransaction::SQLMonitorClass() const { return TMSSQLMonitor::CurrentMonitor; }

// ---------------------------------------------------------------- routines

void GetServerList(TStrings& list) {
  TMSServerEnumerator enumerator;
  enumerator.GetServerList(list);
}

void GetDatabasesList(TCustomMSConnection* connection, TStrings& list) {
  if (connection) connection->GetDatabaseNames(list);
}

void GetTablesList(TCustomMSConnection* connection, TStrings& list) {
  if (connection) connection->GetTableNames(list, false, false);
}
