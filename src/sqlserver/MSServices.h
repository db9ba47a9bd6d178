// The SQL Server side of the datasets' services: the SQL generator (DEFAULT VALUES
// inserts, identity retrieval, lock hints, row-version conditions, the row-count query
// forms, TRUNCATE TABLE, and the SET statements sent after login), the dataset service
// with its property ids, the updater and the field type map.
#pragma once

#include "base/YKServices.h"
#include "sqlserver/MSClasses.h"

class TCustomMSDataSetService;

enum TMSLastIdentityValueFunction : uint8_t { vfScopeIdentity, vfIdentCurrent, vfIdentity };
enum TMSLockTypeI : uint8_t { iltUpdate, iltExclusive };
enum TMSLockObjectI : uint8_t { iloRow, iloTable };

// Dataset-service property ids.
enum : int {
  prQueryIdentity = 101, prCheckRowVersion = 102, prLockType = 103, prLockObject = 104,
  prLastIdentityValueFunction = 107,
};

class TCustomMSSQLGenerator : public TYKSQLGenerator {
 public:
  // The row-version field of the updating table; nullptr when none.
  TField* TimestampField() const;
  explicit TCustomMSSQLGenerator(TCustomMSDataSetService& service);

  static String GenerateQuotedIdentifierSQL(bool on);
  static String GenerateLockTimeoutSQL(int milliseconds);
  // The five core levels; any other level raises.
  static String GenerateIsolationLevelSQL(int level);

  bool FQueryIdentity = true;
  TMSLastIdentityValueFunction FLastIdentityValueFunction = vfScopeIdentity;
  bool FCheckRowVersion = false;
  TMSLockTypeI FLockType = iltUpdate;
  TMSLockObjectI FLockObject = iloRow;
  bool FCountIsParam = false;
  bool FUseParamType = false;

  void Clear() override;
  String GenerateEmptyTableSQL(const String& tableName) override;
  // The row count of the dataset's query (see the forms in the implementation).
  String GenerateRecCountSQL(bool useBaseSQL) override;
  // The path and transaction context of a FILESTREAM column of the current record.
  String GenerateSelectFilestreamContextSQL(const String& fieldName);

 protected:
  void GenerateInsertSQL() override;
  void GenerateUpdateSQL() override;
  void GenerateLockSQL() override;
  String GenerateRefreshSQLSelectPart() override;
  void GenerateConditions(String& condition, TStatementType kind) override;
  void AddFieldToCondition(String& condition, const TField& field, TStatementType kind) override;

 private:
  TCustomMSDataSetService& MSService() const;
  // The server function that gives the new identity.
  String IdentityExpression() const;
  // The identity and row-version fields of the updating table; nullptr when none.
  TField* IdentityField() const;
  // ":f = [f], ..." of the fields an insert or update refreshes.
  String RefreshAssignments();
  bool DefaultCursor() const;
};

class TCustomMSDataSetUpdater : public TYKDataSetUpdater {
 public:
  explicit TCustomMSDataSetUpdater(TCustomMSDataSetService& service);

  // The update query's record set: ids 12 and 30 on, 1008 and 1010 off.
  void SetUpdateQueryOptions(TStatementType kind) override;
  // The generated type when the last statement assigns outputs, or for a result.
  bool UseParamType(const TYKParam& param) const override;
  // Blobs input; else by name: "IDENTITY" in it input-output, "RETURN_VALUE" the
  // result, others input.
  void SetDefaultParamType(TYKParam& param) const override;
  // Not on SQL Server Compact.
  bool SavepointAllowed() const override;
  // The base preparation; a server cursor then reads the record again.
  void PrepareUpdate() override;
  // By cursor type: the generated refresh for the default result set (and a base
  // table without cursor updates), the server cursor's own row otherwise.
  bool PerformRefreshRecord() override;
  // Equal, or date-times of the same minute less than a second apart (the server
  // keeps datetime to 1/300 s).
  bool LockCompare(const Variant& a, const Variant& b) const override;
  // Row-version columns; the highest value read goes to the table's information.
  bool IsRefreshQuickField(const TKXFieldDesc& desc) const override;
  void SaveMaxRefreshQuickValue(const TKXFieldDesc& desc, const Variant& value) override;
  // "(NEWSEQUENTIALID())" is the server's to fill: Null.
  bool GetDefaultExpressionValue(const String& expression, Variant& value) override;

 protected:
  // After a generated insert: the output of the identity assignment (SQL Server
  // Compact: SELECT @@IDENTITY).
  bool GetIdentityFieldValue(Variant& value) override;
  // Re-reads the current row through the open server cursor (static, keyset, dynamic
  // or an updatable base table) rather than by a statement; found: the server still
  // has the row. False when no server cursor is open (the generated refresh runs).
  virtual bool RefreshFromCursor(bool& found);

  TCustomMSDataSetService& FDataSetService;
};

class TMSDataSetUpdater : public TCustomMSDataSetUpdater {
 public:
  using TCustomMSDataSetUpdater::TCustomMSDataSetUpdater;

  // A TMSSQL for the statements that return no rows (with UseUpdateOptimization):
  // deletes, and inserts and updates without DMLRefresh; a dataset otherwise.
  void CheckUpdateQuery(TStatementType kind) override;
  // A dataset update query quotes no names of its own and takes the edited dataset's
  // DescribeParams.
  void SetUpdateQueryOptions(TStatementType kind) override;
};

class TCustomMSDataSetService : public TYKDataSetService {
 public:
  using TYKDataSetService::TYKDataSetService;

  TCustomMSSQLGenerator& MSGenerator() const { return static_cast<TCustomMSSQLGenerator&>(SQLGenerator()); }
  bool SetProp(int prop, const Variant& value) override;
  const TSQLInfo& SQLInfo() const override { return MSSQLInfo; }
  int GetRecCount() override;
  int RunRecCount(const String& text) override;
  // Ranges by record-layer data type, the type's true limits for integers.
  void SetNumberRange(TField& field, const TKXFieldDesc& desc) override;
  bool CheckRowVersionEnabled() const override;
  // The base, then float and money fields take the column's precision.
  void InitCursor() override;
  // The column name, with FieldOrigins 2 after its table, 3 after its table's alias.
  void SetFieldOrigin(TField& field, const TKXFieldDesc& desc) override;
  // The column defaults of the updating table (DefaultValues) as DefaultExpression.
  void FillFieldsDefaultValues() override;
  // The base attributes; then base catalog and schema, and rs:rowver for row versions.
  void WriteFieldXMLAttributeType(const TField& field, const TKXFieldDesc* desc, TXMLAttributes& attrs) override;
  // The base attributes; an identity column is never null.
  void WriteFieldXMLDataType(const TField& field, const TKXFieldDesc* desc, TXMLAttributes& attrs) override;
  // The FILESTREAM path and transaction context of a column of the current record.
  void GetFilestreamContext(const String& fieldName, String& pathName, Variant& context);

  // What the generator reads of the provider objects; virtual so a test can stand in
  // another server.
  virtual TMSProvider GetMSProvider() const;
  virtual TMSCursorType GetCursorType() const;
  virtual int ServerMajorVer() const;
  TMSSQLConnection* GetIConnection() const;
  // The record set's cursor-update setting (id 45) and the connection's database.
  bool GetCursorUpdate() const;
  String GetDatabase() const;

 protected:
  std::unique_ptr<TYKSQLGenerator> CreateSQLGenerator() override;
  std::unique_ptr<TYKDataSetUpdater> CreateDataSetUpdater() override;
};

class TMSDataSetService : public TCustomMSDataSetService {
 public:
  using TCustomMSDataSetService::TCustomMSDataSetService;
  // A static server cursor is never modifiable.
  bool DetectCanModify() override;
  // The base, then each xml field learns its column's schema collection.
  void InitCursor() override;
  // A table's fields take the table's name.
  void SetFieldOrigin(TField& field, const TKXFieldDesc& desc) override;

 protected:
  std::unique_ptr<TYKDataSetUpdater> CreateDataSetUpdater() override;
};

class TCustomMSFieldTypeMap : public TYKFieldTypeMap {
 public:
  TFieldType GetFieldType(int dataType) const override;
  int GetDataType(TFieldType fieldType, int subDataType) const override;
};

class TMSFieldTypeMap : public TCustomMSFieldTypeMap {
 public:
  TFieldType GetFieldType(int dataType) const override;
  int GetDataType(TFieldType fieldType, int subDataType) const override;
};
