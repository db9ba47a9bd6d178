// The SQL Server components: the connection component with its options, the
// transaction base, and the routines the connect dialogs and the design-time package
// call. Sections: globals; connection options; connection; transaction; routines.
// (Datasets and the SQL command component join this module in sections of their own.)
#pragma once

#include <cstdint>
#include <functional>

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

class TCustomMSConnectionOptions : public TYKConnectionOptions {
  RTL_PUBLISHED(TCustomMSConnectionOptions)
 public:
  explicit TCustomMSConnectionOptions(TCustomMSConnection* owner);

  bool QuotedIdentifier() const { return FQuotedIdentifier; }
  void SetQuotedIdentifier(bool v) { Change(FQuotedIdentifier, v, propQuotedIdentifier, false); }
  bool Encrypt() const { return FEncrypt; }
  void SetEncrypt(bool v) { Change(FEncrypt, v, propEncrypt, true); }
  TMSProvider Provider() const { return FProvider; }
  // Only prAuto and prDirect: any other value raises before anything is compared.
  void SetProvider(TMSProvider v);
  TIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIPVersion v) { Change(FIPVersion, v, propIPVersion, true); }
  TCompactVersion CompactVersion() const { return FCompactVersion; }
  void SetCompactVersion(TCompactVersion v) { Change(FCompactVersion, v, propCompactVersion, true); }
  TNativeClientVersion NativeClientVersion() const { return FNativeClientVersion; }
  void SetNativeClientVersion(TNativeClientVersion v) { Change(FNativeClientVersion, v, propNativeClientVersion, true); }
  // Milliseconds; below 1 no lock time-out is set after login.
  int32_t DefaultLockTimeout() const { return FDefaultLockTimeout; }
  void SetDefaultLockTimeout(int32_t v);
  bool UseWideMemos() const { return FUseWideMemos; }
  void SetUseWideMemos(bool v) { Change(FUseWideMemos, v, propWideMemos, false); }
  bool ForceCreateDatabase() const { return FForceCreateDatabase; }
  void SetForceCreateDatabase(bool v) { Change(FForceCreateDatabase, v, propForceCreateDatabase, false); }
  TYKNumericType NumericType() const;
  void SetNumericType(TYKNumericType v);

  // The lock-time-out pair: 1064 false, or 1064 true and 1053 the value.
  void PushLockTimeout(TKXConnection& c) const;

 protected:
  void AssignTo(TPersistent* dest) const override;
  // The setter rule: nothing when unchanged; else the guard (the connection must be
  // closed), the value stored and pushed to an existing provider connection.
  template <class T>
  void Change(T& field, T value, int prop, bool inactiveGuard);
  TCustomYKConnection& OwnerConnection() const { return *Owner(); }

 private:
  bool FQuotedIdentifier = true;
  bool FEncrypt = false;
  TMSProvider FProvider = prAuto;
  TIPVersion FIPVersion = TIPVersion(0);
  TCompactVersion FCompactVersion = cvAuto;
  TNativeClientVersion FNativeClientVersion = ncAuto;
  int32_t FDefaultLockTimeout = 2000;
  bool FUseWideMemos = true;
  bool FForceCreateDatabase = true;
};

class TMSConnectionOptions : public TCustomMSConnectionOptions {
  RTL_PUBLISHED(TMSConnectionOptions)
 public:
  using TCustomMSConnectionOptions::TCustomMSConnectionOptions;

  const String& Language() const { return FLanguage; }
  void SetLanguage(const String& v) { Change(FLanguage, v, propLanguage, true); }
  bool PersistSecurityInfo() const { return FPersistSecurityInfo; }
  void SetPersistSecurityInfo(bool v) { Change(FPersistSecurityInfo, v, propPersistSecurityInfo, true); }
  bool AutoTranslate() const { return FAutoTranslate; }
  void SetAutoTranslate(bool v) { Change(FAutoTranslate, v, propAutoTranslate, true); }
  const String& NetworkLibrary() const { return FNetworkLibrary; }
  void SetNetworkLibrary(const String& v) { Change(FNetworkLibrary, v, propNetworkLibrary, true); }
  const String& ApplicationName() const { return FApplicationName; }
  void SetApplicationName(const String& v) { Change(FApplicationName, v, propApplicationName, true); }
  const String& WorkstationID() const { return FWorkstationID; }
  void SetWorkstationID(const String& v) { Change(FWorkstationID, v, propWorkstationID, true); }
  int32_t PacketSize() const { return FPacketSize; }
  void SetPacketSize(int32_t v) { Change(FPacketSize, v, propPacketSize, true); }
  const String& InitialFileName() const { return FInitialFileName; }
  void SetInitialFileName(const String& v) { Change(FInitialFileName, v, propInitialFileName, true); }
  bool MultipleActiveResultSets() const { return FMultipleActiveResultSets; }
  void SetMultipleActiveResultSets(bool v) { Change(FMultipleActiveResultSets, v, propMultipleActiveResultSets, true); }
  const String& FailoverPartner() const { return FFailoverPartner; }
  void SetFailoverPartner(const String& v) { Change(FFailoverPartner, v, propFailoverPartner, true); }
  bool TrustServerCertificate() const { return FTrustServerCertificate; }
  void SetTrustServerCertificate(bool v) { Change(FTrustServerCertificate, v, propTrustServerCertificate, true); }
  TApplicationIntent ApplicationIntent() const { return FApplicationIntent; }
  void SetApplicationIntent(TApplicationIntent v) { Change(FApplicationIntent, v, propApplicationIntent, true); }
  bool MultipleConnections() const { return FMultipleConnections; }
  void SetMultipleConnections(bool v) { Change(FMultipleConnections, v, propMultipleConnections, true); }
  bool MultiSubnetFailover() const { return FMultiSubnetFailover; }
  void SetMultiSubnetFailover(bool v) { Change(FMultiSubnetFailover, v, propMultiSubnetFailover, true); }

 protected:
  // InitialFileName and MultipleActiveResultSets are not copied.
  void AssignTo(TPersistent* dest) const override;
  // Form files: "CompactVersion" by its identifier (written under prCompact only);
  // the misspelt "NativeClientVerison" of old files read into NativeClientVersion.
  void DefineProperties(TFiler& filer) override;

 private:
  String FLanguage;
  bool FPersistSecurityInfo = false;
  bool FAutoTranslate = true;
  String FNetworkLibrary;
  String FApplicationName;
  String FWorkstationID;
  int32_t FPacketSize = 4096;
  String FInitialFileName;
  bool FMultipleActiveResultSets = false;
  String FFailoverPartner;
  bool FTrustServerCertificate = false;
  TApplicationIntent FApplicationIntent = aiReadWrite;
  bool FMultipleConnections = true;
  bool FMultiSubnetFailover = false;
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
  // Nothing when unchanged; else stored and pushed (id 24) to an existing provider connection
  // (a compact connection disconnects first; at design time a name beginning with "." is
  // pushed inside CurrentProjectOutputDir, the stored name staying as it is).
  // A name set here is asked for, also when it equals the one the server reported.
  void SetDatabase(const String& value);
  // The default transaction's level; a change is pushed (id 22) to an existing provider connection.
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
  // Pushes Database (id 24) again to the new provider connection.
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
