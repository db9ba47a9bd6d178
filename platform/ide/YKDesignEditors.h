// The base framework's component editors (verbs bound to methods or to editor
// forms, the database-tools verbs), its generic editors for scripts, loaders,
// data sources and statement lists, and the registration calls a product's
// design-time package makes (splash screen, about box, batch move, component
// editors with their editor form and design utilities). Stands in for the
// design-time package of the base framework.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ide/IdeServices.h"
#include "ide/YKDesignUtils.h"

// An editor form as a component editor opens it: on the component it edits, with
// the product's design utilities; Execute shows it modally and answers whether
// the user confirmed (the form has then written its result into the component).
class TYKEditorFormIntf {
 public:
  virtual ~TYKEditorFormIntf() = default;
  virtual void SetDesignUtils(TYKDesignUtilsClass utils) = 0;
  virtual void SetComponent(TComponent* component) = 0;
  virtual bool Execute() = 0;
};

struct TYKEditorFormClass {
  String Name;
  std::function<std::unique_ptr<TYKEditorFormIntf>()> Create;
  explicit operator bool() const { return static_cast<bool>(Create); }
};

// Opens the form on Component; true (and the designer told) when confirmed.
bool ShowEditorForm(const TYKEditorFormClass& formClass, TYKDesignUtilsClass utils, TComponent* component,
                    TIDEDesigner* designer);

// Verbs in menu order, built on first use by InitVerbs.
class TKXComponentEditor : public TComponentEditor {
 public:
  TKXComponentEditor(TComponent* component, TIDEDesigner* designer);
  int GetVerbCount() override;
  String GetVerb(int index) override;
  void ExecuteVerb(int index) override;

  TYKDesignUtilsClass DesignUtils() const { return utils_; }
  void SetDesignUtils(TYKDesignUtilsClass utils) { utils_ = utils; }
  const TYKEditorFormClass& EditorFormClass() const { return formClass_; }
  void SetEditorFormClass(TYKEditorFormClass formClass) { formClass_ = std::move(formClass); }

 protected:
  virtual void InitVerbs() {}
  int AddVerb(const String& caption, std::function<void()> method);
  int AddVerb(const String& caption, const TYKEditorFormClass& formClass);
  void ShowFieldsEditor();
  void ShowDataEditor();

 private:
  struct TVerb {
    String Caption;
    std::function<void()> Method;
    TYKEditorFormClass Form;
  };
  void EnsureVerbs();
  std::vector<TVerb> verbs_;
  bool verbsMade_ = false;
  TYKDesignUtilsClass utils_ = &TYKDesignUtils::Base();
  TYKEditorFormClass formClass_;
};

// The framework's database-tools verbs: bit n of a verb set is verb n.
inline constexpr int kDBToolsVerbCount = 16;
// The caption of database-tools verb n ("" for an unused bit), before the tool's name.
String DBToolsVerbCaption(int verb);

class TYKComponentEditor : public TKXComponentEditor {
 public:
  using TKXComponentEditor::TKXComponentEditor;

 protected:
  // When the product's database tools are available: one verb per set bit,
  // "<caption> in <tool>...", run by the tool's service.
  void AddDBToolsVerbs(uint32_t verbSet);
};

class TYKConnectionEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;
};
class TYKSQLEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;
};
class TYKUpdateSQLEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;
};

// A loader's editor: "Columns E&ditor..." (the IDE's collection editor) and
// "Create Columns" (the columns of the target table).
class TYKLoaderEditor : public TYKComponentEditor {
 public:
  using TYKComponentEditor::TYKComponentEditor;

 protected:
  void InitVerbs() override;
};

// A data source's editor: "Fields &Editor..." of the data source's dataset.
class TKXDataSourceEditor : public TKXComponentEditor {
 public:
  using TKXComponentEditor::TKXComponentEditor;

 protected:
  void InitVerbs() override;
};

// The editor of a statement list (TStrings) property: a dialog that opens the
// component's editor on it.
class TYKPropertyEditor : public TPropertyEditor {
 public:
  using TPropertyEditor::TPropertyEditor;
  TPropertyAttributes GetAttributes() override { return paDialog | paReadOnly; }
  String GetValue() override { return u"(TStrings)"; }
  void Edit() override;
};

// The framework's script editor form (class reference only; the form itself
// comes with the form toolkit).
extern TYKEditorFormClass TYKScriptEditorFormClass;

// ---------------------------------------------------------------- registration

struct TKXComponentEditorClass {
  String Name;
  std::function<std::unique_ptr<TKXComponentEditor>(TComponent*, TIDEDesigner*)> Create;
};
template <class E>
TKXComponentEditorClass ComponentEditorClassOf(String name) {
  return {std::move(name), [](TComponent* c, TIDEDesigner* d) { return std::make_unique<E>(c, d); }};
}

// The component editor of ComponentClass: EditorClass with FormClass as its
// editor form and Utils as its design utilities. Recorded in the IDE as
// "<editor>(<form>, <utils>)".
void YKRegisterComponentEditor(TComponentClass componentClass, const TKXComponentEditorClass& editorClass,
                               const TYKEditorFormClass& formClass, TYKDesignUtilsClass utils,
                               const String& utilsName);

void RegisterSplashScreen(const String& caption, const String& version, const String& bitmap);
void RegisterAboutBox(const String& caption, const String& version, const String& url, const String& bitmap,
                      const String& description);
// Puts the framework's batch-move component on the palette page "Data Access".
void RegisterKXBatchMove();

// The framework's batch-move component (its working lives in the runtime package).
class TKXBatchMove : public TComponent {
  RTL_PUBLISHED(TKXBatchMove)
 public:
  using TComponent::TComponent;
};
