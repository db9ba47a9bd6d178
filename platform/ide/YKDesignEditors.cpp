/*
 * Supplies the verbs that component editors offer in the IDE designer, and passes a product's
 * registrations on to the IDE services. A registered editor is built by a factory that gives it
 * its design utilities and form class, and it fills its verb list on the first query. Running a
 * verb calls its bound method or opens its editor form, and a confirmed form marks the designer as
 * modified. Database-tools verbs go through the service obtained from the design utilities.
 */
#include "ide/YKDesignEditors.h"

#include "rtl/RtlDataSource.h"

namespace {

const char16_t* const kUnit = u"YKDesignEditors";

// Captions of the database-tools verbs by bit.
const char16_t* const kDBToolsVerbs[kDBToolsVerbCount] = {
    u"Edit SQL",          u"Edit Query",        u"Execute",         u"Find in Database Explorer",
    u"Edit Object",       u"Retrieve Data",     u"Debug",           u"Query Builder",
    u"",                  u"",                  u"Edit Insert SQL", u"Edit Update SQL",
    u"Edit Delete SQL",   u"Edit Refresh SQL",  u"Edit Lock SQL",   u"Edit Record Count SQL"};

}  // namespace

// The form lives only for this call. Cancelling returns before the designer is touched, so the
// design is not marked as changed. A null designer is allowed and merely skips that mark.
bool ShowEditorForm(const TYKEditorFormClass& formClass, TYKDesignUtilsClass utils, TComponent* component,
                    TIDEDesigner* designer) {
  RTL_ASSERT(static_cast<bool>(formClass), kUnit);
  std::unique_ptr<TYKEditorFormIntf> form = formClass.Create();
  form->SetDesignUtils(utils);
  form->SetComponent(component);
  if (!form->Execute()) return false;
  if (designer) designer->Modified();
  return true;
}

// ---------------------------------------------------------------- component editors

TKXComponentEditor::TKXComponentEditor(TComponent* component, TIDEDesigner* designer)
    : TComponentEditor(component, designer) {}

// Runs InitVerbs once, on the first verb query rather than in the constructor, where a virtual
// call would not reach the derived class. The flag is set before the call, so an InitVerbs that
// asks for the verb count does not start itself again.
void TKXComponentEditor::EnsureVerbs() {
  if (verbsMade_) return;
  verbsMade_ = true;
  InitVerbs();
}

int TKXComponentEditor::GetVerbCount() {
  EnsureVerbs();
  return static_cast<int>(verbs_.size());
}

String TKXComponentEditor::GetVerb(int index) {
  EnsureVerbs();
  return index >= 0 && index < static_cast<int>(verbs_.size()) ? verbs_[index].Caption : String();
}

void TKXComponentEditor::ExecuteVerb(int index) {
  EnsureVerbs();
  if (index < 0 || index >= static_cast<int>(verbs_.size())) return;
  const TVerb& v = verbs_[index];
  // A bound method takes precedence over a form; a verb with neither does nothing.
  if (v.Method)
    v.Method();
  else if (v.Form)
    ShowEditorForm(v.Form, utils_, Component(), Designer());
}

int TKXComponentEditor::AddVerb(const String& caption, std::function<void()> method) {
  verbs_.push_back({caption, std::move(method), {}});
  return static_cast<int>(verbs_.size()) - 1;
}

int TKXComponentEditor::AddVerb(const String& caption, const TYKEditorFormClass& formClass) {
  verbs_.push_back({caption, nullptr, formClass});
  return static_cast<int>(verbs_.size()) - 1;
}

void TKXComponentEditor::ShowFieldsEditor() {
  if (Designer()) Designer()->ShowEditor(u"Fields Editor", Component());
}

void TKXComponentEditor::ShowDataEditor() {
  if (Designer()) Designer()->ShowEditor(u"Data Editor", Component());
}

String DBToolsVerbCaption(int verb) {
  return verb >= 0 && verb < kDBToolsVerbCount ? String(kDBToolsVerbs[verb]) : String();
}

// Bits without a caption are skipped, so a verb's index need not equal its bit. With verbSet 0x21,
// bits 0 and 5 give two adjacent verbs, Edit SQL and Retrieve Data; the lambda therefore captures
// the bit, which is what the service expects.
void TYKComponentEditor::AddDBToolsVerbs(uint32_t verbSet) {
  if (!DesignUtils() || !DesignUtils()->DBToolsAvailable()) return;
  String tool = DesignUtils()->GetDBToolsMenuCaption();
  for (int bit = 0; bit < kDBToolsVerbCount; ++bit) {
    if (!(verbSet & (1u << bit)) || DBToolsVerbCaption(bit).empty()) continue;
    AddVerb(DBToolsVerbCaption(bit) + u" in " + tool + u"...", [this, bit] {
      if (TDBToolsService* service = GetDBToolsService(DesignUtils())) service->ExecuteVerb(bit, Component());
    });
  }
}

void TYKLoaderEditor::InitVerbs() {
  AddVerb(u"Columns E&ditor...", [this] {
    if (Designer()) Designer()->ShowEditor(u"Columns Editor", Component());
  });
  AddVerb(u"Create Columns", [this] {
    if (Designer()) {
      Designer()->ShowEditor(u"Create Columns", Component());
      Designer()->Modified();
    }
  });
}

void TKXDataSourceEditor::InitVerbs() {
  AddVerb(u"Fields &Editor...", [this] {
    auto* source = dynamic_cast<TDataSource*>(Component());
    // The editor opens on the linked dataset, not on the data source itself; without a dataset the
    // verb stays listed and does nothing.
    if (Designer() && source && source->DataSet()) Designer()->ShowEditor(u"Fields Editor", source->DataSet());
  });
}

void TYKPropertyEditor::Edit() {
  auto* component = dynamic_cast<TComponent*>(GetComponent(0));
  if (Designer()) Designer()->ShowEditor(u"SQL Editor " + GetName(), component);
}

// Create is empty, so this reference tests as false: ExecuteVerb ignores a verb that carries it,
// and ShowEditorForm's assertion does not hold for it.
TYKEditorFormClass TYKScriptEditorFormClass{u"TYKScriptEditorForm", nullptr};

// ---------------------------------------------------------------- registration

void YKRegisterComponentEditor(TComponentClass componentClass, const TKXComponentEditorClass& editorClass,
                               const TYKEditorFormClass& formClass, TYKDesignUtilsClass utils,
                               const String& utilsName) {
  RTL_ASSERT(componentClass != nullptr && editorClass.Create, kUnit);
  TComponentEditorClass ide;
  ide.Name = editorClass.Name + u"(" + (formClass.Name.empty() ? String(u"none") : formClass.Name) + u", " +
             utilsName + u")";
  // The factory outlives this call, so it copies the editor and form classes. For utils it copies
  // only a pointer, so the object behind it must live as long as the registration. Both setters
  // run before the editor is handed over, so InitVerbs already finds their values.
  ide.Create = [editorClass, formClass, utils](TComponent* c, TIDEDesigner* d) -> std::unique_ptr<TComponentEditor> {
    std::unique_ptr<TKXComponentEditor> e = editorClass.Create(c, d);
    e->SetDesignUtils(utils);
    e->SetEditorFormClass(formClass);
    return e;
  };
  TIDEServices::Instance().RegisterComponentEditor(componentClass, std::move(ide));
}

void RegisterSplashScreen(const String& caption, const String& version, const String& bitmap) {
  TIDEServices::Instance().AddSplashEntry({caption, version, bitmap, String()});
}

void RegisterAboutBox(const String& caption, const String& version, const String& url, const String& bitmap,
                      const String& description) {
  TIDEServices::Instance().AddAboutEntry({caption, version, url, bitmap, description, String()});
}

void RegisterKXBatchMove() {
  TIDEServices::Instance().RegisterComponents(u"Data Access", {&TKXBatchMove::StaticClassInfo()});
}

RTL_DEFINE_CLASS(TKXBatchMove, TComponent, [](TComponent* owner) { return new TKXBatchMove(owner); })
