// The dataset of the base data-access framework's component layer bound to a
// connection: it opens its SQL through a provider record set (prepare, execute, fetch
// in blocks of FetchRows rows, or all rows with FetchAll), takes its fields from the
// record set's field descriptions, and posts inserts, updates and deletes through its
// dataset service (generated SQL, or the user's SQLInsert ... SQLLock), with cached
// updates, record refresh, locks, record counts and master parameters. Also its
// options and the update-SQL holder. Stands in for the framework's dataset unit; the
// SQL Server datasets derive from TCustomYKDataSet.
//
// Rules:
// - Parameters: the ":name" markers of SQL become Params (existing values kept by
//   name); at open each marker takes its parameter's value, or, for a detail dataset
//   whose MasterFields name it, the master's current field value.
// - A detail dataset whose master is a TCustomYKDataSet reopens with the master's new
//   values when the master moves to another record.
// - Rows come in blocks as the dataset moves past the last fetched row; Last, a
//   Locate-like scan and RecordCount without QueryRecCount fetch what remains.
#pragma once

#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/YKAccess.h"
#include "base/YKServices.h"
#include "rtl/RtlDataSource.h"
#include "rtl/RtlStrings.h"

class TCustomYKUpdateSQL;

// The component that encrypts and decrypts field values of the datasets that name
// it; the ciphers are a provider's.
class TYKEncryptor : public TComponent {
 public:
  using TComponent::TComponent;
};

// A dataset's encryption settings: the encryptor it uses (not owned; forgotten when
// the encryptor is freed).
class TYKEncryption : public TPersistent {
 public:
  explicit TYKEncryption(TCustomYKDataSet* owner) : owner_(owner) {}
  TYKEncryptor* Encryptor() const { return encryptor_; }
  void SetEncryptor(TYKEncryptor* e);

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  friend class TCustomYKDataSet;
  TCustomYKDataSet* owner_;
  TYKEncryptor* encryptor_ = nullptr;
};

// A dataset's smart-fetch settings. Enabled reaches the record set (its smart-fetch
// state) at open; a server cursor refuses it there.
class TSmartFetchOptions : public TPersistent {
  RTL_PUBLISHED(TSmartFetchOptions)
 public:
  explicit TSmartFetchOptions(TCustomYKDataSet* owner) : owner_(owner) {}
  bool Enabled() const { return enabled_; }
  // Only while the dataset is closed.
  void SetEnabled(bool v);

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  TCustomYKDataSet* owner_;
  bool enabled_ = false;
};

// Where a change of a dataset option goes, when that object exists.
enum TYKOptionTarget : uint8_t {
  otStored,     // kept by the options (what reads it asks them)
  otOwn,        // the setter's own rule (a dataset property, a timer)
  otRecordSet,  // pushed to the record set under the row's id
  otCommand,    // pushed to the record set's command under the row's id
  otService,    // pushed to the dataset service under the row's id
};

// One dataset option, declared once. Prop is the published property (its name, type,
// default and accessors); the setters, the pushes, AssignTo and the published metadata
// of the options classes read the row.
struct TYKDataSetOption {
  TPropInfo Prop;
  bool NeedsInactive = false;  // a change raises while the dataset is open
  TYKOptionTarget Target = otStored;
  int Id = 0;                  // the provider property id pushed; 0: none
  bool PushUnchanged = false;  // stored and pushed also when the value is the same
  bool Assigned = true;        // copied by AssignTo
  bool AcceptedOnly = false;   // the provider accepts it for compatibility and keeps nothing
};

// The value of a row's option as a provider property takes it (Boolean or integer),
// and a new value for it through its setter.
Variant OptionValue(const TObject& options, const TYKDataSetOption& row);
void SetOptionValue(TObject& options, const TYKDataSetOption& row, const Variant& value);
// The published properties of rows, in order.
std::vector<TPropInfo> PublishedOptions(const std::vector<TYKDataSetOption>& rows);

class TYKDataSetOptions : public TPersistent {
  RTL_PUBLISHED(TYKDataSetOptions)
 public:
  // Every option at its row's default.
  explicit TYKDataSetOptions(TCustomYKDataSet* owner);
  TCustomYKDataSet* Owner() const { return owner_; }
  // The rows of these options (not of a derived class's).
  static const std::vector<TYKDataSetOption>& OptionRows();

  bool SetFieldsReadOnly() const { return setFieldsReadOnly_; }
  void SetSetFieldsReadOnly(bool v) { setFieldsReadOnly_ = v; }
  bool RequiredFields() const { return requiredFields_; }
  void SetRequiredFields(bool v) { requiredFields_ = v; }
  // Updates and deletes must touch exactly one row.
  bool StrictUpdate() const { return strictUpdate_; }
  void SetStrictUpdate(bool v) { strictUpdate_ = v; }
  bool NumberRange() const { return numberRange_; }
  void SetNumberRange(bool v) { numberRange_ = v; }
  bool ReturnParams() const { return returnParams_; }
  void SetReturnParams(bool v) { returnParams_ = v; }
  bool TrimFixedChar() const { return trimFixedChar_; }
  void SetTrimFixedChar(bool v) { trimFixedChar_ = v; }
  bool TrimVarChar() const { return trimVarChar_; }
  void SetTrimVarChar(bool v) { trimVarChar_ = v; }
  bool SetEmptyStrToNull() const { return setEmptyStrToNull_; }
  void SetSetEmptyStrToNull(bool v) { setEmptyStrToNull_ = v; }
  bool LongStrings() const { return longStrings_; }
  void SetLongStrings(bool v) { longStrings_ = v; }
  bool QueryRecCount() const { return queryRecCount_; }
  void SetQueryRecCount(bool v) { queryRecCount_ = v; }
  bool AutoPrepare() const { return autoPrepare_; }
  void SetAutoPrepare(bool v) { autoPrepare_ = v; }
  bool RemoveOnRefresh() const { return removeOnRefresh_; }
  void SetRemoveOnRefresh(bool v) { removeOnRefresh_ = v; }
  bool FlatBuffers() const { return flatBuffers_; }
  void SetFlatBuffers(bool v) { flatBuffers_ = v; }
  bool QuoteNames() const { return quoteNames_; }
  void SetQuoteNames(bool v) { quoteNames_ = v; }
  // Milliseconds a detail waits after its master moved before it reopens.
  int32_t DetailDelay() const { return detailDelay_; }
  void SetDetailDelay(int32_t v) { detailDelay_ = v; }
  bool FullRefresh() const { return fullRefresh_; }
  void SetFullRefresh(bool v) { fullRefresh_ = v; }
  bool LocalMasterDetail() const { return localMasterDetail_; }
  void SetLocalMasterDetail(bool v) { localMasterDetail_ = v; }
  bool CacheCalcFields() const { return cacheCalcFields_; }
  void SetCacheCalcFields(bool v) { cacheCalcFields_ = v; }
  bool UpdateAllFields() const { return updateAllFields_; }
  void SetUpdateAllFields(bool v) { updateAllFields_ = v; }
  bool InsertAllSetFields() const { return insertAllSetFields_; }
  void SetInsertAllSetFields(bool v) { insertAllSetFields_ = v; }
  // 0 none, 1 on the client, 2 on the server, 3 both.
  int CompressBlobMode() const { return compressBlobMode_; }
  void SetCompressBlobMode(int v) { compressBlobMode_ = v; }
  // 0 none, 1 the column, 2 table and column, 3 alias and column.
  int FieldOrigins() const { return fieldOrigins_; }
  void SetFieldOrigins(int v) { fieldOrigins_ = v; }
  bool DefaultValues() const { return defaultValues_; }
  void SetDefaultValues(bool v) { defaultValues_ = v; }
  int32_t UpdateBatchSize() const { return updateBatchSize_; }
  void SetUpdateBatchSize(int32_t v) { updateBatchSize_ = v; }
  bool EnableBCD() const { return enableBCD_; }
  void SetEnableBCD(bool v) { enableBCD_ = v; }
  bool PrepareUpdateSQL() const { return prepareUpdateSQL_; }
  void SetPrepareUpdateSQL(bool v) { prepareUpdateSQL_ = v; }
  bool MasterFieldsNullable() const { return masterFieldsNullable_; }
  void SetMasterFieldsNullable(bool v) { masterFieldsNullable_ = v; }

 protected:
  // The rows of OptionRows that AssignTo copies, each through the target's setter.
  void AssignTo(TPersistent* dest) const override;

 private:
  TCustomYKDataSet* owner_;
  // Set to the rows' defaults by the constructor.
  bool setFieldsReadOnly_{};
  bool requiredFields_{};
  bool strictUpdate_{};
  bool numberRange_{};
  bool returnParams_{};
  bool trimFixedChar_{};
  bool trimVarChar_{};
  bool setEmptyStrToNull_{};
  bool longStrings_{};
  bool queryRecCount_{};
  bool autoPrepare_{};
  bool removeOnRefresh_{};
  bool flatBuffers_{};
  bool quoteNames_{};
  int32_t detailDelay_{};
  bool fullRefresh_{};
  bool localMasterDetail_{};
  bool cacheCalcFields_{};
  bool updateAllFields_{};
  bool insertAllSetFields_{};
  int compressBlobMode_{};
  int fieldOrigins_{};
  bool defaultValues_{};
  int32_t updateBatchSize_{};
  bool enableBCD_{};
  bool prepareUpdateSQL_{};
  bool masterFieldsNullable_{};
};

// The statements of one kind a dataset or update object keeps.
class TYKUpdateStatements {
 public:
  TStrings& Get(TStatementType kind);
  const TStrings* Find(TStatementType kind) const;
  // The trimmed text of a kind; empty when none.
  String Text(TStatementType kind) const;

 private:
  std::vector<std::pair<TStatementType, std::unique_ptr<TStringList>>> items_;
};

// A holder of custom statements for another dataset.
class TCustomYKUpdateSQL : public TComponent {
 public:
  using TComponent::TComponent;
  TStrings& SQL(TStatementType kind) { return statements_.Get(kind); }
  String SQLText(TStatementType kind) const { return statements_.Text(kind); }
  TStrings& InsertSQL() { return SQL(stInsert); }
  TStrings& ModifySQL() { return SQL(stUpdate); }
  TStrings& DeleteSQL() { return SQL(stDelete); }
  TStrings& RefreshSQL() { return SQL(stRefresh); }
  TStrings& LockSQL() { return SQL(stLock); }
  TCustomYKDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TCustomYKDataSet* d) { dataSet_ = d; }

 private:
  TYKUpdateStatements statements_;
  TCustomYKDataSet* dataSet_ = nullptr;
};

enum TUpdateKind { ukModify, ukInsert, ukDelete };

// When a record is locked on the server: never, when its edit begins, or right before
// its change is posted (the row compared with the values read).
enum TLockMode : uint8_t { lmNone, lmPessimistic, lmOptimistic };
// When a record is read again from the server (a set of the bits).
enum TRefreshOption : unsigned { roAfterInsert = 1, roAfterUpdate = 2, roBeforeEdit = 4 };
using TRefreshOptions = unsigned;
enum TUpdateAction { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };

// The condition added to a SELECT's WHERE clause (the one it has in parentheses, AND
// the condition), before its GROUP BY, HAVING, ORDER BY, FOR, UNION ...; an empty
// condition leaves the text as it is.
String AddWhereCondition(const String& sql, const String& condition, TSQLParserClass parserClass);
// The text without its top-level ORDER BY clause (up to a ";" or the end).
String RemoveOrderBy(const String& sql, TSQLParserClass parserClass);

// The statement with its select list replaced by list; empty when it is no plain
// SELECT of table rows (DISTINCT, TOP, INTO, GROUP BY, HAVING, UNION, FOR XML ... or
// more than one statement), whose rows could not be asked for again by their keys.
String ReplaceSelectList(const String& sql, const String& list, TSQLParserClass parserClass);

// Base switch: DefaultValues converts the server's boolean and decimal default texts
// into the client's forms (off by default).
extern bool DefaultExpressionOldBehavior;

class TCustomYKDataSet : public TMemDataSet {
 public:
  using TFetchEvent = std::function<void(TCustomYKDataSet* dataSet, bool& cancel)>;
  using TAfterExecuteEvent = std::function<void(TObject* sender, bool result)>;
  using TUpdateRecordEvent = std::function<void(TDataSet* dataSet, TUpdateKind kind, TUpdateAction& action)>;
  using TUpdateErrorEvent =
      std::function<void(TDataSet* dataSet, EDatabaseError& error, TUpdateKind kind, TUpdateAction& action)>;

  explicit TCustomYKDataSet(TComponent* owner = nullptr);
  ~TCustomYKDataSet() override;

  TCustomYKConnection* Connection() const { return connection_; }
  void SetConnection(TCustomYKConnection* c);
  TStrings& SQL() { return *sql_; }
  String SQLText() const { return sql_->Text(); }
  void SetSQLText(const String& text);
  TYKParams& Params() { return params_; }
  TYKParam* FindParam(const String& name) const { return params_.FindParam(name); }
  TYKParam* ParamByName(const String& name) const { return params_.ParamByName(name); }
  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool v) { paramCheck_ = v; }
  // The "&name" macros of SQL (values kept by name when the text changes); a change of
  // a macro closes the dataset and forgets its preparation.
  TYKMacros& Macros() { return macros_; }
  TYKMacro* FindMacro(const String& name) const { return macros_.FindMacro(name); }
  TYKMacro* MacroByName(const String& name) const { return macros_.MacroByName(name); }
  // A condition the server applies: added to the statement's WHERE clause when it
  // runs; a change reopens an open dataset.
  const String& FilterSQL() const { return filterSQL_; }
  void SetFilterSQL(const String& v);
  TYKDataSetOptions& Options() const { return *options_; }
  TYKEncryption& Encryption() const { return *encryption_; }
  TSmartFetchOptions& SmartFetch() const { return *smartFetch_; }
  // The data-type rules of the fields, ahead of the connection's (not stored); they
  // take effect when the fields are described next.
  TYKMapRules& DataTypeMap() const { return *dataTypeMap_; }
  void SetSmartFetch(const TSmartFetchOptions& v) { smartFetch_->Assign(&v); }
  void SetEncryption(const TYKEncryption& v) { encryption_->Assign(&v); }

  // The update statements by kind: SQLInsert, SQLUpdate, SQLDelete, SQLRefresh,
  // SQLLock and SQLRecCount.
  TStrings& UpdateSQL(TStatementType kind) { return statements_.Get(kind); }
  String UpdateSQLText(TStatementType kind) const { return statements_.Text(kind); }
  TStrings& SQLInsert() { return UpdateSQL(stInsert); }
  TStrings& SQLUpdate() { return UpdateSQL(stUpdate); }
  TStrings& SQLDelete() { return UpdateSQL(stDelete); }
  TStrings& SQLRefresh() { return UpdateSQL(stRefresh); }
  TStrings& SQLLock() { return UpdateSQL(stLock); }
  TStrings& SQLRecCount() { return UpdateSQL(stRecCount); }
  TCustomYKUpdateSQL* UpdateObject() const { return updateObject_; }
  void SetUpdateObject(TCustomYKUpdateSQL* u);
  // The user statement of a kind: the update object's, else the dataset's own.
  String UserSQL(TStatementType kind) const;

  int FetchRows() const { return fetchRows_; }
  void SetFetchRows(int v);
  bool FetchAll() const { return fetchAll_; }
  void SetFetchAll(bool v);
  // Rows are not kept once passed: each block fetched replaces the one before, so
  // memory does not grow with the row count (FetchAll is set aside). First, and Prior
  // beyond the rows kept, are refused once rows were dropped; Last drops as it goes.
  bool UniDirectional() const { return uniDirectional_; }
  void SetUniDirectional(bool v);
  // ";"-separated key fields; empty: the record set's.
  const String& KeyFields() const { return keyFields_; }
  void SetKeyFields(const String& v) { keyFields_ = v; }
  // The table rows are posted to; empty: the record set's (first table of the result).
  const String& UpdatingTable() const { return updatingTable_; }
  void SetUpdatingTable(const String& v) { updatingTable_ = v; }
  bool DMLRefresh() const { return dmlRefresh_; }
  void SetDMLRefresh(bool v) { dmlRefresh_ = v; }
  bool NonBlocking() const { return nonBlocking_; }
  void SetNonBlocking(bool v) { nonBlocking_ = v; }
  bool Debug() const { return debug_; }
  void SetDebug(bool v) { debug_ = v; }
  TLockMode LockMode() const { return lockMode_; }
  void SetLockMode(TLockMode v) { lockMode_ = v; }
  TRefreshOptions RefreshOptions() const { return refreshOptions_; }
  void SetRefreshOptions(TRefreshOptions v) { refreshOptions_ = v; }
  // What a lock does when the row on the server differs from the record.
  TCheckMode CheckMode() const { return checkMode_; }
  void SetCheckMode(TCheckMode v) { checkMode_ = v; }

  // Master/detail: the data source whose dataset is the master, the master's fields
  // (";"-separated) and the detail's fields they fill. A source without a dataset
  // means no master.
  TDataSource* MasterSource() const { return masterSource_; }
  void SetMasterSource(TDataSource* source);
  // The master dataset: the MasterSource's DataSet, or nil.
  TDataSet* MasterDataSet() const { return masterSource_ ? masterSource_->DataSet() : nullptr; }
  const String& MasterFields() const { return masterFields_; }
  void SetMasterFields(const String& v) { masterFields_ = v; }
  const String& DetailFields() const { return detailFields_; }
  void SetDetailFields(const String& v) { detailFields_ = v; }
  // Reopens a detail dataset with the master's current values.
  void MasterChanged();
  // The datasets whose MasterSource is this one.
  const std::vector<TCustomYKDataSet*>& GetDetailDataSets() const { return details_; }

  // All rows fetched.
  bool Fetched() const;
  int RecordCount() const override;
  int RecNo() const override;
  void SetRecNo(int value) override;
  bool BookmarkValid(const TBookmark& bookmark) const override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) const override;
  bool CanModify() const override;
  // Re-reads the current record from the server. A row the server no longer has is
  // dropped from the dataset with RemoveOnRefresh, else an error.
  void RefreshRecord();
  // With a running transaction (and the updater's leave) the changes go in behind a
  // savepoint: a change that fails takes the ones before it back with it, the
  // transaction goes on and every change stays pending. Without one, with the
  // connection's LocalFailover, they go in one transaction of their own: a session
  // lost meanwhile is failed over (OnConnectionLost) and the changes run again, each
  // once.
  void ApplyUpdates() override;
  // The rows as an ADO rowset XML document (the dataset service writes it).
  String SaveToXML() { return DataSetService().SaveToXML(); }
  // Moves to the next result of the statement's response, fields and rows; when
  // there is none the dataset closes and false comes back.
  bool OpenNext();
  void Lock();
  void Execute();
  void Prepare();
  void UnPrepare();
  bool Prepared() const;
  int64_t RowsAffected() const { return rowsAffected_; }

  // Before each block of rows is fetched (a handler may cancel it: the rows fetched so
  // far are all the dataset shows until it is opened again) and after it.
  TFetchEvent BeforeFetch;
  TDataSetNotifyEvent AfterFetch;
  // Around the statement's execution by Open or Execute; result tells whether it ran.
  TDataSetNotifyEvent BeforeExecute;
  TAfterExecuteEvent AfterExecute;
  // Posting a change: OnUpdateRecord may apply it itself (uaApplied), skip it (uaSkip:
  // nothing is sent, the dataset keeps the change), abort (uaAbort: EAbort) or leave it
  // to the dataset (uaFail, the value it gets); OnUpdateError hears a failure of the
  // dataset's statements and may retry (uaRetry), skip, abort or let it raise (uaFail).
  TUpdateRecordEvent OnUpdateRecord;
  TUpdateErrorEvent OnUpdateError;

  // --- what the services reach ---
  TKXRecordSet* IRecordSet() const { return recordSet_.get(); }
  TYKDataSetService& DataSetService() const { return *service_; }
  TKXTableInfo* UpdatingTableInfo() const;
  // The record-set field description of a dataset field (nullptr for a calculated one).
  const TKXFieldDesc* DescOf(const TField& field) const { return FieldDescOf(field); }
  // The record being posted; the current record otherwise (nullptr when none).
  uint8_t* PostingRecord() const;
  void WriteField(const TField& field, const Variant& value);
  // The SQL text the record set runs.
  String FinalSQLText() const { return FinalSQL(); }
  // The fields read the current record again (a service changed it).
  void ResyncCurrent() { Resync(); }
  // Whether the record being inserted had the field set (InsertAllSetFields).
  bool FieldAssigned(const TField& field) const;

 protected:
  // The dataset service of the provider (the base one by default); called once by
  // InitService, which derived constructors call.
  virtual std::unique_ptr<TYKDataSetService> CreateDataSetService();
  virtual std::unique_ptr<TYKDataSetOptions> CreateOptions();
  virtual std::unique_ptr<TYKEncryption> CreateEncryption();
  void InitService();
  // Creates the record set from the connection's factory, or nullptr for none.
  virtual void CreateIRecordSet();
  virtual void SetIRecordSet(std::unique_ptr<TKXRecordSet> recordSet);
  // The SQL text the record set runs (macros, prefixes ... of a provider).
  virtual String FinalSQL() const;
  // Every row the record set still holds (Locate, Lookup).
  void FetchAllRows() override;
  // SmartFetch: the rows not yet filled are filled.
  void CompleteRowValues() override { FillAllRows(); }
  void CheckConnection() const;

  void OpenCursor() override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalRefresh() override;
  bool GetRecord(TGetMode mode) override;
  // A move by bookmark (GotoBookmark, RecNo, Locate) reaches the details too.
  bool InternalGotoBookmark(const TBookmark& bookmark) override;
  void ApplyRecord(TUpdateStatus status) override;
  // The updater's preparation (refresh, pessimistic lock) before the edit copy.
  void InternalEdit() override;
  // A new record takes the client-side value of each field's DefaultExpression.
  void InternalInsert(bool append) override;
  void SetFieldValue(const TField& field, const Variant& value) override;
  // Text longer than 255 characters becomes a memo without LongStrings.
  // Sends one change of the record being posted (the dataset service's statements).
  virtual void PerformChange(TStatementType kind);
  // The record set scrolls a server cursor: First, Last, Prior before the rows held
  // and bookmarks not held fetch through it (RecNo is the cursor's row number).
  bool Scrolls() const;
  void GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const override;
  virtual void SetFieldsProperties();
  // Around each statement that posts a record: its kinds and the command it runs in
  // (a handler may change the parameter values before; it reads outputs after).
  // Around the statement's execution by Open or Execute (the events run here).
  virtual void DoBeforeExecute() {
    if (BeforeExecute) BeforeExecute(this);
  }
  virtual void DoAfterExecute(bool result) {
    if (AfterExecute) AfterExecute(this, result);
  }
  virtual void DoBeforeUpdateExecute(TStatementTypes /*kinds*/, TYKParams& /*params*/) {}
  virtual void DoAfterUpdateExecute(TStatementTypes /*kinds*/, TYKParams& /*params*/) {}
  void Notification(TComponent* component, TOperation operation) override;
  // The master dataset became another one (MasterSource set, or its DataSet changed):
  // a dataset whose text depends on it builds the text again.
  virtual void MasterDataSetChanged() {}
  // The dataset settings onto another dataset: connection, SQL, macros, parameters,
  // options, fetch settings, keys, filters, master/detail and the update object.
  void AssignTo(TPersistent* dest) const override;

 private:
  friend class TYKDataSetUpdater;
  void ParseParams();
  void SQLChanged();
  void AttachData(TKXRecordBuffer* data);
  // Closes the record set and gives back the connection held while open.
  void ReleaseRecordSet();
  // The bound record set prepared; the connection held while it stays so.
  void PrepareRecordSet();
  // The rules the record set describes its fields by: the dataset's, then the connection's.
  void ApplyDataTypeMap();
  void ReleasePreparedHold();
  // The connection lets its provider connection go: an open cursor closes and a
  // preparation is forgotten, to be made again by the next Open or Execute.
  void ConnectionGoing();
  // Binds the dataset's parameter values into the record set's command.
  void BindParams(TKXCommand& command);
  // Opens the record set and takes its rows (OpenCursor without fail-over).
  void OpenRecordSet();
  // Runs the statement again and takes its first rows (InternalRefresh's work).
  void RefreshRows();
  // ApplyUpdates in a transaction of its own; committing: the changes went in and the
  // commit was sent.
  void ApplyInTransaction(bool& committing);
  // Binds text (the statement, or a form of it) with the dataset's parameters; values:
  // more markers by name, looked up first.
  void BindParams(TKXCommand& command, const String& text, const std::vector<std::pair<String, Variant>>* values);
  // SmartFetch: a plain SELECT opens for its fields alone ("1 = 0"); then the keys (and
  // the fields of the local order) of every row come in one statement, and the other
  // fields of a block of FetchRows rows by their keys when the dataset reaches one of
  // them (all of them for a filter, Locate and Lookup). Without key fields the rows
  // come as they would without SmartFetch.
  bool SmartFetchApplies() const;
  void StartSmartFetch();
  // The column of a field as a select list and a condition name it; empty when none.
  String SmartColumn(const TField& field) const;
  // Runs a query of the dataset's statement on its connection, every row fetched.
  std::unique_ptr<TKXRecordSet> OpenRowsQuery(const String& text, const std::vector<std::pair<String, Variant>>* values);
  void FillCurrent(bool back);
  // Fills the block of at most rows rows not yet filled from position on (back: up to it).
  void FillRows(int position, bool back, int rows);
  void FillAllRows();
  // Runs run; a failure that loses the session goes through the connection's fail-over
  // (EFailOver when the operation is to run again), unless it is the repeat.
  void RunFailingOver(bool repeated, const std::function<void()>& run);
  // After a fail-over of a refresh: the rows again on the new session, the position at
  // the row it was (position in the rows held) or the last one.
  void RestoreAfterFailOver(int position);
  // The next block (back: a scrolling record set's block before the rows held).
  void FetchMore(bool back = false);
  // A unidirectional dataset drops the rows it holds before the next block comes.
  void DropPassedRows();
  void CheckNotDropped() const;
  void NotifyDetails();
  void AddDetail(TCustomYKDataSet* detail);
  void RemoveDetail(TCustomYKDataSet* detail);
  // Joins the detail list of the MasterSource's current dataset (and leaves the former one's).
  void FollowMaster();
  friend class TYKMasterLink;

  TCustomYKConnection* connection_ = nullptr;
  std::unique_ptr<TStringList> sql_;
  TYKMacros macros_;
  String filterSQL_;
  bool fetchCancelled_ = false;  // BeforeFetch cancelled: no more blocks until reopened
  TYKParams params_;
  bool paramCheck_ = true;
  std::unique_ptr<TYKDataSetOptions> options_;
  std::unique_ptr<TYKEncryption> encryption_;
  std::unique_ptr<TSmartFetchOptions> smartFetch_;
  std::unique_ptr<TYKMapRules> dataTypeMap_ = std::make_unique<TYKMapRules>();
  TYKUpdateStatements statements_;
  TCustomYKUpdateSQL* updateObject_ = nullptr;
  std::unique_ptr<TKXRecordSet> recordSet_;
  std::unique_ptr<TYKDataSetService> service_;
  int fetchRows_ = 25;
  bool fetchAll_ = false;
  bool uniDirectional_ = false;
  bool rowsDropped_ = false;  // a unidirectional dataset let rows go since it opened
  String keyFields_, updatingTable_;
  bool dmlRefresh_ = false;
  bool nonBlocking_ = false;
  bool debug_ = false;
  TLockMode lockMode_ = lmNone;
  TRefreshOptions refreshOptions_ = 0;
  TCheckMode checkMode_ = cmException;
  std::vector<const TField*> assigned_;  // fields set in the record being inserted
  TDataSource* masterSource_ = nullptr;
  TCustomYKDataSet* master_ = nullptr;  // the dataset whose detail list holds this one
  TDataSet* followed_ = nullptr;         // the master when it was last looked at; compared only
  std::unique_ptr<TDataLink> masterLink_;
  String masterFields_, detailFields_;
  std::vector<TCustomYKDataSet*> details_;
  int64_t notifiedBookmark_ = -1;
  bool openingNext_ = false;     // OpenNext: the record set stays open across close and open
  bool smartOpening_ = false;   // the record set runs the statement for its fields alone
  bool smartFetching_ = false;  // rows hold their keys until they are reached
  std::unordered_set<int64_t> unfilled_;                    // bookmarks of rows not yet filled
  std::vector<std::pair<TField*, String>> smartKeys_;       // key fields and their columns
  bool applyingFailOver_ = false;  // ApplyUpdates that a lost session repeats
  bool sessionCut_ = false;        // open on the rows of a session lost meanwhile
  bool connectionHeld_ = false;  // an internal connect held while open
  bool preparedHeld_ = false;    // ... and while prepared
  bool prepareAgain_ = false;    // prepared when the provider connection went
  int64_t rowsAffected_ = 0;
};
