/*
 * Builds the product's menu in the IDE and holds the one menu object between MSMenuInitialization
 * and MSMenuFinalization. AddItems adds the entries from top to bottom, so the order of its calls
 * is the order of the menu. The paths of SQL Server's client tools are looked up once, while the
 * menu is built, and kept in fields that the click handlers read later. Several handlers capture
 * this, so the menu object has to live as long as its items can be clicked.
 */
#include "design/MSMenu.h"

#include <filesystem>

#include "design/KvorAbout.h"
#include "design/MSDesign.h"
#include "design/MSDesignUtils.h"
#include "ide/YKDesignUtils.h"
#include "os/OsShell.h"

namespace {

// The holder is constructed on first use, so it does not depend on the order in which other files'
// static objects are initialized.
std::unique_ptr<TMSMenu>& MenuHolder() {
  static std::unique_ptr<TMSMenu> menu;
  return menu;
}

// Rows are tried from top to bottom: root, key, value name (empty for the key's default value) and
// a suffix for the folder read. The second and third rows read the same value; with Path
// "C:\MSSQL" they test "C:\MSSQL\SQL Server Enterprise Manager.MSC" and then the same file under
// "C:\MSSQL\Binn".
const TRegKeyString EnterpriseManagerKeys[5] = {
    {HKEY_CLASSES_ROOT, u"TypeLib\\{10010001-E260-11CF-AE68-00AA004A34D5}\\8.0\\HELPDIR", u"", u""},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sqlservr.exe", u"Path", u""},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sqlservr.exe", u"Path", u"\\Binn"},
    {HKEY_CLASSES_ROOT, u"TypeLib\\{10010001-EB1C-11CF-AE6E-00AA004A34D5}\\2.0\\HELPDIR", u"", u""},
    {HKEY_CLASSES_ROOT, u"TypeLib\\{10010200-740B-11D0-AE7B-00AA004A34D5}\\2.0\\HELPDIR", u"", u""},
};

// Starts a tool; one that cannot start disables its item.
void StartTool(TIDEMenuItem* item, const String& file, const std::vector<String>& args) {
  // Only a failed start is absorbed here; other exceptions go on to the caller. A null item is
  // allowed.
  try {
    LaunchTool(file, args);
  } catch (const EOSError&) {
    if (item) item->Enabled = false;
  }
}

}  // namespace

TMSMenu* Menu() { return MenuHolder().get(); }
void MSMenuInitialization() { MenuHolder() = std::make_unique<TMSMenu>(); }
void MSMenuFinalization() { MenuHolder().reset(); }

TMSMenu::TMSMenu() : TYKProductMenu(u"QuarrixMenuKvor", u"&KVOR", u"KXMSAboutItemWin32", u"About KVOR...", [] { ShowAbout(); }) {}

bool TMSMenu::AddItems(uintptr_t moduleInstance) {
  if (!TYKProductMenu::AddItems(moduleInstance)) return false;
  TYKMenu& menu = GetSubMenu();

  TYKMenu tools = TYKMenu::SubMenu(menu.Add(u"Database Tools", u"KVORDBToolsPageItem"));
  mnQuelbyStudioIntegration = tools.Add(u"Quelby Studio for SQL Server Integration",
                                        u"KVORQuelbyStudioIntegrationPageItem", [this](TIDEMenuItem*) {
                                          // The choice is saved before the mark moves, so an
                                          // exception while saving leaves the old mark in place.
                                          TMSDesignUtils::SaveIntegrationTool(sitQuelbyStudio);
                                          mnQuelbyStudioIntegration.SetChecked(true);
                                        });
  mnQuelbyStudioIntegration.SetRadioItem(true);
  mnNoIntegration = tools.Add(u"No Integration", u"KVORNoIntegrationPageItem", [this](TIDEMenuItem*) {
    TMSDesignUtils::SaveIntegrationTool(sitNone);
    mnNoIntegration.SetChecked(true);
  });
  mnNoIntegration.SetRadioItem(true);
  (TMSDesignUtils::GetCurrentIntegrationTool() == sitQuelbyStudio ? mnQuelbyStudioIntegration : mnNoIntegration)
      .SetChecked(true);
  tools.AddSeparator();
  tools.Add(u"Quelby Studio for SQL Server Home Page", u"KVORQuelbyStudioHomePageItem",
            [](TIDEMenuItem*) { OpenUrl(SQuelbyStudioHomePage); });
  tools.Add(u"Download Quelby Studio for SQL Server", u"KVORQuelbyStudioPageItem",
            [](TIDEMenuItem*) { OpenUrl(SQuelbyStudioDownloadPage); });

  // Enterprise Manager: its console file beside the folder a registry row names.
  FEmFile.clear();
  bool emFound = false;
  for (const TRegKeyString& row : EnterpriseManagerKeys) {
    TRegistry reg;
    reg.SetRootKey(row.Root);
    if (!reg.OpenKeyReadOnly(row.Path)) continue;
    FEmFile = reg.ReadString(row.KeyName);
    reg.CloseKey();
    if (FEmFile.empty()) continue;
    FEmFile = LocalPath(FEmFile + row.AdditionalPath + u"\\SQL Server Enterprise Manager.MSC");
    // The first existing file ends the search. When none exists, FEmFile may still hold the last
    // path tried, so emFound and not the field decides whether the item is added.
    if ((emFound = FileExists(FEmFile))) break;
  }
  // Query Analyzer and Management Studio: found as the editors find them.
  bool qaFound = IsServerToolInstalled(stQueryAnalyser);
  // The tool path comes without an extension. The bare program name is only what QaFile() reports
  // when the tool is missing, since no menu item is added then; FMsFile follows the same pattern.
  FQaFile = qaFound ? GetServerToolPath(stQueryAnalyser) + u".exe" : String(u"isqlw.exe");
  bool msFound = IsServerToolInstalled(stManagementStudio);
  FMsFile = msFound ? GetServerToolPath(stManagementStudio) + u".exe" : String(u"sqlwb.exe");
  if (emFound || qaFound || msFound) {
    if (emFound) menu.Add(u"Enterprise Manager", u"KVOREmItem", [this](TIDEMenuItem* item) {
        try {
          // The console file is a document and not a program, so it is opened through OpenUrl
          // instead of StartTool, and a failure disables the item in the same way.
          OpenUrl(FEmFile);
        } catch (const Exception&) {
          item->Enabled = false;
        }
      });
    if (qaFound)
      menu.Add(u"Query Analyzer", u"KVORQaItem", [this](TIDEMenuItem* item) { StartTool(item, FQaFile, {u"-1"}); });
    if (msFound)
      menu.Add(u"Management Studio", u"KVORMsItem", [this](TIDEMenuItem* item) { StartTool(item, FMsFile, {}); });
    // Added only with at least one tool above it, so an empty group leaves no stray separator.
    menu.AddSeparator();
  }
  // Asked once for both places below: the menu gets either the item that starts the monitor or,
  // further down, the one that downloads it. The monitor's path itself is looked up at the click.
  bool tracivo = HasMonitor();
  if (tracivo)
    menu.Add(u"Tracivo", u"KVORTracivoItem", [](TIDEMenuItem* item) { StartTool(item, WhereMonitor(), {}); });
  menu.AddWizards();
  menu.AddSeparator();
  menu.AddHelp(u"KVOR Help", u"KVORHelpItem", u"Kvor", true);
  menu.AddFAQ(u"KVOR FAQ", u"KXKVORFAQItem", u"Kvor");
  menu.AddSeparator();
  menu.Add(u"Quarrix Home Page", u"KXKVORHomePageItem", [](TIDEMenuItem*) { OpenUrl(SMakerPage); });
  menu.Add(u"KVOR Home Page", u"KXKVORPageItem", [](TIDEMenuItem*) { OpenUrl(SProductPage); });
  if (!tracivo)
    menu.Add(u"Download Tracivo", u"KVORTracivoPageItem", [](TIDEMenuItem*) { OpenUrl(STracivoDownloadPage); });
  menu.AddSeparator();
  AddAbout();
  return true;
}
