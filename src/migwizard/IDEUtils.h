// The IDE services the wizard's expert and engine use: the open project and its units,
// saving, closing, reopening and reloading files, and the wizard's item under the
// product menu. Reaches the IDE through the services the library was handed.
#pragma once

#include <functional>

#include "ide/IdeServices.h"
#include "ide/YKProductMenu.h"
#include "migwizard/CompReplacer.h"

// The IDE services this library was handed by its entry point (nil until then).
TIDEServices*& WizardIDEServices();

class TIDEUtils {
 public:
  TIDEUtils() = delete;

  static TIDEServices* GetModuleServices() { return WizardIDEServices(); }
  // The project group's active project, or nil.
  static TIDEProject* GetActiveProject();
  // The active project's file name, or "".
  static String GetProjectName();
  // Saves the active project; false when there is none.
  static bool SaveProject();
  // Closes the project group; true when there is none.
  static bool CloseProject();
  // Opens the project in a new project group.
  static TIDEProject* OpenProject(const String& projectFile);
  static TIDEModule* OpenFile(const String& fileName);
  static bool ReloadFile(const String& fileName);
  // The active project's modules (0 without a project).
  static int GetUnitCount();
  static String GetUnitName(int index);
  // Puts an item (Caption, ItemName, OnClick) under the product's top-level item of the
  // IDE's main menu, which is made in front of the last top-level item when missing.
  static TIDEMenuItem* AddWizard(const TYKProductMenu& productMenu, const String& caption, const String& itemName,
                                 std::function<void(TIDEMenuItem*)> onClick);

 private:
  // The open project group (the model keeps one project per group); nil without IDE services.
  static TIDEProject* GetProjectGroup();
};

// The IDE's open project as the migration engine and the wizard form read it.
class TIDEProjectModules : public TProjectModules {
 public:
  String ProjectFileName() const override { return TIDEUtils::GetProjectName(); }
  int UnitCount() const override { return TIDEUtils::GetUnitCount(); }
  String UnitName(int index) const override { return TIDEUtils::GetUnitName(index); }
};
