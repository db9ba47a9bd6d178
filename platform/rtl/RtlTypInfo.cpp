/*
 * Reads and writes published properties by name and keeps the registry of classes. An access by
 * name goes from the instance to its class info, climbs the parent chain to the property, checks
 * its kind and then calls the accessor stored in it. Enumerations and sets are converted between
 * text and ordinals on the way. The registry is a single map shared under a mutex; it holds plain
 * pointers, so a class info must outlive its entry.
 */
#include "rtl/RtlTypInfo.h"

#include <map>
#include <mutex>

String TEnumInfo::ValueName(int64_t value) const {
  // The range is checked on the signed value, since a negative one would turn into a huge index in
  // the cast below.
  if (value < 0 || value >= Count()) return String();
  return names_[static_cast<size_t>(value)];
}

int TEnumInfo::ValueOf(std::u16string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (SameText(names_[i], name)) return static_cast<int>(i);
  return -1;
}

const TEnumInfo& BooleanInfo() {
  static const TEnumInfo info(u"Boolean", {u"False", u"True"});
  return info;
}

// Without a default or an ordinal getter the answer is false, so such a value never counts as
// default.
bool TPropInfo::IsDefault(const TObject* instance) const {
  if (!Default || !GetOrd) return false;
  return GetOrd(instance) == *Default;
}

TClassInfo::TClassInfo(String name, const TClassInfo* parent, TComponentFactory factory,
                       std::vector<TPropInfo> props)
    : name_(std::move(name)), parent_(parent), componentFactory_(std::move(factory)), props_(std::move(props)) {}

TClassInfo::TClassInfo(String name, const TClassInfo* parent, TPersistentFactory factory,
                       std::vector<TPropInfo> props)
    : name_(std::move(name)), parent_(parent), persistentFactory_(std::move(factory)), props_(std::move(props)) {}

// A class inherits from itself here. A null argument gives false, because the loop ends before
// null is compared.
bool TClassInfo::InheritsFrom(const TClassInfo* other) const {
  for (const TClassInfo* c = this; c; c = c->parent_)
    if (c == other) return true;
  return false;
}

// Recursion puts the topmost ancestor's properties first. If a parent has A and B and this class
// declares B and C, the result is A, this class's B, C. The pointers lead into the class infos'
// own lists and stay valid as long as those do.
std::vector<const TPropInfo*> TClassInfo::Properties() const {
  std::vector<const TPropInfo*> out = parent_ ? parent_->Properties() : std::vector<const TPropInfo*>();
  for (const TPropInfo& p : props_) {
    // A class may publish again what a parent published (a new default): the
    // redeclaration takes the parent's place.
    bool replaced = false;
    for (const TPropInfo*& q : out)
      if (SameText(q->Name, p.Name)) {
        q = &p;
        replaced = true;
      }
    if (!replaced) out.push_back(&p);
  }
  return out;
}

const TPropInfo* TClassInfo::FindProperty(std::u16string_view name) const {
  for (const TClassInfo* c = this; c; c = c->parent_)
    for (const TPropInfo& p : c->props_)
      if (SameText(p.Name, name)) return &p;
  return nullptr;
}

TComponent* TClassInfo::CreateComponent(TComponent* owner) const {
  // An empty factory marks a class that can't be made this way. A class info gets just one of the
  // two factories from its constructor, so asking a component class for a persistent raises this
  // error too.
  if (!componentFactory_) throw EInvalidOperation(u"Cannot create an instance of abstract class " + name_);
  return componentFactory_(owner);
}

TPersistent* TClassInfo::CreatePersistent() const {
  if (!persistentFactory_) throw EInvalidOperation(u"Cannot create an instance of abstract class " + name_);
  return persistentFactory_();
}

const TClassInfo* ClassInfoOf(const TObject* instance) { return instance ? instance->ClassInfo() : nullptr; }

namespace {

struct TRegistry {
  std::mutex lock;
  std::map<String, const TClassInfo*> classes;  // by upper-cased name
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

void RegisterClass(const TClassInfo& info) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // emplace leaves an existing entry alone, so registering the same class info again does nothing,
  // and a different one under that name, in whatever case, is refused with the first still in
  // place.
  auto [it, inserted] = r.classes.emplace(UpperCase(info.ClassName()), &info);
  if (!inserted && it->second != &info)
    throw EClassNotFound(u"A class named " + info.ClassName() + u" already exists");
}

void UnRegisterClass(const TClassInfo& info) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.classes.find(UpperCase(info.ClassName()));
  // The pointer is compared as well as the name, so a class info that was refused at registration
  // can't remove the entry of its namesake.
  if (it != r.classes.end() && it->second == &info) r.classes.erase(it);
}

const TClassInfo* GetClass(std::u16string_view name) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.classes.find(UpperCase(name));
  return it == r.classes.end() ? nullptr : it->second;
}

const TClassInfo& FindClass(std::u16string_view name) {
  const TClassInfo* info = GetClass(name);
  if (!info) throw EClassNotFound(u"Class " + String(name) + u" not found");
  return *info;
}

namespace {

// Finds the property and insists on one of the given kinds, so that callers can rely on the
// accessor group belonging to that kind.
const TPropInfo& Checked(const TObject* instance, std::u16string_view name, std::initializer_list<TTypeKind> kinds) {
  const TPropInfo& p = GetPropInfo(instance, name);
  for (TTypeKind k : kinds)
    if (p.Kind == k) return p;
  throw EPropertyError(u"Invalid property type: " + p.Name);
}

[[noreturn]] void ReadOnly(const TPropInfo& p) { throw EPropertyError(u"Property " + p.Name + u" is read-only"); }

}  // namespace

const TPropInfo& GetPropInfo(const TObject* instance, std::u16string_view name) {
  const TClassInfo* info = ClassInfoOf(instance);
  // A null instance has no class info and ends in the same "Unknown property" error as a wrong
  // name.
  const TPropInfo* p = info ? info->FindProperty(name) : nullptr;
  if (!p) throw EPropertyError(u"Unknown property: " + String(name));
  return *p;
}

int64_t GetOrdProp(const TObject* instance, std::u16string_view name) {
  return Checked(instance, name, {tkInteger, tkInt64, tkEnumeration, tkSet}).GetOrd(instance);
}

void SetOrdProp(TObject* instance, std::u16string_view name, int64_t value) {
  const TPropInfo& p = Checked(instance, name, {tkInteger, tkInt64, tkEnumeration, tkSet});
  // ReadOnly throws and doesn't return, so an empty setter is never called.
  if (!p.SetOrd) ReadOnly(p);
  // Only enumerations are checked for range; integers and set masks reach the setter as they are.
  if (p.Kind == tkEnumeration && (value < 0 || value >= p.Enum->Count()))
    throw EPropertyError(u"Invalid property value for " + p.Name);
  p.SetOrd(instance, value);
}

String GetStrProp(const TObject* instance, std::u16string_view name) {
  return Checked(instance, name, {tkString}).GetStr(instance);
}

void SetStrProp(TObject* instance, std::u16string_view name, const String& value) {
  const TPropInfo& p = Checked(instance, name, {tkString});
  if (!p.SetStr) ReadOnly(p);
  p.SetStr(instance, value);
}

double GetFloatProp(const TObject* instance, std::u16string_view name) {
  return Checked(instance, name, {tkFloat}).GetFloat(instance);
}

void SetFloatProp(TObject* instance, std::u16string_view name, double value) {
  const TPropInfo& p = Checked(instance, name, {tkFloat});
  if (!p.SetFloat) ReadOnly(p);
  p.SetFloat(instance, value);
}

TObject* GetObjectProp(const TObject* instance, std::u16string_view name) {
  return Checked(instance, name, {tkClass}).GetObj(instance);
}

String GetEnumProp(const TObject* instance, std::u16string_view name) {
  const TPropInfo& p = Checked(instance, name, {tkEnumeration});
  return p.Enum->ValueName(p.GetOrd(instance));
}

void SetEnumProp(TObject* instance, std::u16string_view name, std::u16string_view value) {
  const TPropInfo& p = Checked(instance, name, {tkEnumeration});
  // The name is resolved before the setter is looked at, so a bad name on a read-only property is
  // reported as an invalid value.
  int v = p.Enum->ValueOf(value);
  if (v < 0) throw EPropertyError(u"Invalid property value " + String(value) + u" for " + p.Name);
  if (!p.SetOrd) ReadOnly(p);
  p.SetOrd(instance, v);
}

String GetSetProp(const TObject* instance, std::u16string_view name) {
  const TPropInfo& p = Checked(instance, name, {tkSet});
  return SetToString(*p.Enum, p.GetOrd(instance));
}

void SetSetProp(TObject* instance, std::u16string_view name, std::u16string_view value) {
  const TPropInfo& p = Checked(instance, name, {tkSet});
  if (!p.SetOrd) ReadOnly(p);
  p.SetOrd(instance, StringToSet(*p.Enum, value));
}

// Walks the ordinals upwards, so the names come out in declaration order: mask 5 over a, b, c has
// bits 0 and 2 set and gives "[a,c]". An empty mask gives "[]", and bits beyond the last name are
// dropped silently.
String SetToString(const TEnumInfo& element, int64_t mask) {
  String out = u"[";
  for (int i = 0; i < element.Count() && i < 64; ++i)
    if (mask & (int64_t(1) << i)) {
      // A length above 1 means that a name already follows the bracket, so a comma is due.
      if (out.size() > 1) out += u',';
      out += element.ValueName(i);
    }
  return out + u"]";
}

int64_t StringToSet(const TEnumInfo& element, std::u16string_view text) {
  String t = Trim(text);
  // The view points into t, which has to live until the loop is done.
  std::u16string_view s = t;
  // Each bracket is optional by itself, so "a,c" reads the same as "[a,c]".
  if (!s.empty() && s.front() == u'[') s.remove_prefix(1);
  if (!s.empty() && s.back() == u']') s.remove_suffix(1);
  int64_t mask = 0;
  while (!s.empty()) {
    size_t comma = s.find(u',');
    String item = Trim(s.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop after this item.
    s = comma == std::u16string_view::npos ? std::u16string_view() : s.substr(comma + 1);
    // Empty items are skipped, so "[]" gives 0 and "[a,,c]" over a, b, c gives 1 + 4 = 5.
    if (item.empty()) continue;
    int v = element.ValueOf(item);
    // The mask has 64 bits, so an element with ordinal 64 or more can't be held, even if its name
    // is known.
    if (v < 0 || v >= 64) throw EPropertyError(u"Invalid set element: " + item);
    mask |= int64_t(1) << v;
  }
  return mask;
}

// The info is built on the first call, which lets a derived class ask for its parent's info at any
// time, whatever the initialisation order of the source files. The empty factory makes
// CreatePersistent raise an error for this class.
const TClassInfo& TPersistent::StaticClassInfo() {
  static const TClassInfo info(u"TPersistent", nullptr, TPersistentFactory(), {});
  return info;
}

void TPersistent::DefineProperties(TFiler&) {}

const TClassInfo& TComponent::StaticClassInfo() {
  static const TClassInfo info(u"TComponent", &TPersistent::StaticClassInfo(), TComponentFactory(), {});
  return info;
}
