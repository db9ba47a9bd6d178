/*
 * Models an IDE's design-time side in memory: one TIDEServices instance holds the registries that
 * packages fill, and TIDEDesigner manages the components under one root. A registration is stamped
 * with the package name current at that moment, and RemovePackage later deletes by that stamp. To
 * edit a property, the instance picks the most specific registration and builds its editor, which
 * writes to every component it was given and then reports to the designer. The designer counts the
 * change and passes it back through the instance to the registered notifications. Menus, projects
 * and modules are plain owned objects, handed out as raw pointers that stay valid only while their
 * owner keeps them.
 */
#include "ide/IdeServices.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// An unreadable file and an empty one both give an empty string, so callers cannot tell them
// apart. Binary mode keeps the line ends as they are on disk.
std::string FileBytes(const String& fileName) {
  std::ifstream in(StringToUtf8(fileName), std::ios::binary);
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ASCII letters and underscore anywhere, digits from the second character on: "Edit1" passes,
// "1Edit" and the empty string do not.
bool IsIdent(const String& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    if (!letter && !(i > 0 && c >= u'0' && c <= u'9')) return false;
  }
  return true;
}

// Whether a registration's type name fits the property.
bool TypeMatches(const String& type, const TPropInfo& prop, const TObject* instance) {
  // Only the property's kind picks the accepted names, so a registration for "TCaption" fits every
  // string property, whatever type that property was declared with.
  switch (prop.Kind) {
    case tkString:
      return SameText(type, u"string") || SameText(type, u"WideString") || SameText(type, u"TCaption");
    case tkInteger:
      return SameText(type, u"Integer") || SameText(type, u"Cardinal") || SameText(type, u"Word");
    case tkInt64:
      return SameText(type, u"Int64");
    case tkFloat:
      return SameText(type, u"Double") || SameText(type, u"TDateTime") || SameText(type, u"Extended");
    case tkEnumeration:
    case tkSet:
      return prop.Enum && SameText(type, prop.Enum->Name());
    case tkClass: {
      // The value's class when there is a value; an empty reference cannot tell, and fits.
      TObject* value = prop.GetObj && instance ? prop.GetObj(instance) : nullptr;
      // IsClassNamed also looks at the ancestors, so a registration for a base class fits a value
      // of a derived one.
      return !value || IsClassNamed(value, type);
    }
    case tkMethod:
      return false;
  }
  return false;
}

// A registration without a class fits every instance; one with a class needs the instance to have
// class info that descends from it.
bool ClassFits(TComponentClass cls, const TObject* instance) {
  if (!cls) return true;
  const TClassInfo* info = ClassInfoOf(instance);
  return info && info->InheritsFrom(cls);
}

// Sort key of a matching registration: deeper class, then named, then later.
struct TSpecificity {
  int Depth;
  int Named;
  size_t Order;
  bool operator>(const TSpecificity& o) const {
    if (Depth != o.Depth) return Depth > o.Depth;
    if (Named != o.Named) return Named > o.Named;
    return Order > o.Order;
  }
};

// Depth is compared before the property name: a registration for a class at depth 2 without a
// property name beats a named one at depth 1. The result points into the vector, so it must not be
// kept across a later registration or removal.
template <class Match>
const TPropertyEditorRegistration* MostSpecific(const std::vector<TPropertyEditorRegistration>& regs, Match match) {
  const TPropertyEditorRegistration* best = nullptr;
  TSpecificity bestKey{-2, 0, 0};
  for (size_t i = 0; i < regs.size(); ++i) {
    const auto& r = regs[i];
    if (!match(r)) continue;
    // No class counts as -1 because a root class already has depth 0; any class-bound registration
    // therefore beats a general one.
    TSpecificity key{r.ComponentClass ? ClassDepth(r.ComponentClass) : -1, r.PropertyName.empty() ? 0 : 1, i};
    if (!best || key > bestKey) {
      best = &r;
      bestKey = key;
    }
  }
  return best;
}

// remove_if keeps the order of what remains, and the lookups depend on that order to let the later
// of two equal registrations win.
template <class V, class Pred>
void EraseIf(V& v, Pred pred) {
  v.erase(std::remove_if(v.begin(), v.end(), pred), v.end());
}

}  // namespace

bool IsClassNamed(const TObject* instance, std::u16string_view className) {
  if (!instance) return false;
  // The string lists publish no face of their own.
  if (SameText(className, u"TStrings")) return dynamic_cast<const TStrings*>(instance) != nullptr;
  // Matches the object's own class or any ancestor, ignoring case.
  for (const TClassInfo* c = ClassInfoOf(instance); c; c = c->Parent())
    if (SameText(c->ClassName(), className)) return true;
  // Reached when the class info names no match, so an object that has none can still be recognised
  // by its own class name.
  return SameText(instance->ClassName(), className);
}

// Counts the ancestors: a root class gives 0, its direct child 1. Null gives 0 too, so a caller
// that must tell null from a root class has to test for it first, as MostSpecific does.
int ClassDepth(TComponentClass cls) {
  int depth = 0;
  for (const TClassInfo* c = cls ? cls->Parent() : nullptr; c; c = c->Parent()) ++depth;
  return depth;
}

// ---------------------------------------------------------------- property editors

TPropertyEditor::TPropertyEditor(const TPropertyEditorArgs& args) : args_(args) {
  // The other methods dereference Prop and read component 0 without checking again, so both must
  // be there from the start.
  RTL_ASSERT(args_.Prop != nullptr && !args_.Components.empty(), u"IdeServices");
}

TPropertyEditor::~TPropertyEditor() = default;

TPersistent* TPropertyEditor::GetComponent(int index) const { return args_.Components.at(index); }

// With several components selected, the value shown is the first one's. A property without a
// getter reads as empty.
String TPropertyEditor::GetStrValue() const { return args_.Prop->GetStr ? args_.Prop->GetStr(GetComponent(0)) : String(); }

void TPropertyEditor::SetStrValue(const String& value) {
  // Tested before the loop, so a read-only property fails before any component has been touched.
  if (!args_.Prop->SetStr) throw EPropertyError(u"Property " + GetName() + u" is read-only");
  for (TPersistent* c : args_.Components) args_.Prop->SetStr(c, value);
  Modified();
}

// Reads the first component only and turns the value into text by kind. For integers,
// enumerations, sets, strings and component references, SetValue takes the same form back.
String TPropertyEditor::GetValue() {
  const TPropInfo& p = *args_.Prop;
  const TObject* c = GetComponent(0);
  switch (p.Kind) {
    case tkString:
      return GetStrValue();
    case tkInteger:
    case tkInt64:
      return IntToStr(p.GetOrd(c));
    case tkEnumeration:
      return p.Enum ? p.Enum->ValueName(p.GetOrd(c)) : IntToStr(p.GetOrd(c));
    case tkSet:
      return SetToString(*p.Enum, p.GetOrd(c));
    case tkFloat:
      return FloatToStr(p.GetFloat(c));
    case tkClass: {
      TObject* v = p.GetObj ? p.GetObj(c) : nullptr;
      // A component shows as its name, which SetValue can look up again. Any other object shows
      // only its class in parentheses, such as "(TFont)".
      if (auto* comp = dynamic_cast<TComponent*>(v)) return comp->Name();
      return v ? u"(" + v->ClassName() + u")" : String();
    }
    case tkMethod:
      return p.GetMethodName ? p.GetMethodName(c) : String();
  }
  return String();
}

// The text is parsed or resolved before the first write, so invalid text leaves all components
// unchanged. After the writes Modified runs once, not once per component.
void TPropertyEditor::SetValue(const String& value) {
  const TPropInfo& p = *args_.Prop;
  switch (p.Kind) {
    case tkString:
      SetStrValue(value);
      return;
    case tkInteger:
    case tkInt64:
    case tkEnumeration:
    case tkSet: {
      int64_t v = 0;
      if (p.Kind == tkSet) {
        v = StringToSet(*p.Enum, value);
      } else if (p.Kind == tkEnumeration && p.Enum) {
        int ord = p.Enum->ValueOf(value);
        // A negative ordinal means the enumeration does not know the name.
        if (ord < 0) throw EPropertyError(u"Invalid property value");
        v = ord;
      } else {
        // Also taken by an enumeration without type information, which GetValue shows as a number.
        v = StrToInt64(value);
      }
      if (!p.SetOrd) throw EPropertyError(u"Property " + GetName() + u" is read-only");
      for (TPersistent* c : args_.Components) p.SetOrd(c, v);
      Modified();
      return;
    }
    case tkClass: {
      if (!p.SetObj) throw EPropertyError(u"Property " + GetName() + u" is read-only");
      TComponent* target = nullptr;
      // Empty text clears the reference. A name needs a designer to resolve it, so without one any
      // name is rejected.
      if (!value.empty()) {
        target = Designer() ? Designer()->GetComponent(value) : nullptr;
        if (!target) throw EPropertyError(u"Invalid property value");
      }
      for (TPersistent* c : args_.Components) p.SetObj(c, target);
      Modified();
      return;
    }
    default:
      throw EPropertyError(u"Property " + GetName() + u" cannot be set as text");
  }
}

// Only enumerations offer a list here; for other kinds proc is never called.
void TPropertyEditor::GetValues(const TGetStrProc& proc) {
  const TPropInfo& p = *args_.Prop;
  if (p.Kind == tkEnumeration && p.Enum)
    for (int i = 0; i < p.Enum->Count(); ++i) proc(p.Enum->ValueName(i));
}

void TPropertyEditor::Modified() {
  // An editor may be made without a designer; its changes are then written but reported to nobody.
  if (Designer()) Designer()->Modified();
}

void TComponentProperty::GetValues(const TGetStrProc& proc) {
  if (Designer()) Designer()->GetComponentNames(PropertyType(), proc);
}

// ---------------------------------------------------------------- component editors

void TComponentEditor::Edit() {
  // Verb 0 is the default action, so the order of an editor's verbs matters; with no verbs nothing
  // happens.
  if (GetVerbCount() > 0) ExecuteVerb(0);
}

std::vector<String> TComponentEditor::Verbs() {
  std::vector<String> out;
  int n = GetVerbCount();
  for (int i = 0; i < n; ++i) out.push_back(GetVerb(i));
  return out;
}

// ---------------------------------------------------------------- menus

TIDEMenuItem* TIDEMenuItem::Items(int index) const { return items_.at(index).get(); }

// Compares by identity among the direct children only; -1 when the item is not one of them.
int TIDEMenuItem::IndexOf(const TIDEMenuItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

// Unnamed items are skipped, so looking for an empty name finds nothing.
TIDEMenuItem* TIDEMenuItem::Find(std::u16string_view name) const {
  for (const auto& i : items_)
    if (!i->Name.empty() && SameText(i->Name, name)) return i.get();
  return nullptr;
}

// Searches depth first: an item is tested before its submenu, and its submenu before the next
// sibling. If a name occurs twice, the one higher up in the unfolded menu is found. The item
// searched from is not itself tested.
TIDEMenuItem* TIDEMenuItem::FindDeep(std::u16string_view name) const {
  for (const auto& i : items_) {
    if (!i->Name.empty() && SameText(i->Name, name)) return i.get();
    if (TIDEMenuItem* found = i->FindDeep(name)) return found;
  }
  return nullptr;
}

TIDEMenuItem* TIDEMenuItem::Add(std::unique_ptr<TIDEMenuItem> item) { return Insert(Count(), std::move(item)); }

TIDEMenuItem* TIDEMenuItem::Insert(int index, std::unique_ptr<TIDEMenuItem> item) {
  // An index equal to Count is allowed and appends, which is how Add works.
  RTL_ASSERT(item && index >= 0 && index <= Count(), u"IdeServices");
  item->parent_ = this;
  // Taken before the move, since the unique_ptr is empty afterwards and the caller still needs the
  // item.
  TIDEMenuItem* raw = item.get();
  items_.insert(items_.begin() + index, std::move(item));
  return raw;
}

// Destroys the item together with its submenu, so pointers to them end here. An item that is not a
// direct child is left alone.
void TIDEMenuItem::Remove(TIDEMenuItem* item) {
  int i = IndexOf(item);
  if (i >= 0) items_.erase(items_.begin() + i);
}

void TIDEMenuItem::Click() {
  if (Enabled && OnClick) OnClick(this);
}

// Writes one line per item, two spaces per level: a checked, disabled item at indent 1 gives "
// Caption [Name] * (x)". The item it is called on is not written, only its children.
String TIDEMenuItem::Dump(int indent) const {
  String out;
  for (const auto& i : items_) {
    out += String(static_cast<size_t>(indent) * 2, u' ');
    out += i->IsSeparator() ? String(u"-") : i->Caption + u" [" + i->Name + u"]";
    if (i->Checked) out += u" *";
    if (!i->Enabled) out += u" (x)";
    out += u"\n";
    out += i->Dump(indent + 1);
  }
  return out;
}

// ---------------------------------------------------------------- modules and projects

void TIDEModule::Reload() {
  // A file that cannot be read leaves the text empty, and the reload is counted all the same.
  text_ = Utf8ToString(FileBytes(fileName_));
  ++reloads_;
}

// An option that was never set reads the same as one set to empty.
String TIDEProject::GetOptionValue(const String& name) const {
  for (const auto& [n, v] : options_)
    if (SameText(n, name)) return v;
  return String();
}

// Names match without regard to case; an existing option keeps its place and the spelling it was
// first given.
void TIDEProject::SetOptionValue(const String& name, const String& value) {
  for (auto& [n, v] : options_)
    if (SameText(n, name)) {
      v = value;
      return;
    }
  options_.emplace_back(name, value);
}

TIDEModule* TIDEProject::AddModule(const String& fileName) {
  modules_.push_back(std::make_unique<TIDEModule>(fileName));
  TIDEModule* m = modules_.back().get();
  m->Owners().push_back(this);
  namespace fs = std::filesystem;
  // The form file is looked for beside the unit: "Unit1.pas" gives "Unit1.dfm".
  fs::path form = fs::path(StringToUtf8(fileName)).replace_extension(".dfm");
  std::error_code ec;
  // The error_code overload makes a failed check count as "no form" instead of throwing.
  m->SetHasFormEditor(fs::exists(form, ec));
  m->SetFormShown(m->HasFormEditor());
  m->Reload();
  return m;
}

// ---------------------------------------------------------------- the IDE

TIDEServices::TIDEServices() = default;

TIDEServices& TIDEServices::Instance() {
  static TIDEServices ide;
  return ide;
}

// Packages do not nest: a second call replaces the name, and EndPackage clears it whatever was set
// before.
void TIDEServices::BeginPackage(const String& name) { package_ = name; }
void TIDEServices::EndPackage() { package_.clear(); }

void TIDEServices::RemovePackage(const String& name) {
  // Entries registered outside any package carry an empty name and are never matched, not even
  // when the name passed in is empty.
  auto mine = [&](const auto& e) { return !e.Package.empty() && SameText(e.Package, name); };
  EraseIf(palette_, mine);
  EraseIf(propertyEditors_, mine);
  EraseIf(componentEditors_, mine);
  EraseIf(notifications_, mine);
  EraseIf(groups_, mine);
  EraseIf(wizards_, mine);
  EraseIf(splash_, mine);
  EraseIf(about_, mine);
}

void TIDEServices::RegisterComponents(const String& page, std::initializer_list<TComponentClass> classes) {
  for (TComponentClass c : classes) {
    RTL_ASSERT(c != nullptr, u"IdeServices");
    palette_.push_back({page, c, package_});
  }
}

std::vector<String> TIDEServices::PalettePage(const String& page) const {
  std::vector<String> out;
  for (const auto& e : palette_)
    if (SameText(e.Page, page)) out.push_back(e.Class->ClassName());
  return out;
}

// Pages come in the order they were first registered, and names that differ only in case are one
// page under its first spelling.
std::vector<String> TIDEServices::PalettePages() const {
  std::vector<String> out;
  for (const auto& e : palette_)
    if (std::none_of(out.begin(), out.end(), [&](const String& p) { return SameText(p, e.Page); }))
      out.push_back(e.Page);
  return out;
}

void TIDEServices::RegisterPropertyEditor(const String& propertyType, TComponentClass componentClass,
                                          const String& propertyName, TPropertyEditorClass editor) {
  propertyEditors_.push_back({propertyType, componentClass, propertyName, std::move(editor), package_});
}

const TPropertyEditorRegistration* TIDEServices::FindPropertyEditor(const TObject* instance,
                                                                    const TPropInfo& prop) const {
  return MostSpecific(propertyEditors_, [&](const TPropertyEditorRegistration& r) {
    return TypeMatches(r.PropertyType, prop, instance) && ClassFits(r.ComponentClass, instance) &&
           (r.PropertyName.empty() || SameText(r.PropertyName, prop.Name));
  });
}

// Compares the type names themselves, without a property to examine: a registration for "TCaption"
// is not found under "string" here. A null class leaves only the registrations that name no class.
const TPropertyEditorRegistration* TIDEServices::FindPropertyEditor(TComponentClass cls, const String& propertyType,
                                                                    const String& propertyName) const {
  return MostSpecific(propertyEditors_, [&](const TPropertyEditorRegistration& r) {
    return SameText(r.PropertyType, propertyType) && (!r.ComponentClass || (cls && cls->InheritsFrom(r.ComponentClass))) &&
           (r.PropertyName.empty() || SameText(r.PropertyName, propertyName));
  });
}

std::unique_ptr<TPropertyEditor> TIDEServices::CreatePropertyEditor(TIDEDesigner* designer,
                                                                    std::vector<TPersistent*> components,
                                                                    const String& propertyName) const {
  RTL_ASSERT(!components.empty(), u"IdeServices");
  // The editor receives this object's address, so the property info has to outlive the editor.
  const TPropInfo& prop = GetPropInfo(components[0], propertyName);
  TPropertyEditorArgs args{designer, std::move(components), &prop, String()};
  // The first component alone decides the editor for the whole selection. It is read from args
  // because the vector has just been moved there.
  const TPropertyEditorRegistration* r = FindPropertyEditor(args.Components[0], prop);
  if (!r) return std::make_unique<TPropertyEditor>(args);
  // A registration without a factory is deliberate: it hides the property, and the caller gets
  // null. Only a property with no registration at all gets the plain editor above.
  if (!r->Editor.Create) return nullptr;
  args.PropertyType = r->PropertyType;
  return r->Editor.Create(args);
}

// Follows the same rule as CreatePropertyEditor, so a more specific registration that has a
// factory makes a property hidden for a base class visible again.
bool TIDEServices::IsPropertyVisible(const TObject* instance, const String& propertyName) const {
  const TPropInfo& prop = GetPropInfo(instance, propertyName);
  const TPropertyEditorRegistration* r = FindPropertyEditor(instance, prop);
  return !r || static_cast<bool>(r->Editor.Create);
}

void TIDEServices::RegisterComponentEditor(TComponentClass componentClass, TComponentEditorClass editor) {
  RTL_ASSERT(componentClass != nullptr, u"IdeServices");
  componentEditors_.push_back({componentClass, std::move(editor), package_});
}

const TComponentEditorRegistration* TIDEServices::FindComponentEditor(const TComponent* component) const {
  const TComponentEditorRegistration* best = nullptr;
  int bestDepth = -1;
  const TClassInfo* info = ClassInfoOf(component);
  if (!info) return nullptr;
  for (const auto& r : componentEditors_) {
    if (!info->InheritsFrom(r.ComponentClass)) continue;
    int d = ClassDepth(r.ComponentClass);
    // With >= the later of two registrations for the same class wins, so a package can replace an
    // editor registered before it.
    if (d >= bestDepth) {
      best = &r;
      bestDepth = d;
    }
  }
  return best;
}

std::unique_ptr<TComponentEditor> TIDEServices::CreateComponentEditor(TComponent* component,
                                                                      TIDEDesigner* designer) const {
  const TComponentEditorRegistration* r = FindComponentEditor(component);
  // Unlike with property editors, a registration without a factory falls back to the plain editor,
  // so the result here is not null for that reason.
  if (!r || !r->Editor.Create) return std::make_unique<TComponentEditor>(component, designer);
  return r->Editor.Create(component, designer);
}

void TIDEServices::RegisterDesignNotification(std::shared_ptr<IDesignNotification> notification) {
  notifications_.push_back({std::move(notification), package_});
}

// Matches by pointer identity and removes every entry holding that notification, if it was
// registered more than once.
void TIDEServices::UnregisterDesignNotification(const std::shared_ptr<IDesignNotification>& notification) {
  EraseIf(notifications_, [&](const TNotificationEntry& e) { return e.Notification == notification; });
}

// The handlers may register or unregister: they run over a copy.
void TIDEServices::NotifyItemInserted(TIDEDesigner* designer, TPersistent* item) {
  // The copy also shares ownership, so a handler that unregisters itself stays alive until its
  // call returns. One removed during the round is still called in it; one added waits for the
  // next.
  auto list = notifications_;
  for (auto& n : list) n.Notification->ItemInserted(designer, item);
}

void TIDEServices::NotifyItemDeleted(TIDEDesigner* designer, TPersistent* item) {
  auto list = notifications_;
  for (auto& n : list) n.Notification->ItemDeleted(designer, item);
}

void TIDEServices::NotifyItemsModified(TIDEDesigner* designer) {
  auto list = notifications_;
  for (auto& n : list) n.Notification->ItemsModified(designer);
}

void TIDEServices::NotifySelectionChanged(TIDEDesigner* designer, const std::vector<TPersistent*>& selection) {
  auto list = notifications_;
  for (auto& n : list) n.Notification->SelectionChanged(designer, selection);
}

void TIDEServices::GroupDescendentsWith(TComponentClass cls, TComponentClass groupClass) {
  groups_.push_back({cls, groupClass, package_});
}

// The group given to the nearest ancestor applies, the class itself included; for equal depth the
// later entry wins. Null when nothing fits.
TComponentClass TIDEServices::GroupOf(TComponentClass cls) const {
  TComponentClass best = nullptr;
  int bestDepth = -1;
  for (const auto& g : groups_)
    if (cls && cls->InheritsFrom(g.Class) && ClassDepth(g.Class) >= bestDepth) {
      best = g.Group;
      bestDepth = ClassDepth(g.Class);
    }
  return best;
}

int TIDEServices::RegisterPackageWizard(std::shared_ptr<IOTAWizard> wizard) {
  wizards_.push_back({std::move(wizard), package_});
  return static_cast<int>(wizards_.size()) - 1;
}

// An index is a position in the list, so the wizards after the erased one move down by one. An
// index out of range is ignored.
void TIDEServices::RemoveWizard(int index) {
  if (index >= 0 && index < static_cast<int>(wizards_.size())) wizards_.erase(wizards_.begin() + index);
}

std::vector<IOTAWizard*> TIDEServices::Wizards() const {
  std::vector<IOTAWizard*> out;
  for (const auto& w : wizards_) out.push_back(w.Wizard.get());
  return out;
}

void TIDEServices::AddSplashEntry(TSplashEntry entry) {
  // Overwrites whatever package the caller filled in, so that RemovePackage finds the entry.
  entry.Package = package_;
  splash_.push_back(std::move(entry));
}

void TIDEServices::AddAboutEntry(TAboutEntry entry) {
  entry.Package = package_;
  about_.push_back(std::move(entry));
}

std::vector<TSplashEntry> TIDEServices::SplashEntries() const { return splash_; }
std::vector<TAboutEntry> TIDEServices::AboutEntries() const { return about_; }

TIDEProject* TIDEServices::OpenProject(const String& fileName) {
  // Only one project is open at a time; the modules of the previous one are freed here.
  CloseProject();
  project_ = std::make_unique<TIDEProject>(fileName);
  opened_.push_back(fileName);
  // Units named "<name> in '<file>'" in the project's uses clause.
  std::string text = FileBytes(fileName);
  namespace fs = std::filesystem;
  fs::path folder = fs::path(StringToUtf8(fileName)).parent_path();
  size_t pos = 0;
  while ((pos = text.find(" in '", pos)) != std::string::npos) {
    // Steps over the five characters of the searched text to the first one of the path. For "Unit1
    // in 'src\Unit1.pas'" the unit becomes src\Unit1.pas, and the scan goes on after its closing
    // quote.
    pos += 5;
    size_t end = text.find('\'', pos);
    if (end == std::string::npos) break;
    std::string unit = text.substr(pos, end - pos);
    // Backslashes separate folders only on Windows, so they are turned into slashes, which
    // std::filesystem accepts everywhere. lexically_normal then folds ".." parts without touching
    // the disk.
    for (char& c : unit)
      if (c == '\\') c = '/';
    project_->AddModule(Utf8ToString((folder / unit).lexically_normal().string()));
    pos = end + 1;
  }
  // A project file that is unreadable or names no units leaves no current module.
  current_ = project_->ModuleCount() > 0 ? project_->Module(0) : nullptr;
  return project_.get();
}

void TIDEServices::CloseProject() {
  // The current module is dropped only if this project owns it, and this must happen before the
  // reset frees the modules.
  if (current_ && project_)
    for (int i = 0; i < project_->ModuleCount(); ++i)
      if (project_->Module(i) == current_) current_ = nullptr;
  project_.reset();
}

// Makes a new module on each call, even for a file already open. The unique_ptr keeps the returned
// address stable while the list grows.
TIDEModule* TIDEServices::OpenFile(const String& fileName) {
  opened_.push_back(fileName);
  files_.push_back(std::make_unique<TIDEModule>(fileName));
  files_.back()->Reload();
  return files_.back().get();
}

bool TIDEServices::ReloadFile(const String& fileName) {
  bool found = false;
  auto reload = [&](TIDEModule* m) {
    // An exact comparison, case included. Every module with the name is reloaded, whether opened
    // alone or through the project.
    if (m->FileName() == fileName) {
      m->Reload();
      found = true;
    }
  };
  for (auto& f : files_) reload(f.get());
  if (project_)
    for (int i = 0; i < project_->ModuleCount(); ++i) reload(project_->Module(i));
  return found;
}

// The instance lives as long as the process, so this is the way back to an empty state. Pointers
// to registrations, modules and menu items obtained earlier are invalid afterwards.
void TIDEServices::Reset() {
  package_.clear();
  palette_.clear();
  propertyEditors_.clear();
  componentEditors_.clear();
  notifications_.clear();
  groups_.clear();
  wizards_.clear();
  splash_.clear();
  about_.clear();
  mainMenu_ = TIDEMenuItem();
  current_ = nullptr;
  project_.reset();
  files_.clear();
  opened_.clear();
}

// ---------------------------------------------------------------- designer

TIDEDesigner::TIDEDesigner(TComponent* root) : root_(root) {
  RTL_ASSERT(root_ != nullptr, u"IdeServices");
  // The root is borrowed: the designer marks it as being designed but does not free it.
  root_->SetDesigning(true);
}

TIDEDesigner::~TIDEDesigner() = default;

TComponent* TIDEDesigner::CreateComponent(TComponentClass cls, const String& name) {
  RTL_ASSERT(cls != nullptr, u"IdeServices");
  String base = cls->ClassName();
  // Drops the leading T for the default name: TButton gives "Button", and UniqueName makes
  // "Button1" of it.
  if (base.size() > 1 && (base[0] == u'T' || base[0] == u't')) base.erase(0, 1);
  String wanted = name.empty() ? UniqueName(base) : name;
  // Checked before anything is created, so a clash leaves no half-made component behind.
  if (GetComponent(wanted)) throw EComponentError(u"A component named " + wanted + u" already exists");
  TComponent* c = cls->CreateComponent(root_);
  c->SetName(wanted);
  c->SetDesigning(true);
  // Sent only once the name and design state are set, so handlers see a finished component.
  TIDEServices::Instance().NotifyItemInserted(this, c);
  Modified();
  return c;
}

TComponent* TIDEDesigner::GetComponent(std::u16string_view name) const {
  // The root does not count among its own components, so it is tested separately; an empty name
  // never matches it.
  if (SameText(root_->Name(), name) && !name.empty()) return root_;
  return root_->FindComponent(name);
}

// Takes the lowest free number: with Button1 and Button3 present, the answer is Button2.
String TIDEDesigner::UniqueName(const String& base) const {
  for (int i = 1;; ++i) {
    String candidate = base + IntToStr(i);
    if (!GetComponent(candidate)) return candidate;
  }
}

void TIDEDesigner::Rename(TComponent* component, const String& newName) {
  if (!IsIdent(newName)) throw EComponentError(u"\"" + newName + u"\" is not a valid component name");
  TComponent* other = GetComponent(newName);
  // Finding the component itself is no clash, so a change of case alone, such as button1 to
  // Button1, goes through.
  if (other && other != component) throw EComponentError(u"A component named " + newName + u" already exists");
  component->SetName(newName);
  Modified();
}

void TIDEDesigner::FreeComponent(TComponent* component) {
  RTL_ASSERT(component != nullptr && component != root_, u"IdeServices");
  // The order matters: the component leaves the selection first, handlers are told while it still
  // exists, and only then is it deleted.
  EraseIf(selection_, [&](TPersistent* p) { return p == component; });
  TIDEServices::Instance().NotifyItemDeleted(this, component);
  delete component;
  Modified();
}

// Covers the components the root owns directly, not the root itself. An empty class name lets all
// of them through.
void TIDEDesigner::GetComponentNames(const String& className, const TGetStrProc& proc) const {
  for (int i = 0; i < root_->ComponentCount(); ++i) {
    TComponent* c = root_->Components(i);
    if (className.empty() || IsClassNamed(c, className)) proc(c->Name());
  }
}

void TIDEDesigner::Modified() {
  ++modified_;
  TIDEServices::Instance().NotifyItemsModified(this);
}

void TIDEDesigner::SetSelection(std::vector<TPersistent*> selection) {
  // Stored before the notification, so a handler that asks the designer sees the new selection.
  selection_ = std::move(selection);
  TIDEServices::Instance().NotifySelectionChanged(this, selection_);
}

// Opens no window; it records the request as text, the editor name, a space and the component's
// name, which is empty for null.
void TIDEDesigner::ShowEditor(const String& editor, TComponent* component) {
  shown_.push_back(editor + u" " + (component ? component->Name() : String()));
}
