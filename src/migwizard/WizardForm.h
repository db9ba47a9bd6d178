// The migration wizard's dialog: step by step it asks whether to migrate or to restore,
// where the files are (the open project or a folder), which units to take, where backups
// go and whether to log, shows a summary, and on Finish fills the shared replace options.
// Its state (position, folder histories, mode, last undo file) is kept next to the options
// in the registry store.
#pragma once

#include "migwizard/CompReplacer.h"
#include "ui/UiForms.h"

class TWizardForm : public TForm {
 public:
  explicit TWizardForm(TComponent* owner);
  ~TWizardForm() override;

  // 1 on the first page, 2 and 3 on either second or third page, 4, and on the final page
  // 3 in restore mode, else 5.
  int CurStep() const;
  // 3 in restore mode, else the number of pages less 2.
  int StepCount() const;
  TReplaceOptions* ReplaceOptions() const { return FReplaceOptions; }
  void SetReplaceOptions(TReplaceOptions* options) { FReplaceOptions = options; }
  const String& ProductName() const { return FProductName; }
  void SetProductName(const String& value) { FProductName = value; }
  // The open project, read when the form is shown (none: folder mode only).
  void SetProject(const TProjectModules* project) { FProject = project; }

  virtual void ShowRestoreSummary();
  virtual void ShowReplaceSummary();
  virtual void LoadState(TRegistryIniFile& iniFile, const String& section);
  virtual void SaveState(TRegistryIniFile& iniFile, const String& section);
  // 100: restore; 0: replace.
  virtual int GetWizardMode();
  virtual void SetLabel2Caption(const String& sourceName, const String& productName);
  virtual String GetConnectionDefFileName() { return String(); }
  virtual String GetDriverConfFileName() { return String(); }

  // The backup folder the run will use: the combo's text when it is absolute, else that
  // text below the project's folder or the target folder.
  String GetBackupDir() const;
  // A non-empty text not yet among the combo's items goes first; more than 10 items drop
  // the last.
  static void AddToHistory(TCustomComboBox& combo, const String& text);

  // Controls, as the form's designer would publish them.
  TImage* Image1;
  TPageControl* PageControl;
  TTabSheet *Step1Sheet, *Step2RestoreSheet, *Step2ReplaceSheet, *Step3ProjSheet, *Step3DirSheet, *Step4Sheet,
      *FinalStepSheet;
  TLabel *lblStep1, *lblWelcome, *Label2, *lblCopyNote;
  TRadioButton *rbModeReplace, *rbModeRestore;
  TLabel *lblStep2Restore, *lblUndoFile, *lblUndoNote;
  TEdit* edUndoFile;
  TButton* btBrowseUndo;
  TLabel* lblStep2Replace;
  TRadioButton *rbDestProject, *rbDestFolder;
  TLabel* lblStep3Proj;
  TCheckListBox* lbModules;
  TButton *btSelectAll, *btDeselectAll;
  TLabel *lblStep3Dir, *lblDirectory;
  TComboBox* cbDirectory;
  TButton* btBrowseDir;
  TCheckBox* chSubDirs;
  TLabel *lblStep4, *lblBackupDir, *lblLogNote;
  TCheckBox* chMakeBackup;
  TComboBox* cbBackupDir;
  TButton* btBrowseBackup;
  TCheckBox *chWriteLog, *chViewLog;
  TLabel *lblFinalStep, *lblInstruction, *lblSummaryTitle, *lSummary;
  TScrollBox* sbSummary;
  TButton *btBack, *btNext, *btFinish, *btCancel;
  TActionList* ActionList;
  TAction *actBack, *actNext, *actFinish;
  TOpenDialog* OpenDialog;

 protected:
  virtual void FormShow(TObject* sender);
  bool RestoreMode() const { return rbModeRestore->Checked(); }
  void UpdateCaption();
  void ModeClick(TObject* sender);

 private:
  void NextClick(TObject* sender);
  void BackClick(TObject* sender);
  void FinishClick(TObject* sender);
  void UpdateActions(TObject* sender);
  void FillUnitList();
  void UpdateBackupDir();
  String BaseFolder() const;
  void Message(const String& text);

  String FProjectName;
  String FProductName;
  TReplaceOptions* FReplaceOptions = nullptr;
  bool FBackupDirModified = false;
  bool FSettingBackupDir = false;
  const TProjectModules* FProject = nullptr;
};

// This library's wizard: a third mode for ADO and a link to write to support.
class TMSWizardForm : public TWizardForm {
 public:
  explicit TMSWizardForm(TComponent* owner);

  // 100: restore; 1: ADO; 0: BDE.
  int GetWizardMode() override;
  // Also keeps which replace mode ran, so the next run opens in it.
  void LoadState(TRegistryIniFile& iniFile, const String& section) override;
  void SaveState(TRegistryIniFile& iniFile, const String& section) override;

  static constexpr TColor kLinkHotColor = 4227327;  // hex 40807F
  static constexpr char16_t kSupportAddress[] = u"support@quarrix.com";

  TRadioButton* rbModeReplaceADO;
  TLabel* lbMail;

 protected:
  void FormShow(TObject* sender) override;
};
