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

 protected:
  TCustomMSDataSetService& FDataSetService;
};

class TMSDataSetUpdater : public TCustomMSDataSetUpdater {
 public:
  using TCustomMSDataSetUpdater::TCustomMSDataSetUpdater;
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

  // What the generator reads of the provider objects; virtual so a test can stand in
  // another server.
  virtual TMSProvider GetMSProvider() const;
  virtual TMSCursorType GetCursorType() const;
  virtual int ServerMajorVer() const;
  TMSSQLConnection* GetIConnection() const;

 protected:
  std::unique_ptr<TYKSQLGenerator> CreateSQLGenerator() override;
  std::unique_ptr<TYKDataSetUpdater> CreateDataSetUpdater() override;
};

class TMSDataSetService : public TCustomMSDataSetService {
 public:
  using TCustomMSDataSetService::TCustomMSDataSetService;
  // A static server cursor is never modifiable.
  bool DetectCanModify() override;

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
