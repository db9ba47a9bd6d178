/*
 * Reads and writes component properties by name through published class information, so
 * design-time code can handle connections, SQL, parameters and table names without knowing the
 * component's class. The same lookup serves to link a component to the sole connection under the
 * designer's root and to convert a component to another class. The rest is a process-wide TDBTools
 * instance, which hands out services and records requests made to it, and helpers that locate the
 * monitor program and copy string lists. Design-create marks, checking parameters and the tools
 * instance are shared state in function-local statics.
 */
#include "ide/YKDesignUtils.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "os/OsShell.h"

const String SDesignConnectionNotDefined = u"Connection not defined";

namespace {

const char16_t* const kUnit = u"YKDesignUtils";

// The design-create marks of the components (the framework keeps them beside the components).
std::set<const TObject*>& DesignCreated() {
  // A function-local static is built on first use, so the set is ready even when called during
  // another file's static initialisation.
  static std::set<const TObject*> marks;
  return marks;
}

const TPropInfo* FindProp(const TObject* obj, std::u16string_view name) {
  // A null object, a class without class information and an unknown property name all end as
  // nullptr, so callers need a single test.
  const TClassInfo* info = obj ? ClassInfoOf(obj) : nullptr;
  return info ? info->FindProperty(name) : nullptr;
}

String StrPropOrEmpty(const TObject* obj, std::u16string_view name) {
  const TPropInfo* p = FindProp(obj, name);
  return p && p->GetStr ? p->GetStr(obj) : String();
}

void SetStrPropIfAny(TObject* obj, std::u16string_view name, const String& value) {
  const TPropInfo* p = FindProp(obj, name);
  if (p && p->SetStr) p->SetStr(obj, value);
}

// Indexed by statement type, so the order matters: the empty entries at 6 to 9 keep SQLRecCount at
// index 10.
const char16_t* const kSQLPropNames[] = {u"SQL",    u"SQLInsert", u"SQLUpdate", u"SQLDelete", u"SQLLock", u"SQLRefresh",
                                         u"",       u"",          u"",          u"",          u"SQLRecCount"};

TToolsCheckingParams& CheckingParams() {
  static TToolsCheckingParams params;
  return params;
}

std::unique_ptr<TDBTools>& DBToolsHolder() {
  static std::unique_ptr<TDBTools> tools;
  return tools;
}

}  // namespace

// ---------------------------------------------------------------- design utilities

const TYKDesignUtils& TYKDesignUtils::Base() {
  // One shared instance serves as the default for editors that were given no utilities; they keep
  // its address, so it has to last for the whole run.
  static const TYKDesignUtils utils;
  return utils;
}

bool TYKDesignUtils::GetDesignCreate(TObject* obj) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  return DesignCreated().count(obj) != 0;
}

void TYKDesignUtils::SetDesignCreate(TObject* obj, bool value) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  if (value)
    DesignCreated().insert(obj);
  else
    DesignCreated().erase(obj);
}

std::unique_ptr<TYKConnectionList> TYKDesignUtils::GetConnectionList() const {
  return std::make_unique<TYKConnectionList>();
}

// Requires a setter, so a read-only Connection property counts as no connection. A null object
// gives false here, whereas GetConnection and SetConnection assert against it.
bool TYKDesignUtils::HasConnection(TObject* obj) const {
  const TPropInfo* p = FindProp(obj, u"Connection");
  return p && p->Kind == tkClass && p->SetObj;
}

TCustomYKConnection* TYKDesignUtils::GetConnection(TObject* obj) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  const TPropInfo* p = FindProp(obj, u"Connection");
  if (!p || p->Kind != tkClass || !p->GetObj) return nullptr;
  return dynamic_cast<TCustomYKConnection*>(p->GetObj(obj));
}

void TYKDesignUtils::SetConnection(TObject* obj, TCustomYKConnection* value) const {
  RTL_ASSERT(obj != nullptr, kUnit);
  const TPropInfo* p = FindProp(obj, u"Connection");
  if (p && p->SetObj) p->SetObj(obj, value);
}

// Returns the component's own list, not a copy, so changes to it act on the component directly.
// The result is nullptr when the statement type has no property name, or the property is absent or
// does not hold a TStrings; both SetSQL overloads then do nothing.
TStrings* TYKDesignUtils::GetSQL(TObject* obj, TStatementType kind) const {
  String name = GetSQLPropName(obj, kind);
  const TPropInfo* p = name.empty() ? nullptr : FindProp(obj, name);
  return p && p->Kind == tkClass && p->GetObj ? dynamic_cast<TStrings*>(p->GetObj(obj)) : nullptr;
}

void TYKDesignUtils::SetSQL(TObject* obj, const TStrings& value, TStatementType kind) const {
  if (TStrings* sql = GetSQL(obj, kind)) sql->Assign(&value);
}

void TYKDesignUtils::SetSQL(TObject* obj, const String& value, TStatementType kind) const {
  if (TStrings* sql = GetSQL(obj, kind)) sql->SetText(value);
}

String TYKDesignUtils::GetSQLPropName(TObject* /*obj*/, TStatementType kind) const {
  // The range check covers values outside the table; a kind of 6 to 9 passes it and still yields
  // an empty name, which GetSQL treats as no property.
  if (kind < 0 || kind >= static_cast<int>(std::size(kSQLPropNames))) return String();
  return kSQLPropNames[kind];
}

TObject* TYKDesignUtils::GetParams(TObject* obj) const {
  const TPropInfo* p = FindProp(obj, u"Params");
  return p && p->GetObj ? p->GetObj(obj) : nullptr;
}

void TYKDesignUtils::SetParams(TObject* obj, TObject* value) const {
  // The values are assigned into the parameters object the component already has; that object
  // itself is not replaced, so pointers to it stay valid.
  auto* dest = dynamic_cast<TPersistent*>(GetParams(obj));
  if (dest) dest->Assign(dynamic_cast<TPersistent*>(value));
}

uint32_t TYKDesignUtils::GetStatementTypes() const {
  // Each statement type is used as a bit number, so a caller tests for one with 1u << kind.
  return (1u << stInsert) | (1u << stUpdate) | (1u << stDelete) | (1u << stLock) | (1u << stRefresh) |
         (1u << stRecCount);
}

String TYKDesignUtils::GetTableName(TObject* obj) const { return StrPropOrEmpty(obj, u"TableName"); }
void TYKDesignUtils::SetTableName(TObject* obj, const String& value) const { SetStrPropIfAny(obj, u"TableName", value); }
String TYKDesignUtils::GetOrderFields(TObject* obj) const { return StrPropOrEmpty(obj, u"OrderFields"); }
void TYKDesignUtils::SetOrderFields(TObject* obj, const String& value) const {
  SetStrPropIfAny(obj, u"OrderFields", value);
}
String TYKDesignUtils::GetStoredProcName(TObject* obj) const { return StrPropOrEmpty(obj, u"StoredProcName"); }
void TYKDesignUtils::SetStoredProcName(TObject* obj, const String& value) const {
  SetStrPropIfAny(obj, u"StoredProcName", value);
}

String TYKDesignUtils::GetFullName(TObject* obj) const {
  // The table name wins; the stored procedure name is read only when the table name is empty or
  // not published.
  String name = GetTableName(obj);
  if (name.empty()) name = GetStoredProcName(obj);
  return name;
}

// ---------------------------------------------------------------- connection list, notification

bool TYKConnectionList::IsConnection(const TComponent* component) const {
  return dynamic_cast<const TCustomYKConnection*>(component) != nullptr;
}

void TYKConnectionList::Fill(const TComponent* root) {
  items_.clear();
  if (!root) return;
  for (int i = 0; i < root->ComponentCount(); ++i) {
    TComponent* c = root->Components(i);
    // The static_cast relies on IsConnection having just accepted the component. Only direct
    // components of the root are visited, not the root itself.
    if (IsConnection(c)) items_.push_back(static_cast<TCustomYKConnection*>(c));
  }
}

// Works on FItem rather than on the item passed in. The connection is filled in only if it is
// still null and exactly one candidate exists: with two connections the choice would be arbitrary,
// so the property is left alone.
void TYKDesignNotification::ItemInserted(TIDEDesigner* designer, TPersistent* /*item*/) {
  if (!FItem || !designer) return;
  const TPropInfo* p = FindProp(FItem, GetConnectionPropertyName());
  if (!p || p->Kind != tkClass || !p->GetObj || !p->SetObj || p->GetObj(FItem)) return;
  std::unique_ptr<TYKConnectionList> list = CreateConnectionList();
  list->Fill(designer->Root());
  if (list->Count() != 1) return;
  p->SetObj(FItem, list->Items(0));
  designer->Modified();
}

void TYKDesignNotification::ItemDeleted(TIDEDesigner* /*designer*/, TPersistent* item) {
  if (item == FItem) FItem = nullptr;
  // Marks are keyed by address, so a stale one could otherwise be taken for the mark of a later
  // object allocated at the same place.
  DesignCreated().erase(item);
}

// ---------------------------------------------------------------- conversion

namespace {

// Copies the value of a property both classes publish; false when the new class refuses it.
bool CopyProp(const TPropInfo& from, const TPropInfo& to, TObject* source, TObject* dest) {
  if (from.Kind != to.Kind) return false;
  try {
    switch (from.Kind) {
      case tkInteger:
      case tkInt64:
      case tkEnumeration:
      case tkSet:
        if (!from.GetOrd || !to.SetOrd) return false;
        to.SetOrd(dest, from.GetOrd(source));
        return true;
      case tkFloat:
        if (!from.GetFloat || !to.SetFloat) return false;
        to.SetFloat(dest, from.GetFloat(source));
        return true;
      case tkString:
        if (!from.GetStr || !to.SetStr) return false;
        to.SetStr(dest, from.GetStr(source));
        return true;
      case tkClass: {
        TObject* value = from.GetObj ? from.GetObj(source) : nullptr;
        // With a setter the new component refers to the same object as the old one. Without a
        // setter the property's object is fixed, so its contents are copied instead, which needs a
        // persistent object on both sides.
        if (to.SetObj) {
          to.SetObj(dest, value);
          return true;
        }
        auto* src = dynamic_cast<TPersistent*>(value);
        auto* dst = to.GetObj ? dynamic_cast<TPersistent*>(to.GetObj(dest)) : nullptr;
        if (!src || !dst) return false;
        dst->Assign(src);
        return true;
      }
      case tkMethod:
        return false;
    }
  } catch (const Exception&) {
    return false;
  }
  return false;
}

}  // namespace

// Order matters here: properties are copied while the old component still exists, references are
// moved before it is freed, and the name is given last. Returns the new component, or nullptr if
// an argument is null. A property that cannot be copied is skipped without stopping the
// conversion.
TComponent* ConvertToClass(TIDEDesigner* designer, TComponent* component, TComponentClass cls) {
  if (!designer || !component || !cls) return nullptr;
  const TClassInfo* oldInfo = ClassInfoOf(component);
  TComponent* owner = component->Owner() ? component->Owner() : designer->Root();
  TComponent* created = cls->CreateComponent(owner);
  created->SetDesigning(true);
  if (oldInfo)
    for (const TPropInfo* from : oldInfo->Properties()) {
      // The old component still bears the name at this point; it is passed on after that component
      // has been freed.
      if (SameText(from->Name, u"Name")) continue;
      if (const TPropInfo* to = cls->FindProperty(from->Name)) CopyProp(*from, *to, component, created);
    }
  // The other components' references move to the new one.
  TComponent* root = designer->Root();
  for (int i = 0; i < root->ComponentCount(); ++i) {
    TComponent* other = root->Components(i);
    if (other == component || other == created) continue;
    const TClassInfo* info = ClassInfoOf(other);
    if (!info) continue;
    for (const TPropInfo* p : info->Properties())
      if (p->Kind == tkClass && p->GetObj && p->SetObj && p->GetObj(other) == component) {
        // A property that refuses the new class is cleared instead, because the old component is
        // about to be freed and the reference would be left dangling.
        try {
          p->SetObj(other, created);
        } catch (const Exception&) {
          p->SetObj(other, nullptr);
        }
      }
  }
  // Saved as a copy because the component is gone after the next call.
  String name = component->Name();
  designer->FreeComponent(component);
  created->SetName(name);
  TIDEServices::Instance().NotifyItemInserted(designer, created);
  designer->Modified();
  return created;
}

// ---------------------------------------------------------------- database tools

void TDBToolsService::GetConnectionParams(const String& name, TStrings& list) const {
  list.Clear();
  TDBTools* tools = TDBTools::Instance();
  if (!tools) return;
  // Names match without regard to case and the first match ends the search. Parameters stored as
  // "A=1;;B=2" come out as the two lines A=1 and B=2, since empty parts are dropped. An unknown
  // name leaves the list empty.
  for (const auto& [n, params] : tools->Connections)
    if (SameText(n, name)) {
      TStringList parts;
      parts.SetDelimiter(u';');
      parts.SetStrictDelimiter(true);
      parts.SetDelimitedText(params);
      for (int i = 0; i < parts.Count(); ++i)
        if (!parts[i].empty()) list.Add(parts[i]);
      return;
    }
}

void TDBToolsService::GetConnectionNames(TStrings& list) const {
  list.Clear();
  if (TDBTools* tools = TDBTools::Instance())
    for (const auto& c : tools->Connections) list.Add(c.first);
}

void TDBToolsService::ExecuteVerb(int verb, TComponent* component) {
  // The run is recorded as verb number and component name: verb 5 on a component named Query1 adds
  // "5 Query1".
  VerbsRun.push_back(IntToStr(verb) + u" " + (component ? component->Name() : String()));
}

TDBTools* TDBTools::Instance() { return DBToolsHolder().get(); }

TDBTools& TDBTools::Create() {
  // Repeated calls return the existing instance; after Free, a new one is built with fresh state.
  if (!DBToolsHolder()) DBToolsHolder().reset(new TDBTools());
  return *DBToolsHolder();
}

void TDBTools::Free() {
  // The notification is withdrawn while the holder still has the pointer that identifies it; after
  // the reset it could no longer be named to the IDE.
  if (DBToolsHolder() && DBToolsHolder()->notification_)
    TIDEServices::Instance().UnregisterDesignNotification(DBToolsHolder()->notification_);
  DBToolsHolder().reset();
}

// The request is logged even when the tools are not installed. In that case the outputs are
// version 0 and ncNoAddin and the result is nullptr, so the caller must test it.
std::unique_ptr<TDBToolsService> TDBTools::CreateDBToolsService(const String& serviceClass, TYKDesignUtilsClass utils,
                                                                const TGUID& addinClassId,
                                                                const String& connStrTemplate, const String& toolName,
                                                                int64_t& version, TNeedToCheckDbTools& needToCheck) {
  Calls.push_back(u"CreateDBToolsService " + serviceClass + u" " + (utils ? utils->GetProjectName() : String()) + u" " +
                  GUIDToString(addinClassId) + u" " + connStrTemplate + u" " + toolName);
  version = Installed ? Version : 0;
  needToCheck = Installed ? NeedToCheck : ncNoAddin;
  if (!Installed) return nullptr;
  auto service = std::make_unique<TDBToolsService>();
  // The caller owns the service; Services keeps a plain pointer that does not prolong its life.
  Services.push_back(service.get());
  return service;
}

void TDBTools::CheckDevTools(const TGUID& addinClassId, const String& toolName, TYKDesignUtilsClass utils,
                             int64_t& version) {
  Calls.push_back(u"CheckDevTools " + GUIDToString(addinClassId) + u" " + toolName + u" " +
                  (utils ? utils->GetProjectName() : String()));
  version = Installed ? Version : 0;
}

bool TDBTools::HasPAVSqlEditorFrame(const TObject* memo) const {
  return Installed && std::find(SqlEditorMemos.begin(), SqlEditorMemos.end(), memo) != SqlEditorMemos.end();
}

TObject* TDBTools::GetPAVSqlEditorFrame(const TObject* memo) const {
  if (!HasPAVSqlEditorFrame(memo)) return nullptr;
  auto& frames = const_cast<std::vector<std::unique_ptr<TObject>>&>(frames_);
  // Each successful call adds a new frame, even for the same memo. The frames_ vector owns it, so
  // the caller must not delete it; growth of the vector moves only the owning pointers, so frames
  // returned earlier stay valid.
  frames.push_back(std::make_unique<TObject>());
  return frames.back().get();
}

void TDBTools::SetDesignNotification(std::shared_ptr<IDesignNotification> n) {
  // The previous notification is unregistered first, so at most one set through this method is
  // registered at a time. Passing null just removes it.
  if (notification_) TIDEServices::Instance().UnregisterDesignNotification(notification_);
  notification_ = std::move(n);
  if (notification_) TIDEServices::Instance().RegisterDesignNotification(notification_);
}

String TDBTools::VersionText(int64_t version) {
  auto part = [&](int shift) { return IntToStr((static_cast<uint64_t>(version) >> shift) & 0xFFFF); };
  return part(48) + u"." + part(32) + u"." + part(16) + u"." + part(0);
}

TDBToolsService* GetDBToolsService(TYKDesignUtilsClass utils) { return utils ? utils->DBToolsService() : nullptr; }

void SetToolsCheckingParams(const TToolsCheckingParams& params) { CheckingParams() = params; }
// This is a reference to the shared record, so a later SetToolsCheckingParams changes what the
// caller sees through it.
const TToolsCheckingParams& LastToolsCheckingParams() { return CheckingParams(); }

// ---------------------------------------------------------------- monitor, cursor, helpers

String WhereMonitor() { return FindExecutable(u"tracivo"); }
bool HasMonitor() { return !WhereMonitor().empty(); }

String GetTracivoVersion() {
  String where = WhereMonitor();
  if (where.empty()) return String();
  size_t slash = where.find_last_of(u'/');
  // The version file is looked up beside the executable: /opt/x/tracivo leads to
  // /opt/x/tracivo.version. A path without a slash gives a bare file name, resolved against the
  // working directory. Only the first line is read, and a missing or empty file gives an empty
  // string.
  String versionFile = (slash == String::npos ? String() : where.substr(0, slash + 1)) + u"tracivo.version";
  std::ifstream in(StringToUtf8(versionFile));
  std::string line;
  if (!std::getline(in, line)) return String();
  return Trim(Utf8ToString(line));
}

void AssignStrings(const TStrings* source, TStrings& dest) {
  dest.BeginUpdate();
  // The destination is cleared before the source is read, so the two must be different lists. A
  // null source leaves the destination empty.
  dest.Clear();
  if (source)
    for (int i = 0; i < source->Count(); ++i) dest.Add(source->Strings(i));
  dest.EndUpdate();
}

void AssignStrings(const String& text, TStrings& dest) { dest.SetText(text); }

bool GetIsClassByName(const TObject* obj, std::u16string_view className) { return IsClassNamed(obj, className); }
