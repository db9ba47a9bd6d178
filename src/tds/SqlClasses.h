// The SQL layer every TDS-based provider shares, between the framework's command and
// record set and the TDS ones: command settings by property id, array DML in chunks,
// the cursor state, breaking a running execute, non-blocking execution on a worker
// thread; the record set's fetch defaults, fetch-all (also on a worker thread), the
// server-cursor positioning fields, the tables and aliases of the FROM clause, key and
// identity fields and quoted table names.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "base/KXBlob.h"
#include "base/KXCommand.h"
#include "base/KXLoader.h"
#include "base/KXThreads.h"
#include "rtl/RtlGuid.h"
#include "rtl/RtlSync.h"

// A worker thread that runs one method of a command (non-blocking execute, fetch-all).
class TSqlThreadWrapper : public TKXThreadWrapper {
 public:
  using TRunMethod = std::function<void()>;
  // The thread runs only after Resume.
  TSqlThreadWrapper(TKXCommand* command, TRunMethod method);

 protected:
  void InternalExecute() override;
  // A copy through the connector of the command's connection (its class kept); a plain
  // exception with the message without one.
  std::exception_ptr CloneException(const std::exception_ptr& e) override;

 private:
  TKXCommand* FCommand;  // not owned
  TRunMethod FRunMethod;
};

class TSqlTableInfo : public TKXTableInfo {
 public:
  const String& BaseTableName() const { return FBaseTableName; }
  void SetBaseTableName(const String& v) { FBaseTableName = v; }
  // The highest row version seen for the table.
  uint64_t MaxTimestamp() const { return FMaxTimestamp; }
  void SetMaxTimestamp(uint64_t v) { FMaxTimestamp = v; }

 private:
  String FBaseTableName;
  uint64_t FMaxTimestamp = 0;
};

class TSqlFieldDesc : public TKXFieldDesc {
 public:
  String BaseCatalogName, BaseSchemaName, BaseTableName;
  bool IsTimestamp = false;  // a row-version column
  bool IsLong = false;       // a large-value column
  String XMLSchemaCollectionCatalogName, XMLSchemaCollectionSchemaName, XMLSchemaCollectionName;
  bool XMLTyped = false;
};

class TSqlCommand : public TKXCommand {
 public:
  // Most rows of one chunk of array DML, and of a multi-row INSERT (the server accepts
  // no more row value expressions in one INSERT).
  static constexpr int MaxBatchParams = 2000;
  static constexpr int MaxInsertRows = 1000;

  TSqlCommand();
  // Ends the executor's thread before anything else goes.
  ~TSqlCommand() override;

  TCursorState GetCursorState() override { return FCursorState; }
  void SetCursorState(TCursorState state) override { FCursorState = state; }
  // Ids 9 (read only), 29, 31, 40, 44 (write only), 89, 92; others go to the base.
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  virtual int64_t GetRowsAffected() = 0;
  virtual void SetRowsAffected(int64_t value) = 0;
  int32_t CommandTimeout() const { return FCommandTimeout; }
  void SetCommandTimeout(int32_t v) { FCommandTimeout = v; }

  bool CalcEnableBCD() const;
  bool CalcEnableFMTBCD() const;
  // Called by the SQL parser right after a parameter reference: an "out" after it (any
  // letter case; OUTPUT does not count) makes the parameter input-output. Blanks on the
  // way are copied to builder; the word itself is pushed back.
  void CheckSQLParamType(String& builder, TSQLParser& parser, TKXParam* param);

  // The fetch lock, while non-blocking.
  void Busy();
  void Release();

  // Non-blocking: stops the worker, sends an ATTENTION, reads to the acknowledging DONE
  // and ends the execute. Blocking and executing: one cancel (CancelCommand).
  void BreakExec() override;
  // The after-execute callback with (e is nullptr), then executing and break flags off.
  void EndExecute(const std::exception_ptr& e) override;

  bool FIsSProc = false;
  bool FOpenNext = false;
  bool FUseDescribeParams = false;
  bool FCanReadParams = false;
  bool FSensibleBCDMapping = false;
  bool FRequestResultSet = false;
  bool FNonBlocking = false;

 protected:
  // Array DML in chunks of GetMaxBatchSize rows through the batch command.
  void InternalExecuteBatch(int iters, int offset) override;
  // The SQL of one chunk of iters rows; the protocol's command supplies it.
  virtual String InternalGetBatchSQL(const String& sql, int sqlType, const std::vector<TKXParamInfo>& paramsInfo,
                                     int iters);
  virtual bool NeedPrepareOnBatch() { return true; }
  // 2000 div the parameter references (2000 without any); a multi-row INSERT at most 1000.
  virtual int GetMaxBatchSize();
  // What the batch command's SQL and declarations are made of: the text, the parameter
  // references with their types, and the rows of a chunk.
  String BatchKey(int rows);

  // Starts a worker running WaitAsynchCompletion; it ends with EndExecute.
  void CreateExecutor();
  TSqlThreadWrapper* Executor() const { return FExecutor.get(); }
  void FreeExecutor() { FExecutor.reset(); }
  // Offered the worker's exception.
  virtual void DoExecuteException(TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail) = 0;
  // The worker's body: waits for and reads the response.
  virtual void WaitAsynchCompletion() = 0;
  virtual void CancelCommand() = 0;
  // Non-blocking break after the worker stopped: reads the cancelled response up to
  // the acknowledging DONE. The TDS command reads it; the base has nothing to read.
  virtual void ReadBreakAcknowledge() {}

  TCursorState FCursorState = csInactive;
  int32_t FCommandTimeout = 0;
  std::atomic<bool> FWaitForBreak{false};

 private:
  // The batch command's key (BatchKey) while its statement stays prepared, so that
  // the next call with the same rows executes it again without a new prepare.
  String FBatchKey;
  std::unique_ptr<TSqlThreadWrapper> FExecutor;
  TCriticalSection FLock;
  TCriticalSection FBreakExecCS;
};

// Hands e to the connection's error handler when it is an E (a worker's failure);
// fail false from the handler drops it.
template <class E>
void OfferToConnection(TKXConnection* connection, const std::exception_ptr& e, bool& fail) {
  if (!connection || !e) return;
  try {
    std::rethrow_exception(e);
  } catch (E& error) {
    connection->DoError(error, fail);
  } catch (...) {
  }
}

// "name;2" -> "name" and "2"; a name without a ";" followed by digits only stays whole.
void ParseProcName(String& name, String& overloadNo);
// Name without one leading "@" (at most 1000 characters after it).
String GetParamNameWODog(const String& name);
// A GUID from text with or without braces, blanks around it trimmed.
TGUID StrToGUID(const String& text);

class TSqlRecordSet : public TKXRecordSet {
 public:
  TSqlRecordSet();
  ~TSqlRecordSet() override;

  TSqlCommand* SqlCommand() const { return FCommand; }
  void SetCommand(std::unique_ptr<TKXCommand> command) override;
  // A command of GetCommandClass that feeds this record set.
  void CreateCommand() override;
  virtual std::unique_ptr<TSqlCommand> GetCommandClass() = 0;

  // Ids 31 and 92 (the command's), 40, 43, 45, 89. The command's ids set before the
  // command exists are held and handed to it when it comes; read before, they give
  // the held value or a new command's default.
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;
  // Whether the id is the command's (held until the command exists).
  virtual bool ForwardsToCommand(int prop) const;

  void FetchAll() override;
  void BreakFetch() override;
  void Disconnect() override;
  TSqlThreadWrapper* FetchExecutor() const { return FFetchExecutor.get(); }
  TKXFieldDesc* TimestampField() const { return FTimestampField; }
  bool UidWithBraces() const;
  // A new blob for the field (compressed when the command says so; Unicode for wide
  // memos and XML; rollback enabled); the caller holds its one reference.
  TBlob* CreateBlob(const TKXFieldDesc& field) const;

  virtual bool IsServerCursor() { return false; }
  virtual bool IsStaticCursor() { return false; }
  virtual bool IsDynamicCursor() { return false; }

  // Server cursors: the record set holds a window of the cursor's rows and fetches the
  // rows it moves to. A static or keyset cursor's bookmarks are its absolute row
  // numbers, so a bookmark outside the window is fetched by number; First and Last
  // fetch the first and last rows at once, without the rows between them.
  void SetToBegin() override;
  void SetToEnd() override;
  bool SetToBookmark(int64_t bookmark) override;
  int CompareBookmarks(int64_t a, int64_t b) override;
  bool BookmarkMayBeFetched(int64_t bookmark) override { return bookmark > 0 && IsServerCursor() && IsStaticCursor(); }
  bool CanFetchBack() override { return IsServerCursor(); }
  // A server cursor: the record goes to the server (InternalAppend, with the cursor-
  // update setting on) and the window starts again at the cursor's last row (for a
  // keyset cursor the row just added).
  void InsertRecord(const uint8_t* rec) override;
  // A server cursor: the current row goes on the server (with the cursor-update setting
  // on) and from the window; the next row, else the prior one, becomes current.
  void DeleteRecord() override;
  // One forward fetch of the row FBookmarkValue names.
  void FetchToBookmarkValue();
  // Row changes through the server cursor; nothing without one.
  virtual void InternalAppend(const uint8_t* /*rec*/) {}
  virtual void InternalUpdate(const uint8_t* /*rec*/) {}
  virtual void InternalDelete() {}
  virtual bool IsWideField(const TKXFieldDesc& field) = 0;
  bool HasNextResult() override = 0;
  bool CheckNextResult() override = 0;
  virtual void AssignToNextResult() = 0;
  virtual bool LoadKeyFieldsFromDB() { return false; }
  virtual bool ExceptionIsCanceled(const std::exception_ptr&) { return false; }

  // The identity and timestamp fields of the updating table; the lowest index wins.
  virtual void DetectIdentityField();
  // Key (or identity) fields, of the updating table unless all.
  virtual void FillKeyFieldDescs(std::vector<TKXFieldDesc*>& keyFields, bool all);
  int FindTableInfoBySimpleName(const String& name) const;
  // Reconciles the tables and aliases of the FROM clause with the table list.
  void FillTablesAliases();
  bool TableInfoWasModified() const { return FTableInfoWasModified; }
  int GetFieldOffsetByName(const String& name);

  // "catalog.schema.name", "schema.name" or "name", each part quoted when needed; the
  // catalog only when it differs from defaultCatalog.
  static String GenerateTableName(const String& catalog, const String& schema, const String& name,
                                  const String& defaultCatalog);

  // Positioning of a server cursor (read by the protocol's record set).
  bool FLastFetchBack = false;
  bool FCursorUpdate = true;
  bool FFetchFromBookmark = false;
  int32_t FBookmarkSize = 0;
  int64_t FBookmarkValue = 0;
  bool FDisconnectedMode = false;

 protected:
  bool InternalFetch(bool fetchBack) override;
  std::unique_ptr<TKXFieldDesc> CreateFieldDesc() override { return std::make_unique<TSqlFieldDesc>(); }
  void DoAfterFetch() override;

 private:
  void DoFetchAll();
  // The window starts again at the row a positioned fetch goes to: size 1 and value 1
  // the first row, value 2 the last; otherwise value is a row number.
  void FetchPositioned(int32_t size, int64_t value);
  void DoFetchException(const std::exception_ptr& e, bool& fail);
  void EndFetchAll();
  // The command's ids set while there was no command, in the order set.
  std::vector<std::pair<int, Variant>> FHeldCommandProps;

  bool FTableInfoWasModified = false;
  std::unique_ptr<TSqlThreadWrapper> FFetchExecutor;
  TSqlCommand* FCommand = nullptr;
  TKXFieldDesc* FTimestampField = nullptr;
};

// A column of a batched load: its parameter in the INSERT statement (owned by the
// loader's command), or none when the column is left out.
class TSqlLoaderColumn : public TKXLoaderColumn {
 public:
  bool Skiped = false;
  TKXParam* ParamDesc = nullptr;
};
