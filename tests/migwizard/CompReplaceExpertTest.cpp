// The wizard's IDE expert in the IDE model: the design-time package loaded, the wizard
// library's entry called, the wizard's item found under the product menu and clicked, and
// the wizard driven as a user would on an open project with a unit and a BDE form.
#include "migwizard/CompReplaceExpert.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "design/MSMenu.h"
#include "design/MSReg.h"
#include "migwizard/SaveWarn.h"
#include "os/OsShell.h"
#include "MigTestSupport.h"

namespace {

using migtest::ReadBytes;
using migtest::WriteBytes;

const std::string kProject =
    "program Project1;\r\nuses\r\n  Forms,\r\n  Main in 'Main.pas' {Form1};\r\n{$R *.res}\r\nbegin\r\nend.\r\n";
const std::string kUnit =
    "unit Main;\r\ninterface\r\nuses Forms, DBTables;\r\ntype\r\n  TForm1 = class(TForm)\r\n    Query1: TQuery;\r\n"
    "  end;\r\nimplementation\r\n{$R *.dfm}\r\nend.\r\n";
const std::string kForm =
    "object Form1: TForm1\r\n  Caption = 'Orders'\r\n  object Query1: TQuery\r\n    SQL.Strings = (\r\n"
    "      'select * from t')\r\n    Left = 8\r\n  end\r\nend\r\n";

class TExpertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRegistryStore& reg = TRegistryStore::Instance();
    reg.SetRootFile(HKEY_CURRENT_USER, JoinPath(dir_.Path(), u"user.reg"));
    reg.SetRootFile(HKEY_LOCAL_MACHINE, JoinPath(dir_.Path(), u"hklm.reg"));
    reg.SetRootFile(HKEY_CLASSES_ROOT, JoinPath(dir_.Path(), u"hkcr.reg"));
    savedOptions_ = WizardReplaceOptions();
    WizardReplaceOptions() = TReplaceOptions(u"BDE/ADO");
    TIDEServices& ide = TIDEServices::Instance();
    ide.Reset();
    ide.MainMenu().Add(std::make_unique<TIDEMenuItem>(u"FileMenu", u"&File"));
    ide.MainMenu().Add(std::make_unique<TIDEMenuItem>(u"HelpMenu", u"&Help"));
    ASSERT_TRUE(LoadDclKvor());
    ASSERT_TRUE(INITWIZARD0001(&ide, [this](std::shared_ptr<IOTAWizard> w) { wizards_.push_back(std::move(w)); },
                               nullptr));
    folder_ = JoinPath(dir_.Path(), u"app");
    ASSERT_TRUE(ForceFolders(folder_));
    dpr_ = JoinPath(folder_, u"Project1.dpr");
    WriteBytes(dpr_, kProject);
    WriteBytes(JoinPath(folder_, u"Main.pas"), kUnit);
    WriteBytes(JoinPath(folder_, u"Main.dfm"), kForm);
  }
  void TearDown() override {
    wizards_.clear();
    UnloadDclKvor();
    TIDEServices::Instance().Reset();
    WizardReplaceOptions() = savedOptions_;
    TRegistryStore& reg = TRegistryStore::Instance();
    reg.SetRootFile(HKEY_CURRENT_USER, u"");
    reg.SetRootFile(HKEY_LOCAL_MACHINE, u"");
    reg.SetRootFile(HKEY_CLASSES_ROOT, u"");
  }

  TIDEMenuItem* WizardItem() {
    TIDEMenuItem* product = TIDEServices::Instance().MainMenu().Find(u"QuarrixMenuKvor");
    return product ? product->Find(u"RExpertItemBDE_ADOKvor") : nullptr;
  }
  static TModalStep Step(std::function<void(TMSWizardForm&)> f) {
    return [f](TCustomForm& form) { f(static_cast<TMSWizardForm&>(form)); };
  }
  // The wizard's save warning answered Yes or No.
  void AnswerSaveWarn(bool yes) {
    ui_.WhenModal({[this, yes](TCustomForm& form) {
                    auto& w = static_cast<TSaveWarnForm&>(form);
                    ui_.Click(yes ? *w.btYes : *w.btNo);
                  }},
                  u"SaveWarnForm");
  }
  // A replace of the open project's units, as the user clicks through the wizard.
  void ScriptProjectReplace() {
    ui_.WhenModal({
        Step([this](TMSWizardForm& f) {
          // The expert names both sources; this library's form shows BDE beside its ADO mode.
          EXPECT_EQ(f.rbModeReplace->Caption(), u"&Replace BDE components");
          EXPECT_TRUE(f.rbDestProject->Enabled());
          ui_.Click(*f.btNext);
        }),
        Step([this](TMSWizardForm& f) {
          ui_.Check(*f.rbDestProject);
          ui_.Click(*f.btNext);
        }),
        Step([this](TMSWizardForm& f) {
          EXPECT_EQ(f.PageControl->ActivePage(), f.Step3ProjSheet);
          ASSERT_EQ(f.lbModules->Count(), 1);
          EXPECT_EQ(f.lbModules->Items()[0], u"Main.pas");
          ui_.Click(*f.btNext);
        }),
        Step([this](TMSWizardForm& f) { ui_.Click(*f.btNext); }),
        Step([this](TMSWizardForm& f) { ui_.Click(*f.btFinish); }),
    });
  }
  // A restore from the undo file, confirmed.
  void ScriptRestore(const String& undo) {
    ui_.WhenModal({
        Step([this](TMSWizardForm& f) {
          ui_.Click(*f.rbModeRestore);
          ui_.Click(*f.btNext);
        }),
        Step([this, undo](TMSWizardForm& f) { ui_.Type(*f.edUndoFile, undo); }),
        Step([this](TMSWizardForm& f) { ui_.Click(*f.btNext); }),
        Step([this](TMSWizardForm& f) { ui_.Click(*f.btFinish); }),
    });
    AnswerSaveWarn(true);
  }
  int OpenCount(const String& file) const {
    const auto& opened = TIDEServices::Instance().OpenedFiles();
    return static_cast<int>(std::count(opened.begin(), opened.end(), file));
  }

  TPrivateTempDir dir_{u"kvor-experttest"};
  String folder_, dpr_;
  TReplaceOptions savedOptions_{u"BDE/ADO"};
  std::vector<std::shared_ptr<IOTAWizard>> wizards_;
  TUiDriver ui_;
};

// The entry registers one expert whose item sits under the product menu.
TEST_F(TExpertTest, EntryRegistersTheExpertUnderTheProductMenu) {
  ASSERT_EQ(wizards_.size(), 1u);
  EXPECT_EQ(wizards_[0]->GetIDString(), u"Quarrix.BDE/ADOMigrationWizard.Kvor");
  EXPECT_EQ(wizards_[0]->GetName(), u"BDE/ADO Migration Wizard");
  EXPECT_EQ(wizards_[0]->GetState(), 0u);
  auto& expert = static_cast<TCompReplaceExpert&>(*wizards_[0]);
  ASSERT_EQ(expert.ReplacerCount(), 2);
  EXPECT_EQ(&expert.GetDefaultReplacer(), &BDEReplacer());
  EXPECT_EQ(&expert.GetReplacer(1), &ADOReplacer());
  EXPECT_THROW(expert.GetReplacer(2), EAssertionFailed);
  TIDEMenuItem* item = WizardItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Caption, u"&Migration Wizard");
  TIDEMenuItem& menu = TIDEServices::Instance().MainMenu();
  EXPECT_EQ(menu.Items(menu.Count() - 1)->Name, u"HelpMenu");
  // The IDE releasing the wizard takes its item away.
  wizards_.clear();
  EXPECT_EQ(WizardItem(), nullptr);
}

// A menu without the product's item gets one in front of its last top-level item.
TEST_F(TExpertTest, AddWizardMakesTheProductItem) {
  TYKProductMenu other(u"QuarrixMenuOther", u"&Other", u"OtherAbout", u"About Other...", nullptr);
  TIDEMenuItem* item = TIDEUtils::AddWizard(other, u"&Go", u"GoItem", nullptr);
  ASSERT_NE(item, nullptr);
  TIDEMenuItem& menu = TIDEServices::Instance().MainMenu();
  ASSERT_EQ(item->Parent()->Parent(), &menu);
  EXPECT_EQ(item->Parent()->Caption, u"&Other");
  EXPECT_EQ(menu.IndexOf(item->Parent()), menu.Count() - 2);
}

// A product menu with an alternative caption takes it when the main menu already has an
// item of its caption (letter case and accelerators aside).
TEST_F(TExpertTest, AddWizardTakesTheAlternativeCaptionBesideANamesake) {
  TIDEMenuItem& menu = TIDEServices::Instance().MainMenu();
  menu.Insert(0, std::make_unique<TIDEMenuItem>(u"ToolsMenu", u"T&ools"));
  TYKProductMenu alt(u"QuarrixMenuAlt", u"&Tools", u"AltAbout", u"About...", nullptr, u"Tools (Kvor)");
  TIDEMenuItem* item = TIDEUtils::AddWizard(alt, u"&Go", u"GoItem", nullptr);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Parent()->Name, u"QuarrixMenuAlt");
  EXPECT_EQ(item->Parent()->Caption, u"Tools (Kvor)");
  EXPECT_EQ(menu.Items(0)->Caption, u"T&ools");
}

// The wizard run from its menu item on the open project: the project is saved and its
// forms hidden, unit and form are migrated and the unit reloaded; then a restore closes
// the project, puts every file back byte for byte and opens the project again.
TEST_F(TExpertTest, ProjectReplaceThenRestoreFromTheMenu) {
  TIDEProject* project = TIDEServices::Instance().OpenProject(dpr_);
  ASSERT_EQ(project->ModuleCount(), 1);
  TIDEModule* unit = project->Module(0);
  ASSERT_TRUE(unit->FormShown());
  ScriptProjectReplace();
  AnswerSaveWarn(true);
  WizardItem()->Click();
  ASSERT_EQ(ui_.PendingModalScripts(), 0);
  EXPECT_EQ(project->SaveCount(), 1);
  EXPECT_FALSE(unit->FormShown());
  EXPECT_EQ(unit->ReloadCount(), 2);
  EXPECT_NE(unit->Text().find(u"Query1: TMSQuery;"), String::npos);
  EXPECT_NE(ReadBytes(JoinPath(folder_, u"Main.dfm")).find("object Query1: TMSQuery"), std::string::npos);
  ASSERT_FALSE(ui_.Prompts().empty());
  EXPECT_EQ(ui_.Prompts().back().Text, u"Replace procedure was performed sucessfully.");
  EXPECT_EQ(ui_.Prompts().back().Caption, u"BDE/ADO Migration Wizard");
  EXPECT_EQ(TRegistryIniFile(u"Software\\Quarrix\\&Kvor").ReadInteger(u"BDE/ADO Migration Wizard", u"Dest", -1),
            sdProject);

  const String undo = JoinPath(JoinPath(folder_, u"RBackup"), u"RExpert.reu");
  ASSERT_TRUE(FileExists(undo));
  ScriptRestore(undo);
  WizardItem()->Click();
  ASSERT_EQ(ui_.PendingModalScripts(), 0);
  EXPECT_EQ(ui_.Prompts().back().Text, u"Files were succefully restored.");
  EXPECT_EQ(ReadBytes(JoinPath(folder_, u"Main.pas")), kUnit);
  EXPECT_EQ(ReadBytes(JoinPath(folder_, u"Main.dfm")), kForm);
  EXPECT_EQ(OpenCount(dpr_), 2);  // closed and opened again
  TIDEProject* reopened = TIDEServices::Instance().ActiveProject();
  ASSERT_NE(reopened, nullptr);
  ASSERT_EQ(reopened->ModuleCount(), 1);
  EXPECT_EQ(reopened->Module(0)->Text(), Utf8ToString(kUnit));
}

// A restore that fails still opens the project again.
TEST_F(TExpertTest, FailedRestoreReopensTheProject) {
  TIDEServices::Instance().OpenProject(dpr_);
  const String undo = JoinPath(folder_, u"RExpert.reu");
  WriteBytes(undo, "/no/such/file.pas=/no/such/backup.~pas\r\n");
  ScriptRestore(undo);
  WizardItem()->Click();
  EXPECT_EQ(ui_.Prompts().back().Text, u"Failed to restore files.");
  EXPECT_EQ(OpenCount(dpr_), 2);
  EXPECT_NE(TIDEServices::Instance().ActiveProject(), nullptr);
}

// Declining the save warning leaves every file, the project and the desktop settings alone.
TEST_F(TExpertTest, DeclinedConfirmationChangesNothing) {
  TIDEProject* project = TIDEServices::Instance().OpenProject(dpr_);
  ScriptProjectReplace();
  AnswerSaveWarn(false);
  WizardItem()->Click();
  ASSERT_EQ(ui_.PendingModalScripts(), 0);
  EXPECT_EQ(project->SaveCount(), 0);
  EXPECT_TRUE(project->Module(0)->FormShown());
  EXPECT_EQ(ReadBytes(JoinPath(folder_, u"Main.pas")), kUnit);
  EXPECT_EQ(ReadBytes(JoinPath(folder_, u"Main.dfm")), kForm);
  EXPECT_FALSE(DirectoryExists(JoinPath(folder_, u"RBackup")));
  EXPECT_FALSE(TRegistryIniFile(u"Software\\Quarrix\\&Kvor").ValueExists(u"BDE/ADO Migration Wizard", u"Dest"));
}

// An engine failure (a backup folder that cannot be made) reaches the IDE after the form
// is gone; the project was saved first.
TEST_F(TExpertTest, EngineExceptionReachesTheIde) {
  TIDEProject* project = TIDEServices::Instance().OpenProject(dpr_);
  ui_.WhenModal({
      Step([this](TMSWizardForm& f) { ui_.Click(*f.btNext); }),
      Step([this](TMSWizardForm& f) {
        ui_.Check(*f.rbDestProject);
        ui_.Click(*f.btNext);
      }),
      Step([this](TMSWizardForm& f) { ui_.Click(*f.btNext); }),
      Step([this](TMSWizardForm& f) { ui_.Type(*f.cbBackupDir, u"Main.pas/bk"); }),  // below a file
      Step([this](TMSWizardForm& f) { ui_.Click(*f.btNext); }),
      Step([this](TMSWizardForm& f) { ui_.Click(*f.btFinish); }),
  });
  AnswerSaveWarn(true);
  EXPECT_THROW(WizardItem()->Click(), EFCreateError);
  EXPECT_EQ(project->SaveCount(), 1);
  EXPECT_EQ(ReadBytes(JoinPath(folder_, u"Main.pas")), kUnit);
  for (int i = 0; i < Application().ComponentCount(); ++i)
    EXPECT_EQ(dynamic_cast<TWizardForm*>(Application().Components(i)), nullptr);
}

// Without the design-time package there is no product menu: the entry reports that
// through the application's handler, registers nothing and still answers true.
TEST_F(TExpertTest, EntryWithoutTheProductMenu) {
  wizards_.clear();
  UnloadDclKvor();
  int registered = 0;
  EXPECT_TRUE(INITWIZARD0001(&TIDEServices::Instance(), [&](std::shared_ptr<IOTAWizard>) { ++registered; }, nullptr));
  EXPECT_EQ(registered, 0);
  ASSERT_EQ(ui_.Prompts().size(), 1u);
  EXPECT_EQ(ui_.Prompts()[0].Kind, pkException);
  ASSERT_TRUE(LoadDclKvor());
}

}  // namespace
