// The SQL Server flavour of the engine's connector: turns the provider connection's
// settings into the login record (host, instance and port, the latter asked of the SQL
// Server Browser for a named instance), tunes the TDS 7 protocol object, keeps the
// connection's locale identifier in step with the server's collation, changes the
// current database of an open connection and runs the connection's own SQL batches.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/Tds7Requests.h"
#include "tds/TdsClasses.h"

class TMSSQLConnection;
class TTDS7BatchContext;
class TTDS7Requests;

class TTDS7Connector : public TTDSConnector {
 public:
  ~TTDS7Connector() override;

  TMSSQLConnection& MSConnection() const;
  TTDS7Protocol& TDS7Protocol() const { return static_cast<TTDS7Protocol&>(Protocol()); }

  // A new, unconnected TMSSQLConnection.
  std::unique_ptr<TKXConnection> CreateConnection() override;
  std::unique_ptr<TTDSProtocol> CreateProtocol() override;
  TIPVersion GetIPVersion() override;
  // The Encrypt option: PRELOGIN asks for encryption.
  bool GetEncrypt() override;
  // The MultipleConnections option.
  bool MultipleConnectionsSupported() override;
  // Fills the login record from the connection's settings; Windows authentication is
  // refused before anything else happens. While the connection's OldPassword is set the
  // login uses it and asks the server to change the password to the connection's one.
  void InitConnectionSettings() override;
  // The base transport, then packet size (at most 16384), collation callback, connect
  // time-out, client interface name and GUID text form of the protocol object.
  void CreateTransport() override;
  // Hands the password change of the login record to the protocol object, then connects;
  // after a change the record holds the new password.
  void Connect() override;
  // Stores the name in the login record; on an open connection switches to it: "USE"
  // with the name quoted, or on Azure SQL Database a new login (refused while a
  // transaction is active, which it would drop).
  void SetDatabase(const String& name) override;
  bool IsServerVersionAbove8() const { return ServerMajorVersion() > 8; }

  // The password the login asks the server to change to; empty for none.
  const String& NewPassword() const { return newPassword_; }

  // Runs one SQL batch under the connection lock (re-entrant: a batch may run while the
  // same thread holds it) and reads its whole response; server errors raise through the
  // connector. The values of the first row of the first result; empty without rows.
  std::vector<Variant> ExecuteBatch(const String& sql);
  // A transaction-manager request (tmBeginXact ... tmSaveXact) run as a batch is.
  void TransactionRequest(uint16_t type, int isolation, const String& name);

  // A port given after a comma in an instance name ("SQLEXPRESS,1500"): cut off and
  // parsed into port (0 when it is not a number).
  static void ParseInstancePort(String& instance, int& port);

 protected:
  explicit TTDS7Connector(TKXConnection* owner);
  friend class TTDSConnector;

 private:
  // The ENVCHANGE collation: the locale id (20 bits) of its first three bytes into the
  // connection's LocaleIdentifier.
  void DoCollationChange(const std::vector<Variant>& values);
  std::vector<Variant> Run(const std::function<uint8_t(TTDS7Requests&)>& build);

  String newPassword_;
  std::unique_ptr<TTDS7BatchContext> batch_;
};

// ---------------------------------------------------------------- commands

// TMSCursorType (how a record set's rows come from the server) is in sqlserver/MSPropIds.h.
// The cursor types that open a server cursor.
inline constexpr unsigned ServerCursorTypes = 1u << ctStatic | 1u << ctKeyset | 1u << ctDynamic;
inline bool IsServerCursorType(TMSCursorType t) { return (ServerCursorTypes >> t) & 1u; }

// The data type of a column or parameter of a TDS type; 0 for a type without one.
int Tds7DataTypeOf(uint8_t tdsType);
// The TDS type a parameter of the data type is sent as under the negotiated version; 0
// for none.
uint8_t Tds7ParamTdsType(int dataType, uint32_t tdsVersion);
// The same with what the command sends besides: from TDS 7.3 on a date-time goes as
// DATETIME2N of scale 7 (scale is set then).
uint8_t Tds7ParamWireType(int dataType, uint32_t tdsVersion, int& scale);

// The requests of a command: SQL batches and sp_executesql, RPC calls by name and by
// procedure id, the prepared-statement procedures, built by TTDS7Requests from the
// context's parameter table and sent on the command's connection.
class TTDS7RequestContext : public TTDS7CommandContext {
 public:
  explicit TTDS7RequestContext(TTDS7Protocol* protocol);
  // Gives its SMP session back to the connection (FIN).
  ~TTDS7RequestContext() override;

  // The command text; "?" markers become the parameters' names.
  void ExecuteBatch(bool describeOnly) override;
  void ExecuteProcByName(const String& name) override;
  // sp_prepare reads the whole response and stores the handle; sp_execute begins reading
  // its results; sp_unprepare reads the whole response.
  void ExecutePreparedRpc(int procId, int32_t& handle) override;
  // Whether the declaration of the last sp_prepare is the one the references and values
  // at hand would be prepared with (a larger scale or a longer text may need another).
  bool PreparedDeclarationHolds();
  // A well-known procedure (the server cursors'); references from firstNamed on named.
  // Without metadata (option 2) the rows are read by the open cursor's columns.
  void ExecuteProcById(int procId, uint16_t options, int firstNamed);
  // The catalog procedure rpcName for the parameters of procedure name (group, schema).
  void ExecuteProcParams(const String& rpcName, const String& schema, const String& name, int group);
  // The columns of the open server cursor, kept from its open: its fetches send none, and
  // after the cursor procedures of an execute they describe the result again.
  void KeepCursorColumns() { cursorColumns_ = Columns(); }
  void RestoreCursorColumns();

  // Under MARS an SMP session of the context's own, kept while it stays bound to the
  // same connection; a new binding closes the old session.
  int SessionId() override;
  void SetProtocol(TTDSProtocol* protocol) override;

  // The query-notification header of the next requests.
  bool NotificationEnabled = false;
  String NotificationMessage, NotificationService;
  int32_t NotificationTimeout = 0;

 private:
  // A request builder with the connection's and the context's settings.
  TTDS7Requests Requests();
  void Send(TTDS7Requests& requests, uint8_t type);
  // Closes the context's SMP session, if it still has one.
  void ReleaseSession() noexcept;

  std::vector<TTDSColumnInfo> cursorColumns_;
  String preparedDeclaration_;
};

class TTDS7Command : public TTDSCommand {
 public:
  // Property ids of the command.
  enum : int {
    prNotification = propNotification, prNotificationMessage = propNotificationMessage,
    prNotificationService = propNotificationService, prNotificationTimeout = propNotificationTimeout,
    prClientResultSet = propClientResultSet, prOutputStream = propOutputStream,
  };

  TTDS7Command() = default;
  ~TTDS7Command() override;
  // A batch command keeps the references it was prepared with (see BuildParamRefs).
  void Prepare() override;
  void Unprepare() override;

  TMSSQLConnection* MSConnection() const;
  TTDS7RequestContext& Context7() { return static_cast<TTDS7RequestContext&>(Context()); }
  TSQLParserClass GetParserClass() override;

  // Closes an open server cursor, then the base close.
  void Close() override;
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  // The call text of the stored procedure with the command's parameters ("EXEC :r =
  // proc :a, :b"); the command's SQL becomes the same with "@" names. Unnamed
  // parameters are named p1, p2, ...
  String CreateProcCall(const String& name, bool describe, bool unused = false);

  // The procedure an execute calls by name (with FIsSProc set).
  void SetStoredProcName(const String& name) { FStoredProcName = name; }
  TMSCursorType CursorType() const { return FCursorType; }
  void SetCursorType(TMSCursorType t) { FCursorType = t; }
  bool ClientResultSet() const { return FClientResultSet; }
  void SetClientResultSet(bool v) { FClientResultSet = v; }
  bool CursorOpened() const { return FCursorOpen; }
  int32_t CursorHandle() const { return FCursorHandle; }
  // The rows of the open cursor as sp_cursoropen counted them (-1: a dynamic cursor).
  int32_t CursorRowCount() const { return FCursorRowCount; }
  void SetCursorRowCount(int32_t v) { FCursorRowCount = v; }

  // --- server cursors ---
  // sp_cursoropen of the SQL text with the cursor type's scroll and concurrency options;
  // status 0 opens it and takes the kind the server chose.
  void CursorOpen();
  void CursorClose();
  void CursorOption(int code, int value);
  // sp_cursorfetch; with fetch type bit 0x100 row and count come back. onRow runs while
  // the first row of the answer is current (to read it); the rest of the answer is read
  // before the return status is looked at. The return status.
  int CursorFetch(int fetchType, int& row, int& count, const std::function<void()>& onRow = {});
  // The first values parameters of the command (all for -1) carry the column values.
  void CursorInsert(const String& table, int values = -1);
  void CursorUpdate(const String& table, int values = -1);
  void CursorDelete();
  void CursorRefresh();

  // The types of the parameters asked of the server (nothing without parameters): new
  // parameters (create), or the existing ones without a data type filled in order.
  void DescribeParams(bool create) override;

  // The table after FROM or UPDATE, or after INSERT INTO, of a statement ("db.dbo.t");
  // empty when something else follows.
  static String StatementTableName(const String& sql);

  // The scroll and concurrency options asked for a cursor type.
  static void CursorOptions(TMSCursorType type, int& scrollOpt, int& ccOpt);
  // The kind of a returned scroll option; "Unknown cursor type %.2X" otherwise.
  static TMSCursorType CursorKindOf(int scrollOpt);

 protected:
  String InternalGetBatchSQL(const String& sql, int sqlType, const std::vector<TKXParamInfo>& paramsInfo,
                             int iters) override;
  void ExecuteRequest() override;
  int GetPrepareProcId() override { return TTDS7Requests::SpPrepare; }
  int GetUnprepareProcId() override { return TTDS7Requests::SpUnprepare; }
  // The base options, the context's settings, the notification header and the
  // parameter table; the parameter callbacks.
  void ApplyConnectionOptions() override;
  std::unique_ptr<TTDSCommandContext> GetContextClass() override;
  const TSQLInfo& SQLInfo() const override { return MSSQLInfo; }
  // Array DML: a command of this class that sends chunks of the owner's rows.
  std::unique_ptr<TKXCommand> CreateBatchCommand() override;

 private:
  // sp_cursor and its companions: RETURN_VALUE and the parameters given, in front of the
  // command's own; sent, then removed again. The return status.
  int RunCursorProc(int procId, uint16_t options, const std::vector<std::pair<String, Variant>>& in,
                    int sentCount, const char16_t* name, bool checkStatus);
  void BuildParamRefs();
  // A table-valued parameter's TVP_TYPE_INFO and rows, from its TTDSTableTypeRecordSet.
  void WriteTableParam(int paramIndex, TTDSPacketWriter& w);
  void DescribeUndeclaredParams(bool create);
  void DescribeParamsByFmtOnly();
  // The parameters of the stored procedure from the catalog (the database "master" when
  // the name has none and useMaster is set; "tempdb" for a #procedure).
  void DescribeProcParams(bool useMaster);

  String FProcSchema, FProcName;
  int32_t FProcNumber = 1;

  bool FClientResultSet = false;
  bool FNotification = false;
  String FNotificationMessage, FNotificationService;
  int32_t FNotificationTimeout = 0;
  TMSCursorType FCursorType = ctDefaultResultSet;
  int32_t FCursorHandle = 0;
  int32_t FCursorRowCount = -1;
  bool FCursorOpen = false;
  // Set on a batch command: its references are Iters rows of the owner's references,
  // its values the owner's parameter items.
  TTDS7Command* FBatchOwner = nullptr;
  // A prepared batch command's references stay while it is prepared: the owner prepares
  // a new statement when its text, parameter types or rows change. They were built
  // for the items from FRefsOffset on under TDS version FRefsVersion.
  bool FRefsKept = false;
  int FRefsOffset = 0;
  uint32_t FRefsVersion = 0;
};

// ---------------------------------------------------------------- record sets

class TTDS7RecordSet : public TTDSRecordSet {
 public:
  enum : int {
    prUniqueRecords = propUniqueRecords, prCursorType = propCursorType, prWideStrings = propWideStrings,
    prWideMemos = propWideMemos,
  };

  TTDS7RecordSet();
  TTDS7Command& Command7() const { return static_cast<TTDS7Command&>(*TdsCommand()); }
  std::unique_ptr<TSqlCommand> GetCommandClass() override { return std::make_unique<TTDS7Command>(); }
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;
  bool ForwardsToCommand(int prop) const override;

  // ctBaseTable counts as ctDynamic on an updatable record set.
  TMSCursorType CursorKind();
  bool IsServerCursor() override { return IsServerCursorType(CursorKind()); }
  bool IsStaticCursor() override { return CursorKind() == ctStatic || CursorKind() == ctKeyset; }
  bool IsDynamicCursor() override { return CursorKind() == ctDynamic; }
  // National text: subtype bit 0x8000.
  bool IsWideField(const TKXFieldDesc& field) override { return field.SubDataType & 0x8000; }
  // The value of the field named name in rec (null when there is no such field), and
  // the same as an integer (0 for null).
  static Variant FieldByName(const TKXRecordBuffer& data, const uint8_t* rec, const char16_t* name);
  static int IntFieldByName(const TKXRecordBuffer& data, const uint8_t* rec, const char16_t* name);
  // The SQL Server type code of a field (302 tinyint ... 329 xml; 0 for none).
  static int SqlServerTypeCode(int dataType, bool fourByteLength, bool fixed, bool timestamp, int serverLength);
  // The characters of a text field a rule maps a column of another type to; long text
  // (memo, XML) gets kMappedLongTextLength, and a longer value is refused when fetched.
  static int MappedTextLength(int fetchedAs, int serverLength);
  static constexpr int kMappedLongTextLength = 8000;

  // Strings and byte values stay inside the record buffer whatever their length.
  bool FlatBuffers = false;
  // Rows are not changed through this record set.
  bool ReadOnly = false;

  // --- server cursors ---
  // The absolute row number of a static or keyset cursor's last fetched row (0 before the first).
  int CursorRow() const { return FCursorRow; }
  // Row changes through the open server cursor (with the cursor-update setting on):
  // insert the record's non-null fields; update the fields of rec that differ from the
  // current record; delete the current row. The server's fetch buffer is moved onto the
  // current row first. A failure of the server's check (a row changed by someone else)
  // raises.
  void InternalAppend(const uint8_t* rec) override;
  void InternalUpdate(const uint8_t* rec) override;
  void InternalDelete() override;
  // A static or keyset cursor's rows: the open's count, with the rows added and deleted
  // through it; -1 for the others.
  int CursorRecordCount() override;
  // Reads the current record's row again through the open server cursor (a static or
  // keyset cursor by its row number, a dynamic one by moving onto it or refreshing the
  // fetch buffer) and writes it over the record. False when the server no longer has
  // that row: gone from a keyset, or another row (other values of keys) in its place.
  bool RefreshCurrentFromCursor(const std::vector<const TKXFieldDesc*>& keys);

 protected:
  std::unique_ptr<TKXFieldDesc> CreateFieldDesc() override { return std::make_unique<TMSFieldDesc>(); }
  void ApplyCursorType() override;
  void CreateColumnFieldDesc(std::unique_ptr<TKXFieldDesc>& field, int columnIndex) override;
  // After the SQL Server type is known: the first of the record set's rules that matches its
  // type, server length and scale, followed through the converter manager. True when
  // it changed the field's data type.
  bool ApplyMapRules(TMSFieldDesc& f, int serverLength) const;
  void InternalOpen() override;
  // A server cursor ends nothing when it runs out of rows.
  void ProcessNoResult(bool fetchBack) override;
  // Without an open cursor a server-cursor record set has no rows to fetch.
  bool UsesCursorFetch() override { return IsServerCursor() && !Command7().CursorOpened(); }
  // Server cursors: one sp_cursorfetch (or more, past rows deleted from a keyset).
  int FetchNextRow(int count, bool fetchBack) override;
  // A static or keyset cursor numbers the block by its absolute row; a dynamic one by
  // the window's order.
  void InitFetchedBlock(TKXRecordBuffer::TBlock* block, bool fetchBack) override;

 private:
  bool WideMemos() const;
  void LinkTable(TMSFieldDesc& field, const TTDSColumnInfo& column);
  // One fetch of the server cursor; the rows read (0 or count). first: the fetch that
  // leaves the window (later ones pass over deleted rows).
  int FetchCursorRow(int count, bool fetchBack, bool first);
  // A dynamic cursor's move from the row in the server's fetch buffer to the window
  // position to (sp_cursorfetch type and row).
  void DynamicMove(int to, int& fetchType, int& row);
  // Puts the current record's row into the server's fetch buffer, which positioned
  // changes name; raises when the row there is no longer the one the window holds.
  void PositionOnCurrent();
  // Fetches the current record's row into rec (a record of the window's layout,
  // column fields only), leaving it first in the server's fetch buffer; refresh: a
  // dynamic cursor already there re-reads its buffer. False when no live row came.
  bool FetchCurrentRow(uint8_t* rec, bool refresh);
  // The row just read carries ROWSTAT 2: deleted from the keyset.
  bool RowDeletedInKeyset();
  // The changed (or, for an insert, non-null) fields of rec as parameters in front of the
  // command's; their count.
  int AddFieldParams(const uint8_t* rec, const uint8_t* old);
  String CursorTableName();
  void RefreshBeforeChange();
  // Runs change with the added field parameters in front, removed again afterwards.
  void WithFieldParams(int added, const std::function<void()>& change);

  int FCursorRow = 0;
  // The bookmark of the window's row that the server's fetch buffer holds; 0 unknown.
  int64_t FServerBookmark = 0;
  bool FPastEnd = false;  // a forward fetch of a static or keyset cursor found no row
  bool FFirstDynamicFetch = true;

  bool FWideStrings = true;
  bool FWideMemos = true;
  TMSCursorType FCursorType = ctDefaultResultSet;
};

// The rows of a user-defined table type, the value of a table-valued parameter: the
// fields come from the type's columns in the catalog (sp_table_type_columns_100); the
// rows are added by the application (Data().InsertItem) and never fetched.
class TTDSTableTypeRecordSet : public TTDS7RecordSet {
 public:
  enum : int { prTableTypeName = propTableTypeName };
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;
  const String& TableTypeName() const { return FTableTypeName; }

 protected:
  void InternalPrepare() override {}
  void InternalOpen() override;
  void CreateFieldDescs() override;
  bool FetchingAccessible(bool) override { return false; }

 private:
  // Nothing goes to the server: flat buffers, one row a block, a result being fetched.
  void PrepareForTableType();

  String FTableTypeName;
};
