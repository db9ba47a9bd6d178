#include "sqlserver/MSClasses.h"

#include <type_traits>

#include "sqlserver/MSConsts.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Requests.h"

namespace {

constexpr const char16_t* kUnit = u"MSClasses";

// --- the options record by property id ---

constexpr int OrdinalCount(TApplicationIntent) { return 2; }
constexpr int OrdinalCount(TMSAuthentication) { return 2; }
constexpr int OrdinalCount(TCompactVersion) { return 4; }
constexpr int OrdinalCount(TMSInitMode) { return 4; }
constexpr int OrdinalCount(TNativeClientVersion) { return 4; }
constexpr int OrdinalCount(TCompactCommitMode) { return 2; }

template <class T>
void FromVariant(T& field, const Variant& v) {
  if constexpr (std::is_same_v<T, String>) {
    field = v.AsString();
  } else if constexpr (std::is_same_v<T, bool>) {
    field = v.AsBoolean();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    field = static_cast<uint32_t>(v.AsInt64());
  } else if constexpr (std::is_enum_v<T>) {
    const int ordinal = v.AsInteger();
    if (ordinal < 0 || ordinal >= OrdinalCount(T{})) throw EConvertError(Format(u"Invalid value %d", {ordinal}));
    field = static_cast<T>(ordinal);
  } else {
    field = v.AsInteger();
  }
}

template <class T>
Variant ToVariant(const T& field) {
  if constexpr (std::is_same_v<T, String> || std::is_same_v<T, bool>)
    return Variant(field);
  else
    return Variant(static_cast<int32_t>(field));
}

struct TOptionField {
  int Id;
  bool GetToBase;  // GetProp leaves the id to the base connection
  void (*Set)(TMSSQLConnectionOptions&, const Variant&);
  Variant (*Get)(const TMSSQLConnectionOptions&);
};

#define KVOR_OPTION(id, field, getToBase)                                                                  \
  TOptionField {                                                                                           \
    id, getToBase, [](TMSSQLConnectionOptions& o, const Variant& v) { FromVariant(o.field, v); },         \
        [](const TMSSQLConnectionOptions& o) { return ToVariant(o.field); }                               \
  }

const TOptionField kOptionFields[] = {
    KVOR_OPTION(propConnectionTimeout, ConnectionTimeout, false),
    KVOR_OPTION(propMultipleConnections, MultipleConnections, false),
    KVOR_OPTION(propAuthentication, Authentication, false),
    KVOR_OPTION(propLanguage, Language, false),
    KVOR_OPTION(propEncrypt, Encrypt, false),
    KVOR_OPTION(propNetworkLibrary, NetworkLibrary, false),
    KVOR_OPTION(propPacketSize, PacketSize, false),
    KVOR_OPTION(propBCDPrecision, BCDPrecision, true),
    KVOR_OPTION(propBCDScale, BCDScale, true),
    KVOR_OPTION(propApplicationName, ApplicationName, false),
    KVOR_OPTION(propWorkstationID, WorkstationID, false),
    KVOR_OPTION(propAutoTranslate, AutoTranslate, false),
    KVOR_OPTION(propPersistSecurityInfo, PersistSecurityInfo, false),
    KVOR_OPTION(propInitialFileName, InitialFileName, false),
    KVOR_OPTION(propMultipleActiveResultSets, MultipleActiveResultSets, false),
    KVOR_OPTION(propOldPassword, OldPassword, true),
    KVOR_OPTION(propMaxDatabaseSize, MaxDatabaseSize, false),
    KVOR_OPTION(propFailoverPartner, FailoverPartner, false),
    KVOR_OPTION(propTrustServerCertificate, TrustServerCertificate, false),
    KVOR_OPTION(propTempFileDirectory, TempFileDirectory, true),
    KVOR_OPTION(propTempFileMaxSize, TempFileMaxSize, true),
    KVOR_OPTION(propDefaultLockEscalation, DefaultLockEscalation, true),
    KVOR_OPTION(propDefaultLockTimeout, DefaultLockTimeout, false),
    KVOR_OPTION(propAutoShrinkThreshold, AutoShrinkThreshold, true),
    KVOR_OPTION(propMaxBufferSize, MaxBufferSize, true),
    KVOR_OPTION(propFlushInterval, FlushInterval, true),
    KVOR_OPTION(propTransactionCommitMode, TransactionCommitMode, true),
    KVOR_OPTION(propLockTimeout, LockTimeout, true),
    KVOR_OPTION(propLockEscalation, LockEscalation, true),
    KVOR_OPTION(propInitMode, InitMode, true),
    KVOR_OPTION(propWideMemos, WideMemos, true),
    KVOR_OPTION(propCompactVersion, CompactVersion, true),
    KVOR_OPTION(propSetLockTimeout, SetLockTimeout, false),
    KVOR_OPTION(propNativeClientVersion, NativeClientVersion, true),
    KVOR_OPTION(propLocaleIdentifier, LocaleIdentifier, true),
    KVOR_OPTION(propForceCreateDatabase, ForceCreateDatabase, false),
    KVOR_OPTION(propApplicationIntent, ApplicationIntent, false),
    KVOR_OPTION(propMultiSubnetFailover, MultiSubnetFailover, false),
};
#undef KVOR_OPTION

const TOptionField* FindOption(int id) {
  for (const TOptionField& f : kOptionFields)
    if (f.Id == id) return &f;
  return nullptr;
}

const TMSSQLInfo kMSSQLInfo;

}  // namespace

const TMSSQLInfo& MSSQLInfo = kMSSQLInfo;

// ---------------------------------------------------------------- connection

TMSSQLConnection::TMSSQLConnection() { SetCurrentDatabase(String()); }

TMSSQLConnection::~TMSSQLConnection() = default;

TKXConnector* TMSSQLConnection::GetConnector() const { return connector_; }

TTDS7Connector& TMSSQLConnection::RequireConnector() const {
  RTL_ASSERT(connector_ != nullptr, kUnit);
  return *connector_;
}

void TMSSQLConnection::CreateConnector() {
  ownConnector_ = TTDSConnector::Create<TTDS7Connector>(this);
  connector_ = ownConnector_.get();
}

void TMSSQLConnection::InitConnector() {
  connector_->Disconnect();
  connector_->InitConnectionSettings();
}

void TMSSQLConnection::Connect(const String& text) {
  if (GetConnected()) return;
  if (NativeConnection()) {
    if (connector_)
      InitConnector();
    else
      CreateConnector();
  }
  RequireConnector().Connect();
  TKXConnection::Connect(text);
  InitConnection();
}

void TMSSQLConnection::Disconnect() {
  if (!GetConnected()) return;
  SetConnected(false);
  if (NativeConnection() && connector_) connector_->Disconnect();
}

void TMSSQLConnection::InitConnection() {
  serverEdition_.clear();
  isSQLAzureEdition_ = false;
  SetConnected(true);
  String sql;
  const auto add = [&sql](const String& statement) { sql += statement + u";\r"; };
  add(u"SET NO_BROWSETABLE ON");
  if (!Options.QuotedIdentifier) add(u"SET QUOTED_IDENTIFIER OFF");
  if (Options.SetLockTimeout) add(u"SET LOCK_TIMEOUT " + IntToStr(Options.DefaultLockTimeout));
  if (IsolationLevel() != ilReadCommitted) add(MSIsolationLevelSQL(IsolationLevel()));
  try {
    ExecuteSQL(sql);
  } catch (...) {
    // A connection whose settings did not take is not handed out as connected.
    Disconnect();
    throw;
  }
}

void TMSSQLConnection::ExecuteSQL(const String& sql) { RequireConnector().ExecuteBatch(sql); }

void TMSSQLConnection::Ping() { ExecuteSQL(u"SELECT 1"); }

bool TMSSQLConnection::CheckIsValid() {
  SetIsValid(GetConnected());
  if (!IsValid()) return false;
  try {
    ExecuteSQL(SCheckConnection);
  } catch (...) {
    SetIsValid(false);
  }
  return IsValid();
}

void TMSSQLConnection::Assign(const TKXConnection& source) {
  const auto* src = dynamic_cast<const TMSSQLConnection*>(&source);
  RTL_ASSERT(src != nullptr, kUnit);
  AssignBase(source);
  host_ = src->host_;
  instanceName_ = src->instanceName_;
  port_ = src->port_;
  ipVersion_ = src->ipVersion_;
  browserPort_ = src->browserPort_;
  SetProvider(src->provider_);
  Options = src->Options;
}

void TMSSQLConnection::AssignConnect(TMSSQLConnection* source) {
  if (source == this) return;
  Disconnect();
  if (!source) return;
  Assign(*source);
  ownConnector_.reset();
  connector_ = source->connector_;
  SetConnected(source->GetConnected());
  SetNativeConnection(false);
}

void TMSSQLConnection::SetServer(const String& name) {
  TKXConnection::SetServer(name);
  const size_t slash = name.find(u'\\');
  host_ = name.substr(0, slash);
  instanceName_ = slash == String::npos ? String() : name.substr(slash + 1);
}

void TMSSQLConnection::SetDatabase(const String& name) {
  if (GetConnected() && name.empty()) DatabaseError(SWrongDatabaseName);
  if (connector_) connector_->SetDatabase(name);
  SetCurrentDatabase(name);
}

void TMSSQLConnection::SetIsolationLevel(int level) {
  const String sql = MSIsolationLevelSQL(level);
  if (GetConnected()) ExecuteSQL(sql.empty() ? String(u"SET TRANSACTION ISOLATION LEVEL READ COMMITTED") : sql);
  TKXConnection::SetIsolationLevel(level);
}

void TMSSQLConnection::SetQuotedIdentifier(bool on) {
  if (GetConnected()) ExecuteSQL(on ? u"SET QUOTED_IDENTIFIER ON" : u"SET QUOTED_IDENTIFIER OFF");
}

void TMSSQLConnection::SetLockTimeout(int milliseconds) { ExecuteSQL(u"SET LOCK_TIMEOUT " + IntToStr(milliseconds)); }

void TMSSQLConnection::SetProvider(TMSProvider provider) {
  if (provider != prAuto && provider != prDirect) throw Exception(SOnlyDirectModeSupported);
  if (provider == provider_) return;
  provider_ = provider;
  if (NativeConnection()) ownConnector_.reset();
  connector_ = nullptr;
  SetConnected(false);
}

void TMSSQLConnection::ChangePassword(const String& newPassword) {
  const bool wasConnected = GetConnected();
  const String oldPassword = Password();
  Disconnect();
  SetProp(propOldPassword, Variant(oldPassword));
  SetPassword(newPassword);
  try {
    Connect(String());
  } catch (...) {
    SetPassword(oldPassword);
    SetProp(propOldPassword, Variant(String()));
    if (!wasConnected) Disconnect();
    throw;
  }
  SetProp(propOldPassword, Variant(String()));
  if (!wasConnected) Disconnect();
}

String TMSSQLConnection::GetServerVersion() const { return RequireConnector().ServerVersion(); }

String TMSSQLConnection::GetServerVersionFull() const {
  return RequireConnector().ServerProductName() + u" " + RequireConnector().ServerVersion();
}

int TMSSQLConnection::ServerMajorVer() const { return RequireConnector().ServerMajorVersion(); }
String TMSSQLConnection::GetClientVersion() const { return RequireConnector().GetClientVersion(); }
String TMSSQLConnection::GetClientVersionFull() const { return RequireConnector().GetClientVersionFull(); }
int TMSSQLConnection::ClientMajorVer() const { return RequireConnector().GetClientMajorVersion(); }

String TMSSQLConnection::GetServerEdition() {
  if (serverEdition_.empty() && !inGetServerEdition_) {
    inGetServerEdition_ = true;
    try {
      const std::vector<Variant> row =
          RequireConnector().ExecuteBatch(u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))");
      if (!row.empty()) serverEdition_ = VarToStr(row.front());
    } catch (...) {
      inGetServerEdition_ = false;
      throw;
    }
    inGetServerEdition_ = false;
  }
  return serverEdition_;
}

bool TMSSQLConnection::IsSQLAzureEdition() {
  if (!isSQLAzureEdition_ && serverEdition_.empty()) isSQLAzureEdition_ = LowerCase(GetServerEdition()) == u"sql azure";
  return isSQLAzureEdition_;
}

bool TMSSQLConnection::SetProp(int prop, const Variant& value) {
  if (const TOptionField* f = FindOption(prop)) {
    f->Set(Options, value);
    return true;
  }
  switch (prop) {
    case propDatabase:
      SetDatabase(value.AsString());
      return true;
    case propPort:
      port_ = value.AsInteger();
      return true;
    case propIPVersion: {
      const int v = value.AsInteger();
      if (v < ivIPv4 || v > ivIPBoth) throw EConvertError(Format(u"Invalid value %d", {v}));
      ipVersion_ = static_cast<TIPVersion>(v);
      return true;
    }
    case propQuotedIdentifier: {
      const bool on = value.AsBoolean();
      if (on != Options.QuotedIdentifier) SetQuotedIdentifier(on);
      Options.QuotedIdentifier = on;
      return true;
    }
    case propProvider: {
      const int v = value.AsInteger();
      if (v < prAuto || v > prMSOLEDB) throw Exception(SOnlyDirectModeSupported);
      SetProvider(static_cast<TMSProvider>(v));
      return true;
    }
    default:
      return TKXConnection::SetProp(prop, value);
  }
}

bool TMSSQLConnection::GetProp(int prop, Variant& value) const {
  value = Unassigned();
  if (const TOptionField* f = FindOption(prop)) {
    if (f->GetToBase) return TKXConnection::GetProp(prop, value);
    value = f->Get(Options);
    return true;
  }
  switch (prop) {
    case propDatabase: value = CurrentDatabase(); return true;
    case propPort: value = port_; return true;
    case propIPVersion: value = int(ipVersion_); return true;
    case propQuotedIdentifier: value = Options.QuotedIdentifier; return true;
    case propProvider: value = int(provider_); return true;
    default: return TKXConnection::GetProp(prop, value);
  }
}

String MSIsolationLevelSQL(int level) {
  switch (level) {
    case ilReadCommitted: return String();
    case ilReadUncommitted: return u"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
    case ilRepeatableRead: return u"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
    case ilIsolated: return u"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
    case ilSnapshot: return u"SET TRANSACTION ISOLATION LEVEL SNAPSHOT";
    default: throw Exception(Format(u"Unsupported isolation level %d", {level}));
  }
}

// ---------------------------------------------------------------- SQL Server info

bool TMSSQLInfo::IsQuoted(const String& value) const {
  return value.size() >= 2 && ((value.front() == u'[' && value.back() == u']') ||
                               (value.front() == u'"' && value.back() == u'"'));
}

void TMSSQLInfo::NamesFromList(const String& list, TStrings& names, bool normalizedName, char16_t) const {
  TSQLInfo::NamesFromList(list, names, normalizedName, u',');
}

void TMSSQLInfo::SplitObjectName(const String& name, String& dataBase, String& owner, String& objName) const {
  dataBase.clear();
  owner.clear();
  objName.clear();
  TSQLObjectName info;
  TSQLInfo::SplitObjectName(name, info);
  dataBase = info.Catalog;
  owner = info.Schema;
  objName = info.Name;
}

String MSQuotedLiteral(const String& value) { return u"'" + StringReplaceAll(value, u"'", u"''") + u"'"; }
