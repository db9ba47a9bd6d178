// The services of the base data-access framework's component layer that a dataset
// bound to a connection posts through: the SQL generator that builds the INSERT,
// UPDATE, DELETE, REFRESH, LOCK and record-count statements of a row, the updater that
// runs them through provider commands (parameters from the row's new and old values,
// output values written back, rows-affected checks), the dataset service that owns
// both, and the field type map. Stands in for the framework's service unit; a provider
// derives its own generator, updater and service from these.
//
// Rules:
// - Every identifier the generator puts into SQL text is quoted by the service's SQL
//   info (table names part by part) when it needs it, each one with the dataset option
//   QuoteNames; new values travel as ":name" markers, old values
//   as ":Old_name"; a field whose name is no plain identifier gets the marker name
//   "P" followed by its field number.
// - Conditions: the key fields (KeyFields of the dataset, else the record set's key
//   and identity fields of the updating table, else every data field of that table);
//   a null old value compares with IS NULL.
// - The updater runs a user statement of the kind when the dataset (or its update
//   object) has one, else the generated one. With StrictUpdate an update or delete
//   that touches other than one row fails and the record stays as it was.
// - Each statement kind runs in an update query of its own (CheckUpdateQuery): a
//   command component or a dataset of the connection, made on first use and kept
//   for the dataset's life. Its parameters take the field values; their types are
//   the generated ones where UseParamType says so, else SetDefaultParamType's. The
//   output values of a generated statement (and, with ReturnParams, of a user one
//   whose parameters name fields) go back into the record.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/KXCommand.h"
#include "base/KXSQLInfo.h"
#include "base/YKMemDataSet.h"
#include "base/YKSQL.h"

class TComponent;
class TCustomYKDataSet;
class TCustomYKConnection;
class TYKDataSetService;

// Statement kinds of posting and reading rows.
enum TStatementType : int {
  stQuery = 0, stInsert = 1, stUpdate = 2, stDelete = 3, stLock = 4, stRefresh = 5, stCustom = 6,
  stRefreshQuick = 7, stRefreshCheckDeleted = 8, stBatchUpdate = 9, stRecCount = 10,
};
constexpr int StatementKindCount = stRecCount + 1;
using TStatementTypes = unsigned;  // bit (1 << kind) per kind
constexpr TStatementTypes StatementKinds(TStatementType t) { return 1u << t; }

// Whether a parameter name can stand as a ":name" marker: a letter or "_", then
// letters, digits, "_", "@", "#" or "$".
bool IsValidMarkerName(const String& name);

// The pieces of a list separated by sep, each trimmed (empty pieces kept).
std::vector<String> SplitList(const String& list, char16_t sep);

// Sets text as the command's SQL: each ":name" marker the parser finds (not those in
// literals or comments) gets one parameter per name, which bind fills, and the markers
// are written in the connection's own form (ParamMarker).
void BindMarkers(TKXCommand& command, const String& text, const TCustomYKConnection& connection,
                 const std::function<void(TKXParam&)>& bind);

// The data type a marker's value travels as: the field or parameter type it comes
// from, else the type of the value itself.
int MarkerDataType(TFieldType type, const Variant& value);

// One parameter of a generated statement.
struct TYKGenParam {
  String Name;
  const TField* Field = nullptr;  // whose value it carries
  bool Old = false;               // the original value rather than the new one
  TParamType ParamType = ptInput;
};

// The field type map: record-layer data types and field types, both ways.
class TYKFieldTypeMap {
 public:
  virtual ~TYKFieldTypeMap() = default;
  virtual TFieldType GetFieldType(int dataType) const { return DataTypeToFieldType(dataType); }
  virtual int GetDataType(TFieldType fieldType, int subDataType) const;
};

class TYKSQLGenerator {
 public:
  explicit TYKSQLGenerator(TYKDataSetService& service);
  virtual ~TYKSQLGenerator();
  TYKSQLGenerator(const TYKSQLGenerator&) = delete;
  TYKSQLGenerator& operator=(const TYKSQLGenerator&) = delete;

  virtual void Clear();
  // The statement of a kind for the record being posted (stInsert ... stRefresh),
  // and for stRefreshQuick the dataset's query limited to the rows changed since the
  // highest row version read, for stRefreshCheckDeleted the key values of its rows.
  String GenerateSQL(TStatementType kind);
  virtual String GenerateRecCountSQL(bool useBaseSQL);
  // "SELECT * FROM <table>" with " ORDER BY <fields>" when given; the table's parts
  // and the ordering fields quoted.
  virtual String GenerateTableSQL(const String& tableName, const String& orderFields);
  virtual String GenerateEmptyTableSQL(const String& tableName);
  // The parameters of the last statement, each name once.
  const std::vector<TYKGenParam>& Params() const { return params_; }
  // Whether the record set's rows are refreshed after insert and update (DMLRefresh).
  bool DMLRefresh() const;
  // The key fields compared in conditions.
  std::vector<TField*> KeyFields() const;
  // A plain name as every generated statement names it: quoted with the option QuoteNames,
  // else only where it needs it (and reserved words).
  String QuoteName(const String& plain) const;

 protected:
  virtual void GenerateInsertSQL();
  virtual void GenerateUpdateSQL();
  virtual void GenerateDeleteSQL();
  virtual void GenerateLockSQL();
  virtual void GenerateRefreshSQL();
  // With FullRefresh: the dataset's own query limited to the record's keys.
  virtual void GenerateFullRefreshSQL();
  virtual void GenerateRefreshQuickSQL();
  virtual void GenerateCheckDeletedSQL();
  // The select list of a refresh.
  virtual String GenerateRefreshSQLSelectPart();
  // Appends the conditions of a kind to the condition builder.
  virtual void GenerateConditions(String& condition, TStatementType kind);
  virtual void AddFieldToCondition(String& condition, const TField& field, TStatementType kind);
  // Whether the field's value takes part in the statement of a kind: an insert
  // writes the fields that are not null, an update the ones that changed.
  virtual bool FieldIsChanged(const TField& field, TStatementType kind) const;
  // The data fields of the updating table that can be written.
  std::vector<TField*> UpdatableFields() const;
  const TKXFieldDesc* DescOf(const TField& field) const;
  // The column of a field as the statement names it (QuoteNames: always quoted).
  String QuoteField(const TField& field) const;
  bool QuoteNames() const;
  String NormalizeName(const String& name) const;
  String QuotedTable() const;
  // The marker of a field's value, its parameter added (a second use of a name
  // widens its type to input-output when the new use is an output).
  String ParamMarker(const TField& field, bool old, TParamType type = ptInput);
  // A marker of a value that no field carries (an output the statement assigns).
  String AddParamMarker(const String& name, const TField* field, bool old, TParamType type);

  TYKDataSetService& FService;
  // Statement builders: head, field list, value list, FROM part, conditions, trailing part.
  String FHeaderSB, FFldSB, FFldParamSB, FFromSB, FCondSB, FFooterSB;

 private:
  std::vector<TYKGenParam> params_;
};

// A row a lock finds changed on the server: ignored, an error, or the record takes
// the values read.
enum TCheckMode : uint8_t { cmNone, cmException, cmRefresh };

class TYKDataSetUpdater {
 public:
  explicit TYKDataSetUpdater(TYKDataSetService& service);
  virtual ~TYKDataSetUpdater();
  TYKDataSetUpdater(const TYKDataSetUpdater&) = delete;
  TYKDataSetUpdater& operator=(const TYKDataSetUpdater&) = delete;

  // Posts the record being applied: the statement of the kind, the values the
  // server sends back written into the record.
  virtual void PerformSQL(TStatementType kind);
  // Runs a statement on the record being posted (an empty text: the generated one)
  // in the update query of its kind; answers the rows it affected.
  int64_t PerformStatement(const String& text, TStatementType kind);
  // Re-reads the current record from the server; false when it was not found.
  virtual bool PerformRefreshRecord();
  // Locks the current record (or the table) with the lock statement, then compares
  // the values read back with the record's (LockCompare); a row changed meanwhile is
  // handled by the dataset's CheckMode. False when the row is gone (StrictUpdate off).
  virtual bool PerformLock();
  // Reads the rows changed since the highest row version seen (and, with
  // checkDeleted, drops the rows the server no longer has) into the dataset.
  virtual void PerformRefreshQuick(bool checkDeleted);
  // Before the current record is edited: refresh (RefreshOptions roBeforeEdit) and
  // the pessimistic lock (LockMode lmPessimistic).
  virtual void PrepareUpdate();
  // Runs a query and answers its rows (fetched completely) through a record set.
  // rowValues: markers may name the record's fields; otherwise only the generated
  // statement's own parameters and the dataset's parameters fill them.
  std::unique_ptr<TKXRecordSet> OpenQuery(const String& text, bool rowValues = true);
  // The command a statement runs in, its markers bound.
  std::unique_ptr<TKXCommand> MakeCommand(const String& text, bool rowValues = true);
  int64_t RowsAffected() const { return rowsAffected_; }
  void SetRowsAffected(int64_t rows) { rowsAffected_ = rows; }

  // --- update queries ---
  // Makes the update query of a kind the current one: the one kept for the kind, else
  // (the base) a new dataset of the connection (CreateDataSet) kept for it.
  virtual void CheckUpdateQuery(TStatementType kind);
  // The current update query: a TCustomYKSQL or a TCustomYKDataSet; nullptr before any.
  TComponent* UpdateQuery() const { return updateQuery_; }
  TComponent* UpdateQueryOf(TStatementType kind) const { return queries_[kind].get(); }
  // Settings of the current update query before it runs a statement of the kind.
  virtual void SetUpdateQueryOptions(TStatementType /*kind*/) {}
  // Whether a parameter keeps the type the generator gave it (param carries it);
  // otherwise SetDefaultParamType decides. The base: every typed one.
  virtual bool UseParamType(const TYKParam& param) const { return param.ParamType() != ptUnknown; }
  // The type of a parameter the statement gives none (ptUnknown): the base ptInput.
  virtual void SetDefaultParamType(TYKParam& param) const;
  // Whether applying cached updates inside a running transaction may set a savepoint
  // to go back to when a change fails.
  virtual bool SavepointAllowed() const { return true; }
  // Whether a value read by the lock statement is the one the record holds.
  virtual bool LockCompare(const Variant& a, const Variant& b) const;
  // The row-version field that quick refreshes go by, and the highest value seen.
  virtual bool IsRefreshQuickField(const TKXFieldDesc& /*desc*/) const { return false; }
  virtual void SaveMaxRefreshQuickValue(const TKXFieldDesc& /*desc*/, const Variant& /*value*/) {}
  // The value a field's DefaultExpression gives a new record; false when the
  // expression is not one the client can evaluate (the server's default then holds).
  // The base: numbers and quoted texts, each in any number of parentheses.
  virtual bool GetDefaultExpressionValue(const String& expression, Variant& value);

 protected:
  // The command's value for a marker of the statement: a field's new or old value
  // (":Old_name"), else the dataset parameter of that name (Null when none).
  virtual Variant MarkerValue(const String& name, TFieldType& type, bool rowValues) const;
  // The identity value after an insert; false when none came.
  virtual bool GetIdentityFieldValue(Variant& /*value*/) { return false; }
  // The update query of the current kind, typed; nullptr when it is the other kind.
  TCustomYKSQL* UpdateSQLQuery() const;
  TCustomYKDataSet* UpdateDataSetQuery() const;
  void SetUpdateQuery(TStatementType kind, std::unique_ptr<TComponent> query);
  // The parameters of the current update query.
  TYKParams& UpdateQueryParams() const;
  // Runs the current update query (a dataset opens: rows come back); the rows
  // affected or read.
  void ExecuteUpdateQuery(bool open);
  // The dataset update query of a kind opened on its statement (the user's, else the
  // generated one) for the current record.
  TCustomYKDataSet& OpenUpdateQuery(TStatementType kind);

  TYKDataSetService& FService;

 private:
  // The update query's parameters from the record and the generated statement.
  void FillUpdateQueryParams(TYKParams& params, bool rowValues);
  // Output values of the update query into the record (generated: its outputs; a
  // user statement with ReturnParams: every output naming a field).
  void WriteBackParams(const TYKParams& params, bool generated);
  // Values of the update query's first row into the record's same-named fields.
  void ReadRowIntoRecord(TCustomYKDataSet& query);

  std::unique_ptr<TComponent> queries_[StatementKindCount];
  TComponent* updateQuery_ = nullptr;
  int64_t rowsAffected_ = 0;
};

class TYKDataSetService {
 public:
  explicit TYKDataSetService(TCustomYKDataSet& dataSet);
  virtual ~TYKDataSetService();
  TYKDataSetService(const TYKDataSetService&) = delete;
  TYKDataSetService& operator=(const TYKDataSetService&) = delete;

  // Makes the generator and the updater (the factories below); the dataset calls it
  // once after construction.
  void Init();

  TCustomYKDataSet& DataSet() const { return FDataSet; }
  TYKSQLGenerator& SQLGenerator() const { return *generator_; }
  TYKDataSetUpdater& Updater() const { return *updater_; }
  virtual bool SetProp(int prop, const Variant& value);
  virtual const TSQLInfo& SQLInfo() const;

  // The table rows are posted to, as the user or the record set names it (quoted as
  // the SQL info quotes; empty when none is known).
  virtual String UpdatingTableName() const;
  // The record count through a count statement (SQLRecCount or generated), when the
  // dataset asks for it; otherwise the rows fetched.
  virtual int GetRecCount();
  // Runs a count statement: the first column of its first row.
  virtual int RunRecCount(const String& text);
  // Master parameters before open.
  virtual void InitMasterParams(TYKParams& params);
  // Applies the options' number ranges to the fields.
  virtual void SetNumberRange(TField& field, const TKXFieldDesc& desc);
  virtual bool DetectCanModify();
  // Whether the generated conditions compare the row version (provider choice).
  virtual bool CheckRowVersionEnabled() const { return false; }
  // Once the fields of an opened cursor exist: field settings of the provider, the
  // origins (FieldOrigins) and the default values (DefaultValues).
  virtual void InitCursor();
  // A field's Origin by the option FieldOrigins; nothing in the base.
  virtual void SetFieldOrigin(TField& /*field*/, const TKXFieldDesc& /*desc*/) {}
  // The fields' DefaultExpression from the server's column defaults; nothing in the base.
  virtual void FillFieldsDefaultValues() {}
  // The next result of the statement (TCustomYKDataSet::OpenNext); an inactive
  // dataset opens.
  virtual bool OpenNext();

  // --- XML export (the ADO rowset form: a schema of the fields, then one z:row per record) ---
  using TXMLAttributes = std::vector<std::pair<String, String>>;
  // The dataset's rows as an ADO rowset XML document (UTF-16 text).
  String SaveToXML();
  // The attributes of a field's s:AttributeType element (name, number, base table and
  // column, key and identity flags) and of its s:datatype element (type, length,
  // precision, scale, fixed length, nullability); a provider adds its own after them.
  virtual void WriteFieldXMLAttributeType(const TField& field, const TKXFieldDesc* desc, TXMLAttributes& attrs);
  virtual void WriteFieldXMLDataType(const TField& field, const TKXFieldDesc* desc, TXMLAttributes& attrs);

 protected:
  virtual std::unique_ptr<TYKSQLGenerator> CreateSQLGenerator();
  virtual std::unique_ptr<TYKDataSetUpdater> CreateDataSetUpdater();
  void SetSQLGenerator(std::unique_ptr<TYKSQLGenerator> g) { generator_ = std::move(g); }
  void SetDataSetUpdater(std::unique_ptr<TYKDataSetUpdater> u) { updater_ = std::move(u); }

  TCustomYKDataSet& FDataSet;

 private:
  std::unique_ptr<TYKSQLGenerator> generator_;
  std::unique_ptr<TYKDataSetUpdater> updater_;
};
