/*
 * Runs the migration from inside the IDE. INITWIZARD0001 builds one expert with the BDE and ADO
 * replacers, and the expert's constructor adds the menu item whose click calls RunWizard. A run
 * loads the stored settings into the form, shows it modally and turns the chosen mode into a
 * restore or into a replace with the replacer of that index. Settings are stored afterwards unless
 * the user cancelled or declined. The replacers are borrowed, so the expert's project object is
 * attached to one just for the length of its work.
 */
#include "migwizard/CompReplaceExpert.h"

#include "design/MSMenu.h"
#include "migwizard/SaveWarn.h"
#include "ui/UiDialogs.h"

namespace {

constexpr char16_t kUnit[] = u"CompReplaceExpert";
constexpr char16_t kRegistryKey[] = u"Software\\Quarrix";
constexpr char16_t kIDStringFormat[] = u"Quarrix.%sMigrationWizard";
constexpr char16_t kReplaceModeFormat[] = u"&Replace %s components";
constexpr char16_t kWizardCaption[] = u"&Migration Wizard";
constexpr char16_t kItemNamePrefix[] = u"RExpertItem";
constexpr char16_t kProductName[] = u"&Kvor";

String FillIn(std::u16string_view format, const String& value) { return StringReplaceAll(format, u"%s", value); }

bool EndsWithPas(const String& fileName) {
  constexpr std::u16string_view ext = u".PAS";
  return fileName.size() >= ext.size() && SameText(std::u16string_view(fileName).substr(fileName.size() - ext.size()), ext);
}

}  // namespace

TCompReplaceExpert::TCompReplaceExpert(TWizardFormClass wizardFormClass, const String& productName,
                                       const TYKProductMenu& wizardMenu, TComponentReplacer* replacer)
    : FProductName(productName), FWizardFormClass(std::move(wizardFormClass)) {
  // Comes before the item name is built, because GetDefaultReplacer asserts that at least one
  // replacer is registered.
  RegisterReplacer(replacer);
  // The destructor finds the menu item again by this name. A source name of BDE/ADO and the
  // product &Kvor give RExpertItemBDE_ADOKvor.
  FItemName = kItemNamePrefix + StringReplaceAll(GetDefaultReplacer().SourceName(), u"/", u"_") +
              RemoveAmpersands(FProductName);
  TIDEUtils::AddWizard(wizardMenu, kWizardCaption, FItemName, [this](TIDEMenuItem*) { RunWizard(nullptr); });
}

TCompReplaceExpert::~TCompReplaceExpert() {
  // The replacers are not owned and can outlive the expert, while FProject dies with it, so a
  // replacer still pointing at it is detached.
  for (TComponentReplacer* replacer : FReplacers)
    if (replacer->Project() == &FProject) replacer->SetProject(nullptr);
  if (TIDEServices* services = TIDEUtils::GetModuleServices())
    if (TIDEMenuItem* item = services->MainMenu().FindDeep(FItemName)) item->Parent()->Remove(item);
}

String TCompReplaceExpert::GetIDString() {
  return FillIn(kIDStringFormat, GetDefaultReplacer().SourceName()) + u"." + RemoveAmpersands(FProductName);
}

String TCompReplaceExpert::GetName() { return GetDefaultReplacer().ReplaceOptions().Caption(); }

void TCompReplaceExpert::RegisterReplacer(TComponentReplacer* replacer) {
  RTL_ASSERT(replacer != nullptr, kUnit);
  FReplacers.push_back(replacer);
}

TComponentReplacer& TCompReplaceExpert::GetReplacer(int index) const {
  RTL_ASSERT(index >= 0 && index < ReplacerCount(), kUnit);
  return *FReplacers[static_cast<size_t>(index)];
}

TComponentReplacer& TCompReplaceExpert::GetDefaultReplacer() const {
  RTL_ASSERT(!FReplacers.empty(), kUnit);
  return *FReplacers.front();
}

String TCompReplaceExpert::Title() const { return GetDefaultReplacer().ReplaceOptions().Caption(); }

void TCompReplaceExpert::Inform(const String& text, uint32_t icon) const {
  Application().MessageBox(text, Title(), MB_OK | icon);
}

TRegistryIniFile TCompReplaceExpert::DesktopIni() const {
  return TRegistryIniFile(String(kRegistryKey) + u"\\" + FProductName);
}

void TCompReplaceExpert::LoadDesktop(TWizardForm& form) {
  TRegistryIniFile ini = DesktopIni();
  form.ReplaceOptions()->LoadFromIniFile(ini, Title());
  form.LoadState(ini, Title());
}

void TCompReplaceExpert::SaveDesktop(TWizardForm& form) {
  TRegistryIniFile ini = DesktopIni();
  form.ReplaceOptions()->SaveToIniFile(ini, Title());
  form.SaveState(ini, Title());
}

void TCompReplaceExpert::RunWizard(TObject* /*sender*/) {
  TComponentReplacer& def = GetDefaultReplacer();
  std::unique_ptr<TWizardForm> form = FWizardFormClass(&Application());
  form->SetProductName(RemoveAmpersands(FProductName));
  form->SetReplaceOptions(&def.ReplaceOptions());
  // The form gets a null project when none is open in the IDE.
  form->SetProject(TIDEUtils::GetActiveProject() ? &FProject : nullptr);
  form->SetLabel2Caption(def.SourceName(), RemoveAmpersands(FProductName));
  form->rbModeReplace->SetCaption(FillIn(kReplaceModeFormat, def.SourceName()));
  // Must follow SetReplaceOptions, since the stored values are read into the options the form
  // points to.
  LoadDesktop(*form);
  if (form->ShowModal() != mrOk) return;
  // The mode doubles as a replacer index in order of registration: 0 is BDE, 1 is ADO. The restore
  // mode, 100, is tested first and so never reaches GetReplacer.
  int mode = form->GetWizardMode();
  bool confirmed = mode == kRestoreWizardMode ? PerformRestore(*form, form->edUndoFile->Text())
                                              : PerformReplace(*form, GetReplacer(mode));
  // A declined confirmation keeps the settings of the last run.
  if (confirmed) SaveDesktop(*form);
}

bool TCompReplaceExpert::PerformReplace(TWizardForm& form, TComponentReplacer& replacer) {
  TReplaceOptions& options = *form.ReplaceOptions();
  const bool toProject = options.Dest() == sdProject;
  if (toProject && TIDEUtils::GetActiveProject() &&
      !ConfirmSave(options.Caption(), true, FProductName, false))
    return false;
  if (toProject) {
    // The engine reads the units from disk, so edits still held in the IDE have to be written out
    // before it starts.
    if (!TIDEUtils::SaveProject()) {
      Inform(u"Cannot start replace process.\nProject was not saved.", MB_ICONINFORMATION);
      // True means that the user did not decline, not that the migration worked; RunWizard then
      // stores the settings even after a failure.
      return true;
    }
    TIDEProject* project = TIDEUtils::GetActiveProject();
    for (int i = 0; i < project->ModuleCount(); ++i) {
      TIDEModule* module = project->Module(i);
      if (!module->HasFormEditor()) continue;
      for (TIDEProject* owner : module->Owners())
        if (owner == project) module->SetFormShown(false);
    }
  }
  replacer.SetProject(TIDEUtils::GetActiveProject() ? &FProject : nullptr);
  bool ok = replacer.PerformReplace();
  replacer.SetProject(nullptr);
  if (!ok) {
    Inform(u"Replace failed.", MB_ICONERROR);
    return true;
  }
  // Replaced units are read again from disk so that the IDE shows the new text. The extension test
  // ignores case, and modules with other extensions are left alone.
  if (toProject)
    if (TIDEProject* project = TIDEUtils::GetActiveProject())
      for (int i = 0; i < project->ModuleCount(); ++i)
        if (EndsWithPas(project->Module(i)->FileName())) TIDEUtils::ReloadFile(project->Module(i)->FileName());
  Inform(u"Replace procedure was performed sucessfully.", MB_ICONINFORMATION);
  return true;
}

bool TCompReplaceExpert::PerformRestore(TWizardForm& form, const String& undoFile) {
  if (!ConfirmSave(form.ReplaceOptions()->Caption(), false, FProductName, true)) return false;
  // The name is taken while the project is still open; after CloseProject it is needed to open the
  // same one again.
  const String projectName = TIDEUtils::GetProjectName();
  TIDEUtils::CloseProject();
  auto reopen = [&] {
    if (!projectName.empty()) TIDEUtils::OpenProject(projectName);
  };
  bool ok = false;
  try {
    ok = GetDefaultReplacer().PerformRestore(undoFile);
  } catch (...) {
    // The project is reopened on the failure path too, before the exception travels on.
    reopen();
    throw;
  }
  if (ok)
    Inform(u"Files were succefully restored.", MB_ICONINFORMATION);
  else
    Inform(u"Failed to restore files.", MB_ICONERROR);
  reopen();
  return true;
}

bool INITWIZARD0001(TIDEServices* services, const TWizardRegisterProc& registerProc,
                    std::function<void()>* /*terminate*/) {
  try {
    if (!WizardIDEServices()) WizardIDEServices() = services;
    TMSMenu* menu = Menu();
    if (!menu) throw Exception(u"The design-time package is not loaded: there is no product menu.");
    auto expert = std::make_shared<TCompReplaceExpert>(WizardFormClassOf<TMSWizardForm>(), kProductName, *menu,
                                                       &BDEReplacer());
    // Registered second, which makes it wizard mode 1; the replacer given to the constructor is
    // mode 0 and the default.
    expert->RegisterReplacer(&ADOReplacer());
    registerProc(expert);
  } catch (...) {
    Application().HandleException(nullptr);
  }
  return true;
}
