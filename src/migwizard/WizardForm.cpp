/*
 * Runs the migration wizard as one form whose pages have hidden tabs, so the Back and Next
 * handlers alone choose the path: one branch restores from a backup, the other replaces components
 * in a project or a folder. FormShow loads the replace options into the controls, NextClick checks
 * each page before leaving it, and FinishClick writes the controls back and closes the form. The
 * registry state is loaded and saved separately. TMSWizardForm adds an ADO mode and a mail link.
 * FReplaceOptions must be set before the form is shown, since FormShow reads it without a test.
 */
#include "migwizard/WizardForm.h"

#include "os/OsShell.h"

namespace {

constexpr int kClientWidth = 468, kClientHeight = 324;
constexpr int kMaxHistory = 10;
// The mode number that GetWizardMode reports for a restore, well apart from the replace modes,
// which count up from 0.
constexpr int kRestoreMode = 100;
// A restore passes through the mode page, the backup file page and the final page.
constexpr int kRestoreSteps = 3;
constexpr int kTabbedPages = 2;  // the two second and two third pages count once each
constexpr char16_t kBackupFolderName[] = u"RBackup";
constexpr char16_t kUndoFileName[] = u"RExpert.reu";

// Owner and parent are separate: as in the VCL, the owner governs the control's lifetime and the
// parent is the window it sits in. So a control on a page is still owned by the form, and the raw
// pointers kept in the fields need no delete.
template <class T>
T* Make(TComponent* owner, TWinControl* parent, const char16_t* name, const String& caption, int left, int top,
        int width, int height) {
  T* control = new T(owner);
  control->SetName(name);
  control->SetParent(parent);
  control->SetBounds(left, top, width, height);
  if (!caption.empty()) control->SetCaption(caption);
  return control;
}

// Adds a page whose tab is hidden, so that it can't be reached past the checks in NextClick. The
// heading label is handed back through headingLabel. Each page made here also raises PageCount,
// from which StepCount derives the number of steps.
TTabSheet* MakePage(TComponent* owner, TPageControl* pages, const char16_t* name, const String& heading,
                    TLabel*& headingLabel, const char16_t* labelName) {
  auto* page = new TTabSheet(owner);
  page->SetName(name);
  page->SetPageControl(pages);
  page->SetTabVisible(false);
  headingLabel = Make<TLabel>(owner, page, labelName, heading, 8, 8, 300, 16);
  return page;
}

// Ends every item with a line break, the last one too, and gives an empty text for an empty list.
// LoadState splits such a text again when it reads the histories.
String Lines(const TStrings& items) {
  String text;
  for (int i = 0; i < items.Count(); ++i) text += items[i] + u"\n";
  return text;
}

}  // namespace

TWizardForm::TWizardForm(TComponent* owner) : TForm(owner) {
  SetName(u"WizardForm");
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);

  Image1 = Make<TImage>(this, this, u"Image1", u"", 8, 8, 105, 265);
  PageControl = Make<TPageControl>(this, this, u"PageControl", u"", 120, 0, 348, 280);
  Step1Sheet = MakePage(this, PageControl, u"Step1Sheet", u"Step 1 - Select mode", lblStep1, u"lblStep1");
  lblWelcome = Make<TLabel>(this, Step1Sheet, u"lblWelcome", u"Welcome to Migration Wizard", 8, 32, 300, 16);
  Label2 = Make<TLabel>(this, Step1Sheet, u"Label2", u"", 8, 56, 330, 64);
  Label2->SetWordWrap(true);
  lblCopyNote = Make<TLabel>(this, Step1Sheet, u"lblCopyNote",
                             u"We recommend that you make a copy of your project before you go on.", 8, 128, 330, 32);
  rbModeReplace = Make<TRadioButton>(this, Step1Sheet, u"rbModeReplace", u"&Replace BDE components", 8, 176, 300, 17);
  rbModeReplace->SetChecked(true);
  rbModeRestore =
      Make<TRadioButton>(this, Step1Sheet, u"rbModeRestore", u"R&estore original files from backup", 8, 224, 300, 17);

  Step2RestoreSheet =
      MakePage(this, PageControl, u"Step2RestoreSheet", u"Step 2 - Select backup file", lblStep2Restore, u"lblStep2Restore");
  lblUndoFile = Make<TLabel>(this, Step2RestoreSheet, u"lblUndoFile", u"&Backup file:", 8, 40, 100, 16);
  edUndoFile = Make<TEdit>(this, Step2RestoreSheet, u"edUndoFile", u"", 8, 58, 240, 21);
  // Lets the label's accelerator, Alt+B, move the focus to the edit box.
  lblUndoFile->SetFocusControl(edUndoFile);
  btBrowseUndo = Make<TButton>(this, Step2RestoreSheet, u"btBrowseUndo", u"Bro&wse...", 256, 56, 75, 25);
  lblUndoNote = Make<TLabel>(this, Step2RestoreSheet, u"lblUndoNote",
                             u"Note: the backup file is created only when making a backup was selected.", 8, 96, 330, 32);

  Step2ReplaceSheet = MakePage(this, PageControl, u"Step2ReplaceSheet", u"Step 2 - Select location of files to search",
                               lblStep2Replace, u"lblStep2Replace");
  rbDestProject = Make<TRadioButton>(this, Step2ReplaceSheet, u"rbDestProject", u"&Current open project", 8, 48, 300, 17);
  rbDestProject->SetChecked(true);
  rbDestFolder = Make<TRadioButton>(this, Step2ReplaceSheet, u"rbDestFolder", u"&Disk folder", 8, 72, 300, 17);

  Step3ProjSheet = MakePage(this, PageControl, u"Step3ProjSheet", u"Step 3 - Select units to replace components",
                            lblStep3Proj, u"lblStep3Proj");
  lbModules = Make<TCheckListBox>(this, Step3ProjSheet, u"lbModules", u"", 8, 32, 240, 230);
  // Because the box sorts itself, its indexes do not follow the project's unit order; later code
  // must use the names in the box.
  lbModules->SetSorted(true);
  btSelectAll = Make<TButton>(this, Step3ProjSheet, u"btSelectAll", u"Select All", 256, 32, 85, 25);
  btDeselectAll = Make<TButton>(this, Step3ProjSheet, u"btDeselectAll", u"Deselect All", 256, 64, 85, 25);

  Step3DirSheet = MakePage(this, PageControl, u"Step3DirSheet", u"Step 3 - Select folder to search units", lblStep3Dir,
                           u"lblStep3Dir");
  lblDirectory = Make<TLabel>(this, Step3DirSheet, u"lblDirectory", u"Target &folder:", 8, 40, 100, 16);
  cbDirectory = Make<TComboBox>(this, Step3DirSheet, u"cbDirectory", u"", 8, 58, 240, 21);
  lblDirectory->SetFocusControl(cbDirectory);
  btBrowseDir = Make<TButton>(this, Step3DirSheet, u"btBrowseDir", u"&Browse...", 256, 56, 75, 25);
  chSubDirs = Make<TCheckBox>(this, Step3DirSheet, u"chSubDirs", u"Include &subfolders", 8, 96, 200, 17);

  Step4Sheet = MakePage(this, PageControl, u"Step4Sheet", u"Step 4 - Set advanced options", lblStep4, u"lblStep4");
  chMakeBackup = Make<TCheckBox>(this, Step4Sheet, u"chMakeBackup", u"&Make backup", 8, 32, 200, 17);
  lblBackupDir = Make<TLabel>(this, Step4Sheet, u"lblBackupDir", u"Backup &folder:", 24, 56, 100, 16);
  cbBackupDir = Make<TComboBox>(this, Step4Sheet, u"cbBackupDir", u"", 24, 74, 224, 21);
  lblBackupDir->SetFocusControl(cbBackupDir);
  btBrowseBackup = Make<TButton>(this, Step4Sheet, u"btBrowseBackup", u"&Browse...", 256, 72, 75, 25);
  chWriteLog = Make<TCheckBox>(this, Step4Sheet, u"chWriteLog", u"&Write log", 8, 112, 200, 17);
  chViewLog = Make<TCheckBox>(this, Step4Sheet, u"chViewLog", u"View log after replace", 24, 136, 200, 17);
  lblLogNote = Make<TLabel>(this, Step4Sheet, u"lblLogNote",
                            u"Note: Log file will be placed in project folder or target folder you selected.", 24, 160,
                            310, 32);

  FinalStepSheet = MakePage(this, PageControl, u"FinalStepSheet", u"Step 5 - Start units converting", lblFinalStep,
                            u"lblFinalStep");
  lblInstruction = Make<TLabel>(this, FinalStepSheet, u"lblInstruction",
                                u"Click Back to change the settings or Finish to start.", 8, 32, 330, 16);
  lblSummaryTitle = Make<TLabel>(this, FinalStepSheet, u"lblSummaryTitle", u"Summary:", 8, 56, 100, 16);
  sbSummary = Make<TScrollBox>(this, FinalStepSheet, u"sbSummary", u"", 8, 74, 330, 190);
  lSummary = Make<TLabel>(this, sbSummary, u"lSummary", u"", 0, 0, 310, 180);

  ActionList = new TActionList(this);
  ActionList->SetName(u"ActionList");
  // Ties a caption to a member function. The handler is kept as a member pointer and called on
  // this form, so the action must not outlive the form, which owns it.
  auto makeAction = [&](const char16_t* name, const char16_t* caption, void (TWizardForm::*handler)(TObject*)) {
    auto* action = new TAction(this);
    action->SetName(name);
    action->SetCaption(caption);
    action->SetActionList(ActionList);
    action->OnExecute = [this, handler](TObject* sender) { (this->*handler)(sender); };
    // Each of the three actions refreshes the state of all three and of the option controls;
    // UpdateActions only sets states from what it reads, so repeated calls do no harm.
    action->OnUpdate = [this](TObject* sender) { UpdateActions(sender); };
    return action;
  };
  actBack = makeAction(u"actBack", u"< Back", &TWizardForm::BackClick);
  actNext = makeAction(u"actNext", u"Next >", &TWizardForm::NextClick);
  actFinish = makeAction(u"actFinish", u"Finish", &TWizardForm::FinishClick);
  // The caption is left empty here because the button takes it, with its enabled state, from the
  // action assigned next.
  btBack = Make<TButton>(this, this, u"btBack", u"", 140, 290, 75, 25);
  btBack->SetAction(actBack);
  btNext = Make<TButton>(this, this, u"btNext", u"", 215, 290, 75, 25);
  btNext->SetAction(actNext);
  btNext->SetDefault(true);
  btFinish = Make<TButton>(this, this, u"btFinish", u"", 300, 290, 75, 25);
  btFinish->SetAction(actFinish);
  btCancel = Make<TButton>(this, this, u"btCancel", u"Cancel", 385, 290, 75, 25);
  btCancel->SetModalResult(mrCancel);
  btCancel->SetCancel(true);

  OpenDialog = new TOpenDialog(this);
  OpenDialog->SetName(u"OpenDialog");
  OpenDialog->SetFilter(u"Undo files (*.reu)|*.reu|All files (*.*)|*.*");
  OpenDialog->SetOptions(OpenDialog->Options() | OpenOptions({ofFileMustExist, ofPathMustExist}));

  OnShow = [this](TObject* sender) { FormShow(sender); };
  // Emptying the list makes FillUnitList read the project again at the next showing. FinishClick
  // has already copied the chosen units into the options by then.
  OnClose = [this](TObject*, TCloseAction&) { lbModules->Items().Clear(); };
  rbModeReplace->OnClick = [this](TObject* sender) { ModeClick(sender); };
  rbModeRestore->OnClick = [this](TObject* sender) { ModeClick(sender); };
  btSelectAll->OnClick = [this](TObject*) { lbModules->CheckAll(true); };
  btDeselectAll->OnClick = [this](TObject*) { lbModules->CheckAll(false); };
  // Tells typing from the form's own SetText calls, which raise FSettingBackupDir around
  // themselves. Once the modified flag is set, UpdateBackupDir leaves the folder alone.
  cbBackupDir->OnChange = [this](TObject*) {
    if (!FSettingBackupDir) FBackupDirModified = true;
  };
  btBrowseUndo->OnClick = [this](TObject*) {
    OpenDialog->SetInitialDir(ExtractFilePath(edUndoFile->Text()));
    OpenDialog->SetFileName(edUndoFile->Text());
    if (OpenDialog->Execute()) edUndoFile->SetText(OpenDialog->FileName());
  };
  btBrowseDir->OnClick = [this](TObject*) {
    // The dialog gets the current folder in dir and returns the chosen one there, so the box
    // changes only after a confirmed choice.
    String dir = cbDirectory->Text();
    if (SelectDirectory(u"Select directory", u"", dir, sdNewUIOnly)) cbDirectory->SetText(dir);
  };
  btBrowseBackup->OnClick = [this](TObject*) {
    String dir = cbBackupDir->Text();
    if (SelectDirectory(u"Select directory", u"", dir, sdNewUIOnly)) {
      cbBackupDir->SetText(dir);
      // A browsed folder is as much a choice as a typed one, so it is marked here without relying
      // on OnChange.
      FBackupDirModified = true;
    }
  };
}

TWizardForm::~TWizardForm() = default;

// Numbers the active page for the caption. Pages that are alternatives share a number, and the
// final page takes the total of its mode: 3 when restoring, 5 when replacing.
int TWizardForm::CurStep() const {
  TTabSheet* page = PageControl->ActivePage();
  if (page == Step1Sheet) return 1;
  if (page == Step2RestoreSheet || page == Step2ReplaceSheet) return 2;
  if (page == Step3ProjSheet || page == Step3DirSheet) return 3;
  if (page == Step4Sheet) return 4;
  return RestoreMode() ? kRestoreSteps : StepCount();
}

// The constructor makes seven pages. Less the two that duplicate a step, that leaves 5 for a
// replace, so a page added as a further alternative needs kTabbedPages raised as well.
int TWizardForm::StepCount() const { return RestoreMode() ? kRestoreSteps : PageControl->PageCount() - kTabbedPages; }

void TWizardForm::UpdateCaption() {
  SetCaption(Format(u"%s Migration Wizard - Step %d of %d", {FProductName, CurStep(), StepCount()}));
}

// The mode decides the total, so choosing restore turns "Step 1 of 5" into "Step 1 of 3" at once.
void TWizardForm::ModeClick(TObject*) { UpdateCaption(); }

void TWizardForm::FormShow(TObject*) {
  // No project and a project without a file name both end as an empty name, which disables the
  // project choice and falls back to the folder.
  FProjectName = FProject ? FProject->ProjectFileName() : String();
  rbDestProject->SetEnabled(!FProjectName.empty());
  if (!FProjectName.empty())
    (FReplaceOptions->Dest() == sdProject ? rbDestProject : rbDestFolder)->SetChecked(true);
  else
    rbDestFolder->SetChecked(true);
  cbDirectory->SetText(FReplaceOptions->Directory());
  chSubDirs->SetChecked(FReplaceOptions->IncludeSubDirs());
  chMakeBackup->SetChecked(FReplaceOptions->MakeBackup());
  chWriteLog->SetChecked(FReplaceOptions->WriteLog());
  chViewLog->SetChecked(FReplaceOptions->ViewLog());
  // Without the flag this clearing could pass for an edit, and UpdateBackupDir would then stop
  // proposing a folder.
  FSettingBackupDir = true;
  cbBackupDir->SetText(String());
  FSettingBackupDir = false;
  // Each showing starts at the first page. The caption comes after it, because CurStep reads the
  // active page.
  PageControl->SetActivePage(Step1Sheet);
  UpdateCaption();
}

void TWizardForm::Message(const String& text) {
  Application().MessageBox(text, FReplaceOptions->Caption(), MB_OK | MB_ICONINFORMATION);
}

// Moves one step forward, or stays on the page, reports the problem and puts the focus on the
// control to correct. What the next page displays is filled in before the switch. The page is read
// once at the top, so a switch made here can't trigger a second branch.
void TWizardForm::NextClick(TObject*) {
  TTabSheet* page = PageControl->ActivePage();
  if (page == Step1Sheet) {
    PageControl->SetActivePage(RestoreMode() ? Step2RestoreSheet : Step2ReplaceSheet);
  } else if (page == Step2RestoreSheet) {
    // UpdateActions enables Next for any text that isn't empty; whether the file exists is tested
    // only here.
    if (FileExists(edUndoFile->Text())) {
      ShowRestoreSummary();
      PageControl->SetActivePage(FinalStepSheet);
    } else {
      Message(Format(u"Undo file \"%s\" does not exist.", {edUndoFile->Text()}));
      edUndoFile->SetFocus();
    }
  } else if (page == Step2ReplaceSheet) {
    if (rbDestProject->Checked()) {
      // Coming back to this page keeps the earlier ticks, because a filled list is not filled
      // again.
      FillUnitList();
      PageControl->SetActivePage(Step3ProjSheet);
    } else {
      PageControl->SetActivePage(Step3DirSheet);
    }
  } else if (page == Step3ProjSheet) {
    bool any = false;
    for (int i = 0; i < lbModules->Count(); ++i) any = any || lbModules->Checked(i);
    if (any) {
      // The target is settled at this point, so the default backup folder can be derived from it
      // before step 4 shows it.
      UpdateBackupDir();
      PageControl->SetActivePage(Step4Sheet);
    } else {
      MessageDlg(u"At least one unit should be selected.", mtInformation, mbOKOnly);
      lbModules->SetFocus();
    }
  } else if (page == Step3DirSheet) {
    if (DirectoryExists(cbDirectory->Text())) {
      UpdateBackupDir();
      PageControl->SetActivePage(Step4Sheet);
    } else {
      Message(Format(u"Target directory \"%s\" does not exist.", {cbDirectory->Text()}));
      cbDirectory->SetFocus();
    }
  } else if (page == Step4Sheet) {
    ShowReplaceSummary();
    PageControl->SetActivePage(FinalStepSheet);
  }
  // Runs after a refused step too, where it just sets the same caption again.
  UpdateCaption();
}

// Keeps no record of the pages visited: where the path forks, it reads the same radio buttons that
// NextClick followed. They sit on earlier pages and can't have changed since, so Back retraces the
// way.
void TWizardForm::BackClick(TObject*) {
  TTabSheet* page = PageControl->ActivePage();
  if (page == Step2RestoreSheet || page == Step2ReplaceSheet)
    PageControl->SetActivePage(Step1Sheet);
  else if (page == Step3ProjSheet || page == Step3DirSheet)
    PageControl->SetActivePage(Step2ReplaceSheet);
  else if (page == Step4Sheet)
    PageControl->SetActivePage(rbDestProject->Checked() ? Step3ProjSheet : Step3DirSheet);
  else if (page == FinalStepSheet)
    PageControl->SetActivePage(RestoreMode() ? Step2RestoreSheet : Step4Sheet);
  UpdateCaption();
}

// Derives every enabled state from the page and the check boxes, so no handler has to keep them in
// step. Back is off on the first page, Next is off on the last, and Finish is on only there.
void TWizardForm::UpdateActions(TObject*) {
  TTabSheet* page = PageControl->ActivePage();
  actBack->SetEnabled(page != Step1Sheet);
  if (page == Step2RestoreSheet)
    actNext->SetEnabled(!edUndoFile->Text().empty());
  else if (page == Step3DirSheet)
    actNext->SetEnabled(!cbDirectory->Text().empty());
  else
    actNext->SetEnabled(page != FinalStepSheet);
  actFinish->SetEnabled(page == FinalStepSheet);
  bool backup = chMakeBackup->Checked();
  lblBackupDir->SetEnabled(backup);
  cbBackupDir->SetEnabled(backup);
  btBrowseBackup->SetEnabled(backup);
  // Disabling the box leaves its tick in place, which is why ShowReplaceSummary tests the write
  // option before the view option.
  chViewLog->SetEnabled(chWriteLog->Checked());
  lblLogNote->SetEnabled(chWriteLog->Checked());
}

void TWizardForm::FillUnitList() {
  // A list that has entries is kept, along with its ticks, until OnClose clears it.
  if (lbModules->Count() > 0 || !FProject) return;
  for (int i = 0; i < FProject->UnitCount(); ++i) {
    String unit = FProject->UnitName(i);
    // Only Pascal units are offered, whatever the case of the extension: "Main.pas" passes,
    // "Main.dfm" does not. The folder is cut off, so the list and the options made from it hold
    // bare file names.
    if (UpperCase(ExtractFileExt(unit)) == u".PAS") lbModules->Items().Add(ExtractFileName(unit));
  }
  lbModules->CheckAll(true);
}

// The folder from which relative backup folders are counted: the project's own, or the one to be
// searched.
String TWizardForm::BaseFolder() const {
  if (rbDestProject->Checked()) {
    String folder = ExtractFilePath(FProjectName);
    // ExtractFilePath leaves the delimiter at the end, and it is cut here: "/work/app/Demo.dpr"
    // gives "/work/app". A name without a folder stays empty.
    return folder.empty() ? folder : folder.substr(0, folder.size() - 1);
  }
  return cbDirectory->Text();
}

// Proposes "RBackup" under the base folder. The proposal follows the target each time step 3 is
// left, so going back and picking another folder updates it, until the folder is edited or browsed
// for.
void TWizardForm::UpdateBackupDir() {
  if (FBackupDirModified) return;
  FSettingBackupDir = true;
  cbBackupDir->SetText(JoinPath(BaseFolder(), kBackupFolderName));
  FSettingBackupDir = false;
}

// Resolves the text of the box to the folder actually used. The summary, FinishClick and SaveState
// go through it, so all three name the same place. With "old" typed and "/work/app" as the target,
// the result is the "old" folder inside it.
String TWizardForm::GetBackupDir() const {
  const String text = cbBackupDir->Text();
  if (!text.empty() && text[0] == kPathDelim) return text;  // an absolute folder
  return JoinPath(BaseFolder(), text);
}

// The text is a copy of the edit box at this moment; NextClick makes it anew each time the final
// page is entered.
void TWizardForm::ShowRestoreSummary() {
  lSummary->SetCaption(String(u"Mode: ") + u"Restore original files from backup\n\n" +
                       Format(u"Undo file: \"%s\"\n\n", {edUndoFile->Text()}));
}

// Builds the text from the controls, not from FReplaceOptions, which still holds the old values
// until FinishClick runs. Choices that don't apply are left out: the backup folder without a
// backup, the units without a project.
void TWizardForm::ShowReplaceSummary() {
  String text = u"Mode: " + Format(u"Replace %s components\n\n", {FReplaceOptions->SourceName()}) + u"Scan destination: ";
  text += rbDestProject->Checked() ? String(u"Current open project\n\n")
                                   : Format(u"Folder \"%s\"\n\n", {cbDirectory->Text()});
  if (chMakeBackup->Checked()) text += Format(u"Backup dir: \"%s\"\n\n", {GetBackupDir()});
  if (chWriteLog->Checked()) {
    text += u"Write log file\n\n";
    if (chViewLog->Checked()) text += u"View log afer replace\n\n";
  }
  if (rbDestProject->Checked()) {
    text += u"Units list:\n";
    for (int i = 0; i < lbModules->Count(); ++i)
      if (lbModules->Checked(i)) text += lbModules->Items()[i] + u"\n";
  }
  lSummary->SetCaption(text);
}

// Copies the controls into the options and ends the dialog. It serves a restore as well, and then
// stores the values of the replace pages just the same.
void TWizardForm::FinishClick(TObject*) {
  TReplaceOptions& opt = *FReplaceOptions;
  if (rbDestProject->Checked()) {
    opt.SetDest(sdProject);
    // Counts down because a deletion shifts the later items: going up, removing item 1 would move
    // item 2 into its place and skip it. What remains in the box is exactly the ticked units.
    for (int i = lbModules->Count() - 1; i >= 0; --i)
      if (!lbModules->Checked(i)) lbModules->Items().Delete(i);
    opt.SetModuleList(Lines(lbModules->Items()));
  } else {
    // The module list is not touched for a folder, so it may still hold names from an earlier run;
    // Dest tells whether it applies.
    opt.SetDest(sdDirectory);
  }
  opt.SetDirectory(cbDirectory->Text());
  opt.SetIncludeSubDirs(chSubDirs->Checked());
  opt.SetMakeBackup(chMakeBackup->Checked());
  opt.SetConnectionDefFileName(GetConnectionDefFileName());
  opt.SetDriverConfFileName(GetDriverConfFileName());
  opt.SetBackupDir(GetBackupDir());
  opt.SetWriteLog(chWriteLog->Checked());
  opt.SetViewLog(chViewLog->Checked());
  // The histories take the text as typed, while the options above received the resolved backup
  // folder.
  AddToHistory(*cbDirectory, cbDirectory->Text());
  AddToHistory(*cbBackupDir, cbBackupDir->Text());
  // Set last, since it makes ShowModal return to the caller, who may then read the options.
  SetModalResult(mrOk);
}

// Puts a new text at the top and drops the oldest beyond ten: an eleventh entry pushes out the
// last. A text already listed keeps its place and is not moved up. Empty texts are ignored.
void TWizardForm::AddToHistory(TCustomComboBox& combo, const String& text) {
  if (text.empty() || combo.Items().IndexOf(text) >= 0) return;
  if (combo.Items().Count() == 0)
    combo.Items().Add(text);
  else
    combo.Items().Insert(0, text);
  while (combo.Items().Count() > kMaxHistory) combo.Items().Delete(combo.Items().Count() - 1);
}

// Restore is 100 and the plain replace is 0; a descendant with more sources overrides this to
// report numbers of its own.
int TWizardForm::GetWizardMode() { return RestoreMode() ? kRestoreMode : 0; }

void TWizardForm::SetLabel2Caption(const String& sourceName, const String& productName) {
  Label2->SetCaption(Format(u"Wizard facilitates converting your application to %s. It replaces all standard %s "
                            u"components to corresponding %s components. You may need to make some changes manually "
                            u"to compile your application successfully.",
                            {productName, sourceName, productName}));
}

// Reads back what SaveState wrote. The present values serve as defaults, so a first run without
// stored entries leaves the position, the mode and the undo file as they are.
void TWizardForm::LoadState(TRegistryIniFile& iniFile, const String& section) {
  SetLeft(iniFile.ReadInteger(section, u"Left", Left()));
  SetTop(iniFile.ReadInteger(section, u"Top", Top()));
  auto loadHistory = [&](TComboBox& combo, const char16_t* ident) {
    TStringList items;
    items.SetText(iniFile.ReadString(section, ident, String()));
    combo.Items().Clear();
    // The limit counts lines read, blank ones included, so a stored text with blanks can give
    // fewer than ten entries.
    for (int i = 0; i < items.Count() && i < kMaxHistory; ++i)
      if (!items[i].empty()) combo.Items().Add(items[i]);
  };
  loadHistory(*cbDirectory, u"DirHistory");
  loadHistory(*cbBackupDir, u"BackDirHistory");
  // The default is replace unless the restore button is the one checked, which also covers a
  // descendant's extra mode, where neither of these two buttons is checked.
  bool replace = iniFile.ReadBool(section, u"ReplaceMode", rbModeReplace->Checked() || !rbModeRestore->Checked());
  (replace ? rbModeReplace : rbModeRestore)->SetChecked(true);
  edUndoFile->SetText(iniFile.ReadString(section, u"LastUndo", edUndoFile->Text()));
}

// Expects the controls to be still filled, since it reads them and not the options. The two
// histories are stored as one text each, one entry per line.
void TWizardForm::SaveState(TRegistryIniFile& iniFile, const String& section) {
  iniFile.WriteInteger(section, u"Left", Left());
  iniFile.WriteInteger(section, u"Top", Top());
  iniFile.WriteString(section, u"DirHistory", Lines(cbDirectory->Items()));
  iniFile.WriteString(section, u"BackDirHistory", Lines(cbBackupDir->Items()));
  // Any replace mode is a replace: the next run opens in it, not in restore mode.
  iniFile.WriteBool(section, u"ReplaceMode", !RestoreMode());
  // The undo file of this run is what the restore page offers next time. Without a backup an empty
  // text is stored, which also clears the file of an earlier run, and Next then stays disabled on
  // that page until one is entered.
  iniFile.WriteString(section, u"LastUndo", chMakeBackup->Checked() ? JoinPath(GetBackupDir(), kUndoFileName) : String());
}

// ---- this library's wizard -------------------------------------------------------------

TMSWizardForm::TMSWizardForm(TComponent* owner) : TWizardForm(owner) {
  // Fits into the gap the base form leaves between its buttons at 176 and 224.
  rbModeReplaceADO = Make<TRadioButton>(this, Step1Sheet, u"rbModeReplaceADO", u"Replace &ADO components", 8, 200, 300, 17);
  // Created last, the button would come last in the tab order. Taking over the place of the
  // restore button puts it between the two, as on the screen.
  rbModeReplaceADO->SetTabOrder(rbModeRestore->TabOrder());
  rbModeReplaceADO->OnClick = [this](TObject* sender) { ModeClick(sender); };
  lbMail = Make<TLabel>(this, Step1Sheet, u"lbMail", u"Migrate from another components", 8, 250, 200, 16);
  lbMail->SetColor(clBlue);
  lbMail->SetCursor(crHandPoint);
  lbMail->OnMouseMove = [this](TObject*, TShiftState, int, int) { lbMail->SetColor(kLinkHotColor); };
  // The link is hot while the mouse moves over it. Movement over the page or the form around it is
  // what turns it blue again, so both get this handler.
  auto cool = [this](TObject*, TShiftState, int, int) { lbMail->SetColor(clBlue); };
  OnMouseMove = cool;
  Step1Sheet->OnMouseMove = cool;
  lbMail->OnClick = [this](TObject*) {
    lbMail->SetColor(clBlue);
    MailTo(kSupportAddress, u"Migrate from another components");
  };
}

void TMSWizardForm::FormShow(TObject* sender) {
  TWizardForm::FormShow(sender);
  rbModeReplace->SetCaption(u"&Replace BDE components");
}

// Adds the ADO mode as 1 between the BDE mode, 0, and restore. The three buttons share one page
// and so exclude one another.
int TMSWizardForm::GetWizardMode() {
  if (rbModeRestore->Checked()) return kRestoreMode;
  return rbModeReplaceADO->Checked() ? 1 : 0;
}

void TMSWizardForm::LoadState(TRegistryIniFile& iniFile, const String& section) {
  TWizardForm::LoadState(iniFile, section);
  // The base stores an ADO run as a plain replace, so this second flag tells the two apart. It is
  // consulted only if the base chose replace; a stored restore is never overridden.
  if (rbModeReplace->Checked() && iniFile.ReadBool(section, u"ReplaceADO", false)) rbModeReplaceADO->SetChecked(true);
}

void TMSWizardForm::SaveState(TRegistryIniFile& iniFile, const String& section) {
  TWizardForm::SaveState(iniFile, section);
  // Written on every save, false included, so that an earlier ADO run doesn't linger after a BDE
  // one.
  iniFile.WriteBool(section, u"ReplaceADO", rbModeReplaceADO->Checked());
}
