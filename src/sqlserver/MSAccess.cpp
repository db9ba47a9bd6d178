/*
 * Implements the SQL Server connection components around one table of connection options. The same
 * row of that table decides whether a change needs a closed connection, when the value is pushed
 * to a provider connection, whether it enters the pool key, whether AssignTo copies it and which
 * connection strings carry it. A setter stores its value in the component and pushes it on, while
 * SetBaseConnectionProps and SetConnectionProps write the stored state to the provider connection
 * they are given. TMSConnection extends TCustomMSConnection level by level, and its overrides
 * mostly run the inherited step first and then add their own settings.
 */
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

// Constant-initialised, so it already holds zero if another unit's static constructor calls
// MSAccessInitialization before msAccessModule is built.
int moduleStarts = 0;

// After the globals above in this unit: built after them, destroyed before them.
struct TMSAccessModule {
  TMSAccessModule() { MSAccessInitialization(); }
  ~TMSAccessModule() { MSAccessFinalization(); }
} msAccessModule;

}  // namespace

void MSAccessInitialization() {
  // The count goes up even when the call does nothing else: the first call sees 0 and initialises,
  // a nested one sees 1 and returns, leaving the count at 2 for two matching shut-downs.
  if (moduleStarts++ > 0) return;
  UseUpdateOptimization = true;
  TMSConnectionPoolManager::ClearPools();
  RegisterClass(TMSXMLField::StaticClassInfo());
}

void MSAccessFinalization() {
  // The test for zero keeps an unmatched call from taking the count below zero. From 2 the count
  // drops to 1 and nothing happens; from 1 it drops to 0 and the clean-up runs.
  if (moduleStarts == 0 || --moduleStarts > 0) return;
  CurrentProjectOutputDir.clear();
}

namespace {

constexpr const char16_t* kUnit = u"MSAccess";

// Strings and booleans keep their own variant type; everything else, enumerations included,
// becomes an int32_t. The defaults in the option table use the same form, and MSOptionFromVariant
// casts it back to the field's type.
template <class T>
Variant ToVariant(const T& v) {
  if constexpr (std::is_same_v<T, String> || std::is_same_v<T, bool>)
    return Variant(v);
  else
    return Variant(int32_t(v));
}

// One connection-string parameter of a component: its property as getter and setter.
template <class C>
struct TParamBinding {
  int Id;
  // Plain function pointers suffice because the lambdas of KVOR_BIND capture nothing; the
  // component comes in as the argument.
  Variant (*Get)(C&);
  void (*Set)(C&, const Variant&);
};
template <class C>
const TParamBinding<C>* FindBinding(const std::vector<TParamBinding<C>>& table, int id) {
  // The result points into the table, so the table must outlive it; the callers pass
  // function-local statics. A nullptr tells them to go on to the option rows and then to the
  // inherited method.
  for (const auto& b : table)
    if (b.Id == id) return &b;
  return nullptr;
}
// A binding of a property through its getter and setter.
#define KVOR_BIND(id, Obj, get, set, T)                                        \
  TParamBinding<Obj> {                                                         \
    id, [](Obj& c) { return ToVariant<T>(c.get()); },                          \
        [](Obj& c, const Variant& v) { c.set(MSOptionFromVariant<T>(v)); }            \
  }

}  // namespace

// ---------------------------------------------------------------- connection options

const std::vector<TMSConnectionOption>& MSConnectionOptions() {
  // Name, id, connection-string key, its type, default, needs the connection closed, push,
  // pool key, copied by AssignTo, which connections bind it in their connection string.
  // CompactVersion is no published property (form files carry it through DefineProperties):
  // its value is read and written by OptionValue and SetOptionValue themselves.
  static const std::vector<TMSConnectionOption> table = {
      // TCustomMSConnectionOptions
      {u"QuotedIdentifier", propQuotedIdentifier, nullptr, cptBoolean, Variant(true), false, opPushBase, true, true,
       opParamMS},
      {u"Encrypt", propEncrypt, u"Use Encryption for Data", cptBoolean, Variant(false), true, opPushBase, true, true,
       opParamAll},
      {u"Provider", propProvider, u"Provider", cptEnum, Variant(int32_t(prAuto)), true, opPushBase, true, true,
       opParamMS},
      {u"IPVersion", propIPVersion, u"IP Version", cptEnum, Variant(int32_t(ivIPv4)), true, opPushBase, true, true,
       opParamMS},
      {u"CompactVersion", propCompactVersion, nullptr, cptEnum, Variant(int32_t(cvAuto)), true, opPushBase, false,
       true, opParamAllWriteOnly},
      {u"NativeClientVersion", propNativeClientVersion, nullptr, cptEnum, Variant(int32_t(ncAuto)), true, opPushBase,
       false, true, opParamAllWriteOnly},
      {u"DefaultLockTimeout", propDefaultLockTimeout, nullptr, cptInteger, Variant(int32_t(2000)), true,
       opPushLockTimeout, true, true, opParamMS},
      {u"UseWideMemos", propWideMemos, nullptr, cptBoolean, Variant(true), false, opPushConnect, true, true,
       opParamMS},
      {u"ForceCreateDatabase", propForceCreateDatabase, u"Force Create Database", cptBoolean, Variant(true), false,
       opPushBase, true, true, opParamAll},
      // TMSConnectionOptions
      {u"Language", propLanguage, u"Current Language", cptString, Variant(String()), true, opPushBase, true, true,
       opParamMS},
      {u"PersistSecurityInfo", propPersistSecurityInfo, u"Persist Security Info", cptBoolean, Variant(false), true,
       opPushBase, true, true, opParamMS},
      {u"AutoTranslate", propAutoTranslate, u"Auto Translate", cptBoolean, Variant(true), true, opPushBase, true,
       true, opParamMS},
      {u"NetworkLibrary", propNetworkLibrary, u"Network Library", cptString, Variant(String()), true, opPushBase,
       true, true, opParamMS},
      {u"ApplicationName", propApplicationName, u"Application Name", cptString, Variant(String()), true, opPushBase,
       true, true, opParamMS},
      {u"WorkstationID", propWorkstationID, u"Workstation ID", cptString, Variant(String()), true, opPushBase, true,
       true, opParamMS},
      {u"PacketSize", propPacketSize, u"Packet Size", cptInteger, Variant(int32_t(4096)), true, opPushBase, true,
       true, opParamMS},
      {u"InitialFileName", propInitialFileName, u"AttachDBFileName", cptString, Variant(String()), true, opPushBase,
       false, false, opParamMS},
      {u"MultipleActiveResultSets", propMultipleActiveResultSets, u"MultipleActiveResultSets", cptBoolean,
       Variant(false), true, opPushBase, true, false, opParamMS},
      {u"FailoverPartner", propFailoverPartner, u"Failover Partner", cptString, Variant(String()), true, opPushBase,
       true, true, opParamMS},
      {u"TrustServerCertificate", propTrustServerCertificate, u"Trust Server Certificate", cptBoolean, Variant(false),
       true, opPushBase, true, true, opParamMS},
      {u"ApplicationIntent", propApplicationIntent, u"Application Intent", cptEnum, Variant(int32_t(aiReadWrite)),
       true, opPushBase, true, true, opParamMS},
      {u"MultipleConnections", propMultipleConnections, u"MultipleConnections", cptBoolean, Variant(true), true,
       opPushBase, true, true, opParamMS},
      {u"MultiSubnetFailover", propMultiSubnetFailover, u"MultiSubnetFailover", cptBoolean, Variant(false), true,
       opPushBase, true, true, opParamMS},
  };
  // Built on the first call, so an options object created during another unit's static
  // initialisation still finds its defaults here.
  return table;
}

const TMSConnectionOption* FindMSConnectionOption(int id) {
  for (const TMSConnectionOption& o : MSConnectionOptions())
    if (o.Id == id) return &o;
  return nullptr;
}

const TMSConnectionOption& MSConnectionOption(int id) {
  const TMSConnectionOption* option = FindMSConnectionOption(id);
  // For callers that know the id to be an option. Component settings such as propPort or
  // propDatabase have no row, so code that may meet those has to use FindMSConnectionOption.
  RTL_ASSERT(option != nullptr, kUnit);
  return *option;
}

// The fields take their defaults from the table in their own initialisers and not through Change,
// so construction neither checks the connection nor pushes anything.
TCustomMSConnectionOptions::TCustomMSConnectionOptions(TCustomMSConnection* owner) : TYKConnectionOptions(owner) {}

template <class T>
void TCustomMSConnectionOptions::Change(T& field, T value, int prop) {
  // Comparing first lets an unchanged value through even on an open connection: PacketSize 4096
  // set again to 4096 returns here, while 8192 goes on to the guard.
  if (field == value) return;
  // The guard must come before the store, so that a refused change leaves the field as it was.
  if (MSConnectionOption(prop).NeedsInactive) OwnerConnection().CheckInactive();
  field = value;
  // The push happens whatever the row's Push value says; that value only tells PushOptions when to
  // send the option.
  OwnerConnection().PushProp(prop, ToVariant(value));
}
// The header's inline setters call Change: one instance for each field type they use, so
// that an optimised build, which inlines the implicit ones away, still exports them.
template void TCustomMSConnectionOptions::Change(bool&, bool, int);
template void TCustomMSConnectionOptions::Change(int32_t&, int32_t, int);
template void TCustomMSConnectionOptions::Change(String&, String, int);
template void TCustomMSConnectionOptions::Change(TIPVersion&, TIPVersion, int);
template void TCustomMSConnectionOptions::Change(TCompactVersion&, TCompactVersion, int);
template void TCustomMSConnectionOptions::Change(TNativeClientVersion&, TNativeClientVersion, int);
template void TCustomMSConnectionOptions::Change(TApplicationIntent&, TApplicationIntent, int);
template void TCustomMSConnectionOptions::Change(TMSProvider&, TMSProvider, int);

bool TCustomMSConnectionOptions::HasOption(const TMSConnectionOption& option) const {
  // ClassInfo describes the actual class of the object, so the answer can differ between the two
  // options classes. CompactVersion has no published property to look up, but its field is in this
  // class and so in every descendant.
  return option.Id == propCompactVersion || ClassInfo()->FindProperty(option.Name) != nullptr;
}

bool TCustomMSConnectionOptions::DeclaresOption(const TClassInfo& level, const TMSConnectionOption& option) {
  // With no published property to search for, the level is recognised by the address of its class
  // information.
  if (option.Id == propCompactVersion) return &level == &TCustomMSConnectionOptions::StaticClassInfo();
  // A property found on the parent as well belongs to the parent, so a row counts for the level
  // that introduces it. This lets each connection class push its own rows without repeating the
  // inherited ones.
  return level.FindProperty(option.Name) && !(level.Parent() && level.Parent()->FindProperty(option.Name));
}

void TCustomMSConnectionOptions::PushOptions(TKXConnection& c, TMSOptionPush when, const TClassInfo* level) const {
  for (const TMSConnectionOption& option : MSConnectionOptions()) {
    // The lock-time-out pair goes with the base settings.
    const TMSOptionPush push = option.Push == opPushLockTimeout ? opPushBase : option.Push;
    // Since the lock-time-out row was mapped to opPushBase above, asking for opPushLockTimeout
    // itself matches no row. Rows the object lacks have to be skipped before OptionValue looks up
    // their property.
    if (push != when || !HasOption(option) || (level && !DeclaresOption(*level, option))) continue;
    if (option.Push == opPushLockTimeout)
      PushLockTimeout(c);
    else
      c.SetProp(option.Id, OptionValue(option));
  }
}

Variant TCustomMSConnectionOptions::OptionValue(const TMSConnectionOption& option) const {
  if (option.Id == propCompactVersion) return Variant(int32_t(FCompactVersion));
  // The kind of the property picks the variant type. Booleans are ordinals too, so they are
  // recognised by their enumeration information before the general case turns the ordinal into an
  // int32_t.
  const TPropInfo& p = GetPropInfo(this, option.Name);
  if (p.Kind == tkString) return Variant(p.GetStr(this));
  if (p.Enum == &BooleanInfo()) return Variant(p.GetOrd(this) != 0);
  return Variant(int32_t(p.GetOrd(this)));
}

// Values arriving from a connection string or from AssignTo pass through the property setters
// here, so the usual rules hold: a differing PacketSize raises while the connection is open.
void TCustomMSConnectionOptions::SetOptionValue(const TMSConnectionOption& option, const Variant& value) {
  if (option.Id == propCompactVersion) return SetCompactVersion(TCompactVersion(value.AsInteger()));
  const TPropInfo& p = GetPropInfo(this, option.Name);
  if (p.Kind == tkString)
    p.SetStr(this, value.AsString());
  else if (p.Enum == &BooleanInfo())
    p.SetOrd(this, value.AsBoolean() ? 1 : 0);
  else
    p.SetOrd(this, value.AsInteger());
}

void TCustomMSConnectionOptions::SetProvider(TMSProvider v) {
  // Checked before the comparison in Change, so an unsupported value raises even if nothing would
  // change. prCompact is among the refused values.
  if (v != prAuto && v != prDirect) throw Exception(SOnlyDirectModeSupported);
  Change(FProvider, v, propProvider);
}

// Written out instead of calling Change because the provider connection needs two properties for
// this option, not one. The order is the same: compare, guard, store, push.
void TCustomMSConnectionOptions::SetDefaultLockTimeout(int32_t v) {
  if (v == FDefaultLockTimeout) return;
  OwnerConnection().CheckInactive();
  FDefaultLockTimeout = v;
  if (TKXConnection* c = OwnerConnection().IConnection()) PushLockTimeout(*c);
}

void TCustomMSConnectionOptions::PushLockTimeout(TKXConnection& c) const {
  // The flag is sent in both cases, the value only when it is in use: 2000 sends true and then
  // 2000, whereas 0 sends just false and leaves the connection's earlier value in place.
  c.SetProp(propSetLockTimeout, Variant(FDefaultLockTimeout >= 1));
  if (FDefaultLockTimeout >= 1) c.SetProp(propDefaultLockTimeout, Variant(FDefaultLockTimeout));
}

TYKNumericType TCustomMSConnectionOptions::NumericType() const {
  // Derived from the two inherited flags, with no field of its own. If both flags are set, BCD
  // wins.
  return EnableBCD() ? ntBCD : EnableFMTBCD() ? ntFmtBCD : ntFloat;
}

void TCustomMSConnectionOptions::SetNumericType(TYKNumericType v) {
  // Both flags are written each time, so ntFloat clears the two of them and a switch between the
  // other types leaves only the chosen one set.
  SetEnableBCD(v == ntBCD);
  SetEnableFMTBCD(v == ntFmtBCD);
}

void TCustomMSConnectionOptions::AssignTo(TPersistent* dest) const {
  TYKConnectionOptions::AssignTo(dest);
  auto* d = dynamic_cast<TCustomMSConnectionOptions*>(dest);
  if (!d) return;
  // A row that either side lacks is skipped, so the two options classes can be assigned to each
  // other. InitialFileName and MultipleActiveResultSets are not marked Assigned and keep the
  // target's value. On a target with an open connection, the first differing row that needs it
  // closed raises, and the rows before it stay copied.
  for (const TMSConnectionOption& o : MSConnectionOptions())
    if (o.Assigned && HasOption(o) && d->HasOption(o)) d->SetOptionValue(o, OptionValue(o));
}

// ---------------------------------------------------------------- TCustomMSConnection

TCustomMSConnection::TCustomMSConnection(TComponent* owner) : TCustomYKConnection(owner) { InitOptions(); }

TCustomMSConnection::~TCustomMSConnection() { ReleaseOnDestroy(); }

std::unique_ptr<TYKConnectionOptions> TCustomMSConnection::CreateOptions() {
  return std::make_unique<TCustomMSConnectionOptions>(this);
}

std::unique_ptr<TKXConnectionStringBuilder> TCustomMSConnection::CreateConnectionStringBuilder() {
  // Both lambdas hold this component, so the builder must not be used after the component is gone.
  // The methods they call are virtual, which lets a derived connection supply its additional
  // parameters.
  return std::make_unique<TCustomMSConnectionStringBuilder>(
      [this](int code) { return GetConnectionStringParam(code); },
      [this](int code, const Variant& v) { SetConnectionStringParam(code, v); });
}

std::unique_ptr<TYKTransaction> TCustomMSConnection::CreateTransaction() {
  auto t = std::make_unique<TCustomMSTransaction>();
  // The connection is set before the transaction is handed out, so whoever receives it never sees
  // it without one.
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
  // The server version is known only while connected, so a closed component gets the newer class.
  // Major version 8 selects TTDS7MetaData2000, version 9 TTDS7MetaData.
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
  // Has to come first, because back() on an empty string is undefined. Otherwise the folder /out
  // and the name ./a.sdf give /out/./a.sdf, and a folder that already ends in a slash or backslash
  // gets no second separator.
  if (outputDir.empty()) return name;
  const char16_t last = outputDir.back();
  return last == u'/' || last == u'\\' ? outputDir + name : outputDir + u"/" + name;
}

void TCustomMSConnection::SetDatabase(const String& value) {
  // Cleared before the comparison, so that setting the very name the server reported still counts
  // as a request. SetConnectionParameters then puts the name into the pool key instead of an empty
  // one.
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
  // Only the pushed text carries the folder: with the output folder /out, the name ./a.sdf is
  // pushed as /out/./a.sdf while Database still returns ./a.sdf.
  PushProp(propDatabase, Variant(pushed));
}

TKXIsolationLevel TCustomMSConnection::IsolationLevel() {
  // The default transaction holds the level; the connection keeps no copy that could drift from
  // it.
  return TKXIsolationLevel(DefaultTransaction().IsolationLevel());
}

void TCustomMSConnection::SetIsolationLevel(TKXIsolationLevel level) {
  if (level == IsolationLevel()) return;
  // The transaction refuses a change while it runs; nothing has been sent then.
  DefaultTransaction().SetIsolationLevel(level);
  PushProp(propIsolationLevel, Variant(int32_t(level)));
}

String TCustomMSConnection::GetClientVersion() {
  // Needs to be a named local: it lives until the method ends, and the returned string is built
  // before its destructor lets the connection go. The two methods below depend on the same order.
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
  // Written straight to the field, since SetDatabase would push the name back to the connection
  // and mark it as asked for. If the provider cannot report a name, the field stays empty and the
  // flag stays false.
  FDatabase = v.AsString();
  FDatabaseFromServer = true;
}

bool TCustomMSConnection::IsConnectionLost(const std::exception& e) const {
  // A fatal TDS error settles the matter here; other errors, non-fatal TDS ones among them, are
  // left to the inherited test.
  if (const auto* tds = dynamic_cast<const ETDSError*>(&e); tds && tds->IsFatalError()) return true;
  return TCustomYKConnection::IsConnectionLost(e);
}

void TCustomMSConnection::SetBaseConnectionProps(TKXConnection& c) {
  TCustomYKConnection::SetBaseConnectionProps(c);
  const TCustomMSConnectionOptions& o = Options();
  c.SetProp(propDatabase, Variant(FDatabase));
  // The rows of TCustomMSConnectionOptions (TMSConnection pushes its own after its settings).
  o.PushOptions(c, opPushBase, &TCustomMSConnectionOptions::StaticClassInfo());
  c.SetProp(propIsolationLevel, Variant(int32_t(IsolationLevel())));
}

void TCustomMSConnection::SetConnectionProps(TKXConnection& c) {
  TCustomYKConnection::SetConnectionProps(c);
  // The given connection may be a different one from the component's own. Copying the current
  // settings has to come before the pushes below, or it would overwrite them.
  if (IConnection() && IConnection() != &c) c.Assign(*IConnection());
  c.SetProp(propAutoCommit, Variant(AutoCommit()));
  // With no level given, rows of every options class are considered; UseWideMemos is the one row
  // marked opPushConnect.
  Options().PushOptions(c, opPushConnect);
}

void TCustomMSConnection::SetConnectionParameters(TKXConnectionParameters& params) {
  TCustomYKConnection::SetConnectionParameters(params);
  // Valid because GetConnectionParametersClass creates TMSConnectionParameters; an override of
  // that method must return a class derived from it.
  auto& p = static_cast<TMSConnectionParameters&>(params);
  const TCustomMSConnectionOptions& o = Options();
  // A name learnt from the server is left out, so the key is the same before and after connecting
  // for a component that asked for no database.
  p.Database = FDatabaseFromServer ? String() : FDatabase;
  p.IsolationLevel = uint8_t(IsolationLevel());
  // What changes an open connection's behaviour reaches pooled connections too.
  for (const TMSConnectionOption& option : MSConnectionOptions())
    if (option.PoolKey && o.HasOption(option)) p.SetProp(option.Id, o.OptionValue(option));
  // Uses the same threshold as PushLockTimeout, so the key and the pushed flag agree: 1 gives
  // true, 0 gives false.
  p.SetLockTimeout = o.DefaultLockTimeout() >= 1;
}

void TCustomMSConnection::SetIConnection(std::unique_ptr<TKXConnection> connection) {
  // Read before the move, which leaves the pointer null. A null connection means there is nothing
  // to push the name to.
  const bool given = connection != nullptr;
  TCustomYKConnection::SetIConnection(std::move(connection));
  if (given && !FDatabase.empty()) PushProp(propDatabase, Variant(FDatabase));
}

void TCustomMSConnection::ResetPooledConnection(TKXConnection& connection) {
  auto* ms = dynamic_cast<TMSSQLConnection*>(&connection);
  // A connection of another class, a closed one, or a component without a database name leaves
  // nothing to restore.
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
  // Going through the setter marks the name as asked for in the target, even if the source only
  // learnt it from its server.
  d->SetDatabase(FDatabase);
  // The cast is needed because IsolationLevel is not const: it goes through DefaultTransaction.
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
  // The keyword depends on whether the filter above has already opened the WHERE clause. With
  // onlyTables alone both conditions are joined by AND; with allTables alone there is no WHERE at
  // all, so views and the sys schema are included.
  if (!allTables) sql += onlyTables ? u" AND TABLE_SCHEMA <> 'sys'" : u" WHERE TABLE_SCHEMA <> 'sys'";
  return sql + u" ORDER BY 1";
}

namespace {
// The parameters every SQL Server connection binds itself. Other codes go on to the option rows
// and from there to TCustomYKConnection.
const std::vector<TParamBinding<TCustomMSConnection>>& CustomBindings() {
  static const std::vector<TParamBinding<TCustomMSConnection>> table = {
      KVOR_BIND(propPassword, TCustomMSConnection, Password, SetPassword, String),
      KVOR_BIND(propDatabase, TCustomMSConnection, Database, SetDatabase, String),
  };
  return table;
}
}  // namespace

Variant TCustomMSConnection::GetConnectionStringParam(int code) {
  if (const auto* b = FindBinding(CustomBindings(), code)) return b->Get(*this);
  // The write-only options are only read from the text, never written into it.
  if (const TMSConnectionOption* o = FindMSConnectionOption(code); o && o->Param == opParamAll && Options().HasOption(*o))
    return Options().OptionValue(*o);
  return TCustomYKConnection::GetConnectionStringParam(code);
}

void TCustomMSConnection::SetConnectionStringParam(int code, const Variant& value) {
  if (const auto* b = FindBinding(CustomBindings(), code)) return b->Set(*this, value);
  // Accepts more rows than the getter: Encrypt is read and written, CompactVersion and
  // NativeClientVersion are only taken in, and a row marked opParamMS such as Language is passed
  // to the inherited method.
  if (const TMSConnectionOption* o = FindMSConnectionOption(code); o && o->Param != opParamMS && Options().HasOption(*o))
    return Options().SetOptionValue(*o, value);
  TCustomYKConnection::SetConnectionStringParam(code, value);
}

// ---------------------------------------------------------------- TMSConnection

TMSConnection::TMSConnection(TComponent* owner) : TCustomMSConnection(owner) { InitOptions(); }

// Repeated here although the base destructor calls it too: virtual calls made from this body still
// reach the overrides of TMSConnection, and once it has finished they no longer do.
TMSConnection::~TMSConnection() { ReleaseOnDestroy(); }

// While the base constructor runs, a virtual call reaches the base version, so InitOptions is
// called again in this class's constructor. Options() casts statically to TMSConnectionOptions and
// relies on the object created here.
std::unique_ptr<TYKConnectionOptions> TMSConnection::CreateOptions() {
  return std::make_unique<TMSConnectionOptions>(this);
}

std::unique_ptr<TKXConnectionStringBuilder> TMSConnection::CreateConnectionStringBuilder() {
  return std::make_unique<TMSConnectionStringBuilder>(
      [this](int code) { return GetConnectionStringParam(code); },
      [this](int code, const Variant& v) { SetConnectionStringParam(code, v); });
}

void TMSConnection::SetAuthentication(TMSAuthentication v) {
  // Assigning the current value returns before Disconnect, so it does not close an open
  // connection.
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
  // Unlike the port and the authentication, a new time-out does not disconnect; it is stored and
  // pushed.
  if (v == FConnectionTimeout) return;
  FConnectionTimeout = v;
  PushProp(propConnectionTimeout, Variant(v));
}

void TMSConnection::SetBaseConnectionProps(TKXConnection& c) {
  TCustomMSConnection::SetBaseConnectionProps(c);
  c.SetProp(propAuthentication, ToVariant(FAuthentication));
  c.SetProp(propPort, Variant(FPort));
  c.SetProp(propConnectionTimeout, Variant(FConnectionTimeout));
  // Limited to the rows TMSConnectionOptions introduces, because the inherited call has already
  // pushed those of TCustomMSConnectionOptions.
  Options().PushOptions(c, opPushBase, &TMSConnectionOptions::StaticClassInfo());
}

void TMSConnection::SetConnectionParameters(TKXConnectionParameters& params) {
  TCustomMSConnection::SetConnectionParameters(params);
  auto& p = static_cast<TMSConnectionParameters&>(params);
  p.Port = FPort;
  // Settings of an open connection that pooled connections must carry as well.
  p.ConnectionTimeout = FConnectionTimeout;
  p.Authentication = FAuthentication;
}

void TMSConnection::SetIConnection(std::unique_ptr<TKXConnection> connection) {
  // The number belongs to the provider connection being replaced, so it is forgotten even when the
  // new one is null.
  FSPID = -1;
  TCustomMSConnection::SetIConnection(std::move(connection));
  // The handler refers to this component. A provider connection that passes to another
  // TMSConnection gets a new handler at this point.
  if (TKXConnection* c = IConnection()) c->OnInfoMessage = [this](EYKError& e) { DoInfoMessage(e); };
}

void TMSConnection::DoConnect() {
  TCustomMSConnection::DoConnect();
  // Reached only if the inherited connect did not raise, so a failed login does not change whether
  // the connection string shows the password.
  FLoggedIn = true;
}

void TMSConnection::DoDisconnect() {
  // FLoggedIn is deliberately not reset along with it: the connection string keeps withholding the
  // password after a disconnect.
  FSPID = -1;
  TCustomMSConnection::DoDisconnect();
}

void TCustomMSConnection::OpenDatasets(const std::vector<TCustomMSDataSet*>& dataSets) {
  if (dataSets.empty()) return;
  // The whole list is checked before the general refusal, so a wrong cursor type is reported as
  // such and against its dataset.
  for (const TCustomMSDataSet* d : dataSets) {
    RTL_ASSERT(d != nullptr, u"MSAccess");
    if (d->CursorType() != ctDefaultResultSet) DatabaseError(SUnallowableCursorType, d);
  }
  DatabaseError(SOpenDatasetsNotSupported);
}

int TMSConnection::GetSPID() {
  // The value -1 means not asked yet. The first call runs the statement and stores, say, 57; later
  // calls return 57 without a round trip until the field is reset.
  if (FSPID == -1) FSPID = ExecSQL(u"SET :Result = @@SPID").AsInteger();
  return FSPID;
}

void TMSConnection::ChangePassword(const String& newPassword) {
  const bool wasConnected = Connected();
  // Only the provider object is created, without an ordinary login, because the password change
  // below performs the login itself.
  if (!wasConnected) CreateIConnection();
  RTL_ASSERT(MSConnection() != nullptr, kUnit);
  MSConnection()->ChangePassword(newPassword);
  FLoggedIn = true;
  // Comes after the provider call, so the component keeps its old password if the change raises.
  SetPasswordField(MSConnection()->Password());
  // A pooled connection now logs in with a password its pool's key does not name.
  if (Pooling()) MSConnection()->SetIsValid(false);
  if (!wasConnected) Disconnect();
}

void TMSConnection::DoInfoMessage(EYKError& e) {
  TMSSQLMonitor::InfoMessage(this, e.Message());
  // Tested because calling an empty std::function throws.
  if (OnInfoMessage) OnInfoMessage(this, e);
}

void TMSConnection::AssignTo(TPersistent* dest) const {
  TCustomMSConnection::AssignTo(dest);
  auto* d = dynamic_cast<TMSConnection*>(dest);
  if (!d) return;
  // These setters act on the target at once: a different authentication or port disconnects it.
  d->SetAuthentication(FAuthentication);
  d->SetPort(FPort);
  d->SetConnectionTimeout(FConnectionTimeout);
}

namespace {
// Searched before the option rows and the inherited table. Authentication travels as an int32_t
// and is cast back to TMSAuthentication on the way in.
const std::vector<TParamBinding<TMSConnection>>& Bindings() {
  using C = TMSConnection;
  static const std::vector<TParamBinding<C>> table = {
      KVOR_BIND(propUsername, C, Username, SetUsername, String),
      KVOR_BIND(propPassword, C, Password, SetPassword, String),
      KVOR_BIND(propServer, C, Server, SetServer, String),
      KVOR_BIND(propConnectionTimeout, C, ConnectionTimeout, SetConnectionTimeout, int32_t),
      KVOR_BIND(propDatabase, C, Database, SetDatabase, String),
      KVOR_BIND(propPort, C, Port, SetPort, int32_t),
      KVOR_BIND(propAuthentication, C, Authentication, SetAuthentication, TMSAuthentication),
  };
  return table;
}
}  // namespace

Variant TMSConnection::GetConnectionStringParam(int code) {
  // Must precede the binding lookup, which would return the stored password. Connected() also
  // covers an open connection whose FLoggedIn was cleared by a password given in a new string.
  if (code == propPassword && (FLoggedIn || Connected()) && !Options().PersistSecurityInfo()) return Null();
  if (const auto* b = FindBinding(Bindings(), code)) return b->Get(*this);
  // Every option, also the ones a TCustomMSConnection does not write into its text.
  if (const TMSConnectionOption* o = FindMSConnectionOption(code); o && Options().HasOption(*o))
    return Options().OptionValue(*o);
  return TCustomMSConnection::GetConnectionStringParam(code);
}

void TMSConnection::SetConnectionStringParam(int code, const Variant& value) {
  if (code == propPassword) FLoggedIn = false;  // an explicitly given string shows what it was given
  if (const auto* b = FindBinding(Bindings(), code)) return b->Set(*this, value);
  if (const TMSConnectionOption* o = FindMSConnectionOption(code); o && Options().HasOption(*o))
    return Options().SetOptionValue(*o, value);
  TCustomMSConnection::SetConnectionStringParam(code, value);
}

// ---------------------------------------------------------------- transaction

TTransactionFactory TCustomMSTransaction::GetITransactionClass() const {
  if (TransactionType() == 0) return MakeProviderObject<TTDS7Transaction, TKXTransaction>;
  return TYKTransaction::GetITransactionClass();
}

// Read on each call, so a monitor that becomes current later is used from the next call on.
TSQLMonitorClass TCustomMSTransaction::SQLMonitorClass() const { return TMSSQLMonitor::CurrentMonitor; }

// ---------------------------------------------------------------- routines

void GetServerList(TStrings& list) {
  TMSServerEnumerator enumerator;
  enumerator.GetServerList(list);
}

void GetDatabasesList(TCustomMSConnection* connection, TStrings& list) {
  // Without a connection the list is left untouched, not cleared.
  if (connection) connection->GetDatabaseNames(list);
}

void GetTablesList(TCustomMSConnection* connection, TStrings& list) {
  // With both flags false, TableNamesSQL leaves out the sys schema but keeps views along with the
  // tables.
  if (connection) connection->GetTableNames(list, false, false);
}
