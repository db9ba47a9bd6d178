// The design-time editors of the SQL Server components and the launching of
// SQL Server's own client tools: finding Query Analyzer and Management Studio,
// starting them on a connection (an argument vector, never a command line) with
// optional SQL text in a temporary file; the property editors (value lists and
// dialogs), the component editors (verbs), the connection list and the design
// notification that keeps CurrentProjectOutputDir in step with the project; the
// registration of the editors and the package's start-up and unload.
#pragma once

#include <memory>
#include <vector>

#include "design/MSDesignUtils.h"
#include "ide/YKDesignEditors.h"
#include "os/OsRegistry.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSSQL.h"

// ---------------------------------------------------------------- server tools

enum TServerTool : int { stQueryAnalyser = 0, stManagementStudio = 1 };

struct TRegKeyString {
  HKEY Root;
  const char16_t* Path;
  const char16_t* KeyName;  // "": the key's default value
  const char16_t* AdditionalPath;
};
extern const TRegKeyString QueryAnalyzerKeys[3];
extern const TRegKeyString ManagementStudioKeys[3];

// A compact connection: its class, or the provider choice prCompact (which the
// options of this system refuse, so the class alone carries it here).
bool IsCompactConnection(const TCustomMSConnection* c);

// A registry text as a path of this system (backslashes are folder separators).
String LocalPath(String path);
bool FileExists(const String& path);

// The temporary .sql files handed to the tools; deleted when the package unloads.
TStringList& TempSqlFiles();

// The tool's executable path without ".exe": the first registry row whose value
// names an installed tool, else the executable found on PATH ("isqlw.exe";
// "ssms.exe", then "sqlwb.exe"), else what the registry rows gave (the default
// name "isqlw" or "sqlwb" when no key exists). The menu and the editors both
// find the tools through this.
String GetServerToolPath(TServerTool tool);
// Whether GetServerToolPath + ".exe" names an existing file.
bool IsServerToolInstalled(TServerTool tool);
// The arguments for the tool on the connection, one element per argument:
// "-S" server, "-d" database, then "-E" for Windows authentication of a
// TMSConnection, otherwise "-U" user (when set) and always "-P" password.
std::vector<String> ServerToolArguments(const TCustomMSConnection& connection);
// Starts the tool on the connection; SQL lines (when there are any) go into a
// temporary file that the tool opens. No connection: the database error
// "Connection not defined". A tool that cannot start raises "Error executing
// \"<tool> <arguments>\". Code = <n>" with the password shown as "****".
void RunServerTool(TServerTool tool, TCustomMSConnection* connection, const TStrings* sql);
void RunServerToolConnection(TServerTool tool, TCustomMSConnection* connection, const String& sql);
void RunServerToolDataSet(TServerTool tool, TCustomMSDataSet& dataSet);
void RunServerToolMSSQL(TServerTool tool, TMSSQL& sql);

// Takes over a connection the database tools know, from its parameters (name=value
// lines): "Data Source" to Server, "User ID" to Username, "Password", "Initial
// Catalog" to Database; "Integrated Security" "SSPI" (any letter case) or a true
// Boolean text selects Windows authentication, a false one or none (missing or
// empty) SQL Server authentication; any other text raises EConvertError before
// anything is changed.
void ApplyDBToolsConnection(TCustomMSConnection& connection, const TStrings& params);

// ---------------------------------------------------------------- editor forms

// The editor forms the verbs open; the form toolkit fills in their factories
// (a verb whose form has none does nothing).
extern TYKEditorFormClass TMSConnectionEditorFormClass;
extern TYKEditorFormClass TMSCompactConnectionEditorFormClass;
extern TYKEditorFormClass TMSQueryEditorFormClass;
extern TYKEditorFormClass TMSSQLEditorFormClass;
extern TYKEditorFormClass TMSTableEditorFormClass;
extern TYKEditorFormClass TMSStoredProcEditorFormClass;
extern TYKEditorFormClass TMSUpdateSQLEditorFormClass;
extern TYKEditorFormClass TMSDumpEditorFormClass;

// The table picker of TMSDump.TableNames: the connection and the names (";"
// separated) go in, the chosen names come out when the user confirmed.
class TMSNamesEditorIntf {
 public:
  virtual ~TMSNamesEditorIntf() = default;
  virtual void SetConnection(TMSConnection* connection) = 0;
  virtual void SetNames(const String& names) = 0;
  virtual String Names() const = 0;
  virtual bool Execute() = 0;
};
extern std::function<std::unique_ptr<TMSNamesEditorIntf>(TYKDesignUtilsClass)> TMSNamesEditorFormFactory;

// The open-file dialog of the compact databases: the file chosen, or none.
std::optional<String> ChooseDatabaseFile();

// ---------------------------------------------------------------- property editors

class TMSServerNamePropertyEditor : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() override { return paValueList; }
  bool AutoFill() override { return false; }
  void GetValues(const TGetStrProc& proc) override;
};
// The process-wide cache of server names (empty after the package unloads).
TStringList& ServerNameCache();

class TMSDatabaseNamePropertyEditor : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() override;
  bool AutoFill() override { return false; }
  void GetValues(const TGetStrProc& proc) override;
  void Edit() override;

 private:
  TCustomMSConnection* Connection();
};

// The broker's name lists (the service list as it comes: the IDE sorts it).
class TMSBrokerNamesPropertyEditor : public TStringProperty {
 public:
  enum TKind { bnQueues, bnServices, bnContracts, bnDatabases };
  TMSBrokerNamesPropertyEditor(const TPropertyEditorArgs& args, TKind kind) : TStringProperty(args), kind_(kind) {}
  TPropertyAttributes GetAttributes() override;
  void GetValues(const TGetStrProc& proc) override;

 private:
  TKind kind_;
};
class TMSQueuePropertyEditor : public TMSBrokerNamesPropertyEditor {
 public:
  explicit TMSQueuePropertyEditor(const TPropertyEditorArgs& a) : TMSBrokerNamesPropertyEditor(a, bnQueues) {}
};
class TMSServicePropertyEditor : public TMSBrokerNamesPropertyEditor {
 public:
  explicit TMSServicePropertyEditor(const TPropertyEditorArgs& a) : TMSBrokerNamesPropertyEditor(a, bnServices) {}
};
class TMSContractPropertyEditor : public TMSBrokerNamesPropertyEditor {
 public:
  explicit TMSContractPropertyEditor(const TPropertyEditorArgs& a) : TMSBrokerNamesPropertyEditor(a, bnContracts) {}
};
class TMSTargetDatabaseNamePropertyEditor : public TMSBrokerNamesPropertyEditor {
 public:
  explicit TMSTargetDatabaseNamePropertyEditor(const TPropertyEditorArgs& a)
      : TMSBrokerNamesPropertyEditor(a, bnDatabases) {}
};

class TMSTableNamesEditor : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() override { return paDialog; }
  void Edit() override;
};

class TMSLocaleIdentifierPropertyEditor : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() override { return paValueList; }
  void GetValues(const TGetStrProc& proc) override;
};

// Offers only TMSConnectDialog and TMSConnectDialogFmx components (by class name).
class TMSConnectDialogPropertyEditor : public TComponentProperty {
 public:
  using TComponentProperty::TComponentProperty;
  void GetValues(const TGetStrProc& proc) override;
};

class TMSTableTypeNameEditor : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() override { return paValueList; }
  bool AutoFill() override { return false; }
  void GetValues(const TGetStrProc& proc) override;
};

// The connection string through the OLE DB Data Links dialog (Windows only: without
// a Data Links service nothing changes).
class TMSConnectStringPropertyEditor : public TStringProperty {
 public:
  using TStringProperty::TStringProperty;
  TPropertyAttributes GetAttributes() override { return paDialog; }
  void Edit() override;

 private:
  void DoActivate();
  bool FSucceeded = false;
  String FConnectString;
};

// ---------------------------------------------------------------- component editors

class TMSConnectionEditor : public TYKConnectionEditor {
 public:
  using TYKConnectionEditor::TYKConnectionEditor;
  void ExecuteVerb(int index) override;

 protected:
  void InitVerbs() override;

 private:
  void Convert();
  int FQueryAnalyserIndex = -1;
  int FManagementStudioIndex = -1;
};

class TMSCompactConnectionEditor : public TYKConnectionEditor {
 public:
  using TYKConnectionEditor::TYKConnectionEditor;
  void ExecuteVerb(int index) override;

 protected:
  void InitVerbs() override;

 private:
  void Convert();
  int FManagementStudioIndex = -1;
};

class TMSDataSetEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;
};

class TMSQueryEditor : public TMSDataSetEditor {
 public:
  using TMSDataSetEditor::TMSDataSetEditor;
  void ExecuteVerb(int index) override;

 protected:
  void InitVerbs() override;

 private:
  int FQueryAnalyserIndex = -1;
  int FManagementStudioIndex = -1;
};

class TMSStoredProcEditor : public TMSDataSetEditor {
 public:
  using TMSDataSetEditor::TMSDataSetEditor;
  void ExecuteVerb(int index) override;

 protected:
  void InitVerbs() override;
};

class TMSTableEditor : public TMSDataSetEditor {
 public:
  using TMSDataSetEditor::TMSDataSetEditor;

 protected:
  void InitVerbs() override;
};

class TMSSQLEditor : public TYKSQLEditor {
 public:
  using TYKSQLEditor::TYKSQLEditor;

 protected:
  void InitVerbs() override;
};

class TMSUpdateSQLEditor : public TYKUpdateSQLEditor {
 public:
  using TYKUpdateSQLEditor::TYKUpdateSQLEditor;

 protected:
  void InitVerbs() override;
};

class TMSScriptEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;

 protected:
  void InitVerbs() override;
};

class TMSDumpEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;

 protected:
  void InitVerbs() override;
};

class TMSTableDataEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;

 protected:
  void InitVerbs() override;
};

// ---------------------------------------------------------------- design notification

class TMSConnectionList : public TYKConnectionList {
 public:
  bool IsConnection(const TComponent* component) const override;
};

class TMSDesignNotification : public TYKDesignNotification {
 public:
  std::unique_ptr<TYKConnectionList> CreateConnectionList() override { return std::make_unique<TMSConnectionList>(); }
  String GetConnectionPropertyName() override { return u"Connection"; }
  void ItemInserted(TIDEDesigner* designer, TPersistent* item) override;
  // Sets CurrentProjectOutputDir from the current module's project.
  void SelectionChanged(TIDEDesigner* designer, const std::vector<TPersistent*>& selection) override;
};

// The output folder of a project: its "OutputDir" option resolved against the
// project file's folder (empty: that folder; starting with ".": that folder with
// one trailing "/" followed by the option; "$(DELPHI)" in any letter case is the
// variable DELPHI).
String ProjectOutputDir(const String& projectFile, const String& outputDirOption);

// ---------------------------------------------------------------- start-up, registration

// The editors and the product menu (MSDesign's Register); the menu's result.
bool RegisterMSDesign(uintptr_t moduleInstance);
// Module start-up and unload of this unit.
void MSDesignInitialization();
void MSDesignFinalization();
