// The wizard library's IDE expert: the "&Migration Wizard" item under the product menu
// runs the wizard form, then the migration engine on the open project or a folder, or
// restores a migration from its undo file. INITWIZARD0001 is the library's entry.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "migwizard/IDEUtils.h"
#include "migwizard/WizardForm.h"

// Makes the wizard form a run shows.
using TWizardFormClass = std::function<std::unique_ptr<TWizardForm>(TComponent* owner)>;
template <class F>
TWizardFormClass WizardFormClassOf() {
  return [](TComponent* owner) { return std::make_unique<F>(owner); };
}

inline constexpr int kRestoreWizardMode = 100;

class TCompReplaceExpert : public IOTAWizard {
 public:
  // Registers Replacer (the default one) and puts the wizard's item under WizardMenu.
  TCompReplaceExpert(TWizardFormClass wizardFormClass, const String& productName, const TYKProductMenu& wizardMenu,
                     TComponentReplacer* replacer);
  // Takes the wizard's item out of the menu (its click handler would outlive the expert).
  ~TCompReplaceExpert() override;
  TCompReplaceExpert(const TCompReplaceExpert&) = delete;
  TCompReplaceExpert& operator=(const TCompReplaceExpert&) = delete;

  // "Quarrix.<source name>MigrationWizard.<product name without ampersands>".
  String GetIDString() override;
  String GetName() override;
  TWizardState GetState() override { return 0; }
  void Execute() override {}
  void AfterSave() {}
  void BeforeSave() {}
  void Destroyed() {}
  void Modified() {}

  // A replacer's index is the wizard mode that selects it (not owned).
  void RegisterReplacer(TComponentReplacer* replacer);
  TComponentReplacer& GetReplacer(int index) const;
  TComponentReplacer& GetDefaultReplacer() const;
  int ReplacerCount() const { return static_cast<int>(FReplacers.size()); }
  const String& ProductName() const { return FProductName; }
  const String& ItemName() const { return FItemName; }

  // The menu item's click: one wizard run.
  void RunWizard(TObject* sender);

 private:
  // Each answers false when the user declined to go on.
  bool PerformReplace(TWizardForm& form, TComponentReplacer& replacer);
  bool PerformRestore(TWizardForm& form, const String& undoFile);
  void LoadDesktop(TWizardForm& form);
  void SaveDesktop(TWizardForm& form);
  TRegistryIniFile DesktopIni() const;
  String Title() const;
  void Inform(const String& text, uint32_t icon) const;

  String FProductName;
  TWizardFormClass FWizardFormClass;
  std::vector<TComponentReplacer*> FReplacers;
  String FItemName;
  TIDEProjectModules FProject;
};

// What the IDE hands its register procedure.
using TWizardRegisterProc = std::function<void(std::shared_ptr<IOTAWizard>)>;

// The wizard library's entry: takes the IDE services when none are set yet, makes the
// expert (the wizard form, the BDE and then the ADO replacer, under the design-time
// package's product menu, product "&Kvor") and registers it. An exception goes to the
// application's handler; the answer is always true and Terminate is left unset.
bool INITWIZARD0001(TIDEServices* services, const TWizardRegisterProc& registerProc, std::function<void()>* terminate);
