/*
 * Adapts the SQL Server components to the shared design-time code and manages the link to the
 * external database tool. The component methods cast the object they are given, handle the service
 * broker and table data classes themselves, and hand other objects to TYKDesignUtils. The
 * integration methods share one state record per process, holding the chosen tool, its service and
 * the results of checks. LoadIntegrationTool reads the choice from the registry,
 * UpdateIntegrationTool sets the add-in class id and starts the tool check, and DBToolsService
 * later creates the service from that state. Changing the tool or finalizing drops the service.
 */
#include "design/MSDesignUtils.h"

#include "design/MSDesign.h"
#include "os/OsRegistry.h"
#include "rtl/RtlDB.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSDataTypeMap.h"
#include "sqlserver/MSServiceBroker.h"
#include "sqlserver/MSTableData.h"

const String sDBToolsNames[2] = {u"Quelby Studio for SQL Server", u""};
const TGUID MSIntegrationAddinClassId = StringToGUID(u"{6C1F1B52-3A0E-4D7B-9E55-2B7A1E0C9D41}");
const String SQuelbyStudioHomePage = u"https://www.quarrix.com/quelbystudio/";
const String SQuelbyStudioDownloadPage = u"https://www.quarrix.com/quelbystudio/download.html";
const String SIntegrationKey = u"\\SOFTWARE\\Quarrix\\KVOR";
const String SIntegrationValue = u"MSIntegrationTool";

namespace {

const char16_t* const kUnit = u"MSDesignUtils";
// Indexed by TMSIntegrationTool and written to the registry as the saved setting. If the "No
// integration" text changes, a choice saved earlier no longer matches in LoadIntegrationTool and
// falls back to the default tool.
const char16_t* const kToolTexts[2] = {u"Quelby Studio for SQL Server", u"No integration"};
// The order of the names matters: GetDBToolsConnectionList adds its values in this same sequence,
// from server to password.
const String kConnStrTemplate = u"Data Source=;Initial Catalog=;Integrated Security=;User ID=;Password=;";

// The unit's state: one per IDE process.
struct TIntegrationState {
  TMSIntegrationTool Tool = sitQuelbyStudio;
  std::unique_ptr<TDBToolsService> Service;
  // Stays true only after a failed creation, so that DBToolsService does not try again on each
  // call. SaveIntegrationTool clears it when the tool changes.
  bool CreationTried = false;
  TNeedToCheckDbTools NeedToCheck = ncNone;
  int64_t Version = 0;
  TGUID AddinClassId{};
};

// Built on first use. The state lives outside TMSDesignUtils because that object is const, yet
// methods such as DBToolsService must update it.
TIntegrationState& State() {
  static TIntegrationState state;
  return state;
}

// The message is the class name of the rejected object, or "nil"; the line is the caller's own
// __LINE__, so the error points at the accessor that was misused.
[[noreturn]] void AssertClass(const TObject* obj, int line) {
  throw EAssertionFailed(obj ? obj->ClassName() : String(u"nil"), kUnit, line);
}

// A null object fails the cast as well, so the result is never null and callers can use it
// unchecked.
TCustomMSTable* AsTable(TObject* obj, int line) {
  auto* t = dynamic_cast<TCustomMSTable*>(obj);
  if (!t) AssertClass(obj, line);
  return t;
}

TMSStoredProc* AsProc(TObject* obj, int line) {
  auto* p = dynamic_cast<TMSStoredProc*>(obj);
  if (!p) AssertClass(obj, line);
  return p;
}

// Null passes through, which lets SetConnection detach a component. A connection of another class
// raises EInvalidCast instead of being dropped silently.
TMSConnection* CastConnection(TCustomYKConnection* value) {
  if (!value) return nullptr;
  auto* c = dynamic_cast<TMSConnection*>(value);
  if (!c) throw EInvalidCast(u"Invalid class typecast");
  return c;
}

// The field types and the SqlDbType codes of the tool's data-type map.
const std::pair<TFieldType, int> kToolTypeMap[] = {
    {ftLargeint, 0},  {ftBytes, 1},        {ftBoolean, 2},    {ftFixedChar, 3},  {ftDateTime, 4},
    {ftBCD, 5},       {ftFloat, 6},        {ftBlob, 7},       {ftInteger, 8},    {ftCurrency, 9},
    {ftFixedWideChar, 10}, {ftWideMemo, 11}, {ftWideMemo, 25}, {ftWideString, 12}, {ftFloat, 13},
    {ftGuid, 14},     {ftDateTime, 15},    {ftSmallint, 16},  {ftCurrency, 17},  {ftMemo, 18},
    {ftTimeStamp, 19}, {ftByte, 20},       {ftVarBytes, 21},  {ftString, 22},    {ftVariant, 23},
    {ftBlob, 29},     {ftDate, 31},        {ftTime, 32},      {ftDateTime, 33},  {ftDateTime, 34},
};

}  // namespace

const TMSDesignUtils& TMSDesignUtils::Instance() {
  static const TMSDesignUtils utils;
  return utils;
}

bool TMSDesignUtils::GetDesignCreate(TObject* obj) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  // These two classes always report true, and SetDesignCreate ignores writes for them, so the pair
  // stays consistent and neither reaches the base class.
  if (dynamic_cast<TMSServiceBroker*>(obj) || dynamic_cast<TMSTableData*>(obj)) return true;
  return TYKDesignUtils::GetDesignCreate(obj);
}

void TMSDesignUtils::SetDesignCreate(TObject* obj, bool value) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  if (dynamic_cast<TMSServiceBroker*>(obj) || dynamic_cast<TMSTableData*>(obj)) return;
  TYKDesignUtils::SetDesignCreate(obj, value);
}

std::unique_ptr<TYKConnectionList> TMSDesignUtils::GetConnectionList() const {
  return std::make_unique<TMSConnectionList>();
}

bool TMSDesignUtils::HasConnection(TObject* obj) const {
  if (dynamic_cast<TMSServiceBroker*>(obj) || dynamic_cast<TMSTableData*>(obj)) return true;
  return TYKDesignUtils::HasConnection(obj);
}

TCustomYKConnection* TMSDesignUtils::GetConnection(TObject* obj) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  if (auto* b = dynamic_cast<TMSServiceBroker*>(obj)) return b->Connection();
  if (auto* t = dynamic_cast<TMSTableData*>(obj)) return t->Connection();
  return TYKDesignUtils::GetConnection(obj);
}

void TMSDesignUtils::SetConnection(TObject* obj, TCustomYKConnection* value) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  if (auto* b = dynamic_cast<TMSServiceBroker*>(obj)) return b->SetConnection(CastConnection(value));
  if (auto* t = dynamic_cast<TMSTableData*>(obj)) return t->SetConnection(CastConnection(value));
  TYKDesignUtils::SetConnection(obj, value);
}

TCustomYKConnection* TMSDesignUtils::UsedConnection(TObject* obj) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  if (auto* t = dynamic_cast<TMSTableData*>(obj)) return t->UsedConnection();
  return TYKDesignUtils::UsedConnection(obj);
}

String TMSDesignUtils::GetTableName(TObject* obj) const { return AsTable(obj, __LINE__)->TableName(); }
void TMSDesignUtils::SetTableName(TObject* obj, const String& value) const {
  AsTable(obj, __LINE__)->SetTableName(value);
}
String TMSDesignUtils::GetOrderFields(TObject* obj) const { return AsTable(obj, __LINE__)->OrderFields(); }
void TMSDesignUtils::SetOrderFields(TObject* obj, const String& value) const {
  AsTable(obj, __LINE__)->SetOrderFields(value);
}
void TMSDesignUtils::PrepareSQL(TObject* obj) const { AsTable(obj, __LINE__)->PrepareSQL(); }
String TMSDesignUtils::GetStoredProcName(TObject* obj) const { return AsProc(obj, __LINE__)->StoredProcName(); }
void TMSDesignUtils::SetStoredProcName(TObject* obj, const String& value) const {
  AsProc(obj, __LINE__)->SetStoredProcName(value);
}

String TMSDesignUtils::GetConverterManagerClass() const {
  // The class of the object TMSMapRules::GetConverterManager answers.
  const TConverterManager& manager = TMSMapRules().GetConverterManager();
  return dynamic_cast<const TMSConverterManager*>(&manager) ? u"TMSConverterManager" : u"TConverterManager";
}

TDBToolsService* TMSDesignUtils::DBToolsService() const {
  TIntegrationState& s = State();
  // Returns the existing service, or null when integration is off or an earlier attempt failed.
  if (s.Tool == sitNone || s.Service || s.CreationTried) return s.Service.get();
  // Set before the call so that an exception during creation also counts as a failed attempt.
  s.CreationTried = true;
  TDBTools& tools = TDBTools::Create();
  s.Service = tools.CreateDBToolsService(u"TQuelbyStudioService", this, s.AddinClassId, kConnStrTemplate,
                                         sDBToolsNames[sitQuelbyStudio], s.Version, s.NeedToCheck);
  if (!s.Service) return nullptr;
  s.CreationTried = false;
  // Several codes may share a field type: ftFloat is registered for both 6 and 13, ftWideMemo for
  // 11 and 25. Each code appears once.
  for (const auto& [fieldType, code] : kToolTypeMap) s.Service->AddParamTypeMap(fieldType, code);
  return s.Service.get();
}

TNeedToCheckDbTools TMSDesignUtils::NeedToCheckDbTools() const {
  // The call comes first for its effect on the shared state; its result is not needed, and the
  // field is read only afterwards.
  DBToolsAvailable();
  return State().NeedToCheck;
}

int64_t TMSDesignUtils::GetDBToolsServiceVersion() const {
  DBToolsAvailable();
  return State().Version;
}

String TMSDesignUtils::GetDBToolsMenuCaption() const { return sDBToolsNames[State().Tool]; }

String TMSDesignUtils::GetFullName(TObject* obj) const {
  String name;
  // The stored procedure branch reads the name directly because GetStoredProcName accepts only
  // TMSStoredProc, while this test also admits other TCustomMSStoredProc descendants.
  if (dynamic_cast<TCustomMSTable*>(obj))
    name = GetTableName(obj);
  else if (dynamic_cast<TCustomMSStoredProc*>(obj))
    name = dynamic_cast<TCustomMSStoredProc*>(obj)->StoredProcName();
  else
    name = TYKDesignUtils::GetFullName(obj);
  String database, schema, object;
  MSSQLInfo.SplitObjectName(name, database, schema, object);
  // A name without a schema gets the default one: "Orders" becomes "dbo.Orders", while
  // "sales.Orders" is returned unchanged.
  return schema.empty() ? u"dbo." + name : name;
}

String TMSDesignUtils::GetObjectType(TObject* obj) const {
  if (dynamic_cast<TCustomMSTable*>(obj)) return u"Table,View";
  if (dynamic_cast<TCustomMSStoredProc*>(obj)) return u"Procedure,Function";
  return TYKDesignUtils::GetObjectType(obj);
}

void TMSDesignUtils::SetDBToolsDownloadParams(bool verbCheck, bool /*incompatible*/) const {
  if (State().Tool != sitQuelbyStudio) return;
  // Gives verb checks their own "do not ask again" flags, for example "DevAskNoAddin_Verb" beside
  // "DevAskNoAddin", so an answer in one situation does not silence the other.
  String suffix = verbCheck ? String(u"_Verb") : String();
  TToolsCheckingParams p;
  p.MessageCaption = u"KVOR Information";
  p.ToolName = sDBToolsNames[sitQuelbyStudio];
  p.ProductVersion = u"KVOR 9.3.2";
  p.AskIncompatibleFlag = u"DevAskIncompatible" + suffix;
  p.AskNoAddinFlag = u"DevAskNoAddin" + suffix;
  p.ShortToolName = u"Quelby Studio";
  p.ProductKey = u"Kvor";
  p.RegistryPath = u"Software\\Quarrix\\kvor";
  p.DownloadUrl = SQuelbyStudioDownloadPage;
  p.ExeName = u"quelbysql.exe";
  p.AtomName = verbCheck ? String() : String(u"CheckForQuelbyMySQL atom");
  SetToolsCheckingParams(p);
}

bool TMSDesignUtils::IsStoredProc(TObject* obj) const { return dynamic_cast<TCustomMSStoredProc*>(obj) != nullptr; }

void TMSDesignUtils::GetDBToolsConnectionList(TCustomYKConnection* connection) const {
  // Reads the service without creating it, so DBToolsService must have succeeded before this is
  // called; otherwise the assertion fails, even for a null connection.
  TDBToolsService* service = State().Service.get();
  RTL_ASSERT(service != nullptr, kUnit);
  if (!connection) return;
  auto* c = dynamic_cast<TMSConnection*>(connection);
  RTL_ASSERT(c != nullptr, kUnit);
  service->AddParam(c->Server(), 0);
  service->AddParam(c->Database(), 0);
  service->AddParam(c->Authentication() == auWindows ? u"True" : u"False", 0);
  service->AddParam(c->Username(), 1);
  service->AddParam(c->Password(), 2);
}

// Raises a database error for the first missing setting. Null and components of other classes pass
// without a check.
void TMSDesignUtils::CheckComponent(TComponent* component) const {
  if (!component) return;
  if (auto* t = dynamic_cast<TMSTable*>(component); t && t->TableName().empty())
    DatabaseError(u"Table name is not defined");
  if (auto* p = dynamic_cast<TMSStoredProc*>(component); p && p->StoredProcName().empty())
    DatabaseError(u"Stored procedure name is not defined");
  if (auto* u = dynamic_cast<TMSUpdateSQL*>(component); u && !u->DataSet())
    DatabaseError(u"There is no linked dataset");
}

void TMSDesignUtils::LoadIntegrationTool() {
  TIntegrationState& s = State();
  // The default is set first, so a missing key, an unknown text or a registry error all leave it
  // in place. Only "No integration", in any letter case, switches the tool off.
  s.Tool = sitQuelbyStudio;
  try {
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKey(SIntegrationKey, false)) return;
    String text = reg.ReadString(SIntegrationValue);
    if (SameText(text, kToolTexts[sitNone])) s.Tool = sitNone;
  } catch (const Exception&) {
    // An unreadable setting keeps the default tool.
  }
}

void TMSDesignUtils::SaveIntegrationTool(TMSIntegrationTool tool) {
  TIntegrationState& s = State();
  // Choosing the current tool again writes nothing and keeps the running service.
  if (tool == s.Tool) return;
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(SIntegrationKey, true)) reg.WriteString(SIntegrationValue, kToolTexts[tool]);
  // Assigned after the registry write, so an exception there leaves the old tool and service
  // untouched. If the key merely cannot be opened, the new choice still applies to this session.
  s.Tool = tool;
  // Everything learned about the previous tool is cleared before UpdateIntegrationTool runs, so
  // the next DBToolsService call can create a service afresh.
  s.Service.reset();
  s.CreationTried = false;
  s.NeedToCheck = ncNone;
  s.Version = 0;
  // Uses Instance rather than Create, and skips the step when no tools object exists.
  if (TDBTools* tools = TDBTools::Instance()) tools->SetDesignNotification(nullptr);
  UpdateIntegrationTool();
}

TMSIntegrationTool TMSDesignUtils::GetCurrentIntegrationTool() { return State().Tool; }

void TMSDesignUtils::UpdateIntegrationTool() {
  TIntegrationState& s = State();
  // DBToolsService passes this id on when it creates the service, so this method has to run before
  // the first creation.
  if (s.Tool == sitQuelbyStudio) s.AddinClassId = MSIntegrationAddinClassId;
  if (s.Tool != sitNone)
    TDBTools::Create().CheckDevTools(s.AddinClassId, sDBToolsNames[sitQuelbyStudio], &Instance(), s.Version);
}

// Replacing the whole record destroys the service it owns and returns every field to its initial
// value.
void TMSDesignUtils::Finalize() { State() = TIntegrationState(); }
