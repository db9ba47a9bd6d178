/*
 * Plays the user against a form. An input method checks that its target can take the input, then
 * runs the action through Input, which sends exceptions to the application's handler and
 * afterwards delivers messages and runs idle work. A refusal made before Input reaches the caller
 * directly, while one made inside it goes to HandleException first. Queued answers, file names and
 * modal steps live in TUiPromptScript and Application, which drivers share, so both the
 * constructor and the destructor empty them.
 */
#include "ui/UiDriver.h"

namespace {

// A named button reads "btOk (TButton)"; one without a name reads "TButton".
String Describe(const TComponent& c) {
  return c.Name().empty() ? c.ClassName() : c.Name() + u" (" + c.ClassName() + u")";
}

[[noreturn]] void Refuse(const TComponent& c, const String& why) { throw EUiScriptError(Describe(c) + u": " + why); }

}  // namespace

TUiDriver::TUiDriver() {
  TUiPromptScript::Instance().Clear();
  Application().ClearScripts();
}

TUiDriver::~TUiDriver() {
  TUiPromptScript::Instance().Clear();
  Application().ClearScripts();
}

// HandleException is called inside the catch block, while the exception is still the current one.
// When it returns, messages and idle work run after a failed input just as after a good one.
void TUiDriver::Input(TObject* sender, const std::function<void()>& input) {
  try {
    input();
  } catch (...) {
    Application().HandleException(sender);
  }
  Application().ProcessMessages();
  Application().Idle();
}

void TUiDriver::RequireShowing(const TControl& control) const {
  if (!control.Showing()) Refuse(control, u"not showing");
  if (!control.EnabledInParents()) Refuse(control, u"disabled");
}

void TUiDriver::RequireFocusable(const TWinControl& control) const {
  RequireShowing(control);
  if (!control.CanFocus()) Refuse(control, u"cannot take the focus");
}

// Reads the active control back after the move, because an OnExit handler may keep the focus where
// it was. The form itself counts as focused without a move, so that a key can be sent to a form
// with no active control.
bool TUiDriver::FocusForInput(TWinControl& control) {
  TCustomForm* form = control.ParentForm();
  if (form->ActiveControl() != &control && &control != form) form->SetActiveControl(&control);
  return form->ActiveControl() == &control || &control == form;
}

void TUiDriver::Focus(TWinControl& control) {
  RequireFocusable(control);
  Input(&control, [&] { FocusForInput(control); });
}

void TUiDriver::Type(TWinControl& control, const String& text) {
  RequireFocusable(control);
  // These checks stand outside Input so that a refusal is thrown straight to the caller, before
  // the focus moves.
  auto* edit = dynamic_cast<TCustomEdit*>(&control);
  auto* combo = dynamic_cast<TCustomComboBox*>(&control);
  if (!edit && !combo) Refuse(control, u"takes no typing");
  if (edit && edit->ReadOnly()) Refuse(control, u"read-only");
  if (combo && !combo->Editable()) Refuse(control, u"a fixed list: pick an item");
  Input(&control, [&] {
    if (!FocusForInput(control)) return;
    auto type = [&](const String& s) {
      if (edit) edit->TypeText(s);
      else combo->TypeText(s);
    };
    // An empty text has no prefixes for the loop below, so it needs a call of its own to empty the
    // control.
    if (text.empty()) type(String());
    // Each call passes the whole text so far: "abc" goes in as "a", "ab", "abc", so the first call
    // already replaces the old content.
    for (size_t n = 1; n <= text.size(); ++n) type(text.substr(0, n));
  });
}

void TUiDriver::Leave(TWinControl& control) {
  RequireFocusable(control);
  Input(&control, [&] {
    if (!FocusForInput(control)) return;
    control.ParentForm()->SelectNext(&control, true, true);
  });
}

void TUiDriver::Click(TControl& control) {
  RequireShowing(control);
  Input(&control, [&] {
    // A control that is no tab stop, such as a label, is clicked with the focus left where it is.
    if (auto* w = dynamic_cast<TWinControl*>(&control); w && w->TabStop() && w->CanFocus())
      if (!FocusForInput(*w)) return;
    control.UserClick();
  });
}

void TUiDriver::Check(TControl& box, bool checked) {
  // Refuse does not return, so now has a value whenever the comparison below is reached.
  bool now;
  if (auto* c = dynamic_cast<TCheckBox*>(&box)) now = c->Checked();
  else if (auto* r = dynamic_cast<TRadioButton*>(&box)) now = r->Checked();
  else Refuse(box, u"neither a check box nor a radio button");
  if (now != checked) Click(box);
}

void TUiDriver::DropDown(TCustomComboBox& combo) {
  RequireFocusable(combo);
  Input(&combo, [&] {
    if (!FocusForInput(combo)) return;
    // SetDroppedDown ignores a call that changes nothing, so an open list is closed first;
    // otherwise OnDropDown would not fire again.
    combo.SetDroppedDown(false);
    combo.SetDroppedDown(true);
  });
}

void TUiDriver::Pick(TCustomComboBox& combo, int index) {
  RequireFocusable(combo);
  Input(&combo, [&] {
    if (!FocusForInput(combo)) return;
    combo.SetDroppedDown(true);
    // Checked after the drop-down, since an OnDropDown handler may be what fills the list.
    if (index < 0 || index >= combo.Items().Count()) Refuse(combo, u"has no item " + IntToStr(index));
    combo.PickItem(index);
  });
}

void TUiDriver::Pick(TCustomComboBox& combo, const String& item) {
  RequireFocusable(combo);
  Input(&combo, [&] {
    if (!FocusForInput(combo)) return;
    combo.SetDroppedDown(true);
    // Looked up after the drop-down for the same reason: the item may have been added by the
    // handler.
    int index = combo.Items().IndexOf(item);
    if (index < 0) Refuse(combo, u"has no item \"" + item + u"\"");
    combo.PickItem(index);
  });
}

void TUiDriver::Pick(TListBox& list, int index) {
  RequireFocusable(list);
  if (index < 0 || index >= list.Count()) Refuse(list, u"has no item " + IntToStr(index));
  Input(&list, [&] {
    if (FocusForInput(list)) list.ClickItem(index);
  });
}

void TUiDriver::CheckItem(TCheckListBox& list, int index, bool checked) {
  RequireFocusable(list);
  if (index < 0 || index >= list.Count()) Refuse(list, u"has no item " + IntToStr(index));
  Input(&list, [&] {
    // ClickCheck toggles, so clicking an item already in the wanted state would undo it.
    if (FocusForInput(list) && list.Checked(index) != checked) list.ClickCheck(index);
  });
}

void TUiDriver::SelectPage(TPageControl& pages, int index) {
  RequireShowing(pages);
  if (index < 0 || index >= pages.PageCount()) Refuse(pages, u"has no page " + IntToStr(index));
  // Must follow the range check, as Pages raises EListError for a bad index.
  if (!pages.Pages(index)->TabVisible()) Refuse(pages, u"shows no tab for page " + IntToStr(index));
  Input(&pages, [&] { pages.SelectPage(index); });
}

void TUiDriver::Key(TWinControl& control, uint16_t key, TShiftState shift) {
  RequireFocusable(control);
  Input(&control, [&] {
    if (!FocusForInput(control)) return;
    TCustomForm* form = control.ParentForm();
    uint16_t k = key;
    // With KeyPreview the form sees the key first and can zero it, which also keeps it from the
    // control. The step is skipped when the form is the target, or its handler would run twice.
    if (form->KeyPreview() && form != &control && form->OnKeyDown) form->OnKeyDown(form, k, shift);
    if (k != 0 && control.OnKeyDown) control.OnKeyDown(&control, k, shift);
    if (k == 0) return;
    if (k == VK_RETURN) {
      auto* button = dynamic_cast<TButton*>(&control);
      // A focused button takes Enter ahead of the form's default button.
      if (!button) button = form->DefaultButton();
      if (button) button->Click();
    } else if (k == VK_ESCAPE) {
      if (TButton* button = form->CancelButton()) button->Click();
    } else if (k == VK_TAB) {
      // Shift+Tab moves backwards.
      form->SelectNext(&control, (shift & ssShift) == 0, true);
    }
    // The key comes up in whichever control has the focus by then.
    if (TWinControl* now = form->ActiveControl(); now && now->OnKeyUp) now->OnKeyUp(now, k, shift);
  });
}

void TUiDriver::PressEnter(TCustomForm& form) {
  Key(form.ActiveControl() ? *form.ActiveControl() : form, VK_RETURN);
}

void TUiDriver::PressEscape(TCustomForm& form) {
  Key(form.ActiveControl() ? *form.ActiveControl() : form, VK_ESCAPE);
}

void TUiDriver::MouseMove(TControl& control) {
  // Being enabled is not required here, unlike for a click.
  if (!control.Showing()) Refuse(control, u"not showing");
  Input(&control, [&] {
    if (control.OnMouseMove) control.OnMouseMove(&control, 0, control.Width() / 2, control.Height() / 2);
  });
}

void TUiDriver::ClickMenu(TMenuItem& item) {
  // The whole chain of parents is checked here because TMenuItem::Click looks just at the item's
  // own Enabled.
  for (const TMenuItem* i = &item; i; i = i->Parent()) {
    if (!i->Visible()) Refuse(item, u"not visible");
    if (!i->Enabled()) Refuse(item, u"disabled");
  }
  Input(&item, [&] { item.Click(); });
}

void TUiDriver::CloseForm(TCustomForm& form) {
  if (!form.Visible()) Refuse(form, u"not showing");
  Input(&form, [&] { form.Close(); });
}

void TUiDriver::WhenModal(std::vector<TModalStep> steps, const String& formName) {
  Application().QueueModalScript(std::move(steps), formName);
}

void TUiDriver::Answer(TModalResult result) {
  // Wrapped in a function that ignores the prompt, so fixed and computed answers share one queue
  // and keep their order.
  TUiPromptScript::Instance().QueueAnswer([result](const TUiPrompt&) { return result; });
}

void TUiDriver::Answer(TUiPromptScript::TAnswerer answerer) {
  TUiPromptScript::Instance().QueueAnswer(std::move(answerer));
}

void TUiDriver::AnswerFile(const String& fileName) { TUiPromptScript::Instance().QueueFile(fileName); }

// An empty optional stands for a cancelled dialog and takes its turn among the queued file names.
void TUiDriver::CancelFile() { TUiPromptScript::Instance().QueueFile(std::nullopt); }

const std::vector<TUiPrompt>& TUiDriver::Prompts() const { return TUiPromptScript::Instance().Prompts(); }
int TUiDriver::PendingAnswers() const { return TUiPromptScript::Instance().PendingAnswers(); }
int TUiDriver::PendingFiles() const { return TUiPromptScript::Instance().PendingFiles(); }
int TUiDriver::PendingModalScripts() const { return Application().PendingModalScripts(); }
