// Headless form toolkit: message boxes and the open, save and folder dialogs.
// Nothing is shown: each box or dialog is recorded as a TUiPrompt and answered
// from what the test scripted (TUiDriver::Answer, AnswerFile, CancelFile).
// A message box with a single button answers itself and takes no scripted
// answer; any other prompt without a scripted answer raises EUiScriptError. Stands in for
// the host's Dialogs unit, FileCtrl's SelectDirectory and the Windows
// MessageBox.
#pragma once

#include <optional>

#include "ui/UiControls.h"

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp, mbClose };
// Bit mask over TMsgDlgBtn.
using TMsgDlgButtons = uint32_t;
constexpr TMsgDlgButtons MsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
  TMsgDlgButtons mask = 0;
  for (TMsgDlgBtn b : buttons) mask |= 1u << b;
  return mask;
}
inline constexpr TMsgDlgButtons mbYesNo = MsgDlgButtons({mbYes, mbNo});
inline constexpr TMsgDlgButtons mbYesNoCancel = MsgDlgButtons({mbYes, mbNo, mbCancel});
inline constexpr TMsgDlgButtons mbOKCancel = MsgDlgButtons({mbOK, mbCancel});
inline constexpr TMsgDlgButtons mbAbortRetryIgnore = MsgDlgButtons({mbAbort, mbRetry, mbIgnore});
inline constexpr TMsgDlgButtons mbOKOnly = MsgDlgButtons({mbOK});
// The modal result a button answers.
TModalResult ModalResultOf(TMsgDlgBtn button);

// Windows MessageBox flags and answers.
inline constexpr uint32_t MB_OK = 0x00;
inline constexpr uint32_t MB_OKCANCEL = 0x01;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x02;
inline constexpr uint32_t MB_YESNOCANCEL = 0x03;
inline constexpr uint32_t MB_YESNO = 0x04;
inline constexpr uint32_t MB_RETRYCANCEL = 0x05;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;

enum TUiPromptKind { pkMessageDlg, pkShowMessage, pkMessageBox, pkException, pkOpenDialog, pkSaveDialog, pkSelectDirectory };

// One message box or file dialog as it was asked, with its answer.
struct TUiPrompt {
  TUiPromptKind Kind = pkMessageDlg;
  String Text;     // the message; a file dialog's title
  String Caption;  // MessageBox's caption; a dialog's initial folder
  TMsgDlgType DlgType = mtCustom;
  TMsgDlgButtons Buttons = 0;
  uint32_t Flags = 0;  // MessageBox flags; a file dialog's options
  String Filter;       // file dialogs
  String FileName;     // a file dialog's file name when it opened
  int Answer = 0;      // the modal result or ID*; for dialogs 1 (chosen) or 0 (cancelled)
  String AnswerText;   // the file or folder chosen
};

int MessageDlg(const String& msg, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext = 0);
void ShowMessage(const String& msg);

// Open dialog options (bit numbers of TOpenDialog::Options).
enum TOpenOption {
  ofReadOnly, ofOverwritePrompt, ofHideReadOnly, ofNoChangeDir, ofShowHelp, ofNoValidate, ofAllowMultiSelect,
  ofExtensionDifferent, ofPathMustExist, ofFileMustExist, ofCreatePrompt, ofShareAware, ofNoReadOnlyReturn,
  ofNoTestFileCreate, ofNoNetworkButton, ofNoLongNames, ofOldStyleDialog, ofNoDereferenceLinks, ofEnableIncludeNotify,
  ofEnableSizing, ofDontAddToRecent, ofForceShowHidden
};
const TEnumInfo& TOpenOptionInfo();
constexpr uint32_t OpenOptions(std::initializer_list<TOpenOption> options) {
  uint32_t mask = 0;
  for (TOpenOption o : options) mask |= 1u << o;
  return mask;
}

// An open dialog. Execute takes the next scripted file answer: a name (true,
// FileName and Files set) or a cancel (false). With ofFileMustExist (or
// ofPathMustExist) a scripted file (or its folder) that does not exist raises
// EUiScriptError, as the real dialog would not let it be chosen.
class TOpenDialog : public TComponent {
  RTL_PUBLISHED(TOpenDialog)
 public:
  explicit TOpenDialog(TComponent* owner);
  const String& Title() const { return title_; }
  void SetTitle(const String& v) { title_ = v; }
  const String& Filter() const { return filter_; }
  void SetFilter(const String& v) { filter_ = v; }
  int FilterIndex() const { return filterIndex_; }
  void SetFilterIndex(int v) { filterIndex_ = v; }
  const String& FileName() const { return fileName_; }
  void SetFileName(const String& v) { fileName_ = v; }
  const String& InitialDir() const { return initialDir_; }
  void SetInitialDir(const String& v) { initialDir_ = v; }
  const String& DefaultExt() const { return defaultExt_; }
  void SetDefaultExt(const String& v) { defaultExt_ = v; }
  uint32_t Options() const { return options_; }
  void SetOptions(uint32_t v) { options_ = v; }
  TStrings& Files() { return files_; }
  virtual bool Execute();

 protected:
  virtual TUiPromptKind Kind() const { return pkOpenDialog; }

 private:
  String title_, filter_, fileName_, initialDir_, defaultExt_;
  int filterIndex_ = 1;
  uint32_t options_ = OpenOptions({ofHideReadOnly, ofEnableSizing});
  TStringList files_;
};

class TSaveDialog : public TOpenDialog {
  RTL_PUBLISHED(TSaveDialog)
 public:
  using TOpenDialog::TOpenDialog;

 protected:
  TUiPromptKind Kind() const override { return pkSaveDialog; }
};

enum TSelectDirExtOpt { sdNewFolder, sdShowEdit, sdShowShares, sdNewUI, sdShowFiles, sdValidateDir };
inline constexpr uint32_t sdNewUIOnly = 1u << sdNewUI;

// The folder selection: the next scripted file answer. A chosen folder must
// exist (EUiScriptError otherwise); it is put into Directory.
bool SelectDirectory(const String& caption, const String& root, String& directory, uint32_t options = sdNewUIOnly);

// The scripted answers and the record of what was asked (UiDriver.h fills and
// reads them).
class TUiPromptScript {
 public:
  using TAnswerer = std::function<int(const TUiPrompt& prompt)>;
  static TUiPromptScript& Instance();

  void QueueAnswer(TAnswerer answer) { answers_.push_back(std::move(answer)); }
  // A file or folder (a value) or a cancel (none).
  void QueueFile(std::optional<String> fileName) { files_.push_back(std::move(fileName)); }
  int PendingAnswers() const { return static_cast<int>(answers_.size()); }
  int PendingFiles() const { return static_cast<int>(files_.size()); }
  const std::vector<TUiPrompt>& Prompts() const { return prompts_; }
  void Clear();

  // A message box: the scripted answer, checked against the buttons offered
  // (EUiScriptError when it is none of them); a single button answers itself
  // without taking one.
  int AskMessage(TUiPrompt prompt, const std::vector<int>& allowed);
  // A file dialog: the scripted file, or none for a cancel.
  std::optional<String> AskFile(TUiPrompt prompt);

 private:
  std::deque<TAnswerer> answers_;
  std::deque<std::optional<String>> files_;
  std::vector<TUiPrompt> prompts_;
};
