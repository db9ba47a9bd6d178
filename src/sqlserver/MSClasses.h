// The SQL Server provider connection (its options record, settings by property id,
// connect with the after-connect SET batch, ping, edition query, password change),
// the SQL Server identifier rules (MSSQLInfo), the metadata kinds and the conversions
// of the OLE DB type codes that catalog procedures report.
#pragma once

#include <cstdint>
#include <memory>

#include "base/KXBlob.h"
#include "base/KXCommand.h"
#include "base/KXConnection.h"
#include "base/KXMetaData.h"
#include "base/KXRecordBuffer.h"
#include "base/KXSQLInfo.h"
#include "base/KXSockets.h"
#include "sqlserver/MSPropIds.h"
#include "sqlserver/MSServerEnumerator.h"
#include "tds/SqlClasses.h"

class TTDS7Connector;

// Every SQL Server setting of a connection; each field is one property id.
struct TMSSQLConnectionOptions {
  TApplicationIntent ApplicationIntent = aiReadWrite;
  String ApplicationName;
  TMSAuthentication Authentication = auServer;
  int32_t AutoShrinkThreshold = 60;
  bool AutoTranslate = true;
  int32_t BCDPrecision = 0;
  int32_t BCDScale = 0;
  TCompactVersion CompactVersion = cvAuto;
  int32_t ConnectionTimeout = 15;  // seconds
  int32_t DefaultLockEscalation = 100;
  int32_t DefaultLockTimeout = 2000;  // milliseconds
  bool Encrypt = false;
  String FailoverPartner;
  int32_t FlushInterval = 10;
  bool ForceCreateDatabase = true;
  String InitialFileName;
  TMSInitMode InitMode = imReadWrite;
  String Language;
  uint32_t LocaleIdentifier = 1033;
  int32_t LockEscalation = 100;
  int32_t LockTimeout = 2000;
  int32_t MaxBufferSize = 640;
  int32_t MaxDatabaseSize = 128;
  bool MultipleActiveResultSets = false;
  bool MultipleConnections = true;
  TNativeClientVersion NativeClientVersion = ncAuto;
  String NetworkLibrary;
  String OldPassword;  // set only while a password change logs in
  int32_t PacketSize = 4096;
  bool PersistSecurityInfo = false;
  bool QuotedIdentifier = true;
  bool SetLockTimeout = false;
  String TempFileDirectory;
  int32_t TempFileMaxSize = 128;
  TCompactCommitMode TransactionCommitMode = cmAsynchCommit;
  bool TrustServerCertificate = false;
  bool WideMemos = true;
  String WorkstationID;
  bool MultiSubnetFailover = false;
};

class TMSSQLConnection : public TKXConnection {
 public:
  TMSSQLConnection();
  ~TMSSQLConnection() override;

  // Nothing when connected. Else the connector is made (or readied again), connects,
  // and the after-connect SET batch runs.
  void Connect(const String& text) override;
  // Clears the connected flag; a native connection's connector closes the transport.
  void Disconnect() override;
  // "SELECT 1"; a failure propagates.
  void Ping() override;
  // Whether "/* Check connection */" runs; never raises.
  bool CheckIsValid() override;
  // The protocol object's stream broke (TTDSProtocol::Broken) while connected.
  bool IsLost() const override;
  // Runs the text as one SQL batch on the open connection; the result is dropped.
  void ExecuteSQL(const String& sql) override;
  // The settings of another TMSSQLConnection (server, database, port, IP version,
  // provider, the options record); not the connected state.
  void Assign(const TKXConnection& source) override;
  // Joins source's physical connection: shares its connector and connected state.
  void AssignConnect(TMSSQLConnection* source);

  // Splits host\instance at the first backslash.
  void SetServer(const String& name) override;
  // Empty while connected: a database error. Else stored and, on an open connection,
  // switched to by the connector.
  void SetDatabase(const String& name);
  // On an open connection the SET TRANSACTION ISOLATION LEVEL statement runs first; an
  // unsupported level raises before anything is stored.
  void SetIsolationLevel(int level) override;
  // SET QUOTED_IDENTIFIER ON or OFF on an open connection; the option is not stored.
  void SetQuotedIdentifier(bool on);
  // SET LOCK_TIMEOUT at once.
  void SetLockTimeout(int milliseconds);
  // prAuto and prDirect (the TDS connector); any other: "Only Direct mode is supported".
  void SetProvider(TMSProvider provider);
  // Logs in again with the current password as the old one, asking the server to change
  // it to newPassword. On failure the password is restored and the exception goes on.
  void ChangePassword(const String& newPassword);
  // The after-connect SET batch; on a failure the connection is closed again.
  void InitConnection();

  // --- the connector and the server ---
  TKXConnector* GetConnector() const override;
  TTDS7Connector* Connector() const { return connector_; }
  String GetServerVersion() const;
  String GetServerVersionFull() const;
  int ServerMajorVer() const;
  String GetClientVersion() const;
  String GetClientVersionFull() const;
  int ClientMajorVer() const;
  // SERVERPROPERTY('EDITION'), asked once per connect (again while it came back empty).
  String GetServerEdition();
  bool IsSQLAzureEdition();
  bool CanChangeDatabase() const { return true; }

  // The connection ids; the base's for the others. GetProp answers integers as 32-bit
  // integers, Booleans as Booleans and texts as strings.
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) const override;

  // --- the provider classes the components create through the connection ---
  // A TTDS7Command on this connection, its timeout the ConnectionTimeout option.
  std::unique_ptr<TKXCommand> CreateCommand();
  // A TTDS7RecordSet whose command works on this connection.
  std::unique_ptr<TKXRecordSet> CreateRecordSet();
  // Whether the command is a TTDS7Command (its cursor state is then made inactive).
  bool CheckCommand(TKXCommand& command) const;
  // Whether the record set is a TTDS7RecordSet.
  bool CheckRecordSet(const TKXRecordSet& recordSet) const;
  // The command's timeout (prCommandTimeout) := ConnectionTimeout.
  void InitCommandProp(TKXCommand& command) const;

  TMSSQLConnectionOptions Options;
  TMSProvider Provider() const { return provider_; }
  const String& Host() const { return host_; }
  const String& InstanceName() const { return instanceName_; }
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  TIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIPVersion v) { ipVersion_ = v; }
  // The UDP port the SQL Server Browser is asked on for a named instance's port.
  int BrowserPort() const { return browserPort_; }
  void SetBrowserPort(int port) { browserPort_ = port; }

 protected:
  // A TTDS7Transaction.
  std::unique_ptr<TKXTransaction> CreateTransaction() override;

 private:
  TTDS7Connector& RequireConnector() const;
  void CreateConnector();
  // The connector of a later connect: closed, and its login record filled again.
  void InitConnector();

  bool inGetServerEdition_ = false;
  std::unique_ptr<TTDS7Connector> ownConnector_;
  TTDS7Connector* connector_ = nullptr;  // ownConnector_, or the one of a joined connection
  TMSProvider provider_ = prAuto;
  TIPVersion ipVersion_ = TIPVersion(0);
  String host_;
  String instanceName_;
  int port_ = 1433;
  int browserPort_ = BrowserDefaultPort;
  String serverEdition_;
  bool isSQLAzureEdition_ = false;
};

// The generator's isolation statement: "SET TRANSACTION ISOLATION LEVEL ..." for the
// levels other than read committed (empty for it); an unknown level raises.
String MSIsolationLevelSQL(int level);

// SQL Server identifiers: quoted in [ and ] (a "]" inside doubled), "a;1" names
// overload 1 of procedure a, lists of names separated by commas.
class TMSSQLInfo : public TSQLInfo {
 public:
  char16_t LeftQuote() const override { return u'['; }
  char16_t RightQuote() const override { return u']'; }
  String ProcedureOverloadSeparator() const override { return u";"; }
  // In brackets, or in double quotes.
  bool IsQuoted(const String& value) const override;
  // The base's test, and the reserved words (letter case ignored).
  bool QuotesNeeded(const String& value) const override;
  // The delimiter is always ",".
  void NamesFromList(const String& list, TStrings& names, bool normalizedName = true,
                     char16_t delimiter = u',') const override;
  // [server.]database, owner and object name of a dotted name; all three cleared first.
  void SplitObjectName(const String& name, String& dataBase, String& owner, String& objName) const;
  using TSQLInfo::SplitObjectName;
};

// The shared instance, made at module start.
extern const TMSSQLInfo& MSSQLInfo;

// The value as a T-SQL string literal: in apostrophes, each apostrophe doubled.
String MSQuotedLiteral(const String& value);

// ---------------------------------------------------------------- shared SQL Server classes

// The metadata kinds; a kind name (letter case ignored) selects one.
enum TMSMetaDataType : uint8_t {
  _otDatabases, _otTables, _otTableConstraints, _otColumns, _otIndexes, _otIndexColumns, _otStoredProcs,
  _otStoredProcParams, _otColumnPrivileges, _otForeignKeys, _otPrimaryKeys, _otLinkedServers, _otServerTypes,
  _otSchemata, _otStatistics, _otAliases, _otSynonyms, _otViews, _otSystemTables, _otGlobalTempTables,
  _otLocalTempTables, _otSystemViews, _otAliasesInfo, _otTablesInfo, _otSynonymsInfo, _otSystemTablesInfo,
  _otViewsInfo, _otGlobalTempTablesInfo, _otLocalTempTablesInfo, _otExternalTablesInfo, _otSystemViewsInfo,
  _otTablePrivileges, _otAssemblies, _otAssemblyDependencies, _otUserTypes, _otXMLCollections,
  _otCheckConstraints, _otCheckConstraintsByTable, _otConstraintColumnUsage, _otTableStatistics, _otTableTypes,
  _otTableTypePrimaryKeys, _otTableTypeColumns, _otUnknown,
};
// "databases", "tables", "constraints", ..., "tabletypecolumns"; _otUnknown for any other.
TMSMetaDataType ConvertToMetaDataType(const String& kindName);
// The kind name of a kind other than _otUnknown.
const String& MetaDataKindName(TMSMetaDataType kind);

// The SQL Server metadata: the layouts of the result tables and the kinds SQL Server
// answers with a SELECT (indexes, constraint columns). Restriction values become string
// literals (apostrophes doubled), names in the statement bracket-quoted identifiers.
class TMSSQLMetaData : public TKXMetaData {
 public:
  // The TMSSQLConnection the metadata is asked on.
  TMSSQLConnection& GetConnection() const;

  // "schema_name" from major version 9 on, else "user_name".
  static String GetSchemaNameFunc(int serverMajorVersion);
  // Indexes of the restrictions (trimmed; empty ones do not restrict): on Azure SQL
  // Database from sys.indexes, elsewhere from the catalog's sysobjects and sysindexes
  // (of the database the catalog names, the current one when it is empty).
  static String IndexesSQL(const String& catalog, const String& schema, const String& table, const String& index,
                           bool azure, int serverMajorVersion);
  // Constraint columns from information_schema.KEY_COLUMN_USAGE, which servers have
  // from major version 8 on; empty (an empty result) before.
  static String ConstraintColumnsSQL(const String& schema, const String& table, const String& constraint,
                                     const String& column, int serverMajorVersion);
  // Appends "<name> = '<value>'" to conditions (with " AND " after others) when the
  // trimmed value, unquoted, is not empty.
  static void AddWhere(String& conditions, const String& name, const String& value);

 protected:
  // Kinds 8 to 42 are refused (on Azure SQL Database with SAzureNotSupportMetaDataKind);
  // the others go to the base.
  TKXRecordBuffer& InternalGetMetaData(const String& kind, const TStrings& restrictions) override;
  TKXRecordBuffer& GetIndexes(const TStrings& restrictions) override;
  TKXRecordBuffer& GetConstraintColumns(const TStrings& restrictions) override;
  void CreateTablesFields();
  void CreateColumnsFields();
  void CreateProceduresFields();
  void CreateProcedureParametersFields();
  void CreateIndexColumnsFields();
};

class TMSSQLCommandHelper {
 public:
  // The text that executes the statement iters times in one batch, every parameter
  // reference replaced by "?": an INSERT repeats its value group ("(?, ?),(?, ?)"),
  // UPDATE and DELETE repeat the statement, each ended by ";". sqlType is the keyword
  // code of the statement (lxINSERT, lxUPDATE, lxDELETE; another gives an empty text);
  // paramsInfo holds the references as [StartPosition, EndPosition) of sql.
  static String GetBatchSQL(const String& sql, int sqlType, const std::vector<TKXParamInfo>& paramsInfo, int iters);
};

// A parameter with the SQL Server value conversions and its blob.
class TMSParamDesc : public TKXParam {
 public:
  // Null of a blob, memo, wide memo or XML parameter whose object is a blob: the blob is
  // empty; else the stored value's.
  bool GetNull() const;
  // Clearing a blob parameter to null clears its blob too.
  void SetNull(bool isNull);
  // The blob's text (wide for a Unicode blob) when the parameter has a blob and is not
  // null; else the stored value.
  Variant GetValue() const;
  // Stores the value converted for the parameter's data type and direction: dates as
  // their day number, integers and texts given to byte parameters as their bytes (most
  // significant first) and ANSI text, texts of input text and byte parameters as wide or
  // ANSI text.
  void SetValue(const Variant& value);
  TBlob* GetAsBlobRef() const { return dynamic_cast<TBlob*>(Object); }
  String TableTypeName;
};

// The value of a table-valued parameter: the rows of a record set (not owned).
class TMSSQLTableObject : public TSharedObject {
 public:
  // Null unless a record set is attached and open.
  bool GetIsNull() const { return !recordSet_ || !recordSet_->Active(); }
  void SetData(TKXRecordSet* recordSet) { recordSet_ = recordSet; }
  TKXRecordSet* RecordSet() const { return recordSet_; }
  String TableTypeName;

 private:
  TKXRecordSet* recordSet_ = nullptr;
};

// A loader column that takes national (UTF-16) text when it is wide.
class TMSLoaderColumn : public TSqlLoaderColumn {
 public:
  bool IsWide = false;
  // String and memo become wide string and wide memo on a wide column.
  void UpdateDataType(int value) override {
    if (IsWide && value == dtString) value = dtWideString;
    if (IsWide && value == dtMemo) value = dtWideMemo;
    TSqlLoaderColumn::UpdateDataType(value);
  }
};

// A field with the names of its CLR user-defined type.
class TMSFieldDesc : public TSqlFieldDesc {
 public:
  int DBType = 0;  // the SQL Server type code (301 bit ... 329 xml)
  String AssemblyTypename;
  String UDTSchemaname;
  String UDTName;
  String UDTCatalogname;
};

// How OLE DB types map onto data types.
struct TOLEDBTypeMapping {
  bool IsLong = false;
  bool FixedLength = false;
  bool EnableBCD = false;
  bool EnableFMTBCD = false;
  bool SensibleBCDMapping = false;
  int Precision = 0;
  int Scale = 0;
  bool WideStrings = false;
  bool WideMemos = false;
};
// The data type of an OLE DB type code that catalog procedures report; false for a
// code it does not know.
bool ConvertOLEDBTypeToInternalFormat(int oleDbType, const TOLEDBTypeMapping& mapping, int& dataType);
// DBPARAMTYPE_INPUT (1), _INPUTOUTPUT (2) and _RETURNVALUE (4) as parameter directions;
// another value fails an assertion ("Invalid value %d").
int ConvertOLEDBParamTypeToKX(int oleDbParamType);
