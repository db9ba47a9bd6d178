// The SQL Server components: the connection component with its options, the
// transaction base, and the routines the connect dialogs and the design-time package
// call. Sections: globals; connection options; connection; transaction; routines.
// (Datasets and the SQL command component join this module in sections of their own.)
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "base/KXConnectionString.h"
#include "base/YKAccess.h"
#include "rtl/RtlDataSource.h"
#include "sqlserver/MSClasses.h"
#include "sqlserver/MSPropIds.h"

// The base framework's isolation levels (sqlserver/Tds7Requests.h).
enum TKXIsolationLevel : int;

// ---------------------------------------------------------------- globals

// Set by a dialog package: the class of the connect dialog the connection shows for
// its login prompt; nullptr until then.
extern TConnectDialogClass (*DefConnectDialogClassProc)();
// Written by the design-time package with the project's output folder.
extern String CurrentProjectOutputDir;
// The dataset updater's switch for running its statements without a result set;
// on after start-up.
extern bool UseUpdateOptimization;

// The module's start-up and shut-down. A static object of this module runs them
// once during static initialisation and destruction of the program; calls may nest
// (a host that starts the module itself), and only the outermost pair acts: start-up
// sets UseUpdateOptimization and clears the connection pools, shut-down clears
// CurrentProjectOutputDir.
void MSAccessInitialization();
// The compact database Name inside the folder: one path separator between them.
String DesignTimeDatabasePath(const String& outputDir, const String& name);
void MSAccessFinalization();

class TCustomMSConnection;
class TMSConnection;
class TCustomMSDataSet;

// ---------------------------------------------------------------- connection options

// The numeric-field choice of a connection: 0 the default, 1 BCD, 2 FMTBCD.
enum TYKNumericType : uint8_t { ntFloat, ntBCD, ntFmtBCD };

// How a connection option reaches a provider connection.
enum TMSOptionPush : uint8_t {
  opNotPushed,
  opPushBase,         // with the settings of every new provider connection
  opPushConnect,      // with the settings given on connecting (after a pooled connection's own)
  opPushLockTimeout,  // as the lock-time-out pair (PushLockTimeout)
};
// Which SQL Server connections read and write an option in their connection string.
enum TMSOptionParam : uint8_t {
  opParamMS,           // TMSConnection only
  opParamAll,          // every SQL Server connection
  opParamAllWriteOnly, // TMSConnection reads and writes it, the others only take it from the text
};

// One option of the connection options, declared once. Its value is read and written
// through the published property Name (RtlTypInfo); everything else the components do
// with an option (AssignTo, the pushes to the provider connection, the connection
// string, the pool key, the setter's guard and push) reads this row.
struct TMSConnectionOption {
  const char16_t* Name;             // the published property of the options
  int Id;                           // the provider property id
  const char16_t* Key;              // TMSConnection's connection-string key; nullptr: none
  TConnectionStringParamType Type;  // its type in the connection string
  Variant Default;
  bool NeedsInactive;               // a change raises while the connection is open
  TMSOptionPush Push;
  bool PoolKey;                     // part of the pool key
  bool Assigned;                    // copied by AssignTo
  TMSOptionParam Param;
};
// Every connection option, the options of TCustomMSConnectionOptions first.
const std::vector<TMSConnectionOption>& MSConnectionOptions();
// The row of the provider id; nullptr for an id no option has.
const TMSConnectionOption* FindMSConnectionOption(int id);
// The row of the provider id, which must have one.
const TMSConnectionOption& MSConnectionOption(int id);
// An option's value of field type T from the variant form rows and providers hold.
template <class T>
T MSOptionFromVariant(const Variant& v) {
  if constexpr (std::is_same_v<T, String>)
    return v.AsString();
  else if constexpr (std::is_same_v<T, bool>)
    return v.AsBoolean();
  else
    return T(v.AsInteger());
}
// The row's default as the option's field holds it: the one place a default is spelled
// is its row (the fields start from it, the published metadata declares it).
template <class T>
T MSConnectionOptionDefault(int id) {
  return MSOptionFromVariant<T>(MSConnectionOption(id).Default);
}

class TCustomMSConnectionOptions : public TYKConnectionOptions {
  RTL_PUBLISHED(TCustomMSConnectionOptions)
 public:
  explicit TCustomMSConnectionOptions(TCustomMSConnection* owner);

  bool QuotedIdentifier() const { return FQuotedIdentifier; }
  void SetQuotedIdentifier(bool v) { Change(FQuotedIdentifier, v, propQuotedIdentifier); }
  bool Encrypt() const { return FEncrypt; }
  void SetEncrypt(bool v) { Change(FEncrypt, v, propEncrypt); }
  TMSProvider Provider() const { return FProvider; }
  // Only prAuto and prDirect: any other value raises before anything is compared.
  void SetProvider(TMSProvider v);
  TIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIPVersion v) { Change(FIPVersion, v, propIPVersion); }
  TCompactVersion CompactVersion() const { return FCompactVersion; }
  void SetCompactVersion(TCompactVersion v) { Change(FCompactVersion, v, propCompactVersion); }
  TNativeClientVersion NativeClientVersion() const { return FNativeClientVersion; }
  void SetNativeClientVersion(TNativeClientVersion v) { Change(FNativeClientVersion, v, propNativeClientVersion); }
  // Milliseconds; below 1 no lock time-out is set after login.
  int32_t DefaultLockTimeout() const { return FDefaultLockTimeout; }
  void SetDefaultLockTimeout(int32_t v);
  bool UseWideMemos() const { return FUseWideMemos; }
  void SetUseWideMemos(bool v) { Change(FUseWideMemos, v, propWideMemos); }
  bool ForceCreateDatabase() const { return FForceCreateDatabase; }
  void SetForceCreateDatabase(bool v) { Change(FForceCreateDatabase, v, propForceCreateDatabase); }
  TYKNumericType NumericType() const;
  void SetNumericType(TYKNumericType v);

  // Whether these options have the row's property; its value, and a new value for it
  // (through the published property, so with the setter's rules).
  bool HasOption(const TMSConnectionOption& option) const;
  Variant OptionValue(const TMSConnectionOption& option) const;
  void SetOptionValue(const TMSConnectionOption& option, const Variant& value);
  // Whether level (an options class) itself declares the row's property.
  static bool DeclaresOption(const TClassInfo& level, const TMSConnectionOption& option);
  // Pushes the rows pushed when (opPushBase: with the lock-time-out pair), of level only
  // (nullptr: of every level), in table order.
  void PushOptions(TKXConnection& c, TMSOptionPush when, const TClassInfo* level = nullptr) const;

  // The lock-time-out pair: propSetLockTimeout false, or propSetLockTimeout true and
  // propDefaultLockTimeout the value.
  void PushLockTimeout(TKXConnection& c) const;

 protected:
  void AssignTo(TPersistent* dest) const override;
  // The setter rule: nothing when unchanged; else the guard (the connection must be
  // closed, when the option's row says so), the value stored and pushed to an existing
  // provider connection.
  template <class T>
  void Change(T& field, T value, int prop);

  TCustomYKConnection& OwnerConnection() const { return *Owner(); }

 private:
  bool FQuotedIdentifier = MSConnectionOptionDefault<bool>(propQuotedIdentifier);
  bool FEncrypt = MSConnectionOptionDefault<bool>(propEncrypt);
  TMSProvider FProvider = MSConnectionOptionDefault<TMSProvider>(propProvider);
  TIPVersion FIPVersion = MSConnectionOptionDefault<TIPVersion>(propIPVersion);
  TCompactVersion FCompactVersion = MSConnectionOptionDefault<TCompactVersion>(propCompactVersion);
  TNativeClientVersion FNativeClientVersion = MSConnectionOptionDefault<TNativeClientVersion>(propNativeClientVersion);
  int32_t FDefaultLockTimeout = MSConnectionOptionDefault<int32_t>(propDefaultLockTimeout);
  bool FUseWideMemos = MSConnectionOptionDefault<bool>(propWideMemos);
  bool FForceCreateDatabase = MSConnectionOptionDefault<bool>(propForceCreateDatabase);
};

class TMSConnectionOptions : public TCustomMSConnectionOptions {
  RTL_PUBLISHED(TMSConnectionOptions)
 public:
  using TCustomMSConnectionOptions::TCustomMSConnectionOptions;

  const String& Language() const { return FLanguage; }
  void SetLanguage(const String& v) { Change(FLanguage, v, propLanguage); }
  bool PersistSecurityInfo() const { return FPersistSecurityInfo; }
  void SetPersistSecurityInfo(bool v) { Change(FPersistSecurityInfo, v, propPersistSecurityInfo); }
  bool AutoTranslate() const { return FAutoTranslate; }
  void SetAutoTranslate(bool v) { Change(FAutoTranslate, v, propAutoTranslate); }
  const String& NetworkLibrary() const { return FNetworkLibrary; }
  void SetNetworkLibrary(const String& v) { Change(FNetworkLibrary, v, propNetworkLibrary); }
  const String& ApplicationName() const { return FApplicationName; }
  void SetApplicationName(const String& v) { Change(FApplicationName, v, propApplicationName); }
  const String& WorkstationID() const { return FWorkstationID; }
  void SetWorkstationID(const String& v) { Change(FWorkstationID, v, propWorkstationID); }
  int32_t PacketSize() const { return FPacketSize; }
  void SetPacketSize(int32_t v) { Change(FPacketSize, v, propPacketSize); }
  const String& InitialFileName() const { return FInitialFileName; }
  void SetInitialFileName(const String& v) { Change(FInitialFileName, v, propInitialFileName); }
  bool MultipleActiveResultSets() const { return FMultipleActiveResultSets; }
  void SetMultipleActiveResultSets(bool v) { Change(FMultipleActiveResultSets, v, propMultipleActiveResultSets); }
  const String& FailoverPartner() const { return FFailoverPartner; }
  void SetFailoverPartner(const String& v) { Change(FFailoverPartner, v, propFailoverPartner); }
  bool TrustServerCertificate() const { return FTrustServerCertificate; }
  void SetTrustServerCertificate(bool v) { Change(FTrustServerCertificate, v, propTrustServerCertificate); }
  TApplicationIntent ApplicationIntent() const { return FApplicationIntent; }
  void SetApplicationIntent(TApplicationIntent v) { Change(FApplicationIntent, v, propApplicationIntent); }
  bool MultipleConnections() const { return FMultipleConnections; }
  void SetMultipleConnections(bool v) { Change(FMultipleConnections, v, propMultipleConnections); }
  bool MultiSubnetFailover() const { return FMultiSubnetFailover; }
  void SetMultiSubnetFailover(bool v) { Change(FMultiSubnetFailover, v, propMultiSubnetFailover); }

 protected:
  // Form files: "CompactVersion" by its identifier (written under prCompact only);
  // the misspelt "NativeClientVerison" of old files read into NativeClientVersion.
  void DefineProperties(TFiler& filer) override;

 private:
  String FLanguage = MSConnectionOptionDefault<String>(propLanguage);
  bool FPersistSecurityInfo = MSConnectionOptionDefault<bool>(propPersistSecurityInfo);
  bool FAutoTranslate = MSConnectionOptionDefault<bool>(propAutoTranslate);
  String FNetworkLibrary = MSConnectionOptionDefault<String>(propNetworkLibrary);
  String FApplicationName = MSConnectionOptionDefault<String>(propApplicationName);
  String FWorkstationID = MSConnectionOptionDefault<String>(propWorkstationID);
  int32_t FPacketSize = MSConnectionOptionDefault<int32_t>(propPacketSize);
  String FInitialFileName = MSConnectionOptionDefault<String>(propInitialFileName);
  bool FMultipleActiveResultSets = MSConnectionOptionDefault<bool>(propMultipleActiveResultSets);
  String FFailoverPartner = MSConnectionOptionDefault<String>(propFailoverPartner);
  bool FTrustServerCertificate = MSConnectionOptionDefault<bool>(propTrustServerCertificate);
  TApplicationIntent FApplicationIntent = MSConnectionOptionDefault<TApplicationIntent>(propApplicationIntent);
  bool FMultipleConnections = MSConnectionOptionDefault<bool>(propMultipleConnections);
  bool FMultiSubnetFailover = MSConnectionOptionDefault<bool>(propMultiSubnetFailover);
};

// ---------------------------------------------------------------- connection

class TCustomMSConnection : public TCustomYKConnection {
  RTL_PUBLISHED(TCustomMSConnection)
 public:
  explicit TCustomMSConnection(TComponent* owner = nullptr);
  ~TCustomMSConnection() override;

  const String& Database() const { return FDatabase; }
  // Whether this is a Compact Edition connection (the compact class, or the provider choice).
  virtual bool IsCompact() const { return Options().Provider() == prCompact; }
  // Nothing when unchanged; else stored and pushed (propDatabase) to an existing provider connection
  // (a compact connection disconnects first; at design time a name beginning with "." is
  // pushed inside CurrentProjectOutputDir, the stored name staying as it is).
  // A name set here is asked for, also when it equals the one the server reported.
  void SetDatabase(const String& value);
  // The default transaction's level; a change is pushed (propIsolationLevel) to an existing provider connection.
  TKXIsolationLevel IsolationLevel();
  void SetIsolationLevel(TKXIsolationLevel level);
  TCustomMSConnectionOptions& Options() const { return static_cast<TCustomMSConnectionOptions&>(BaseOptions()); }
  void SetOptions(const TCustomMSConnectionOptions& v) { Options().Assign(&v); }

  // The provider connection, or nullptr.
  TMSSQLConnection* MSConnection() const { return static_cast<TMSSQLConnection*>(IConnection()); }
  // Read from the provider connection; a closed component connects for the reading and
  // disconnects again.
  String GetClientVersion();
  String GetServerVersion();
  int GetServerMajorVer();

  TConnectionFactory GetIConnectionClass() const override;
  TCommandFactory GetICommandClass() const override;
  TRecordSetFactory GetIRecordSetClass() const override;
  TTransactionFactory GetITransactionClass() const override;
  // TTDS7MetaData, or TTDS7MetaData2000 on a connected server of major version 8 or older.
  TMetaDataFactory GetIMetaDataClass() const override;
  TConnectionParametersFactory GetConnectionParametersClass() const override;
  TPoolManagerAccessor GetConnectionPoolingManagerClass() const override;
  TSQLMonitorClass SQLMonitorClass() const override;
  // DefConnectDialogClassProc's class; nullptr while no dialog package set it.
  TConnectDialogClass ConnectDialogClass() const override;
  String DefaultTableSchema() const override { return u"dbo"; }
  String ParamMarker(const String& name) const override { return u"@" + name; }
  // A new TMSSQL without owner on this connection. (MSSQL.cpp)
  std::unique_ptr<TCustomYKSQL> CreateSQL() override;
  // A TMSQuery on this connection (MSDump.cpp).
  std::unique_ptr<TCustomYKDataSet> CreateDataSet() override;
  // Opening several datasets with one batch needs a record set that hands the batch's
  // next result to another dataset, which the TDS record set cannot do: this refuses,
  // before anything is sent or any handler runs, with SOpenDatasetsNotSupported (after
  // the cursor-type check of each dataset). An empty list does nothing.
  void OpenDatasets(const std::vector<TCustomMSDataSet*>& dataSets);

 protected:
  std::unique_ptr<TYKConnectionOptions> CreateOptions() override;
  std::unique_ptr<TKXConnectionStringBuilder> CreateConnectionStringBuilder() override;
  std::unique_ptr<TYKTransaction> CreateTransaction() override;
  Variant GetConnectionStringParam(int code) override;
  void SetConnectionStringParam(int code, const Variant& value) override;
  // Also takes the server's current database when Database is empty.
  void DoConnect() override;
  bool IsConnectionLost(const std::exception& e) const override;
  void SetBaseConnectionProps(TKXConnection& c) override;
  void SetConnectionProps(TKXConnection& c) override;
  void SetConnectionParameters(TKXConnectionParameters& params) override;
  // Pushes Database (propDatabase) again to the new provider connection.
  void SetIConnection(std::unique_ptr<TKXConnection> connection) override;
  // A session moved by USE goes back to Database (the one asked for, or the login's as
  // the server reported it); one that cannot is disconnected.
  void ResetPooledConnection(TKXConnection& connection) override;
  void AssignTo(TPersistent* dest) const override;
  void AssignConnectOptions(const TCustomYKConnection& source) override;
  String DatabaseNamesSQL() const override;
  String TableNamesSQL(bool allTables, bool onlyTables) const override;

 private:
  String FDatabase;
  // FDatabase is what the server reported on connecting, not what was asked: the pool key
  // keeps the empty name, so that the session goes back to the same pool.
  bool FDatabaseFromServer = false;
};

class TMSConnection : public TCustomMSConnection {
  RTL_PUBLISHED(TMSConnection)
 public:
  using TInfoMessageEvent = std::function<void(TMSConnection* sender, EYKError& e)>;

  explicit TMSConnection(TComponent* owner = nullptr);
  ~TMSConnection() override;

  TMSAuthentication Authentication() const { return FAuthentication; }
  // A change disconnects first.
  void SetAuthentication(TMSAuthentication v);
  int32_t Port() const { return FPort; }
  // A change disconnects first.
  void SetPort(int32_t v);
  int32_t ConnectionTimeout() const { return FConnectionTimeout; }
  void SetConnectionTimeout(int32_t v);
  TMSConnectionOptions& Options() const { return static_cast<TMSConnectionOptions&>(BaseOptions()); }
  void SetOptions(const TMSConnectionOptions& v) { Options().Assign(&v); }

  // Server messages that are not errors, after the SQL monitor has seen them.
  TInfoMessageEvent OnInfoMessage;

  // The server process id of the connection ("SET :Result = @@SPID"), asked once per
  // provider connection: a disconnect or another provider connection asks again.
  int GetSPID();
  // Logs in with the current password as the old one, changing it to newPassword; a
  // closed component is closed again afterwards.
  void ChangePassword(const String& newPassword);
  void DoInfoMessage(EYKError& e);

 protected:
  std::unique_ptr<TYKConnectionOptions> CreateOptions() override;
  std::unique_ptr<TKXConnectionStringBuilder> CreateConnectionStringBuilder() override;
  Variant GetConnectionStringParam(int code) override;
  void SetConnectionStringParam(int code, const Variant& value) override;
  void SetBaseConnectionProps(TKXConnection& c) override;
  void SetConnectionParameters(TKXConnectionParameters& params) override;
  // Binds the provider connection's information messages to DoInfoMessage.
  void SetIConnection(std::unique_ptr<TKXConnection> connection) override;
  void DoConnect() override;
  void DoDisconnect() override;
  void AssignTo(TPersistent* dest) const override;

 private:
  TMSAuthentication FAuthentication = auServer;
  int32_t FPort = 1433;
  int32_t FConnectionTimeout = 15;
  int32_t FSPID = -1;
  // Set by a login, cleared when a connection string is set: while PersistSecurityInfo is
  // off, the connection string read back after a login carries no password.
  bool FLoggedIn = false;
};

// ---------------------------------------------------------------- transaction

class TCustomMSTransaction : public TYKTransaction {
 public:
  using TYKTransaction::TYKTransaction;
  // TTDS7Transaction for type 0; the base's choice otherwise.
  TTransactionFactory GetITransactionClass() const override;
  TSQLMonitorClass SQLMonitorClass() const override;
};

// ---------------------------------------------------------------- data source

// The data source the palette offers beside the SQL Server datasets.
class TMSDataSource : public TDataSource {
  RTL_PUBLISHED(TMSDataSource)
 public:
  using TDataSource::TDataSource;
};

// ---------------------------------------------------------------- routines

// The SQL Server instances the Browser services on the network report.
void GetServerList(TStrings& list);
// The connection's database and table names; nothing for a nil connection.
void GetDatabasesList(TCustomMSConnection* connection, TStrings& list);
void GetTablesList(TCustomMSConnection* connection, TStrings& list);

// The command component and its parameters are in sqlserver/MSSQL.h, the datasets in
// sqlserver/MSDataSet.h (both include this header).
