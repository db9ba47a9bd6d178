// Headless form toolkit: the driver tests use in place of a user. Each input
// goes the way a user's would: it needs a control that is showing and enabled
// (EUiScriptError otherwise), moves the focus as a click or a key would, fires
// the events, and hands any exception an event handler raises to
// Application().HandleException, as the message loop does; then posted
// messages are delivered and actions updated. See UiForms.h for an example.
#pragma once

#include "ui/UiDialogs.h"
#include "ui/UiMenus.h"
#include "ui/UiStdCtrls.h"

class TUiDriver {
 public:
  // Starts from an empty script: no queued answers or modal steps, no prompts
  // recorded. The destructor clears them again.
  TUiDriver();
  ~TUiDriver();
  TUiDriver(const TUiDriver&) = delete;
  TUiDriver& operator=(const TUiDriver&) = delete;

  // Focuses the control (the previous one gets OnExit, this one OnEnter).
  void Focus(TWinControl& control);
  // Focuses an edit or editable combo box and types Text in place of what it
  // held, one character at a time (OnChange after each; once for an empty Text).
  void Type(TWinControl& control, const String& text);
  // Moves the focus from Control to the next control in tab order (OnExit).
  void Leave(TWinControl& control);
  // A mouse click: focuses a control that takes the focus (a tab stop), then
  // clicks it. When the focus cannot move (an OnExit raised) there is no click.
  void Click(TControl& control);
  // Checks or unchecks a check box or radio button by clicking it when its
  // state differs.
  void Check(TControl& box, bool checked = true);
  // Drops a combo box's list down (OnDropDown, OnPopup); again when it is down.
  void DropDown(TCustomComboBox& combo);
  // Drops the list down when it is not, then picks the item (by index, or the
  // item equal to Item after the drop-down ran).
  void Pick(TCustomComboBox& combo, int index);
  void Pick(TCustomComboBox& combo, const String& item);
  void Pick(TListBox& list, int index);
  void CheckItem(TCheckListBox& list, int index, bool checked = true);
  void SelectPage(TPageControl& pages, int index);
  // A key pressed and released in Control: OnKeyDown, then Enter clicks the
  // focused button or the form's default button, Escape the cancel button,
  // Tab moves the focus; OnKeyUp (unless OnKeyDown zeroed the key).
  void Key(TWinControl& control, uint16_t key, TShiftState shift = 0);
  // Enter or Escape in the form's focused control (or the form).
  void PressEnter(TCustomForm& form);
  void PressEscape(TCustomForm& form);
  // The mouse moving over the control (OnMouseMove at its centre).
  void MouseMove(TControl& control);
  void ClickMenu(TMenuItem& item);
  // The form's close box: Close.
  void CloseForm(TCustomForm& form);

  // Steps for the next form shown modally (the next after that for a second
  // call, and so on), run one by one inside its modal loop. FormName, when
  // given, must be the form's Name (EUiScriptError otherwise). A modal loop
  // whose steps are used up while ModalResult is still mrNone ends with
  // EUiScriptError out of ShowModal.
  void WhenModal(std::vector<TModalStep> steps, const String& formName = String());
  // The answer of the next message box (a modal result, or IDYES etc. for
  // MessageBox), or a function that chooses it from the prompt.
  void Answer(TModalResult result);
  void Answer(TUiPromptScript::TAnswerer answerer);
  // The answer of the next open, save or folder dialog.
  void AnswerFile(const String& fileName);
  void CancelFile();

  // What was asked so far, in order.
  const std::vector<TUiPrompt>& Prompts() const;
  int PendingAnswers() const;
  int PendingFiles() const;
  int PendingModalScripts() const;

 private:
  // Runs one input the way the message loop would.
  void Input(TObject* sender, const std::function<void()>& input);
  void RequireShowing(const TControl& control) const;
  void RequireFocusable(const TWinControl& control) const;
  // Focuses Control; false when the focus did not get there.
  bool FocusForInput(TWinControl& control);
};
