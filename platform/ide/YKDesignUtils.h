// The base framework's design-time services that every product's editors share:
// the design-utilities class (what the generic editors ask a product about its
// components), the connection list, the design notification that fills in a
// new component's connection, the conversion of a component to another class,
// the database-tools integration (a configurable fake of the external database
// IDE, recording what it is asked), the SQL monitor probes and small helpers. Stands in for the design-time package of the base framework.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/YKAccess.h"
#include "base/YKServices.h"
#include "ide/IdeServices.h"
#include "ui/UiControls.h"
#include "rtl/RtlDBTypes.h"
#include "rtl/RtlGuid.h"

extern const String SDesignConnectionNotDefined;  // "Connection not defined"

class TYKConnectionList;
class TDBToolsService;

// What the database-tools client reports about the add-in of the external tool.
enum TNeedToCheckDbTools : int { ncNone = 0, ncIncompatible = 1, ncNoAddin = 2, ncExpired = 3 };

// The design-utilities class: stateless; a product derives its own and hands
// the one instance to every editor it registers.
class TYKDesignUtils {
 public:
  virtual ~TYKDesignUtils() = default;
  static const TYKDesignUtils& Base();

  virtual String GetProjectName() const { return String(); }
  // Whether the component was made by the designer (its design-create mark).
  virtual bool GetDesignCreate(TObject* obj) const;
  virtual void SetDesignCreate(TObject* obj, bool value) const;
  virtual int SQLDialect() const { return 0; }
  // Whether the database-tools service exists (it is created on this call when needed).
  virtual bool DBToolsAvailable() const { return DBToolsService() != nullptr; }
  virtual std::unique_ptr<TYKConnectionList> GetConnectionList() const;
  // The generic answers go through the published "Connection" property.
  virtual bool HasConnection(TObject* obj) const;
  virtual TCustomYKConnection* GetConnection(TObject* obj) const;
  virtual void SetConnection(TObject* obj, TCustomYKConnection* value) const;
  virtual TCustomYKConnection* UsedConnection(TObject* obj) const { return GetConnection(obj); }
  // The statement list of the kind: stQuery is the published "SQL", the others
  // "SQLInsert", "SQLUpdate", ... (nil when the component has none).
  virtual TStrings* GetSQL(TObject* obj, TStatementType kind = stQuery) const;
  virtual void SetSQL(TObject* obj, const TStrings& value, TStatementType kind = stQuery) const;
  virtual void SetSQL(TObject* obj, const String& value, TStatementType kind = stQuery) const;
  virtual String GetSQLPropName(TObject* obj, TStatementType kind) const;
  // The published "Params" object, or nil.
  virtual TObject* GetParams(TObject* obj) const;
  virtual void SetParams(TObject* obj, TObject* value) const;
  // A bit per statement kind the component has (bit n = TStatementType n).
  virtual uint32_t GetStatementTypes() const;
  virtual String GetTableName(TObject* obj) const;
  virtual void SetTableName(TObject* obj, const String& value) const;
  virtual String GetOrderFields(TObject* obj) const;
  virtual void SetOrderFields(TObject* obj, const String& value) const;
  virtual void PrepareSQL(TObject* /*obj*/) const {}
  virtual String GetStoredProcName(TObject* obj) const;
  virtual void SetStoredProcName(TObject* obj, const String& value) const;
  virtual String GetConverterManagerClass() const { return String(); }
  virtual TDBToolsService* DBToolsService() const { return nullptr; }
  virtual TNeedToCheckDbTools NeedToCheckDbTools() const { return ncNone; }
  virtual int64_t GetDBToolsServiceVersion() const { return 0; }
  virtual String GetDBToolsMenuCaption() const { return String(); }
  virtual String GetFullName(TObject* obj) const;
  virtual String GetObjectType(TObject* /*obj*/) const { return u"Table"; }
  virtual void SetDBToolsDownloadParams(bool /*verbCheck*/, bool /*incompatible*/) const {}
  virtual bool IsStoredProc(TObject* /*obj*/) const { return false; }
  virtual void GetDBToolsConnectionList(TCustomYKConnection* /*connection*/) const {}
  virtual bool AreDBToolsUsed() const { return false; }
  virtual void CheckComponent(TComponent* /*component*/) const {}
};
using TYKDesignUtilsClass = const TYKDesignUtils*;

// The connections of a designer's root that a product's editors may pick.
class TYKConnectionList : public TObject {
 public:
  virtual bool IsConnection(const TComponent* component) const;
  void Fill(const TComponent* root);
  int Count() const { return static_cast<int>(items_.size()); }
  TCustomYKConnection* Items(int index) const { return items_.at(index); }

 private:
  std::vector<TCustomYKConnection*> items_;
};

// Fills in the connection of a component dropped on a form whose root holds
// exactly one connection of the product's kind (the product decides which
// inserted items it cares for and remembers the last such item).
class TYKDesignNotification : public IDesignNotification {
 public:
  virtual std::unique_ptr<TYKConnectionList> CreateConnectionList() = 0;
  virtual String GetConnectionPropertyName() = 0;
  void ItemInserted(TIDEDesigner* designer, TPersistent* item) override;
  void SelectionChanged(TIDEDesigner* /*designer*/, const std::vector<TPersistent*>& /*selection*/) override {}
  void ItemDeleted(TIDEDesigner* designer, TPersistent* item) override;
  TPersistent* Item() const { return FItem; }

 protected:
  TPersistent* FItem = nullptr;
};

// Replaces Component by a new component of Cls in the same owner: the published
// properties both classes have are copied (a value the new class refuses is left
// at its default), references of the other components are moved to the new one,
// the old one is freed and its name passes to the new one. Nothing without a designer.
TComponent* ConvertToClass(TIDEDesigner* designer, TComponent* component, TComponentClass cls);

// ---------------------------------------------------------------- database tools

// A service the external tool offers for one product: the data-type map, the
// connection parameters it is handed, its connections and the verbs run.
class TDBToolsService : public TObject {
 public:
  struct TParam {
    String Value;
    uint8_t Kind;
  };
  void AddParamTypeMap(TFieldType fieldType, int toolType) { TypeMap.emplace_back(fieldType, toolType); }
  void AddParam(const String& value, uint8_t kind) { Params.push_back({value, kind}); }
  void ClearParams() { Params.clear(); }
  // The parameters (name=value lines) of a connection the tool knows; empty when unknown.
  void GetConnectionParams(const String& name, TStrings& list) const;
  void GetConnectionNames(TStrings& list) const;
  void ExecuteVerb(int verb, TComponent* component);

  std::vector<std::pair<TFieldType, int>> TypeMap;
  std::vector<TParam> Params;
  std::vector<String> VerbsRun;
};

// What SetToolsCheckingParams was last told.
struct TToolsCheckingParams {
  String MessageCaption, ToolName, ProductVersion, AskIncompatibleFlag, AskNoAddinFlag, ShortToolName, ProductKey,
      RegistryPath, DownloadUrl, ExeName, AtomName;
};

// The framework's database-tools client. The fake's behaviour is configured
// through its public fields; every call is logged in Calls.
class TDBTools {
 public:
  static TDBTools* Instance();  // nil until Create
  static TDBTools& Create();    // the existing one when there is one
  static void Free();

  std::unique_ptr<TDBToolsService> CreateDBToolsService(const String& serviceClass, TYKDesignUtilsClass utils,
                                                        const TGUID& addinClassId, const String& connStrTemplate,
                                                        const String& toolName, int64_t& version,
                                                        TNeedToCheckDbTools& needToCheck);
  void CheckDevTools(const TGUID& addinClassId, const String& toolName, TYKDesignUtilsClass utils, int64_t& version);
  bool HasPAVSqlEditorFrame(const TObject* memo) const;
  TObject* GetPAVSqlEditorFrame(const TObject* memo) const;
  // The tool's design notification (registered with the IDE while it exists).
  void SetDesignNotification(std::shared_ptr<IDesignNotification> n);
  const std::shared_ptr<IDesignNotification>& DesignNotification() const { return notification_; }
  // The tool's version as text ("3.1.0.0" for 0x0003000100000000).
  static String VersionText(int64_t version);

  // Fake configuration.
  bool Installed = false;   // CreateDBToolsService answers a service only when installed
  int64_t Version = 0;      // reported through the version out-parameters
  TNeedToCheckDbTools NeedToCheck = ncNone;
  std::vector<std::pair<String, String>> Connections;  // name, "key=value;..." parameters
  std::vector<const TObject*> SqlEditorMemos;          // memos the tool has an editor frame for
  // Services handed out (not owned) and the call log.
  std::vector<TDBToolsService*> Services;
  std::vector<String> Calls;

 private:
  TDBTools() = default;
  std::shared_ptr<IDesignNotification> notification_;
  std::vector<std::unique_ptr<TObject>> frames_;
};

// The service of the product whose design utilities are given (nil when none).
TDBToolsService* GetDBToolsService(TYKDesignUtilsClass utils);
void SetToolsCheckingParams(const TToolsCheckingParams& params);
const TToolsCheckingParams& LastToolsCheckingParams();

// ---------------------------------------------------------------- monitor, cursor, helpers

// The maker's SQL monitor Tracivo: found as "tracivo" on PATH; its version is
// the first line of "tracivo.version" beside it ("" when there is no monitor).
bool HasMonitor();
String WhereMonitor();
String GetTracivoVersion();

// The wait cursor (StartWait, StopWait, GetScreenCursor, SetScreenCursor) is the form
// toolkit's (ui/UiControls.h).


// Copies the lines of Source into Dest (a nil Source clears Dest).
void AssignStrings(const TStrings* source, TStrings& dest);
void AssignStrings(const String& text, TStrings& dest);
// Whether the object's class or one of its parents is called ClassName.
bool GetIsClassByName(const TObject* obj, std::u16string_view className);
