/*
 * Asks for a yes before the project is touched, and remembers when the question is no longer
 * wanted. ConfirmSave reads the stored flag first and builds the dialog only if the flag still
 * allows it; it then fills in the texts, shows the form modally and turns the answer into its
 * result.
 */
#include "migwizard/SaveWarn.h"

#include "os/OsRegistry.h"

namespace {
constexpr char16_t kRegistryKey[] = u"Software\\Quarrix";
constexpr char16_t kQuestionIcon[] = u"IDI_QUESTION";
}  // namespace

TSaveWarnForm::TSaveWarnForm(TComponent* owner) : TForm(owner) {
  SetName(u"SaveWarnForm");
  SetClientWidth(302);
  SetClientHeight(143);
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  auto make = [this](auto* control, const char16_t* name, const String& caption, int left, int top, int width,
                     int height) {
    control->SetName(name);
    control->SetParent(this);
    control->SetBounds(left, top, width, height);
    // An empty caption is skipped; lblNote and lblWarn get theirs from ConfirmSave before the form
    // is shown.
    if (!caption.empty()) control->SetCaption(caption);
    return control;
  };
  imgQuestion = make(new TImage(this), u"imgQuestion", u"", 12, 12, 32, 32);
  imgQuestion->Picture().SetName(kQuestionIcon);
  lblWarn = make(new TLabel(this), u"lblWarn", u"", 56, 12, 236, 32);
  lblWarn->SetWordWrap(true);
  lblNoteTitle = make(new TLabel(this), u"lblNoteTitle", u"Note:", 56, 52, 30, 16);
  lblNote = make(new TLabel(this), u"lblNote", u"", 90, 52, 200, 16);
  chkDontAsk = make(new TCheckBox(this), u"chkDontAsk", u"&Don't ask me this again", 56, 76, 200, 17);
  btYes = make(new TButton(this), u"btYes", u"&Yes", 136, 108, 75, 25);
  btYes->SetDefault(true);
  btYes->SetModalResult(mrYes);
  btNo = make(new TButton(this), u"btNo", u"&No", 218, 108, 75, 25);
  btNo->SetCancel(true);
  btNo->SetModalResult(mrNo);
}

bool ConfirmSave(const String& caption, bool project, const String& productName, bool restore) {
  // Restoring with project set gives "RestoreProjWarn", so silencing one kind leaves the other
  // three asking.
  String flag = String(restore ? u"Restore" : u"Replace") + (project ? u"ProjWarn" : u"DirWarn");
  TRegistryIniFile ini(String(kRegistryKey) + u"\\" + productName);
  // The default of true makes a missing flag ask.
  if (!ini.ReadBool(caption, flag, true)) return true;
  std::unique_ptr<TSaveWarnForm> form = std::make_unique<TSaveWarnForm>(nullptr);
  form->SetCaption(caption);
  form->lblNote->SetCaption(project && !restore ? u"Project forms will be hidden." : u"Current project will be closed.");
  form->lblWarn->SetCaption(restore ? u"Old files will be restored from backup. Continue?"
                                    : u"Current project will be saved. Continue?");
  // Closing the dialog in some other way counts as No, and a ticked box is then ignored.
  if (form->ShowModal() != mrYes) return false;
  ini.WriteBool(caption, flag, !form->chkDontAsk->Checked());
  return true;
}
