// The command and record-set bases of the base data-access framework's core layer:
// parameters with value arrays (array DML), the command with its SQL text,
// parameter-position list, cursor state, batch execution and property ids, the table
// list of a result, and the record set that fetches blocks of rows into the in-memory
// record buffer. Stands in for the framework's command, parameter and record-set
// classes, with what the SQL and TDS layers call of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/KXConnection.h"
#include "base/KXDataTypeMap.h"
#include "base/KXParser.h"
#include "base/KXRecordBuffer.h"
#include "rtl/RtlVariant.h"

// Cursor states of a command.
enum TCursorState : uint8_t {
  csInactive = 0, csOpen = 1, csParsed = 2, csPrepared = 3, csBound = 4, csExecuteFetchAll = 5, csExecuting = 6,
  csExecuted = 7, csFetching = 8, csFetchingAll = 9, csFetched = 10,
};

// Property ids of commands and record sets.
enum : int {
  prRowsProcessed = 9, prCanReadParams = 29, prIsStoredProc = 31, prUseDescribeParams = 40, prOpenNext = 43,
  prSensibleBCDMapping = 44, prCursorUpdate = 45, prCommandTimeout = 89, prNonBlocking = 92,
  // Blob compression: 0 none, 1 on the client, 2 on the server, 3 both.
  prCompressBlobMode = 18,
};

// A parameter; ValueCount items for array DML (item 0 otherwise).
class TKXParam {
 public:
  String Name;
  int Direction = pdInput;
  int DataType = dtUnknown;
  int Size = 0;
  int Precision = 0;
  int Scale = 0;
  bool IsBound = true;

  int ValueCount() const { return static_cast<int>(values_.size()); }
  void SetValueCount(int n) { values_.resize(std::max(n, 1), Null()); }
  const Variant& ItemValue(int item) const { return values_.at(item); }
  void SetItemValue(int item, const Variant& v) { values_.at(item) = v; }
  bool ItemNull(int item) const { return values_.at(item).IsNull(); }
  void SetItemNull(int item, bool isNull) {
    if (isNull) values_.at(item) = Null();
  }
  const Variant& Value() const { return values_[0]; }
  void SetValue(const Variant& v) { values_[0] = v; }
  // Blob or table of the parameter; not owned.
  TSharedObject* Object = nullptr;

 private:
  std::vector<Variant> values_{Null()};
};

// One parameter reference of the parsed SQL: its position in the text.
struct TKXParamInfo {
  String ParamName;
  size_t StartPosition = 0;
  size_t EndPosition = 0;
  TKXParam* ParamRef = nullptr;
};

class TKXTableInfo {
 public:
  virtual ~TKXTableInfo() = default;
  String TableName;
  String TableAlias;
  bool FromSQL = false;  // the entry came from the SQL text, not from the column metadata
  bool IsView = false;
  String SimpleName() const;  // the last part of TableName, unquoted
};

class TKXTableInfos {
 public:
  using TFactory = std::function<std::unique_ptr<TKXTableInfo>()>;
  explicit TKXTableInfos(TFactory factory = nullptr) : factory_(std::move(factory)) {}
  int Count() const { return static_cast<int>(items_.size()); }
  TKXTableInfo* Items(int i) const { return items_.at(i).get(); }
  TKXTableInfo* Add();
  void Clear() { items_.clear(); }
  // Index of the entry with the name (and the alias when given); -1 when none.
  int FindByName(const String& name) const;
  int FindByNameAndAlias(const String& name, const String& alias) const;
  bool CaseSensitive = false;
  void BeginUpdate() {}
  void EndUpdate() {}
  void SetFactory(TFactory f) { factory_ = std::move(f); }

 private:
  bool Same(const String& a, const String& b) const;
  TFactory factory_;
  std::vector<std::unique_ptr<TKXTableInfo>> items_;
};

class TKXCommand {
 public:
  TKXCommand() = default;
  virtual ~TKXCommand() = default;
  TKXCommand(const TKXCommand&) = delete;
  TKXCommand& operator=(const TKXCommand&) = delete;

  virtual void Prepare() {}
  virtual void Unprepare() {}
  virtual bool GetPrepared() = 0;
  virtual void Execute() = 0;
  // Iters rows of the parameter arrays from Offset.
  virtual void ExecuteBatch(int iters, int offset);
  virtual void Close() {}
  virtual void SetConnection(TKXConnection* connection) { connection_ = connection; }
  TKXConnection* GetConnection() const { return connection_; }
  virtual TCursorState GetCursorState() = 0;
  virtual void SetCursorState(TCursorState state) = 0;
  virtual void SetSQL(const String& sql) {
    sql_ = sql;
    ParseSQL();
  }
  const String& SQL() const { return sql_; }
  // Collects the ":name" parameter references of the text into ParamsInfo.
  virtual void ParseSQL();
  virtual TSQLParserClass GetParserClass() { return CreateParser<TSQLParser>; }
  // The base: id 18 (blob compression; client-side modes compress fetched blobs).
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);
  virtual void BreakExec() {}
  virtual void EndExecute(const std::exception_ptr& /*e*/) {}
  virtual std::unique_ptr<TKXTableInfo> CreateTableInfo() { return std::make_unique<TKXTableInfo>(); }

  // --- parameters ---
  std::vector<std::unique_ptr<TKXParam>>& Params() { return params_; }
  TKXParam* AddParam(const String& name, int direction = pdInput, int dataType = dtUnknown);
  TKXParam* FindParam(const String& name) const;
  std::vector<TKXParamInfo>& ParamsInfo() { return paramsInfo_; }
  // Item of the parameter arrays a single-row execute reads.
  int ParamsOffset() const { return paramsOffset_; }
  // Rows the current execute covers (array DML); 1 otherwise.
  int Iters() const { return iters_; }
  void SetIters(int iters, int offset) {
    iters_ = iters;
    paramsOffset_ = offset;
  }
  int ProcessedIters() const { return processedIters_; }
  void SetProcessedIters(int v) { processedIters_ = v; }

  // --- state the subclasses read ---
  bool Executing() const { return executing_.load(); }
  void SetExecuting(bool v) { executing_.store(v); }
  bool EnableBCD() const { return enableBCD_; }
  void SetEnableBCD(bool v) { enableBCD_ = v; }
  bool EnableFMTBCD() const { return enableFMTBCD_; }
  void SetEnableFMTBCD(bool v) { enableFMTBCD_ = v; }
  bool CompressBlob() const { return compressBlob_; }
  void SetCompressBlob(bool v) { compressBlob_ = v; }
  // The statement kind the parser found (SQL keyword code of the first word; 0 none).
  int SQLType() const { return sqlType_; }
  // Result kind: 0 not yet known, 1 no rows, 2 rows.
  int CommandType() const { return commandType_; }
  void SetCommandType(int v) { commandType_ = v; }

  std::function<void(bool ok)> AfterExecute;
  std::function<void()> OnReadEndOfRows;

  // The command that runs the chunks of array DML: made on first use.
  TKXCommand* GetBatchCommand();

 protected:
  virtual std::unique_ptr<TKXCommand> CreateBatchCommand() { return nullptr; }
  // Executes Iters rows one by one (the command itself, row Offset + i each time).
  virtual void InternalExecuteBatch(int iters, int offset);

 private:
  TKXConnection* connection_ = nullptr;
  String sql_;
  std::vector<std::unique_ptr<TKXParam>> params_;
  std::vector<TKXParamInfo> paramsInfo_;
  std::unique_ptr<TKXCommand> batchCommand_;
  int paramsOffset_ = 0;
  int iters_ = 1;
  int processedIters_ = 0;
  // Read by BreakExec from another thread than the one executing.
  std::atomic<bool> executing_{false};
  bool enableBCD_ = false;
  bool enableFMTBCD_ = false;
  bool compressBlob_ = false;
  int compressBlobMode_ = 0;
  int sqlType_ = 0;
  int commandType_ = 0;
};

// A record set: runs its command and fetches the rows into its record buffer, block
// by block (FetchRows rows a block).
class TKXRecordSet {
 public:
  TKXRecordSet();
  virtual ~TKXRecordSet();
  TKXRecordSet(const TKXRecordSet&) = delete;
  TKXRecordSet& operator=(const TKXRecordSet&) = delete;

  TKXRecordBuffer& Data() { return data_; }
  TKXTableInfos& TablesInfo() { return tablesInfo_; }
  TKXCommand* GetCommand() const { return command_.get(); }
  virtual void SetCommand(std::unique_ptr<TKXCommand> command) { command_ = std::move(command); }
  virtual void CreateCommand() = 0;
  TKXConnection* GetConnection() const { return command_ ? command_->GetConnection() : nullptr; }

  // Prepare, execute, describe the fields and fetch the first block (all with FetchAll).
  void Open();
  void Close();
  void Prepare();
  void Unprepare();
  bool Active() const { return active_; }
  bool Prepared() const { return prepared_; }
  // One block; false when no row came.
  bool Fetch(bool fetchBack = false);
  virtual void FetchAll();
  virtual void Reopen();
  // Another result of the response after the current one: true when the command
  // has one (its rows not yet read); false by default.
  virtual bool HasNextResult() { return false; }
  // Moves to the next result of the response: its fields described and its first
  // block (all with FetchAll) fetched. False, nothing changed, when there is none.
  bool OpenNext();
  virtual void Disconnect() {}
  virtual void BreakFetch() { breakFetch_ = true; }
  bool BreakFetchRequested() const { return breakFetch_; }
  virtual bool SetProp(int /*prop*/, const Variant& /*value*/) { return false; }
  virtual bool GetProp(int /*prop*/, Variant& /*value*/) { return false; }

  // Navigation and changes of the rows the record set holds. In memory here; a record
  // set over a server cursor fetches the rows it goes to and changes them on the server.
  virtual void SetToBegin() { data_.SetToBegin(); }
  virtual void SetToEnd() { data_.SetToEnd(); }
  // False when the bookmark names no row (the position stays).
  virtual bool SetToBookmark(int64_t bookmark) { return data_.SetToBookmark(bookmark); }
  virtual int CompareBookmarks(int64_t a, int64_t b) { return data_.CompareBookmarks(a, b); }
  // Whether a bookmark may name a row not held now (one the record set fetches).
  virtual bool BookmarkMayBeFetched(int64_t /*bookmark*/) { return false; }
  virtual void InsertRecord(const uint8_t* rec) { data_.InsertItem(rec); }
  virtual void UpdateRecord(const uint8_t* rec) { data_.UpdateItem(rec); }
  virtual void DeleteRecord() { data_.DeleteItem(); }
  // Rows before the first one held can be fetched (Fetch(true) puts them in front).
  virtual bool CanFetchBack() { return false; }
  // The rows of a server cursor, held or not; -1 when the record set counts only what
  // it holds.
  virtual int CursorRecordCount() { return -1; }

  int FetchRows() const { return fetchRows_; }
  void SetFetchRows(int v) { fetchRows_ = std::max(v, 1); }
  bool FetchAllSwitch() const { return fetchAll_; }
  void SetFetchAllSwitch(bool v) { fetchAll_ = v; }
  bool TrimFixedChar() const { return trimFixedChar_; }
  void SetTrimFixedChar(bool v) { trimFixedChar_ = v; }
  bool TrimVarChar() const { return trimVarChar_; }
  void SetTrimVarChar(bool v) { trimVarChar_ = v; }
  // Smart-fetch state: 3 stops reading after the first block.
  int SmartFetchState() const { return smartFetchState_; }
  void SetSmartFetchState(int v) { smartFetchState_ = v; }
  // The table rows are posted to; -1 none.
  int UpdatingTableInfoIdx() const { return updatingTable_; }
  void SetUpdatingTableInfoIdx(int v) { updatingTable_ = v; }
  TKXTableInfo* UpdatingTableInfo() const {
    return updatingTable_ >= 0 && updatingTable_ < tablesInfo_.Count() ? tablesInfo_.Items(updatingTable_) : nullptr;
  }
  TKXFieldDesc* IdentityField() const { return identityField_; }
  void SetIdentityField(TKXFieldDesc* f) { identityField_ = f; }
  bool SetFieldsReadOnly() const { return setFieldsReadOnly_; }
  void SetSetFieldsReadOnly(bool v) { setFieldsReadOnly_ = v; }
  // The application's data-type rules for the fields described next, the first match
  // deciding (the provider's converter manager follows them or refuses).
  const std::vector<TKXMapRule>& MapRules() const { return mapRules_; }
  void SetMapRules(std::vector<TKXMapRule> rules) { mapRules_ = std::move(rules); }

  std::function<void()> AfterFetch;

 protected:
  virtual void InternalPrepare();
  virtual void InternalUnPrepare() {}
  virtual void InternalOpen();
  virtual void InternalClose() {}
  virtual void ExecCommand(int iters, int offset);
  virtual void CreateFieldDescs() = 0;
  virtual std::unique_ptr<TKXFieldDesc> CreateFieldDesc() { return std::make_unique<TKXFieldDesc>(); }
  // Readies a fetch; false when no row is there.
  virtual bool FetchingAccessible(bool /*fetchBack*/) { return true; }
  // Fills up to FetchRows records of block; RowCount the rows filled.
  virtual void FetchBlock(TKXRecordBuffer::TBlock* block, bool fetchBack, int& rowCount) = 0;
  // Numbers the records of a block just fetched (its FirstRecNo); the buffer's own
  // numbers by default.
  virtual void InitFetchedBlock(TKXRecordBuffer::TBlock* /*block*/, bool /*fetchBack*/) {}
  virtual bool InternalFetch(bool fetchBack);
  virtual void DoAfterFetch() {
    if (AfterFetch) AfterFetch();
  }
  virtual void ProcessFetchedException(const std::exception& /*e*/) {}
  // Reads the response up to the next result's description; false when none.
  virtual bool CheckNextResult() { return false; }
  void AllocFetchBuffer() {}

 private:
  void DescribeAndFetch();

  TKXRecordBuffer data_;
  TKXTableInfos tablesInfo_;
  std::unique_ptr<TKXCommand> command_;
  int fetchRows_ = 25;
  bool fetchAll_ = false;
  bool trimFixedChar_ = true;
  bool trimVarChar_ = false;
  int smartFetchState_ = 0;
  int updatingTable_ = -1;
  TKXFieldDesc* identityField_ = nullptr;
  bool setFieldsReadOnly_ = true;
  std::vector<TKXMapRule> mapRules_;
  bool active_ = false;
  bool prepared_ = false;
  bool breakFetch_ = false;
};
