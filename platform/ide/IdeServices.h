// The IDE as the design-time packages see it: the palette, the registries of
// property editors, component editors, design notifications, descendant groups
// and wizards (each registration remembers the package that made it, so that
// unloading a package removes all it registered), the Object Inspector's
// property-editor host over published properties, the form designer, the main
// menu, and the module, project and action services over project files on
// disk. Records what is registered rather than drawing anything. Stands in for
// the IDE's design-interface and tools-API units.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/RtlStrings.h"
#include "rtl/RtlTypInfo.h"

class TIDEDesigner;
class TIDEServices;

// A class reference as the IDE keeps it: the class's published face.
using TComponentClass = const TClassInfo*;

// Whether Instance's class (or one of its parents) is called ClassName (case-insensitive).
bool IsClassNamed(const TObject* instance, std::u16string_view className);
// How many parents lie between the class and the root (TObject-level classes are 0).
int ClassDepth(TComponentClass cls);

// ---------------------------------------------------------------- property editors

enum TPropertyAttribute : uint32_t {
  paValueList = 1u << 0,
  paSubProperties = 1u << 1,
  paDialog = 1u << 2,
  paMultiSelect = 1u << 3,
  paAutoUpdate = 1u << 4,
  paSortList = 1u << 5,
  paReadOnly = 1u << 6,
  paRevertable = 1u << 7,
};
using TPropertyAttributes = uint32_t;

using TGetStrProc = std::function<void(const String& value)>;

// What the Object Inspector hands a new property editor: the designer, the
// selected components, the property and the type name it was registered for.
struct TPropertyEditorArgs {
  TIDEDesigner* Designer = nullptr;
  std::vector<TPersistent*> Components;
  const TPropInfo* Prop = nullptr;
  String PropertyType;
};

// The host's base property editor: reads and writes the property of the first
// selected component (writes go to every one) by name through its published
// face, as text. Strings as they are; integers in decimal; enumerations by
// value name; sets as "[a,b]"; component references by component name.
class TPropertyEditor {
 public:
  explicit TPropertyEditor(const TPropertyEditorArgs& args);
  virtual ~TPropertyEditor();
  TPropertyEditor(const TPropertyEditor&) = delete;
  TPropertyEditor& operator=(const TPropertyEditor&) = delete;

  TIDEDesigner* Designer() const { return args_.Designer; }
  int PropCount() const { return static_cast<int>(args_.Components.size()); }
  TPersistent* GetComponent(int index) const;
  const TPropInfo& PropInfo() const { return *args_.Prop; }
  const String& PropertyType() const { return args_.PropertyType; }
  String GetName() const { return args_.Prop->Name; }

  virtual TPropertyAttributes GetAttributes() { return paMultiSelect | paRevertable; }
  virtual String GetValue();
  virtual void SetValue(const String& value);
  virtual void GetValues(const TGetStrProc& proc);
  virtual void Edit() {}
  // Whether the Object Inspector completes typed text from the value list.
  virtual bool AutoFill() { return true; }
  // Tells the designer the form changed.
  void Modified();

 protected:
  String GetStrValue() const;
  void SetStrValue(const String& value);

 private:
  TPropertyEditorArgs args_;
};

// A string property (the base's behaviour, under the host's name).
class TStringProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
};

// A component reference: the value list holds the names of the designer's
// components whose class is the registered property type or derives from it.
class TComponentProperty : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  TPropertyAttributes GetAttributes() override { return paMultiSelect | paValueList | paSortList | paRevertable; }
  void GetValues(const TGetStrProc& proc) override;
};

// An editor class: its name and how to make one. No factory: the property is hidden.
struct TPropertyEditorClass {
  String Name;
  std::function<std::unique_ptr<TPropertyEditor>(const TPropertyEditorArgs&)> Create;
};
template <class E>
TPropertyEditorClass PropertyEditorClassOf(String name) {
  return {std::move(name), [](const TPropertyEditorArgs& a) { return std::make_unique<E>(a); }};
}

struct TPropertyEditorRegistration {
  String PropertyType;            // "string", "Boolean", "TStrings", a class or enumeration name
  TComponentClass ComponentClass = nullptr;  // nullptr: any component
  String PropertyName;            // "": any property of the type
  TPropertyEditorClass Editor;
  String Package;
};

// ---------------------------------------------------------------- component editors

// The host's component editor: the verbs of the component's context menu and
// the double-click action (the first verb when there is one).
class TComponentEditor {
 public:
  TComponentEditor(TComponent* component, TIDEDesigner* designer) : component_(component), designer_(designer) {}
  virtual ~TComponentEditor() = default;
  TComponentEditor(const TComponentEditor&) = delete;
  TComponentEditor& operator=(const TComponentEditor&) = delete;

  TComponent* Component() const { return component_; }
  TIDEDesigner* Designer() const { return designer_; }
  virtual int GetVerbCount() { return 0; }
  virtual String GetVerb(int /*index*/) { return String(); }
  virtual void ExecuteVerb(int /*index*/) {}
  virtual void Edit();
  // All verbs in menu order.
  std::vector<String> Verbs();

 private:
  TComponent* component_;
  TIDEDesigner* designer_;
};

struct TComponentEditorClass {
  String Name;
  std::function<std::unique_ptr<TComponentEditor>(TComponent*, TIDEDesigner*)> Create;
};

struct TComponentEditorRegistration {
  TComponentClass ComponentClass = nullptr;
  TComponentEditorClass Editor;
  String Package;
};

// ---------------------------------------------------------------- notifications, wizards

class IDesignNotification {
 public:
  virtual ~IDesignNotification() = default;
  virtual void ItemInserted(TIDEDesigner* designer, TPersistent* item) = 0;
  virtual void ItemDeleted(TIDEDesigner* /*designer*/, TPersistent* /*item*/) {}
  virtual void ItemsModified(TIDEDesigner* /*designer*/) {}
  virtual void SelectionChanged(TIDEDesigner* designer, const std::vector<TPersistent*>& selection) = 0;
};

enum TWizardStateFlag : uint32_t { wsEnabled = 1, wsChecked = 2 };
using TWizardState = uint32_t;

class IOTAWizard {
 public:
  virtual ~IOTAWizard() = default;
  virtual String GetIDString() = 0;
  virtual String GetName() = 0;
  virtual TWizardState GetState() = 0;
  virtual void Execute() = 0;
};

struct TSplashEntry {
  String Caption, Version, Bitmap, Package;
};
struct TAboutEntry {
  String Caption, Version, Url, Bitmap, Description, Package;
};

// ---------------------------------------------------------------- menus

// An item of the IDE's main menu; owns its children.
class TIDEMenuItem {
 public:
  TIDEMenuItem() = default;
  TIDEMenuItem(String name, String caption) : Name(std::move(name)), Caption(std::move(caption)) {}
  String Name;
  String Caption;  // "-" is a separator
  String ImageName;
  bool Enabled = true;
  bool Visible = true;
  bool Checked = false;
  bool RadioItem = false;
  int GroupIndex = 0;
  std::function<void(TIDEMenuItem* sender)> OnClick;

  TIDEMenuItem* Parent() const { return parent_; }
  int Count() const { return static_cast<int>(items_.size()); }
  TIDEMenuItem* Items(int index) const;
  int IndexOf(const TIDEMenuItem* item) const;
  // The child of that component name (case-insensitive), this level only; nil when none.
  TIDEMenuItem* Find(std::u16string_view name) const;
  // The item of that name anywhere below this one; nil when none.
  TIDEMenuItem* FindDeep(std::u16string_view name) const;
  TIDEMenuItem* Add(std::unique_ptr<TIDEMenuItem> item);
  TIDEMenuItem* Insert(int index, std::unique_ptr<TIDEMenuItem> item);
  // Frees the child (and its children).
  void Remove(TIDEMenuItem* item);
  bool IsSeparator() const { return Caption == u"-"; }
  // Runs OnClick (nothing when disabled).
  void Click();
  // The tree as indented lines: "Caption [Name]" with "*" for checked, "(x)" for disabled.
  String Dump(int indent = 0) const;

 private:
  TIDEMenuItem* parent_ = nullptr;
  std::vector<std::unique_ptr<TIDEMenuItem>> items_;
};

// ---------------------------------------------------------------- modules and projects

class TIDEProject;

// An open file (unit, form, project). A module that belongs to projects names them.
class TIDEModule {
 public:
  explicit TIDEModule(String fileName) : fileName_(std::move(fileName)) {}
  const String& FileName() const { return fileName_; }
  std::vector<TIDEProject*>& Owners() { return owners_; }
  int OwnerCount() const { return static_cast<int>(owners_.size()); }
  TIDEProject* Owner(int index) const { return owners_.at(index); }
  bool HasFormEditor() const { return hasForm_; }
  void SetHasFormEditor(bool v) { hasForm_ = v; }
  bool FormShown() const { return formShown_; }
  void SetFormShown(bool v) { formShown_ = v; }
  // The file's text as last read from disk.
  const String& Text() const { return text_; }
  int ReloadCount() const { return reloads_; }
  // Reads the file again ("" when it cannot be read).
  void Reload();

 private:
  String fileName_;
  std::vector<TIDEProject*> owners_;
  bool hasForm_ = false;
  bool formShown_ = false;
  String text_;
  int reloads_ = 0;
};

// A project: its file, its options ("OutputDir", ...) and its units. Opening a
// project file reads the units it names with "in '<file>'" (relative to the
// project's folder); a unit with a ".dfm" of the same name beside it has a form.
class TIDEProject {
 public:
  explicit TIDEProject(String fileName) : fileName_(std::move(fileName)) {}
  const String& FileName() const { return fileName_; }
  String GetOptionValue(const String& name) const;
  void SetOptionValue(const String& name, const String& value);
  int ModuleCount() const { return static_cast<int>(modules_.size()); }
  TIDEModule* Module(int index) const { return modules_.at(index).get(); }
  TIDEModule* AddModule(const String& fileName);
  int SaveCount() const { return saves_; }
  // Saving writes nothing here (the units are edited on disk); it is counted.
  bool Save() {
    ++saves_;
    return true;
  }

 private:
  String fileName_;
  std::vector<std::pair<String, String>> options_;
  std::vector<std::unique_ptr<TIDEModule>> modules_;
  int saves_ = 0;
};

// ---------------------------------------------------------------- the IDE

// The process-wide IDE model.
class TIDEServices {
 public:
  static TIDEServices& Instance();

  // Registrations between BeginPackage and EndPackage belong to that package.
  void BeginPackage(const String& name);
  void EndPackage();
  const String& CurrentPackage() const { return package_; }
  // Removes everything the package registered.
  void RemovePackage(const String& name);

  // Palette.
  void RegisterComponents(const String& page, std::initializer_list<TComponentClass> classes);
  std::vector<String> PalettePage(const String& page) const;  // class names in order
  std::vector<String> PalettePages() const;

  void RegisterPropertyEditor(const String& propertyType, TComponentClass componentClass, const String& propertyName,
                              TPropertyEditorClass editor);
  const std::vector<TPropertyEditorRegistration>& PropertyEditors() const { return propertyEditors_; }
  // The most specific registration for the property of Instance: a deeper
  // component class wins over a shallower one and over none, then a named
  // property over any of the type, then the later registration. nil when none.
  const TPropertyEditorRegistration* FindPropertyEditor(const TObject* instance, const TPropInfo& prop) const;
  // The same by class, property type and name (no instance to test the type against).
  const TPropertyEditorRegistration* FindPropertyEditor(TComponentClass cls, const String& propertyType,
                                                        const String& propertyName) const;
  // The Object Inspector's editor for the property of the selected components
  // (nil for a hidden property); unregistered properties get the host's base editor.
  std::unique_ptr<TPropertyEditor> CreatePropertyEditor(TIDEDesigner* designer, std::vector<TPersistent*> components,
                                                        const String& propertyName) const;
  // Whether the Object Inspector shows the property of Instance.
  bool IsPropertyVisible(const TObject* instance, const String& propertyName) const;

  void RegisterComponentEditor(TComponentClass componentClass, TComponentEditorClass editor);
  const std::vector<TComponentEditorRegistration>& ComponentEditors() const { return componentEditors_; }
  // The editor of the deepest registered class of Component (the later of equals); nil when none.
  const TComponentEditorRegistration* FindComponentEditor(const TComponent* component) const;
  std::unique_ptr<TComponentEditor> CreateComponentEditor(TComponent* component, TIDEDesigner* designer) const;

  void RegisterDesignNotification(std::shared_ptr<IDesignNotification> notification);
  void UnregisterDesignNotification(const std::shared_ptr<IDesignNotification>& notification);
  int DesignNotificationCount() const { return static_cast<int>(notifications_.size()); }
  void NotifyItemInserted(TIDEDesigner* designer, TPersistent* item);
  void NotifyItemDeleted(TIDEDesigner* designer, TPersistent* item);
  void NotifyItemsModified(TIDEDesigner* designer);
  void NotifySelectionChanged(TIDEDesigner* designer, const std::vector<TPersistent*>& selection);

  // Descendants of Cls are grouped with GroupClass on the palette's filters.
  void GroupDescendentsWith(TComponentClass cls, TComponentClass groupClass);
  TComponentClass GroupOf(TComponentClass cls) const;

  int RegisterPackageWizard(std::shared_ptr<IOTAWizard> wizard);
  void RemoveWizard(int index);
  std::vector<IOTAWizard*> Wizards() const;

  void AddSplashEntry(TSplashEntry entry);
  void AddAboutEntry(TAboutEntry entry);
  std::vector<TSplashEntry> SplashEntries() const;
  std::vector<TAboutEntry> AboutEntries() const;

  TIDEMenuItem& MainMenu() { return mainMenu_; }

  // Module services.
  TIDEModule* CurrentModule() const { return current_; }
  void SetCurrentModule(TIDEModule* module) { current_ = module; }
  // Opens the project file in a new project group, which becomes the active one.
  TIDEProject* OpenProject(const String& fileName);
  TIDEProject* ActiveProject() const { return project_.get(); }
  void CloseProject();
  // Action services: the files opened and reloaded, in order.
  TIDEModule* OpenFile(const String& fileName);
  bool ReloadFile(const String& fileName);
  const std::vector<String>& OpenedFiles() const { return opened_; }

  // Everything back to an empty IDE (tests).
  void Reset();

 private:
  TIDEServices();
  struct TPaletteEntry {
    String Page;
    TComponentClass Class;
    String Package;
  };
  struct TNotificationEntry {
    std::shared_ptr<IDesignNotification> Notification;
    String Package;
  };
  struct TWizardEntry {
    std::shared_ptr<IOTAWizard> Wizard;
    String Package;
  };
  struct TGroupEntry {
    TComponentClass Class, Group;
    String Package;
  };
  String package_;
  std::vector<TPaletteEntry> palette_;
  std::vector<TPropertyEditorRegistration> propertyEditors_;
  std::vector<TComponentEditorRegistration> componentEditors_;
  std::vector<TNotificationEntry> notifications_;
  std::vector<TGroupEntry> groups_;
  std::vector<TWizardEntry> wizards_;
  std::vector<TSplashEntry> splash_;
  std::vector<TAboutEntry> about_;
  TIDEMenuItem mainMenu_;
  std::unique_ptr<TIDEProject> project_;
  std::vector<std::unique_ptr<TIDEModule>> files_;
  std::vector<String> opened_;
  TIDEModule* current_ = nullptr;
};

// ---------------------------------------------------------------- designer

// A form designer over Root (not owned; the designer marks it and what it owns
// as designing). Components it creates belong to Root.
class TIDEDesigner {
 public:
  explicit TIDEDesigner(TComponent* root);
  ~TIDEDesigner();
  TIDEDesigner(const TIDEDesigner&) = delete;
  TIDEDesigner& operator=(const TIDEDesigner&) = delete;

  TComponent* Root() const { return root_; }
  // Creates a component of Cls owned by Root, designing, named Name or, when
  // empty, the class name without its "T" followed by the first free number;
  // tells the design notifications.
  TComponent* CreateComponent(TComponentClass cls, const String& name = String());
  TComponent* GetComponent(std::u16string_view name) const;
  // The base followed by the first number from 1 that no component of Root carries.
  String UniqueName(const String& base) const;
  // Raises EComponentError for a name that is empty, not an identifier or taken.
  void Rename(TComponent* component, const String& newName);
  // Tells the notifications and frees the component.
  void FreeComponent(TComponent* component);
  // The names of Root's components whose class is (or derives from) ClassName.
  void GetComponentNames(const String& className, const TGetStrProc& proc) const;

  void Modified();
  int ModifiedCount() const { return modified_; }
  // The IDE's own editors (fields editor, data editor, ...): recorded as "<editor> <component>".
  void ShowEditor(const String& editor, TComponent* component);
  const std::vector<String>& ShownEditors() const { return shown_; }
  void SetSelection(std::vector<TPersistent*> selection);
  const std::vector<TPersistent*>& Selection() const { return selection_; }

 private:
  TComponent* root_;
  int modified_ = 0;
  std::vector<TPersistent*> selection_;
  std::vector<String> shown_;
};

RTL_EXCEPTION(EComponentError, Exception);
