/*
 * Runs a SQL Server session over TDS and holds the rules that turn options, parameters and
 * metadata requests into what that session needs. Connect obtains a connector, logs in, then sends
 * a setup batch; later statements reach the server through that connector, which RequireConnector
 * insists on. The connector is either owned or borrowed from another connection, and
 * NativeConnection tells the two apart wherever it might be closed. Options are read and written
 * by property id through one table. The remaining code is mostly stateless: name quoting, batch
 * text, OLE DB codes, and catalog queries whose text depends on server version and edition.
 */
#include "sqlserver/MSClasses.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSConsts.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Requests.h"
#include "sqlserver/Tds7Transaction.h"

namespace {

constexpr const char16_t* kUnit = u"MSClasses";

// --- the options record by property id ---

constexpr int OrdinalCount(TApplicationIntent) { return 2; }
constexpr int OrdinalCount(TMSAuthentication) { return 2; }
constexpr int OrdinalCount(TCompactVersion) { return 4; }
constexpr int OrdinalCount(TMSInitMode) { return 4; }
constexpr int OrdinalCount(TNativeClientVersion) { return 4; }
constexpr int OrdinalCount(TCompactCommitMode) { return 2; }

// The branch is chosen at compile time from the field's own type, so an option's conversion
// follows from its declaration in the options record and the table below names no types.
template <class T>
void FromVariant(T& field, const Variant& v) {
  if constexpr (std::is_same_v<T, String>) {
    field = v.AsString();
  } else if constexpr (std::is_same_v<T, bool>) {
    field = v.AsBoolean();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    // Read as 64 bits first, so values above 2147483647 still reach the unsigned field; the cast
    // then keeps the low 32 bits.
    field = static_cast<uint32_t>(v.AsInt64());
  } else if constexpr (std::is_enum_v<T>) {
    const int ordinal = v.AsInteger();
    // The argument of OrdinalCount merely selects the overload for the enum; the result is an
    // exclusive upper bound. TCompactVersion accepts 0 to 3 and 4 raises. The check precedes the
    // assignment, so a bad value leaves the option as it was. An enum without an overload does not
    // compile.
    if (ordinal < 0 || ordinal >= OrdinalCount(T{})) throw EConvertError(Format(u"Invalid value %d", {ordinal}));
    field = static_cast<T>(ordinal);
  } else {
    field = v.AsInteger();
  }
}

// The reverse of FromVariant: strings and booleans keep their type, while enums and integers leave
// as a 32-bit integer, enums by ordinal.
template <class T>
Variant ToVariant(const T& field) {
  if constexpr (std::is_same_v<T, String> || std::is_same_v<T, bool>)
    return Variant(field);
  else
    return Variant(static_cast<int32_t>(field));
}

// One row of the options table: a property id with the pair of functions that write and read its
// field. Plain function pointers suffice because the lambdas supplied by KVOR_OPTION capture
// nothing.
struct TOptionField {
  int Id;
  bool GetToBase;  // GetProp leaves the id to the base connection
  void (*Set)(TMSSQLConnectionOptions&, const Variant&);
  Variant (*Get)(const TMSSQLConnectionOptions&);
};

// The field is named once per row, so the setter and getter cannot end up on different fields. Its
// declared type then selects the branch in FromVariant and ToVariant.
#define KVOR_OPTION(id, field, getToBase)                                                                  \
  TOptionField {                                                                                           \
    id, getToBase, [](TMSSQLConnectionOptions& o, const Variant& v) { FromVariant(o.field, v); },         \
        [](const TMSSQLConnectionOptions& o) { return ToVariant(o.field); }                               \
  }

// Searched from the top with the first match winning, so an id belongs here once. A row here also
// takes precedence over a case for the same id in SetProp and GetProp.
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

// Null means that the id is not a plain option; SetProp and GetProp then go on to their switch and
// from there to the base class.
const TOptionField* FindOption(int id) {
  for (const TOptionField& f : kOptionFields)
    if (f.Id == id) return &f;
  return nullptr;
}

const TMSSQLInfo kMSSQLInfo;

}  // namespace

// Bound to an object defined just above in the same source, so the object is constructed before
// this reference can be used by later initializers here.
const TMSSQLInfo& MSSQLInfo = kMSSQLInfo;

// ---------------------------------------------------------------- connection

TMSSQLConnection::TMSSQLConnection() { SetCurrentDatabase(String()); }

TMSSQLConnection::~TMSSQLConnection() = default;

TKXConnector* TMSSQLConnection::GetConnector() const { return connector_; }

// Gate for work that needs a connector: before the first Connect, or after SetProvider dropped the
// connector, the call stops with an assertion instead of following a null pointer.
TTDS7Connector& TMSSQLConnection::RequireConnector() const {
  RTL_ASSERT(connector_ != nullptr, kUnit);
  return *connector_;
}

// ownConnector_ holds the ownership while connector_ is the pointer the rest of the class uses.
// Keeping them apart lets AssignConnect aim connector_ at another connection's connector with
// ownConnector_ left empty.
void TMSSQLConnection::CreateConnector() {
  ownConnector_ = TTDSConnector::Create<TTDS7Connector>(this);
  connector_ = ownConnector_.get();
}

// Prepares an existing connector for another login: the old session is closed before the settings
// are set up again.
void TMSSQLConnection::InitConnector() {
  connector_->Disconnect();
  connector_->InitConnectionSettings();
}

void TMSSQLConnection::Connect(const String& text) {
  // A broken link still counts as connected, so without this step the next line would return and
  // leave the caller with a dead session.
  if (IsLost()) Disconnect();
  if (GetConnected()) return;
  // A borrowed connector is neither created nor reset here; its settings belong to the connection
  // it came from. In that case connector_ must already be set, or RequireConnector below asserts.
  if (NativeConnection()) {
    if (connector_)
      InitConnector();
    else
      CreateConnector();
  }
  // One bound for the whole connect: TCP, PRELOGIN, TLS, LOGIN7, the login response and
  // the setup batch.
  TTDS7Connector& connector = RequireConnector();
  TTDSDeadlineScope deadline(&connector.Protocol(), &connector, Options.ConnectionTimeout, SLoginTimeoutExpired);
  connector.Connect();
  TKXConnection::Connect(text);
  InitConnection();
}

// Tells a session that the protocol found broken from one that was closed on purpose: the
// connected flag is still on in the first case and off in the second.
bool TMSSQLConnection::IsLost() const {
  return GetConnected() && connector_ && connector_->Protocol().Broken();
}

void TMSSQLConnection::Disconnect() {
  if (!GetConnected()) return;
  // The flag goes off before the connector is touched, so an error while closing still leaves this
  // object disconnected, and a repeated call returns at the first line.
  SetConnected(false);
  // A borrowed connector stays open, since the connection that owns it may still be using it.
  if (NativeConnection() && connector_) connector_->Disconnect();
}

// Brings a fresh session to the state the options ask for, with a single batch. The cached edition
// is dropped first because this login may have reached another server.
void TMSSQLConnection::InitConnection() {
  serverEdition_.clear();
  isSQLAzureEdition_ = false;
  // Set before the batch runs: the failure guard below calls Disconnect, which does nothing while
  // the flag is off, and the session would then stay open.
  SetConnected(true);
  String sql;
  // Each statement ends in ";" and a carriage return. With SetLockTimeout on and
  // DefaultLockTimeout 5000, for example, the batch gains "SET LOCK_TIMEOUT 5000;" and the return.
  const auto add = [&sql](const String& statement) { sql += statement + u";\r"; };
  add(u"SET NO_BROWSETABLE ON");
  if (!Options.QuotedIdentifier) add(u"SET QUOTED_IDENTIFIER OFF");
  if (Options.SetLockTimeout) add(u"SET LOCK_TIMEOUT " + IntToStr(Options.DefaultLockTimeout));
  // Read committed is the server's default and MSIsolationLevelSQL gives an empty string for it;
  // adding that would put a bare ";" into the batch.
  if (IsolationLevel() != ilReadCommitted) add(MSIsolationLevelSQL(IsolationLevel()));
  // A connection whose settings did not take is not handed out as connected.
  const auto disconnect = ScopeFail([this] { Disconnect(); });
  ExecuteSQL(sql);
}

void TMSSQLConnection::ExecuteSQL(const String& sql) { RequireConnector().ExecuteBatch(sql); }

std::unique_ptr<TKXTransaction> TMSSQLConnection::CreateTransaction() { return std::make_unique<TTDS7Transaction>(); }

std::unique_ptr<TKXCommand> TMSSQLConnection::CreateCommand() {
  auto command = std::make_unique<TTDS7Command>();
  command->SetConnection(this);
  InitCommandProp(*command);
  return command;
}

// The record set makes its own command first; the connection and the initial properties are then
// given to that command, as CreateCommand does for a standalone one.
std::unique_ptr<TKXRecordSet> TMSSQLConnection::CreateRecordSet() {
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->CreateCommand();
  rs->GetCommand()->SetConnection(this);
  InitCommandProp(*rs->GetCommand());
  return rs;
}

// Besides testing the type, this resets the cursor state of a matching command to inactive. A
// command of another kind is refused and left unchanged.
bool TMSSQLConnection::CheckCommand(TKXCommand& command) const {
  if (!dynamic_cast<TTDS7Command*>(&command)) return false;
  command.SetCursorState(csInactive);
  return true;
}

bool TMSSQLConnection::CheckRecordSet(const TKXRecordSet& recordSet) const {
  return dynamic_cast<const TTDS7RecordSet*>(&recordSet) != nullptr;
}

// Commands made here, standalone or inside a record set, start with the connection timeout as
// their command timeout.
void TMSSQLConnection::InitCommandProp(TKXCommand& command) const {
  command.SetProp(prCommandTimeout, Variant(int(Options.ConnectionTimeout)));
}

// Errors reach the caller, unlike in CheckIsValid, which turns them into a false result.
void TMSSQLConnection::Ping() { ExecuteSQL(u"SELECT 1"); }

// Answers whether the session still responds. Without a connection the answer is false and nothing
// is sent; otherwise a probe statement decides. A failed probe marks the connection invalid but
// does not disconnect it, so closing is left to the caller.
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

// Copies settings, not the session: the connector and the connected flag are not taken over from
// the source. AssignConnect builds on this and then adds the sharing.
void TMSSQLConnection::Assign(const TKXConnection& source) {
  const auto* src = dynamic_cast<const TMSSQLConnection*>(&source);
  RTL_ASSERT(src != nullptr, kUnit);
  AssignBase(source);
  host_ = src->host_;
  instanceName_ = src->instanceName_;
  port_ = src->port_;
  ipVersion_ = src->ipVersion_;
  browserPort_ = src->browserPort_;
  // Goes through SetProvider instead of a plain copy, because a different provider must also drop
  // the current connector and the connected flag.
  SetProvider(src->provider_);
  Options = src->Options;
}

// Makes this object a second user of the source's session. The same object is a no-op, and a null
// source just disconnects. The connector is held as a raw pointer, so the source has to keep it
// alive for as long as this object uses it.
void TMSSQLConnection::AssignConnect(TMSSQLConnection* source) {
  if (source == this) return;
  // Comes before NativeConnection is turned off below; in the other order Disconnect would take
  // this object's own connector for a borrowed one and not close it.
  Disconnect();
  if (!source) return;
  Assign(*source);
  ownConnector_.reset();
  connector_ = source->connector_;
  SetConnected(source->GetConnected());
  // From here on Disconnect and SetProvider leave the shared connector alone, and Connect reuses
  // it without resetting its settings.
  SetNativeConnection(false);
}

// Splits at the first backslash: "SRV\SQL1" gives host "SRV" and instance "SQL1". Without one, the
// search yields npos, so substr takes the whole name as the host and the instance is cleared,
// which also removes one left from an earlier name.
void TMSSQLConnection::SetServer(const String& name) {
  TKXConnection::SetServer(name);
  const size_t slash = name.find(u'\\');
  host_ = name.substr(0, slash);
  instanceName_ = slash == String::npos ? String() : name.substr(slash + 1);
}

void TMSSQLConnection::SetDatabase(const String& name) {
  // An empty name is refused on a live session, where there is no database to switch to; before
  // connecting it is accepted.
  if (GetConnected() && name.empty()) DatabaseError(SWrongDatabaseName);
  // Already there (as a pooled session handed out again is): no USE round trip. The
  // server reports every change of database, so the current one is known.
  if (GetConnected() && name == CurrentDatabase()) return;
  // The connector goes first: if the switch raises, the recorded current database still names the
  // one in use. With no connector yet, the name is just recorded.
  if (connector_) connector_->SetDatabase(name);
  SetCurrentDatabase(name);
}

void TMSSQLConnection::SetIsolationLevel(int level) {
  // Built before anything else happens, so an unsupported level raises with both the session and
  // the stored level unchanged.
  const String sql = MSIsolationLevelSQL(level);
  // The empty text for read committed is right for a new session but not here: one that was
  // serializable, say, must be told explicitly to go back. The level is stored after the server
  // has accepted it.
  if (GetConnected()) ExecuteSQL(sql.empty() ? String(u"SET TRANSACTION ISOLATION LEVEL READ COMMITTED") : sql);
  TKXConnection::SetIsolationLevel(level);
}

// Changes the live session without recording the choice; SetProp stores it in Options. While
// disconnected nothing is sent, and InitConnection applies the stored option at the next login.
void TMSSQLConnection::SetQuotedIdentifier(bool on) {
  if (GetConnected()) ExecuteSQL(on ? u"SET QUOTED_IDENTIFIER ON" : u"SET QUOTED_IDENTIFIER OFF");
}

void TMSSQLConnection::SetLockTimeout(int milliseconds) { ExecuteSQL(u"SET LOCK_TIMEOUT " + IntToStr(milliseconds)); }

// Two values are accepted, and repeating the current one keeps the session. A real change discards
// the connector and the connected flag, so a native connection builds a new connector at its next
// Connect.
void TMSSQLConnection::SetProvider(TMSProvider provider) {
  if (provider != prAuto && provider != prDirect) throw Exception(SOnlyDirectModeSupported);
  if (provider == provider_) return;
  provider_ = provider;
  // Destroys the connector if it is this object's own. A borrowed one is merely forgotten on the
  // next line and goes on serving its owner.
  if (NativeConnection()) ownConnector_.reset();
  connector_ = nullptr;
  SetConnected(false);
}

// The change is carried by a fresh login, with the old password in propOldPassword and the new one
// as the password. Success brings the connection back to the state it was in, open or closed; on
// failure the old password returns and the connection is not reopened.
void TMSSQLConnection::ChangePassword(const String& newPassword) {
  const bool wasConnected = GetConnected();
  const String oldPassword = Password();
  // Connect returns at once on a live session, so without this no login would take place and the
  // password would not change.
  Disconnect();
  SetProp(propOldPassword, Variant(oldPassword));
  SetPassword(newPassword);
  // Runs on success and failure alike: the old password must not stay in the options, or later
  // logins would again ask for a change. Guards run in reverse order, so on failure the password
  // is restored before this one acts.
  const auto finish = ScopeExit([&] {
    SetProp(propOldPassword, Variant(String()));
    if (!wasConnected) Disconnect();
  });
  const auto restore = ScopeFail([&] { SetPassword(oldPassword); });
  Connect(String());
}

String TMSSQLConnection::GetServerVersion() const { return RequireConnector().ServerVersion(); }

String TMSSQLConnection::GetServerVersionFull() const {
  return RequireConnector().ServerProductName() + u" " + RequireConnector().ServerVersion();
}

int TMSSQLConnection::ServerMajorVer() const { return RequireConnector().ServerMajorVersion(); }
String TMSSQLConnection::GetClientVersion() const { return RequireConnector().GetClientVersion(); }
String TMSSQLConnection::GetClientVersionFull() const { return RequireConnector().GetClientVersionFull(); }
int TMSSQLConnection::ClientMajorVer() const { return RequireConnector().GetClientMajorVersion(); }

// Asked from the server once and then served from the cache until the next login clears it. An
// empty answer is not remembered, so the following call asks again. A call that arrives while the
// query is still running gets the empty cached text instead of starting a second query.
String TMSSQLConnection::GetServerEdition() {
  if (serverEdition_.empty() && !inGetServerEdition_) {
    inGetServerEdition_ = true;
    const auto done = ScopeExit([this] { inGetServerEdition_ = false; });
    const std::vector<Variant> row =
        RequireConnector().ExecuteBatch(u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))");
    if (!row.empty()) serverEdition_ = VarToStr(row.front());
  }
  return serverEdition_;
}

bool TMSSQLConnection::IsSQLAzureEdition() {
  if (!isSQLAzureEdition_ && serverEdition_.empty()) isSQLAzureEdition_ = LowerCase(GetServerEdition()) == u"sql azure";
  return isSQLAzureEdition_;
}

// Tries the options table, then the properties that need more than a store, then the base class.
// Ids found in the table change the options record and send nothing to the server.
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
      // Checked before the cast so that ipVersion_ cannot hold a value outside its enum; on an
      // error the old setting remains.
      if (v < ivIPv4 || v > ivIPBoth) throw EConvertError(Format(u"Invalid value %d", {v}));
      ipVersion_ = static_cast<TIPVersion>(v);
      return true;
    }
    case propQuotedIdentifier: {
      const bool on = value.AsBoolean();
      // The server is told first: if the statement fails, the stored option still matches the
      // session. An unchanged value costs no round trip.
      if (on != Options.QuotedIdentifier) SetQuotedIdentifier(on);
      Options.QuotedIdentifier = on;
      return true;
    }
    case propProvider: {
      const int v = value.AsInteger();
      // Guards the cast against numbers outside the enum. SetProvider then narrows the choice
      // further and raises the same message for providers it does not support.
      if (v < prAuto || v > prMSOLEDB) throw Exception(SOnlyDirectModeSupported);
      SetProvider(static_cast<TMSProvider>(v));
      return true;
    }
    default:
      return TKXConnection::SetProp(prop, value);
  }
}

bool TMSSQLConnection::GetProp(int prop, Variant& value) const {
  // Cleared first so that a value left in the caller's variable cannot pass for the property's.
  value = Unassigned();
  if (const TOptionField* f = FindOption(prop)) {
    // SetProp writes these ids to the options record too, but reading them is the base class's
    // business, including whether the result is true.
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

// Shared by InitConnection and SetIsolationLevel. Empty text stands for the server's default
// level, and each caller has to handle it; an unknown level raises instead of being ignored.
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
  // The length test keeps front and back off an empty string and stops a lone double quote from
  // matching as both ends. The delimiters must be a pair: a name that opens with a bracket and
  // closes with a quote is not quoted.
  return value.size() >= 2 && ((value.front() == u'[' && value.back() == u']') ||
                               (value.front() == u'"' && value.back() == u'"'));
}

namespace {
// The words T-SQL reserves: as names they must stand in brackets.
const char16_t* const kReservedWords[] = {
    u"ADD", u"ALL", u"ALTER", u"AND", u"ANY", u"AS", u"ASC", u"AUTHORIZATION", u"BACKUP", u"BEGIN", u"BETWEEN",
    u"BREAK", u"BROWSE", u"BULK", u"BY", u"CASCADE", u"CASE", u"CHECK", u"CHECKPOINT", u"CLOSE", u"CLUSTERED",
    u"COALESCE", u"COLLATE", u"COLUMN", u"COMMIT", u"COMPUTE", u"CONSTRAINT", u"CONTAINS", u"CONTAINSTABLE",
    u"CONTINUE", u"CONVERT", u"CREATE", u"CROSS", u"CURRENT", u"CURRENT_DATE", u"CURRENT_TIME",
    u"CURRENT_TIMESTAMP", u"CURRENT_USER", u"CURSOR", u"DATABASE", u"DBCC", u"DEALLOCATE", u"DECLARE",
    u"DEFAULT", u"DELETE", u"DENY", u"DESC", u"DISK", u"DISTINCT", u"DISTRIBUTED", u"DOUBLE", u"DROP", u"DUMP",
    u"ELSE", u"END", u"ERRLVL", u"ESCAPE", u"EXCEPT", u"EXEC", u"EXECUTE", u"EXISTS", u"EXIT", u"EXTERNAL",
    u"FETCH", u"FILE", u"FILLFACTOR", u"FOR", u"FOREIGN", u"FREETEXT", u"FREETEXTTABLE", u"FROM", u"FULL",
    u"FUNCTION", u"GOTO", u"GRANT", u"GROUP", u"HAVING", u"HOLDLOCK", u"IDENTITY", u"IDENTITY_INSERT",
    u"IDENTITYCOL", u"IF", u"IN", u"INDEX", u"INNER", u"INSERT", u"INTERSECT", u"INTO", u"IS", u"JOIN", u"KEY",
    u"KILL", u"LEFT", u"LIKE", u"LINENO", u"LOAD", u"MERGE", u"NATIONAL", u"NOCHECK", u"NONCLUSTERED", u"NOT",
    u"NULL", u"NULLIF", u"OF", u"OFF", u"OFFSETS", u"ON", u"OPEN", u"OPENDATASOURCE", u"OPENQUERY",
    u"OPENROWSET", u"OPENXML", u"OPTION", u"OR", u"ORDER", u"OUTER", u"OVER", u"PERCENT", u"PIVOT", u"PLAN",
    u"PRECISION", u"PRIMARY", u"PRINT", u"PROC", u"PROCEDURE", u"PUBLIC", u"RAISERROR", u"READ", u"READTEXT",
    u"RECONFIGURE", u"REFERENCES", u"REPLICATION", u"RESTORE", u"RESTRICT", u"RETURN", u"REVERT", u"REVOKE",
    u"RIGHT", u"ROLLBACK", u"ROWCOUNT", u"ROWGUIDCOL", u"RULE", u"SAVE", u"SCHEMA", u"SECURITYAUDIT", u"SELECT",
    u"SEMANTICKEYPHRASETABLE", u"SEMANTICSIMILARITYDETAILSTABLE", u"SEMANTICSIMILARITYTABLE", u"SESSION_USER",
    u"SET", u"SETUSER", u"SHUTDOWN", u"SOME", u"STATISTICS", u"SYSTEM_USER", u"TABLE", u"TABLESAMPLE",
    u"TEXTSIZE", u"THEN", u"TO", u"TOP", u"TRAN", u"TRANSACTION", u"TRIGGER", u"TRUNCATE", u"TRY_CONVERT",
    u"TSEQUAL", u"UNION", u"UNIQUE", u"UNPIVOT", u"UPDATE", u"UPDATETEXT", u"USE", u"USER", u"VALUES",
    u"VARYING", u"VIEW", u"WAITFOR", u"WHEN", u"WHERE", u"WHILE", u"WITH", u"WITHIN", u"WRITETEXT",
};
}  // namespace

// The comparison ignores case, so a table called Order needs brackets as much as ORDER does.
bool TMSSQLInfo::QuotesNeeded(const String& value) const {
  if (TSQLInfo::QuotesNeeded(value)) return true;
  // A plain identifier from here on: only a reserved word needs brackets.
  for (const char16_t* word : kReservedWords)
    if (SameText(value, word)) return true;
  return false;
}

// The caller's separator is ignored and a comma is passed on in its place.
void TMSSQLInfo::NamesFromList(const String& list, TStrings& names, bool normalizedName, char16_t) const {
  TSQLInfo::NamesFromList(list, names, normalizedName, u',');
}

// Parts that the name lacks come back empty, as the outputs are cleared before parsing. For the
// same reason name must not be one of the three output strings.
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

// Doubling the inner quotes keeps the value inside its literal: O'Brien becomes 'O''Brien'.
String MSQuotedLiteral(const String& value) { return u"'" + StringReplaceAll(value, u"'", u"''") + u"'"; }

// ---------------------------------------------------------------- metadata kinds

namespace {

// Position is meaning here: the index of a name is the ordinal of its TMSMetaDataType, and both
// conversions below rely on it.
const String kMetaDataKindNames[] = {
    u"databases", u"tables", u"constraints", u"columns", u"indexes", u"indexcolumns", u"procedures",
    u"procedureparameters", u"columnprivileges", u"foreignkeys", u"primarykeys", u"linkedservers",
    u"servertypes", u"schemata", u"statistics", u"aliases", u"synonyms", u"views", u"systemtables",
    u"globaltemptables", u"localtemptables", u"systemviews", u"aliasesinfo", u"tablesinfo", u"synonymsinfo",
    u"systemtablesinfo", u"viewsinfo", u"globaltemptablesinfo", u"localtemptablesinfo", u"externaltablesinfo",
    u"systemviewsinfo", u"tableprivileges", u"assemblies", u"assemblydependencies", u"usertypes",
    u"xmlcollections", u"checkconstraints", u"checkconstraintsbytable", u"constraintcolumnusage",
    u"tablestatistics", u"tabletypes", u"tabletypeprimarykeys", u"tabletypecolumns",
};
// Catches a name added or removed without its enumerator. Two names in swapped places still
// compile, so the order has to be kept by hand.
static_assert(std::size(kMetaDataKindNames) == _otUnknown);

}  // namespace

// Case does not matter. A name that is not listed gives _otUnknown, which InternalGetMetaData
// passes on to the base class.
TMSMetaDataType ConvertToMetaDataType(const String& kindName) {
  for (size_t i = 0; i < std::size(kMetaDataKindNames); ++i)
    if (SameText(kindName, kMetaDataKindNames[i])) return TMSMetaDataType(i);
  return _otUnknown;
}

// The inverse of ConvertToMetaDataType. _otUnknown has no name and lies one past the end of the
// array, hence the assertion.
const String& MetaDataKindName(TMSMetaDataType kind) {
  RTL_ASSERT(kind < _otUnknown, kUnit);
  return kMetaDataKindNames[kind];
}

// ---------------------------------------------------------------- batch SQL

String TMSSQLCommandHelper::GetBatchSQL(const String& sql, int sqlType, const std::vector<TKXParamInfo>& paramsInfo,
                                        int iters) {
  // The positions count from the start of sql: shift them past the blanks trimmed off.
  const size_t lead = sql.size() - TrimLeft(sql).size();
  const String s = Trim(sql);
  const size_t length = s.size();
  std::vector<std::pair<size_t, size_t>> refs;
  for (const TKXParamInfo& p : paramsInfo) {
    // The first test guards the second: positions are unsigned, and one below lead would wrap to a
    // huge number when lead is subtracted. The end is exclusive and counts one past the reference.
    RTL_ASSERT(p.StartPosition >= lead && p.EndPosition - lead <= length && p.StartPosition <= p.EndPosition, kUnit);
    refs.emplace_back(p.StartPosition - lead, p.EndPosition - lead);
  }
  // Repeated statements are joined end to end, so each needs a terminator; one already present is
  // not doubled.
  const String end = !s.empty() && s.back() == u';' ? String() : String(u";");
  // The text from..to with every reference inside it replaced by "?".
  const auto replaced = [&](size_t from, size_t to) {
    // The parameter from doubles as a cursor that moves past each replaced reference. This needs
    // the references in ascending order without overlap, as they stand in the text.
    String out;
    for (const auto& [start, stop] : refs) {
      if (start < from || stop > to) continue;
      out += s.substr(from, start - from) + u"?";
      from = stop;
    }
    return out + s.substr(from, to - from);
  };
  String result;
  // A negative count is clamped to zero here, since converted to size_t it would request an
  // enormous buffer.
  result.reserve(length * size_t(std::max(iters, 0)));
  // An INSERT with parameters becomes one statement with many rows. "INSERT INTO T VALUES (:A,
  // :B)" run twice: the search goes back from the first reference to "(" at 21 and forward from
  // the last to ")" at 28, so the group is 21 to 29 and the result is "INSERT INTO T VALUES (?,
  // ?),(?, ?)".
  if (sqlType == lxINSERT && !refs.empty()) {
    size_t open = refs.front().first;
    while (open > 0 && s[open] != u'(') --open;
    size_t close = refs.back().second;
    while (close < length && s[close] != u')') ++close;
    // When no ")" follows, close has stopped at length, and the minimum keeps the group within the
    // text.
    const size_t groupEnd = std::min(close + 1, length);
    result = s.substr(0, open);
    for (int i = 0; i < iters; ++i) result += (i > 0 ? u"," : u"") + replaced(open, groupEnd);
    result += s.substr(groupEnd);
  } else if (sqlType == lxINSERT || sqlType == lxUPDATE || sqlType == lxDELETE) {
    // Other statements are repeated whole: "DELETE FROM T WHERE ID = :ID" run twice gives "DELETE
    // FROM T WHERE ID = ?;DELETE FROM T WHERE ID = ?;". An INSERT without parameters comes here
    // too, while other statement kinds yield an empty string.
    const String statement = replaced(0, length) + end;
    for (int i = 0; i < iters; ++i) result += statement;
  }
  return result;
}

// ---------------------------------------------------------------- parameters

namespace {

// XML is left out on purpose of this test; callers that treat it like a blob name dtXML
// themselves.
bool IsBlobType(int dataType) { return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo; }

// The integer's bytes, most significant first, for a value of an integer variant type.
bool IntegerBytes(const Variant& value, TBytes& bytes) {
  int size;
  switch (value.VarType()) {
    case varShortInt: case varByte: size = 1; break;
    case varSmallint: case varWord: size = 2; break;
    case varInteger: case varLongWord: size = 4; break;
    case varInt64: case varUInt64: size = 8; break;
    default: return false;
  }
  // An unsigned 64-bit value is read as such because its upper half does not fit a signed one.
  // Smaller negative values are sign-extended and then cut to size, so a varSmallint of -1 gives
  // FF FF.
  const uint64_t v = value.VarType() == varUInt64 ? value.AsUInt64() : uint64_t(value.AsInt64());
  bytes.resize(size_t(size));
  // This is the order in which T-SQL converts an integer to binary. For 258 as a varInteger, index
  // 2 shifts by 8 and gives 1, index 3 shifts by 0 and gives 2: 00 00 01 02.
  for (int i = 0; i < size; ++i) bytes[size_t(i)] = uint8_t(v >> (8 * (size - 1 - i)));
  return true;
}

}  // namespace

// For blob and XML parameters that hold a blob object, the object itself decides; the item flag
// counts for the rest, and also for a blob type that has no object yet.
bool TMSParamDesc::GetNull() const {
  const TBlob* blob = GetAsBlobRef();
  if ((IsBlobType(DataType) || DataType == dtXML) && blob) return blob->IsNull();
  return ItemNull(0);
}

void TMSParamDesc::SetNull(bool isNull) {
  // The blob is emptied along with the flag, because GetNull asks the blob and not the flag for
  // these types. Setting not null changes the flag alone.
  if (isNull && (IsBlobType(DataType) || DataType == dtXML))
    if (TBlob* blob = GetAsBlobRef()) blob->Clear();
  SetItemNull(0, isNull);
}

// A parameter holding a blob object returns its content as text, wide or ANSI according to the
// blob; null and plain values come back as stored.
Variant TMSParamDesc::GetValue() const {
  const TBlob* blob = GetAsBlobRef();
  if (GetNull() || !blob) return Value();
  return blob->IsUnicode() ? Variant(blob->AsWideString()) : Variant(blob->AsString());
}

// Brings a value to the form its declared type needs before the base class stores it. The order of
// the tests matters: null, empty and arrays of values leave first, so the conversions below see a
// single value that is present.
void TMSParamDesc::SetValue(const Variant& value) {
  const TVarType type = value.VarType();
  const bool byteArray = type == (varArray | varByte);
  if (type == (varArray | varVariant) || value.IsEmpty() || value.IsNull()) return TKXParam::SetValue(value);
  // Stores the whole day number and drops the time of day.
  if (DataType == dtDate) return TKXParam::SetValue(Variant(int32_t(value.AsDateTime())));
  if ((DataType == dtBytes || DataType == dtVarBytes) && !byteArray) {
    TBytes bytes;
    // An integer bound to a binary parameter becomes its bytes, not its digits; a string becomes
    // its ANSI bytes, and values of other types are stored unchanged. Byte arrays skip this block,
    // being in the right form already.
    if (IntegerBytes(value, bytes)) return TKXParam::SetValue(BytesToVariant(bytes));
    if (VarIsStr(value)) {
      const AnsiString text = UnicodeToAnsi(VarToStr(value));
      return TKXParam::SetValue(BytesToVariant(TBytes(text.Bytes.begin(), text.Bytes.end())));
    }
    return TKXParam::SetValue(value);
  }
  static constexpr int kInputConverted[] = {dtString, dtWideString, dtBytes, dtVarBytes,
                                            dtBlob,   dtMemo,       dtWideMemo, dtXML};
  // Blob types are converted for all directions, the others for input parameters. An in/out
  // dtString given the integer 5 thus keeps the integer, while an input one stores the text "5".
  const bool converted = (Direction == pdInput && std::find(std::begin(kInputConverted), std::end(kInputConverted),
                                                            DataType) != std::end(kInputConverted)) ||
                         IsBlobType(DataType);
  // Byte arrays and by-reference values pass through untouched; turning them into text would
  // replace the data or the reference itself.
  if (!converted || byteArray || (type & varByRef)) return TKXParam::SetValue(value);
  if (DataType == dtWideString || DataType == dtWideMemo || DataType == dtXML)
    return TKXParam::SetValue(Variant(value.AsString()));
  TKXParam::SetValue(Variant(UnicodeToAnsi(VarToStr(value))));
}

// ---------------------------------------------------------------- OLE DB codes

bool ConvertOLEDBTypeToInternalFormat(int oleDbType, const TOLEDBTypeMapping& m, int& dataType) {
  // An unknown code returns false and leaves dataType as it was, so the caller must test the
  // result. For the string codes IsLong selects a memo type, and a wide memo requires both
  // WideStrings and WideMemos.
  switch (oleDbType) {
    case 2: dataType = dtInt16; return true;                        // DBTYPE_I2
    case 3: case 18: case 19: dataType = dtInt32; return true;      // I4, UI2, UI4
    case 4: dataType = dtSingle; return true;                       // R4
    case 5: dataType = dtFloat; return true;                        // R8
    case 6: dataType = dtCurrency; return true;                     // CY
    case 7: case 135: case 146: dataType = dtDateTime; return true; // DATE, DBTIMESTAMP, DBTIMESTAMPOFFSET
    case 11: dataType = dtBoolean; return true;                     // BOOL
    case 12: dataType = dtVariant; return true;                     // VARIANT
    case 17: dataType = dtUInt8; return true;                       // UI1
    case 20: dataType = dtInt64; return true;                       // I8
    case 21: dataType = dtUInt64; return true;                      // UI8
    case 72: dataType = dtGuid; return true;                        // GUID
    case 128: dataType = m.IsLong ? dtBlob : m.FixedLength ? dtBytes : dtVarBytes; return true;  // BYTES
    case 129: dataType = m.IsLong ? dtMemo : dtString; return true;                              // STR
    case 130:                                                                                    // WSTR
      if (m.IsLong)
        dataType = m.WideStrings && m.WideMemos ? dtWideMemo : dtMemo;
      else
        dataType = m.WideStrings ? dtWideString : dtString;
      return true;
    case 131: {  // NUMERIC
      // Two ways lead to dtBCD, both needing EnableBCD: the sensible mapping for numbers that fit
      // 15 digits with 4 decimals, or no sensible mapping and no FMTBCD. With both of those on,
      // numeric(10,2) becomes dtBCD and numeric(18,6) dtFMTBCD; with FMTBCD off, the latter
      // becomes dtFloat.
      const bool bcd = m.EnableBCD && ((m.SensibleBCDMapping && m.Precision <= 15 && m.Scale <= 4) ||
                                       (!m.EnableFMTBCD && !m.SensibleBCDMapping));
      dataType = bcd ? dtBCD : m.EnableFMTBCD ? dtFMTBCD : dtFloat;
      return true;
    }
    case 132: dataType = dtBlob; return true;    // UDT
    case 133: dataType = dtDate; return true;    // DBDATE
    case 141: dataType = dtXML; return true;     // XML
    case 143: dataType = dtTable; return true;   // TABLE
    case 145: dataType = dtTime; return true;    // DBTIME2
    default: return false;
  }
}

// Unlike the type conversion above, a code outside these three raises an assertion instead of
// reporting failure.
int ConvertOLEDBParamTypeToKX(int oleDbParamType) {
  switch (oleDbParamType) {
    case 1: return pdInput;
    case 2: return pdInputOutput;
    case 4: return pdResult;
    default: throw EAssertionFailed(Format(u"Invalid value %d", {oleDbParamType}), kUnit, __LINE__);
  }
}

// ---------------------------------------------------------------- metadata statements

TMSSQLConnection& TMSSQLMetaData::GetConnection() const {
  // The statements here need the server version and edition, which the base connection type does
  // not offer, so a connection of another class is refused.
  auto* c = dynamic_cast<TMSSQLConnection*>(Connection());
  RTL_ASSERT(c != nullptr, kUnit);
  return *c;
}

TKXRecordBuffer& TMSSQLMetaData::InternalGetMetaData(const String& kind, const TStrings& restrictions) {
  const TMSMetaDataType type = ConvertToMetaDataType(kind);
  // Relies on the order of TMSMetaDataType: kinds placed after _otStoredProcParams are refused
  // before any query, so a new kind's place in the enum decides whether it is served. The edition
  // merely picks the message. Unknown names go to the base class.
  if (type > _otStoredProcParams && type < _otUnknown) {
    if (GetConnection().IsSQLAzureEdition()) throw Exception(SAzureNotSupportMetaDataKind);
    throw Exception(SUnsupportedMetaDataKind);
  }
  return TKXMetaData::InternalGetMetaData(kind, restrictions);
}

TKXRecordBuffer& TMSSQLMetaData::GetIndexes(const TStrings& r) {
  TMSSQLConnection& c = GetConnection();
  return OpenQuery(IndexesSQL(Restriction(r, u"TABLE_CATALOG"), Restriction(r, u"TABLE_SCHEMA"),
                              Restriction(r, u"TABLE_NAME"), Restriction(r, u"INDEX_NAME"), c.IsSQLAzureEdition(),
                              c.ServerMajorVer()))
      .Data();
}

TKXRecordBuffer& TMSSQLMetaData::GetConstraintColumns(const TStrings& r) {
  const String sql = ConstraintColumnsSQL(Restriction(r, u"TABLE_SCHEMA"), Restriction(r, u"TABLE_NAME"),
                                          Restriction(r, u"CONSTRAINT_NAME"), Restriction(r, u"COLUMN_NAME"),
                                          GetConnection().ServerMajorVer());
  // Empty text means that this server version has no such query. The caller then gets a set with
  // the same column names and no query is run, so code reading fields by name works in both cases.
  if (!sql.empty()) return OpenQuery(sql).Data();
  CreateFields({{u"TABLE_CATALOG", dtWideString, 128}, {u"TABLE_SCHEMA", dtWideString, 128},
                {u"TABLE_NAME", dtWideString, 128}, {u"CONSTRAINT_NAME", dtWideString, 128},
                {u"COLUMN_NAME", dtWideString, 128}, {u"COLUMN_POSITION", dtInt32, 0}});
  return MemData();
}

// These layouts give the result its column names and types. Name columns are 128 characters wide,
// the limit for SQL Server identifiers; a length of 0 goes with types that need none.
void TMSSQLMetaData::CreateTablesFields() {
  CreateFields({{u"TABLE_CATALOG", dtWideString, 128}, {u"TABLE_SCHEMA", dtWideString, 128},
                {u"TABLE_NAME", dtWideString, 128}, {u"TABLE_TYPE", dtWideString, 20},
                {u"DATE_CREATED", dtDateTime, 0}, {u"DATE_MODIFIED", dtDateTime, 0}});
}

// Default expressions can be long, so DEFAULT_VALUE is a wide memo and not a string of fixed
// width.
void TMSSQLMetaData::CreateColumnsFields() {
  CreateFields({{u"TABLE_CATALOG", dtWideString, 128}, {u"TABLE_SCHEMA", dtWideString, 128},
                {u"TABLE_NAME", dtWideString, 128}, {u"COLUMN_NAME", dtWideString, 128},
                {u"POSITION", dtInt32, 0}, {u"DATA_TYPE", dtInt32, 0}, {u"DATA_LENGTH", dtInt32, 0},
                {u"DATA_PRECISION", dtInt32, 0}, {u"DATA_SCALE", dtInt32, 0}, {u"NULLABLE", dtInt32, 0},
                {u"DEFAULT_VALUE", dtWideMemo, 0}});
}

void TMSSQLMetaData::CreateProceduresFields() {
  CreateFields({{u"PROCEDURE_CATALOG", dtWideString, 128}, {u"PROCEDURE_SCHEMA", dtWideString, 128},
                {u"PROCEDURE_NAME", dtWideString, 128}, {u"PROCEDURE_TYPE", dtWideString, 20},
                {u"DATE_CREATED", dtDateTime, 0}, {u"DATE_MODIFIED", dtDateTime, 0}, {u"OVERLOAD", dtInt32, 0}});
}

void TMSSQLMetaData::CreateProcedureParametersFields() {
  CreateFields({{u"PROCEDURE_CATALOG", dtWideString, 128}, {u"PROCEDURE_SCHEMA", dtWideString, 128},
                {u"PROCEDURE_NAME", dtWideString, 128}, {u"PARAMETER_NAME", dtWideString, 128},
                {u"POSITION", dtInt32, 0}, {u"DIRECTION", dtWideString, 10}, {u"DATA_TYPE", dtInt32, 0},
                {u"DATA_LENGTH", dtInt32, 0}, {u"DATA_PRECISION", dtInt32, 0}, {u"DATA_SCALE", dtInt32, 0}});
}

void TMSSQLMetaData::CreateIndexColumnsFields() {
  CreateFields({{u"TABLE_CATALOG", dtWideString, 128}, {u"TABLE_SCHEMA", dtWideString, 128},
                {u"TABLE_NAME", dtWideString, 128}, {u"INDEX_CATALOG", dtWideString, 128},
                {u"INDEX_SCHEMA", dtWideString, 128}, {u"INDEX_NAME", dtWideString, 128},
                {u"COLUMN_NAME", dtWideString, 128}, {u"COLUMN_POSITION", dtInt32, 0},
                {u"SORT_ORDER", dtWideString, 4}});
}

// Schemas became separate from users in version 9, so version 8 and older resolve the owner id
// with user_name.
String TMSSQLMetaData::GetSchemaNameFunc(int serverMajorVersion) {
  return serverMajorVersion >= 9 ? u"schema_name" : u"user_name";
}

// Appends one equality test to a growing condition. Brackets or quotes are taken off first, as the
// catalog stores bare names: "[dbo]" for TABLE_SCHEMA yields TABLE_SCHEMA = 'dbo'. A blank value
// adds nothing and so matches all rows. The text has no leading WHERE or AND, which callers
// supply.
void TMSSQLMetaData::AddWhere(String& conditions, const String& name, const String& value) {
  const String v = MSSQLInfo.UnQuote(Trim(value));
  if (v.empty()) return;
  if (!conditions.empty()) conditions += u" AND ";
  conditions += name + u" = " + MSQuotedLiteral(v);
}

String TMSSQLMetaData::IndexesSQL(const String& catalog, const String& schema, const String& table,
                                  const String& index, bool azure, int serverMajorVersion) {
  const String schemaFunc = azure ? String(u"schema_name") : GetSchemaNameFunc(serverMajorVersion);
  String where;
  AddWhere(where, schemaFunc + u"(o.uid)", schema);
  AddWhere(where, u"o.name", table);
  AddWhere(where, u"x.name", index);
  // The join condition already stands in the WHERE clause, so the filters follow with AND; with no
  // filters nothing may be appended.
  const String conditions = where.empty() ? String() : u" AND " + where;
  // This form reads is_unique from sys.indexes and stays in the current database: the catalog
  // restriction is not used and db_name() fills both catalog columns.
  if (azure)
    return u"SELECT \r\n  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
           u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
           u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n  CAST(db_name() AS VARCHAR(128)) AS INDEX_CATALOG,\r\n"
           u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
           u"  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n  CASE x.is_unique \r\n    WHEN 0 THEN 0 ELSE 1 \r\n"
           u"  END AS [UNIQUE] \r\nFROM sysobjects o, sys.indexes x \r\nWHERE \r\n  o.id = x.object_id \r\n"
           u"  AND o.xtype <> 'S' \r\n  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n  " +
           conditions + u" \r\nORDER BY o.uid, o.name, x.name";
  const String db = MSSQLInfo.UnQuote(Trim(catalog));
  // With a catalog the column is a literal and the system tables are prefixed with the quoted
  // database name and "..", which leaves the schema to its default. Without one, both refer to the
  // current database.
  const String catalogColumn = db.empty() ? String(u"CAST(db_name() AS VARCHAR(128))") : MSQuotedLiteral(db);
  const String prefix = db.empty() ? String() : MSSQLInfo.Quote(db) + u"..";
  const String schemaColumn = u"CAST(" + schemaFunc + u"(o.uid) AS VARCHAR(128))";
  // Bit 2 of sysindexes.status marks a unique index: a status of 18 gives 18 & 2 = 2 and so UNIQUE
  // 1, while 16 gives 0. Names starting with _WA_Sys_ are left out, since they are statistics the
  // server created by itself and not indexes.
  return u"SELECT \r\n  " + catalogColumn + u" AS TABLE_CATALOG,\r\n  " + schemaColumn +
         u" AS TABLE_SCHEMA,\r\n  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n  " + catalogColumn +
         u" AS INDEX_CATALOG,\r\n  " + schemaColumn +
         u" AS INDEX_SCHEMA,\r\n  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
         u"  CASE WHEN (x.status & 2) <> 0 THEN 1 ELSE 0 END AS [UNIQUE] \r\nFROM " +
         prefix + u"sysobjects o, " + prefix +
         u"sysindexes x \r\nWHERE \r\n  o.id = x.id \r\n  AND o.xtype <> 'S' \r\n"
         u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n  " +
         conditions + u" \r\nORDER BY o.uid, o.name, x.name";
}

String TMSSQLMetaData::ConstraintColumnsSQL(const String& schema, const String& table, const String& constraint,
                                            const String& column, int serverMajorVersion) {
  // GetConstraintColumns takes the empty text as the sign to return an empty set.
  if (serverMajorVersion < 8) return String();
  String where;
  AddWhere(where, u"TABLE_SCHEMA", schema);
  AddWhere(where, u"TABLE_NAME", table);
  AddWhere(where, u"CONSTRAINT_NAME", constraint);
  AddWhere(where, u"COLUMN_NAME", column);
  // The aliases have to stay equal to the field names that GetConstraintColumns creates for older
  // servers. Here the filters are the whole WHERE clause, so the keyword is added when there is at
  // least one.
  return u"SELECT   TABLE_CATALOG AS TABLE_CATALOG,   TABLE_SCHEMA AS TABLE_SCHEMA,   TABLE_NAME AS TABLE_NAME,"
         u"   CONSTRAINT_NAME AS CONSTRAINT_NAME,   COLUMN_NAME AS COLUMN_NAME,   ORDINAL_POSITION AS COLUMN_POSITION"
         u" FROM information_schema.KEY_COLUMN_USAGE " +
         (where.empty() ? String() : u"WHERE " + where) +
         u" ORDER BY   TABLE_SCHEMA,   TABLE_NAME,   CONSTRAINT_NAME";
}
