// The design utilities of the SQL Server components: what the framework's
// generic editors ask about connections, table, order-field and stored-procedure
// names, the SQL dialect and the data-type converter; and the choice of the
// external database IDE the framework integrates with (kept in the registry) with
// the database-tools service object that talks to it.
#pragma once

#include "ide/YKDesignUtils.h"
#include "rtl/RtlGuid.h"

RTL_EXCEPTION(EInvalidCast, Exception);

enum TMSIntegrationTool : int { sitQuelbyStudio = 0, sitNone = 1 };
extern const String sDBToolsNames[2];
// The add-in class id of the integration tool and its pages.
extern const TGUID MSIntegrationAddinClassId;
extern const String SQuelbyStudioHomePage;
extern const String SQuelbyStudioDownloadPage;

class TMSDesignUtils : public TYKDesignUtils {
 public:
  static const TMSDesignUtils& Instance();

  String GetProjectName() const override { return u"KVOR"; }
  bool GetDesignCreate(TObject* obj) const override;
  void SetDesignCreate(TObject* obj, bool value) const override;
  int SQLDialect() const override { return 7; }
  std::unique_ptr<TYKConnectionList> GetConnectionList() const override;
  bool HasConnection(TObject* obj) const override;
  TCustomYKConnection* GetConnection(TObject* obj) const override;
  // A service broker or table data takes only a TMSConnection (EInvalidCast otherwise).
  void SetConnection(TObject* obj, TCustomYKConnection* value) const override;
  TCustomYKConnection* UsedConnection(TObject* obj) const override;
  // The table operations assert a TCustomMSTable, the procedure ones a TMSStoredProc.
  String GetTableName(TObject* obj) const override;
  void SetTableName(TObject* obj, const String& value) const override;
  String GetOrderFields(TObject* obj) const override;
  void SetOrderFields(TObject* obj, const String& value) const override;
  void PrepareSQL(TObject* obj) const override;
  String GetStoredProcName(TObject* obj) const override;
  void SetStoredProcName(TObject* obj, const String& value) const override;
  String GetConverterManagerClass() const override;
  TDBToolsService* DBToolsService() const override;
  TNeedToCheckDbTools NeedToCheckDbTools() const override;
  int64_t GetDBToolsServiceVersion() const override;
  String GetDBToolsMenuCaption() const override;
  // The table or procedure name with "dbo." in front when it has no schema part.
  String GetFullName(TObject* obj) const override;
  String GetObjectType(TObject* obj) const override;
  void SetDBToolsDownloadParams(bool verbCheck, bool incompatible) const override;
  bool IsStoredProc(TObject* obj) const override;
  // Hands the connection's server, database, Windows-authentication flag, user and
  // password to the service (kinds 0, 0, 0, 1, 2).
  void GetDBToolsConnectionList(TCustomYKConnection* connection) const override;
  bool AreDBToolsUsed() const override { return GetCurrentIntegrationTool() != sitNone; }
  // Raises the database error of a table or procedure without a name and of an
  // update object without a dataset.
  void CheckComponent(TComponent* component) const override;

  static void LoadIntegrationTool();
  static void SaveIntegrationTool(TMSIntegrationTool tool);
  static TMSIntegrationTool GetCurrentIntegrationTool();
  static void UpdateIntegrationTool();
  // The package's unload: frees the service object, back to the start values.
  static void Finalize();
};

// The registry key and value of the integration setting (under the current user).
extern const String SIntegrationKey;  // "\SOFTWARE\Quarrix\KVOR"
extern const String SIntegrationValue;  // "MSIntegrationTool"
