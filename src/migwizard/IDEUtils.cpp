/*
 * Wraps the IDE services in static calls that tolerate their absence. Each call starts from the
 * pointer held by WizardIDEServices, which must be set first; until then lookups give null, empty
 * or 0. The project calls all go through GetProjectGroup, while AddWizard works on the main menu.
 */
#include "migwizard/IDEUtils.h"

TIDEServices*& WizardIDEServices() {
  static TIDEServices* services = nullptr;
  return services;
}

TIDEProject* TIDEUtils::GetProjectGroup() {
  TIDEServices* services = GetModuleServices();
  return services ? services->ActiveProject() : nullptr;
}

TIDEProject* TIDEUtils::GetActiveProject() { return GetProjectGroup(); }

String TIDEUtils::GetProjectName() {
  TIDEProject* project = GetActiveProject();
  return project ? project->FileName() : String();
}

bool TIDEUtils::SaveProject() {
  TIDEProject* project = GetActiveProject();
  return project && project->Save();
}

bool TIDEUtils::CloseProject() {
  // A non-null group implies non-null services, so the pointer needs no second test.
  if (GetProjectGroup()) GetModuleServices()->CloseProject();
  return true;
}

TIDEProject* TIDEUtils::OpenProject(const String& projectFile) {
  TIDEServices* services = GetModuleServices();
  return services ? services->OpenProject(projectFile) : nullptr;
}

TIDEModule* TIDEUtils::OpenFile(const String& fileName) {
  TIDEServices* services = GetModuleServices();
  return services ? services->OpenFile(fileName) : nullptr;
}

bool TIDEUtils::ReloadFile(const String& fileName) {
  TIDEServices* services = GetModuleServices();
  return services && services->ReloadFile(fileName);
}

int TIDEUtils::GetUnitCount() {
  TIDEProject* project = GetActiveProject();
  return project ? project->ModuleCount() : 0;
}

String TIDEUtils::GetUnitName(int index) {
  TIDEProject* project = GetActiveProject();
  // An index outside 0 to ModuleCount - 1 gives an empty name instead of reaching the module list.
  if (!project || index < 0 || index >= project->ModuleCount()) return String();
  return project->Module(index)->FileName();
}

namespace {
// Makes captions comparable without accelerator marks and case: "&Tools" and "tools" both become
// "TOOLS".
String MenuKey(const String& caption) { return UpperCase(RemoveAmpersands(caption)); }
}  // namespace

TIDEMenuItem* TIDEUtils::AddWizard(const TYKProductMenu& productMenu, const String& caption, const String& itemName,
                                   std::function<void(TIDEMenuItem*)> onClick) {
  TIDEServices* services = GetModuleServices();
  if (!services) return nullptr;
  TIDEMenuItem& mainMenu = services->MainMenu();
  TIDEMenuItem* productItem = nullptr;
  bool namesake = false;
  for (int i = 0; i < mainMenu.Count(); ++i) {
    TIDEMenuItem* item = mainMenu.Items(i);
    // The product's item is recognised by its name, since its caption may be either of two. A
    // different item met earlier with the same caption makes the product use AltCaption, if it has
    // one.
    if (SameText(item->Name, productMenu.ItemName())) {
      productItem = item;
      break;
    }
    if (!productMenu.AltCaption().empty() && MenuKey(item->Caption) == MenuKey(productMenu.Caption())) namesake = true;
  }
  const String& productCaption = namesake ? productMenu.AltCaption() : productMenu.Caption();
  if (productItem) {
    productItem->Caption = productCaption;
  } else {
    // With five items the new one goes to index 4, in front of the last; an empty menu takes it at
    // 0.
    int at = mainMenu.Count() > 0 ? mainMenu.Count() - 1 : 0;
    productItem = mainMenu.Insert(at, std::make_unique<TIDEMenuItem>(productMenu.ItemName(), productCaption));
  }
  auto item = std::make_unique<TIDEMenuItem>(itemName, caption);
  item->OnClick = std::move(onClick);
  return productItem->Add(std::move(item));
}
