// The wizard's dialogs driven as a user would, through the toolkit's test driver: the
// steps, the checks that keep the user on a page, the options and state they leave in the
// registry store, and a migration run from what the wizard collected and undone again.
#include "migwizard/WizardForm.h"

#include <gtest/gtest.h>

#include "migwizard/SaveWarn.h"
#include "os/OsShell.h"
#include "MigTestSupport.h"

namespace {

using migtest::ReadBytes;
using migtest::TTestProject;
using migtest::WriteBytes;

// Gives each test its own folder, a registry store kept inside it, an options object and a form
// bound to those options. GoogleTest builds a new fixture per test, but the registry store is a
// singleton, so SetUp redirects it and TearDown has to undo that.
class TWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before any settings are read or written, so that they land in the test's folder.
    TRegistryStore::Instance().SetRootFile(HKEY_CURRENT_USER, JoinPath(dir_.Path(), u"registry"));
    folder_ = JoinPath(dir_.Path(), u"app");
    ASSERT_TRUE(ForceFolders(folder_));
    opt_ = std::make_unique<TReplaceOptions>(u"BDE/ADO");
    form_ = NewForm();
  }
  void TearDown() override {
    // The form goes first, while the options it was given and the redirected store are still in
    // place.
    form_.reset();
    TRegistryStore::Instance().SetRootFile(HKEY_CURRENT_USER, u"");
  }
  // Also called in the middle of a test to play the next opening of the wizard: the new form
  // shares the options but gets the old form's state only through LoadState.
  std::unique_ptr<TMSWizardForm> NewForm() {
    auto form = std::make_unique<TMSWizardForm>(nullptr);
    form->SetReplaceOptions(opt_.get());
    form->SetProductName(u"Kvor");
    form->SetLabel2Caption(u"BDE/ADO", u"Kvor");
    return form;
  }
  // The registry section the expert keeps the wizard's settings in.
  TRegistryIniFile Ini() { return TRegistryIniFile(u"Software\\Quarrix\\&Kvor"); }
  // The options and the form state are saved and loaded under this one name, so both sides of a
  // round trip have to use it.
  String Section() const { return opt_->Caption(); }
  // Adapts a closure without arguments to the driver's step signature. The form argument is
  // dropped because the tests hold a typed reference already. Closures capture locals by
  // reference, so those must live until ShowModal returns.
  std::function<void(TCustomForm&)> Step(std::function<void()> f) {
    return [f](TCustomForm&) { f(); };
  }

  // Members are destroyed in reverse order, so form_ goes before the opt_ it points to, and dir_
  // goes last.
  TPrivateTempDir dir_{u"kvor-wiztest"};
  String folder_;
  std::unique_ptr<TReplaceOptions> opt_;
  std::unique_ptr<TMSWizardForm> form_;
  TUiDriver ui_;
};

// A folder migration as a user sets it up, run from the options the wizard filled, kept
// in the registry; the next wizard opens where the last one left off, restores from the
// undo file it remembers, and every file is as it was.
TEST_F(TWizardTest, FolderReplaceThenRestore) {
  // The text has CRLF line ends and is read and written in binary, so the last comparison would
  // also notice a changed line end.
  const std::string unit = "unit Main;\r\nuses DBTables;\r\nvar Q: TQuery;\r\nend.\r\n";
  ASSERT_TRUE(ForceFolders(JoinPath(folder_, u"sub")));
  WriteBytes(JoinPath(folder_, u"sub/Main.pas"), unit);
  TMSWizardForm& f = *form_;
  // The steps are queued first because ShowModal does not return until the form closes; they then
  // run in order inside it. A change and the check or click that depends on it are often put in
  // two steps, as with the folder below, where Next is disabled until the text is in.
  ui_.WhenModal({
      Step([&] {
        EXPECT_FALSE(f.rbDestProject->Enabled());  // no project open
        EXPECT_EQ(f.Caption(), u"Kvor Migration Wizard - Step 1 of 5");
        EXPECT_FALSE(f.actBack->Enabled());
        EXPECT_FALSE(f.actFinish->Enabled());
        ui_.Click(*f.btNext);
      }),
      Step([&] {
        EXPECT_EQ(f.PageControl->ActivePage(), f.Step2ReplaceSheet);
        EXPECT_TRUE(f.rbDestFolder->Checked());
        ui_.Click(*f.btNext);
      }),
      Step([&] {
        EXPECT_EQ(f.PageControl->ActivePage(), f.Step3DirSheet);
        EXPECT_EQ(f.Caption(), u"Kvor Migration Wizard - Step 3 of 5");
        EXPECT_FALSE(f.actNext->Enabled());  // no folder yet
        ui_.Type(*f.cbDirectory, folder_);
        ui_.Check(*f.chSubDirs);
      }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] {
        EXPECT_EQ(f.PageControl->ActivePage(), f.Step4Sheet);
        // Nothing was typed here: the page proposes RBackup below the folder chosen on step 3.
        EXPECT_EQ(f.cbBackupDir->Text(), JoinPath(folder_, u"RBackup"));
        ui_.Check(*f.chWriteLog, false);
      }),
      Step([&] {
        EXPECT_FALSE(f.chViewLog->Enabled());
        // Ticked again after the check that View log follows it, so that the summary has its log
        // line.
        ui_.Check(*f.chWriteLog, true);
        ui_.Click(*f.btNext);
      }),
      Step([&] {
        EXPECT_EQ(f.PageControl->ActivePage(), f.FinalStepSheet);
        EXPECT_EQ(f.Caption(), u"Kvor Migration Wizard - Step 5 of 5");
        // The expected text has no line for the subfolder box ticked on step 3; that choice is
        // checked through the options after the form closes.
        EXPECT_EQ(f.lSummary->Caption(), u"Mode: Replace BDE/ADO components\n\nScan destination: Folder \"" + folder_ +
                                             u"\"\n\nBackup dir: \"" + JoinPath(folder_, u"RBackup") +
                                             u"\"\n\nWrite log file\n\n");
        EXPECT_TRUE(f.actFinish->Enabled());
        EXPECT_FALSE(f.actNext->Enabled());
        ui_.Click(*f.btFinish);
      }),
  });
  ASSERT_EQ(f.ShowModal(), mrOk);
  // The mode numbers in these tests are 0 for replace, 1 for the ADO replace and 100 for restore.
  EXPECT_EQ(f.GetWizardMode(), 0);
  EXPECT_EQ(opt_->Dest(), sdDirectory);
  EXPECT_EQ(opt_->Directory(), folder_);
  EXPECT_TRUE(opt_->IncludeSubDirs());
  EXPECT_EQ(opt_->BackupDir(), JoinPath(folder_, u"RBackup"));
  EXPECT_EQ(f.cbDirectory->Items().Count(), 1);

  // The migration the expert runs with what the wizard collected.
  TComponentReplacer& replacer = BDEReplacer();
  // BDEReplacer answers a reference to an object that outlives this test, so its options are
  // copied here and put back at the end.
  TReplaceOptions saved = replacer.ReplaceOptions();
  replacer.ReplaceOptions() = *opt_;
  ASSERT_TRUE(replacer.PerformReplace());
  // The unit lies in "sub", so finding the new class name also shows that the subfolder option
  // reached the run.
  EXPECT_NE(ReadBytes(JoinPath(folder_, u"sub/Main.pas")).find("TMSQuery"), std::string::npos);
  {
    // Options and form state go into the same section. The block ends the writer's life before the
    // next wizard opens its own reader.
    TRegistryIniFile ini = Ini();
    opt_->SaveToIniFile(ini, Section());
    f.SaveState(ini, Section());
  }
  form_ = NewForm();
  TMSWizardForm& g = *form_;
  {
    TRegistryIniFile ini = Ini();
    // Loaded into a fresh object, since opt_ still holds the folder in memory and would match even
    // if nothing had been stored.
    TReplaceOptions loaded(u"BDE/ADO");
    loaded.LoadFromIniFile(ini, Section());
    EXPECT_EQ(loaded.Directory(), folder_);
    g.LoadState(ini, Section());
  }
  // A remembered undo file does not switch the wizard to restore mode; the last mode used decides.
  EXPECT_TRUE(g.rbModeReplace->Checked());
  EXPECT_EQ(g.edUndoFile->Text(), JoinPath(folder_, u"RBackup/RExpert.reu"));
  EXPECT_EQ(g.cbDirectory->Items().Count(), 1);
  ui_.WhenModal({
      Step([&] { ui_.Click(*g.rbModeRestore); }),
      Step([&] {
        EXPECT_EQ(g.Caption(), u"Kvor Migration Wizard - Step 1 of 3");
        ui_.Click(*g.btNext);
      }),
      Step([&] {
        EXPECT_EQ(g.PageControl->ActivePage(), g.Step2RestoreSheet);
        ui_.Click(*g.btNext);
      }),
      Step([&] {
        EXPECT_EQ(g.Caption(), u"Kvor Migration Wizard - Step 3 of 3");
        EXPECT_EQ(g.lSummary->Caption(), u"Mode: Restore original files from backup\n\nUndo file: \"" +
                                             JoinPath(folder_, u"RBackup/RExpert.reu") + u"\"\n\n");
        // Back from the summary has to follow the restore path, to its own second page and not to
        // step 4 of a replacement.
        ui_.Click(*g.btBack);
      }),
      Step([&] {
        EXPECT_EQ(g.PageControl->ActivePage(), g.Step2RestoreSheet);
        ui_.Click(*g.btNext);
      }),
      Step([&] { ui_.Click(*g.btFinish); }),
  });
  ASSERT_EQ(g.ShowModal(), mrOk);
  ASSERT_EQ(g.GetWizardMode(), 100);
  // The path comes from the form and not from a literal, so the restore depends on what SaveState
  // and LoadState carried over.
  EXPECT_TRUE(replacer.PerformRestore(g.edUndoFile->Text()));
  EXPECT_EQ(ReadBytes(JoinPath(folder_, u"sub/Main.pas")), unit);
  replacer.ReplaceOptions() = saved;
}

// After an ADO run the next wizard opens in the ADO mode again, not in restore mode.
TEST_F(TWizardTest, AdoModeIsKept) {
  TMSWizardForm& f = *form_;
  // Shown without a modal loop, so the test body can click directly and needs no queued steps.
  f.Show();
  ui_.Click(*f.rbModeReplaceADO);
  EXPECT_EQ(f.GetWizardMode(), 1);
  f.chMakeBackup->SetChecked(false);
  {
    TRegistryIniFile ini = Ini();
    f.SaveState(ini, Section());
    // Both reads pass a default that differs from the expected value, false against true and "x"
    // against empty, so a missing entry cannot pass for a stored one.
    EXPECT_TRUE(ini.ReadBool(Section(), u"ReplaceMode", false));
    EXPECT_EQ(ini.ReadString(Section(), u"LastUndo", u"x"), u"");  // the backup box is unchecked
  }
  f.Hide();
  form_ = NewForm();
  TRegistryIniFile ini = Ini();
  form_->LoadState(ini, Section());
  EXPECT_TRUE(form_->rbModeReplaceADO->Checked());
  EXPECT_FALSE(form_->rbModeRestore->Checked());
  EXPECT_EQ(form_->GetWizardMode(), 1);
}

// Entries that do not hold keep the user on the page, say why and focus the control.
TEST_F(TWizardTest, InvalidEntriesStayOnThePage) {
  TMSWizardForm& f = *form_;
  TTestProject project;
  project.FileName = JoinPath(folder_, u"Project1.dpr");
  // Given out of order and with a resource file. The list is expected to hold two entries with
  // Alpha.pas first, so index 1 below means Zeta.pas.
  project.Units = {JoinPath(folder_, u"b/Zeta.pas"), JoinPath(folder_, u"Alpha.pas"), JoinPath(folder_, u"Res.res")};
  f.SetProject(&project);
  // Set after the form received the options, yet the first step finds the project button checked:
  // the form reads the destination later than SetReplaceOptions.
  opt_->SetDest(sdProject);
  const String missing = JoinPath(folder_, u"none.reu");
  // One answer for each refusal to come, the missing undo file and then the empty unit selection.
  // The prompts are compared in that order at the end.
  ui_.Answer(IDOK);
  ui_.Answer(mrOk);
  ui_.WhenModal({
      Step([&] {
        EXPECT_TRUE(f.rbDestProject->Checked());
        ui_.Click(*f.rbModeRestore);
        ui_.Click(*f.btNext);
      }),
      Step([&] { ui_.Type(*f.edUndoFile, missing); }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] {
        EXPECT_EQ(f.PageControl->ActivePage(), f.Step2RestoreSheet);
        EXPECT_TRUE(f.edUndoFile->Focused());
        ui_.Click(*f.btBack);
      }),
      Step([&] {
        // The bad undo path is still in its box, but it must not hold up the replace path.
        ui_.Click(*f.rbModeReplace);
        ui_.Click(*f.btNext);
      }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] {
        ASSERT_EQ(f.PageControl->ActivePage(), f.Step3ProjSheet);
        ASSERT_EQ(f.lbModules->Count(), 2);
        EXPECT_EQ(f.lbModules->Items()[0], u"Alpha.pas");
        EXPECT_TRUE(f.lbModules->Checked(0) && f.lbModules->Checked(1));
        ui_.Click(*f.btDeselectAll);
      }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] {
        EXPECT_EQ(f.PageControl->ActivePage(), f.Step3ProjSheet);
        EXPECT_TRUE(f.lbModules->Focused());
        ui_.CheckItem(*f.lbModules, 1);
      }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] {
        ASSERT_EQ(f.PageControl->ActivePage(), f.Step4Sheet);
        EXPECT_EQ(f.cbBackupDir->Text(), JoinPath(folder_, u"RBackup"));
        ui_.Type(*f.cbBackupDir, u"old/bk");  // relative: below the project's folder
      }),
      Step([&] {
        // The full path is worked out from the project's folder, while the box goes on showing the
        // relative text.
        EXPECT_EQ(f.GetBackupDir(), JoinPath(folder_, u"old/bk"));
        // Leaving and entering the page again is the moment when the proposed RBackup could
        // overwrite what was typed.
        ui_.Click(*f.btBack);
      }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] {
        EXPECT_EQ(f.cbBackupDir->Text(), u"old/bk");  // typed by the user: kept
        ui_.Click(*f.btNext);
      }),
      Step([&] {
        EXPECT_NE(f.lSummary->Caption().find(u"Units list:\nZeta.pas\n"), String::npos);
        ui_.Click(*f.btFinish);
      }),
  });
  ASSERT_EQ(f.ShowModal(), mrOk);
  // With the list already empty, the ModuleList checked below must have been stored before the
  // form let go of its items.
  EXPECT_EQ(f.lbModules->Count(), 0);  // closing the form empties the list
  ASSERT_EQ(ui_.Prompts().size(), 2u);
  EXPECT_EQ(ui_.Prompts()[0].Text, u"Undo file \"" + missing + u"\" does not exist.");
  EXPECT_EQ(ui_.Prompts()[0].Caption, u"BDE/ADO Migration Wizard");
  EXPECT_EQ(ui_.Prompts()[1].Text, u"At least one unit should be selected.");
  EXPECT_EQ(opt_->Dest(), sdProject);
  // Names are stored without their folder, "b/" here, and end with a line feed.
  EXPECT_EQ(opt_->ModuleList(), u"Zeta.pas\n");
  EXPECT_EQ(opt_->BackupDir(), JoinPath(folder_, u"old/bk"));
}

// A folder that does not exist keeps the user on the folder page; the folder dialog fills
// the combo.
TEST_F(TWizardTest, MissingFolderAndBrowsing) {
  TMSWizardForm& f = *form_;
  // The message box takes the first answer and the folder dialog the second, a path.
  ui_.Answer(IDOK);
  ui_.AnswerFile(folder_);
  ui_.WhenModal({
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] { ui_.Type(*f.cbDirectory, JoinPath(folder_, u"gone")); }),
      Step([&] { ui_.Click(*f.btNext); }),
      Step([&] {
        EXPECT_EQ(f.PageControl->ActivePage(), f.Step3DirSheet);
        EXPECT_TRUE(f.cbDirectory->Focused());
        ui_.Click(*f.btBrowseDir);
      }),
      Step([&] {
        EXPECT_EQ(f.cbDirectory->Text(), folder_);
        ui_.Click(*f.btCancel);
      }),
  });
  EXPECT_EQ(f.ShowModal(), mrCancel);
  ASSERT_EQ(ui_.Prompts().size(), 2u);
  EXPECT_EQ(ui_.Prompts()[0].Text, u"Target directory \"" + JoinPath(folder_, u"gone") + u"\" does not exist.");
  EXPECT_EQ(ui_.Prompts()[1].Kind, pkSelectDirectory);
  EXPECT_EQ(ui_.Prompts()[1].Text, u"Select directory");
}

// The undo file is chosen in a dialog that opens in the folder of the current text.
TEST_F(TWizardTest, BrowsingForTheUndoFile) {
  const String undo = JoinPath(folder_, u"RExpert.reu");
  WriteBytes(undo, "");
  TMSWizardForm& f = *form_;
  EXPECT_NE(f.Label2->Caption().find(u"converting your application to Kvor. It replaces all standard BDE/ADO "
                                     u"components to corresponding Kvor components."),
            String::npos);
  f.Show();
  ui_.Click(*f.rbModeRestore);
  ui_.Click(*f.btNext);
  // This file does not exist and need not: only its folder matters, as the place where the dialog
  // opens.
  ui_.Type(*f.edUndoFile, JoinPath(folder_, u"old.reu"));
  ui_.AnswerFile(undo);
  ui_.Click(*f.btBrowseUndo);
  EXPECT_EQ(f.edUndoFile->Text(), undo);
  ASSERT_EQ(ui_.Prompts().size(), 1u);
  EXPECT_EQ(ui_.Prompts()[0].Kind, pkOpenDialog);
  // For a file dialog the driver records the starting folder as the caption, here with a closing
  // slash.
  EXPECT_EQ(ui_.Prompts()[0].Caption, folder_ + u"/");
  EXPECT_EQ(ui_.Prompts()[0].Filter, u"Undo files (*.reu)|*.reu|All files (*.*)|*.*");
  f.Hide();
}

// An empty text is ignored. Adding 0 to 11 puts each new text in front and drops the oldest beyond
// ten, so 0 and 1 are gone, 11 is first and 2 is last. Adding 5 again neither moves nor repeats
// it.
TEST(TWizardHistory, NewTextsGoFirstAndTenAreKept) {
  TComboBox combo(nullptr);
  TWizardForm::AddToHistory(combo, u"");
  EXPECT_EQ(combo.Items().Count(), 0);
  for (int i = 0; i < 12; ++i) TWizardForm::AddToHistory(combo, IntToStr(i));
  ASSERT_EQ(combo.Items().Count(), 10);
  EXPECT_EQ(combo.Items()[0], u"11");
  EXPECT_EQ(combo.Items()[9], u"2");
  TWizardForm::AddToHistory(combo, u"5");  // present: keeps its place
  EXPECT_EQ(combo.Items()[0], u"11");
  EXPECT_EQ(combo.Items().Count(), 10);
}

// The mail link lights up under the mouse and opens a mail to support.
TEST_F(TWizardTest, MailLink) {
  String opened;
  // The opener refers to a local string, so it is taken out again before the test ends.
  SetUrlOpener([&](const String& url) { opened = url; });
  TMSWizardForm& f = *form_;
  f.Show();
  ui_.MouseMove(*f.lbMail);
  EXPECT_EQ(f.lbMail->Color(), TMSWizardForm::kLinkHotColor);
  // Moving onto the page around the link counts as leaving it, which brings the normal colour
  // back.
  ui_.MouseMove(*f.Step1Sheet);
  EXPECT_EQ(f.lbMail->Color(), clBlue);
  ui_.Click(*f.lbMail);
  SetUrlOpener(nullptr);
  EXPECT_TRUE(StartsText(u"mailto:support@quarrix.com", opened)) << StringToUtf8(opened);
  EXPECT_NE(opened.find(u"Migrate"), String::npos);
  f.Hide();
}

// The confirmation: No answers false and stores nothing; Yes with the box ticked stops
// the question for that kind only.
TEST_F(TWizardTest, ConfirmSaveRemembersDontAsk) {
  TUiDriver& ui = ui_;
  ui.WhenModal({[&](TCustomForm& form) {
                 auto& w = static_cast<TSaveWarnForm&>(form);
                 EXPECT_EQ(w.Caption(), u"BDE/ADO Migration Wizard");
                 EXPECT_EQ(w.lblNote->Caption(), u"Project forms will be hidden.");
                 EXPECT_EQ(w.lblWarn->Caption(), u"Current project will be saved. Continue?");
                 ui.Click(*w.btNo);
               }},
               u"SaveWarnForm");
  // The two flags select texts and registry entry together: true with false leads to
  // ReplaceProjWarn, false with true to RestoreDirWarn.
  EXPECT_FALSE(ConfirmSave(u"BDE/ADO Migration Wizard", true, u"&Kvor", false));
  EXPECT_FALSE(Ini().ValueExists(u"BDE/ADO Migration Wizard", u"ReplaceProjWarn"));

  ui.WhenModal({[&](TCustomForm& form) {
    auto& w = static_cast<TSaveWarnForm&>(form);
    ui.Check(*w.chkDontAsk);
    ui.Click(*w.btYes);
  }});
  EXPECT_TRUE(ConfirmSave(u"BDE/ADO Migration Wizard", true, u"&Kvor", false));
  // The single queued script was used up by the call before, so this one has to answer true
  // without opening a form.
  EXPECT_TRUE(ConfirmSave(u"BDE/ADO Migration Wizard", true, u"&Kvor", false));  // not asked again
  EXPECT_EQ(ui.PendingModalScripts(), 0);

  ui.WhenModal({[&](TCustomForm& form) {
    auto& w = static_cast<TSaveWarnForm&>(form);
    EXPECT_EQ(w.lblNote->Caption(), u"Current project will be closed.");
    EXPECT_EQ(w.lblWarn->Caption(), u"Old files will be restored from backup. Continue?");
    ui.Click(*w.btYes);
  }});
  EXPECT_TRUE(ConfirmSave(u"BDE/ADO Migration Wizard", false, u"&Kvor", true));  // another kind: asked
  // The box was left unticked this time, and Yes still stored an entry: true goes with a question
  // that stays on.
  EXPECT_TRUE(Ini().ReadBool(u"BDE/ADO Migration Wizard", u"RestoreDirWarn", false));
}

}  // namespace
