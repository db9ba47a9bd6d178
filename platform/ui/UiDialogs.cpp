/*
 * Turns message boxes and file dialogs into lookups in one shared script object. The entry
 * functions fill a TUiPrompt and hand it to TUiPromptScript, which keeps two separate first-in,
 * first-out queues, one for message answers and one for file answers, plus a record of the prompts
 * in the order they finished. Answers must therefore be queued before the code that opens the box
 * runs. File answers come back to the caller, which checks them against the disk before changing
 * its own state.
 */
#include "ui/UiDialogs.h"

#include <algorithm>
#include <filesystem>

namespace {

std::filesystem::path PathOf(const String& name) { return std::filesystem::path(StringToUtf8(name)); }

}  // namespace

TModalResult ModalResultOf(TMsgDlgBtn button) {
  switch (button) {
    case mbYes: return mrYes;
    case mbNo: return mrNo;
    case mbOK: return mrOk;
    case mbCancel: return mrCancel;
    case mbAbort: return mrAbort;
    case mbRetry: return mrRetry;
    case mbIgnore: return mrIgnore;
    case mbAll: return mrAll;
    case mbNoToAll: return mrNoToAll;
    case mbYesToAll: return mrYesToAll;
    case mbClose: return mrClose;
    case mbHelp: break;
  }
  // Reached for mbHelp, which has no result of its own. MessageDlg relies on mrNone here to tell
  // that a button does not close the box.
  return mrNone;
}

TUiPromptScript& TUiPromptScript::Instance() {
  // Allocated once and not deleted, so the script stays usable even while other static objects are
  // destroyed at exit.
  static TUiPromptScript* script = new TUiPromptScript();
  return *script;
}

void TUiPromptScript::Clear() {
  answers_.clear();
  files_.clear();
  prompts_.clear();
}

// The prompt is recorded on each path, also before a throw, so the record still shows the box that
// failed. The text is copied first because the prompt is moved into the record.
int TUiPromptScript::AskMessage(TUiPrompt prompt, const std::vector<int>& allowed) {
  if (allowed.size() == 1) {
    prompt.Answer = allowed.front();
    prompts_.push_back(std::move(prompt));
    return allowed.front();
  }
  if (answers_.empty()) {
    String text = prompt.Text;
    prompts_.push_back(std::move(prompt));
    throw EUiScriptError(u"No answer scripted for the message \"" + text + u"\"");
  }
  TAnswerer answerer = std::move(answers_.front());
  // Removed before the answerer runs, so an answerer that opens another message box takes the next
  // queued answer instead of its own. That inner prompt is also recorded before this one.
  answers_.pop_front();
  int answer = answerer(prompt);
  prompt.Answer = answer;
  String text = prompt.Text;
  prompts_.push_back(std::move(prompt));
  if (std::find(allowed.begin(), allowed.end(), answer) == allowed.end())
    throw EUiScriptError(u"The answer " + IntToStr(answer) + u" is no button of the message \"" + text + u"\"");
  return answer;
}

// An empty queue raises an error, while a queued empty optional is a cancel: it is consumed,
// recorded with Answer 0 and returned as no value.
std::optional<String> TUiPromptScript::AskFile(TUiPrompt prompt) {
  if (files_.empty()) {
    String title = prompt.Text;
    prompts_.push_back(std::move(prompt));
    throw EUiScriptError(u"No file scripted for the dialog \"" + title + u"\"");
  }
  std::optional<String> answer = std::move(files_.front());
  files_.pop_front();
  prompt.Answer = answer ? 1 : 0;
  if (answer) prompt.AnswerText = *answer;
  prompts_.push_back(std::move(prompt));
  return answer;
}

int MessageDlg(const String& msg, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) {
  (void)helpContext;
  TUiPrompt prompt;
  prompt.Kind = pkMessageDlg;
  prompt.Text = msg;
  prompt.Caption = Application().Title();
  prompt.DlgType = type;
  prompt.Buttons = buttons;
  std::vector<int> allowed;
  // Collects results in enum order. For mbYesNo the mask is 3 (bits 0 and 1), which gives mrYes
  // and mrNo.
  for (int b = mbYes; b <= mbClose; ++b)
    if ((buttons & (1u << b)) != 0 && ModalResultOf(static_cast<TMsgDlgBtn>(b)) != mrNone)
      allowed.push_back(ModalResultOf(static_cast<TMsgDlgBtn>(b)));
  // Thrown for a mask of 0 or one holding only mbHelp, before anything is recorded.
  if (allowed.empty()) throw EInvalidOperation(u"A message box needs a button that closes it");
  return TUiPromptScript::Instance().AskMessage(std::move(prompt), allowed);
}

void ShowMessage(const String& msg) {
  TUiPrompt prompt;
  prompt.Kind = pkShowMessage;
  prompt.Text = msg;
  prompt.Caption = Application().Title();
  prompt.Buttons = mbOKOnly;
  TUiPromptScript::Instance().AskMessage(std::move(prompt), {mrOk});
}

const TEnumInfo& TOpenOptionInfo() {
  // The names must keep the order of the TOpenOption enum, since a name's position matches its
  // bit: ofFileMustExist is the tenth name and bit 9.
  static const TEnumInfo info(
      u"TOpenOption",
      {u"ofReadOnly", u"ofOverwritePrompt", u"ofHideReadOnly", u"ofNoChangeDir", u"ofShowHelp", u"ofNoValidate",
       u"ofAllowMultiSelect", u"ofExtensionDifferent", u"ofPathMustExist", u"ofFileMustExist", u"ofCreatePrompt",
       u"ofShareAware", u"ofNoReadOnlyReturn", u"ofNoTestFileCreate", u"ofNoNetworkButton", u"ofNoLongNames",
       u"ofOldStyleDialog", u"ofNoDereferenceLinks", u"ofEnableIncludeNotify", u"ofEnableSizing",
       u"ofDontAddToRecent", u"ofForceShowHidden"});
  return info;
}

RTL_DEFINE_CLASS(TOpenDialog, TComponent, [](TComponent* owner) { return new TOpenDialog(owner); },
                 StrProp(u"Title", &TOpenDialog::Title, &TOpenDialog::SetTitle),
                 StrProp(u"Filter", &TOpenDialog::Filter, &TOpenDialog::SetFilter),
                 IntProp(u"FilterIndex", &TOpenDialog::FilterIndex, &TOpenDialog::SetFilterIndex, 1),
                 StrProp(u"FileName", &TOpenDialog::FileName, &TOpenDialog::SetFileName),
                 StrProp(u"InitialDir", &TOpenDialog::InitialDir, &TOpenDialog::SetInitialDir),
                 StrProp(u"DefaultExt", &TOpenDialog::DefaultExt, &TOpenDialog::SetDefaultExt),
                 SetProp(u"Options", TOpenOptionInfo(), &TOpenDialog::Options, &TOpenDialog::SetOptions,
                         OpenOptions({ofHideReadOnly, ofEnableSizing})))
RTL_DEFINE_CLASS(TSaveDialog, TOpenDialog, [](TComponent* owner) { return new TSaveDialog(owner); })

TOpenDialog::TOpenDialog(TComponent* owner) : TComponent(owner) {}

bool TOpenDialog::Execute() {
  TUiPrompt prompt;
  prompt.Kind = Kind();
  prompt.Text = title_;
  prompt.Caption = initialDir_;
  prompt.Flags = options_;
  prompt.Filter = filter_;
  prompt.FileName = fileName_;
  std::optional<String> chosen = TUiPromptScript::Instance().AskFile(std::move(prompt));
  if (!chosen) return false;
  std::error_code ec;
  // The error_code overload reports a missing file as false instead of throwing a filesystem
  // error. A folder fails this test too.
  if ((options_ & (1u << ofFileMustExist)) != 0 && !std::filesystem::is_regular_file(PathOf(*chosen), ec))
    throw EUiScriptError(u"The scripted file " + *chosen + u" does not exist");
  if ((options_ & (1u << ofPathMustExist)) != 0) {
    std::filesystem::path folder = PathOf(*chosen).parent_path();
    // A bare name such as "report.txt" has an empty parent path, so there is no folder to check.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
      throw EUiScriptError(u"The folder of the scripted file " + *chosen + u" does not exist");
  }
  // Set only after the checks, so a cancel or a throw leaves the previous FileName and Files as
  // they were.
  fileName_ = *chosen;
  files_.Clear();
  files_.Add(*chosen);
  return true;
}

bool SelectDirectory(const String& caption, const String& root, String& directory, uint32_t options) {
  TUiPrompt prompt;
  prompt.Kind = pkSelectDirectory;
  prompt.Text = caption;
  prompt.Caption = root;
  prompt.Flags = options;
  prompt.FileName = directory;
  std::optional<String> chosen = TUiPromptScript::Instance().AskFile(std::move(prompt));
  if (!chosen) return false;
  std::error_code ec;
  // Checked whatever the options say; directory keeps its old value on a cancel or a throw.
  if (!std::filesystem::is_directory(PathOf(*chosen), ec))
    throw EUiScriptError(u"The scripted folder " + *chosen + u" does not exist");
  directory = *chosen;
  return true;
}
