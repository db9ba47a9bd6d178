// Headless form toolkit: the control tree, forms, the application and the
// screen. Stands in for the host's VCL and FireMonkey control classes (their
// Controls and Forms units). Nothing is drawn; bounds are plain numbers and the
// only input is what a test driver (UiDriver.h) feeds in. See UiForms.h for how
// a test drives a form.
//
// Rules the toolkit keeps:
// - A control is focusable (CanFocus) when it is windowed, lies on a form, and
//   it and every parent below the form are visible and enabled, and the form is
//   enabled; the form need not be shown yet (a hidden form remembers its active
//   control and focuses it, or else the first tab stop, when shown).
// - Focus moves only through the form's active control: the control left gets
//   OnExit, then the one entered OnEnter. An OnExit that raises keeps the focus
//   where it was and the exception goes on. A form that hides or closes fires
//   no OnExit.
// - Text set from code or typed fires OnChange when it changes; an item index
//   set from code does not (picking an item does).
// - ShowModal runs a loop that has no real input: it processes posted messages,
//   updates actions and runs the steps a test scripted for it, until
//   ModalResult is set and OnCloseQuery lets the form close. Exceptions raised
//   inside the loop go to Application().HandleException, not out of ShowModal.
// VCL and FireMonkey flavours share this one implementation; a form's flavour
// (TUiFlavour) only chooses defaults and which property names are stored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/RtlStrings.h"
#include "rtl/RtlTypInfo.h"

// A test's script does not fit what the toolkit was asked to do (a click on a
// disabled button, a modal form left open, a message box nobody answers).
// It is never handed to the application's exception handler.
RTL_EXCEPTION(EUiScriptError, Exception);

enum TUiFlavour { ufVcl, ufFmx };

using TColor = int32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clWhite = 0xFFFFFF;
// System colours (high byte set: the colour is looked up by index).
inline constexpr TColor clWindowText = static_cast<TColor>(0xFF000008u);
inline constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000Fu);
inline constexpr TColor clWindow = static_cast<TColor>(0xFF000005u);

using TCursor = int16_t;
inline constexpr TCursor crDefault = 0;
inline constexpr TCursor crArrow = -2;
inline constexpr TCursor crHourGlass = -11;
inline constexpr TCursor crSQLWait = -17;
inline constexpr TCursor crHandPoint = -21;

using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrAbort = 3;
inline constexpr TModalResult mrRetry = 4;
inline constexpr TModalResult mrIgnore = 5;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;
inline constexpr TModalResult mrAll = 8;
inline constexpr TModalResult mrNoToAll = 9;
inline constexpr TModalResult mrYesToAll = 10;
inline constexpr TModalResult mrClose = 11;

// Shift state bits of key and mouse events.
using TShiftState = uint32_t;
inline constexpr TShiftState ssShift = 1u << 0;
inline constexpr TShiftState ssAlt = 1u << 1;
inline constexpr TShiftState ssCtrl = 1u << 2;

// Virtual key codes the toolkit itself acts on.
inline constexpr uint16_t VK_TAB = 9;
inline constexpr uint16_t VK_RETURN = 13;
inline constexpr uint16_t VK_ESCAPE = 27;

// Window messages (PostMessage, Perform).
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_USER = 0x0400;

struct TMessage {
  uint32_t Msg = 0;
  intptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

class TAction;
class TControl;
class TCustomForm;
class TWinControl;

using TKeyEvent = std::function<void(TObject* sender, uint16_t& key, TShiftState shift)>;
using TMouseMoveEvent = std::function<void(TObject* sender, TShiftState shift, int x, int y)>;

// Font style bits (TFont::Style).
enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
const TEnumInfo& TFontStyleInfo();

class TFont : public TPersistent {
  RTL_PUBLISHED(TFont)
 public:
  const String& Name() const { return name_; }
  void SetName(const String& v);
  int Height() const { return height_; }
  void SetHeight(int v);
  // Points at 96 pixels per inch: Size = -Height * 72 / 96.
  int Size() const;
  void SetSize(int points);
  TColor Color() const { return color_; }
  void SetColor(TColor v);
  // Bit mask over TFontStyle.
  uint32_t Style() const { return style_; }
  void SetStyle(uint32_t v);
  bool HasStyle(TFontStyle s) const { return (style_ & (1u << s)) != 0; }
  void Assign(const TPersistent* source) override;

  TNotifyEvent OnChange;

 private:
  void Changed();
  String name_ = u"Tahoma";
  int height_ = -11;
  TColor color_ = clWindowText;
  uint32_t style_ = 0;
};

// Size limits of a control (0: none).
class TSizeConstraints : public TPersistent {
  RTL_PUBLISHED(TSizeConstraints)
 public:
  int MinWidth() const { return minWidth_; }
  void SetMinWidth(int v);
  int MinHeight() const { return minHeight_; }
  void SetMinHeight(int v);
  int MaxWidth() const { return maxWidth_; }
  void SetMaxWidth(int v);
  int MaxHeight() const { return maxHeight_; }
  void SetMaxHeight(int v);
  // The width and height these limits allow.
  int FitWidth(int w) const;
  int FitHeight(int h) const;

  TNotifyEvent OnChange;

 private:
  void Changed();
  int minWidth_ = 0, minHeight_ = 0, maxWidth_ = 0, maxHeight_ = 0;
};

// What follows an action: controls and menu items linked to one.
class TActionClient {
 public:
  virtual ~TActionClient() = default;
  // The action's caption, enabled, visible or checked state changed.
  virtual void ActionChanged() = 0;
  // The action is being freed; the client forgets it.
  virtual void ActionGone() = 0;
};

class TActionList;

// An action: a command with the caption and states the controls and menu items
// linked to it show. Application().Idle() runs OnUpdate for the actions of
// every visible form.
class TAction : public TComponent {
  RTL_PUBLISHED(TAction)
 public:
  explicit TAction(TComponent* owner);
  ~TAction() override;

  const String& Caption() const { return caption_; }
  void SetCaption(const String& v);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  bool Checked() const { return checked_; }
  void SetChecked(bool v);
  const String& Hint() const { return hint_; }
  void SetHint(const String& v) { hint_ = v; }
  int Tag() const { return tag_; }
  void SetTag(int v) { tag_ = v; }
  TActionList* ActionList() const { return list_; }
  void SetActionList(TActionList* list);

  // Runs OnExecute when the action is enabled and has one; true when it ran.
  virtual bool Execute();
  // Runs OnUpdate; true when there is one.
  virtual bool Update();

  void AddClient(TActionClient* client);
  void RemoveClient(TActionClient* client);
  // Points a client's action Field at Action (leaving the one before) and
  // lets the client take the new action's state.
  static void Link(TAction*& field, TAction* action, TActionClient* client);

  TNotifyEvent OnExecute;
  TNotifyEvent OnUpdate;

 private:
  friend class TActionList;
  void Changed();
  String caption_, hint_;
  bool enabled_ = true, visible_ = true, checked_ = false;
  int tag_ = 0;
  TActionList* list_ = nullptr;
  std::vector<TActionClient*> clients_;
};

class TActionList : public TComponent {
  RTL_PUBLISHED(TActionList)
 public:
  explicit TActionList(TComponent* owner) : TComponent(owner) {}
  ~TActionList() override;
  int ActionCount() const { return static_cast<int>(actions_.size()); }
  TAction* Actions(int index) const;
  // Runs OnUpdate of every action in the list.
  void UpdateActions();

 private:
  friend class TAction;
  std::vector<TAction*> actions_;
};

// Any control: bounds, visibility, enabling, caption or text, font, events.
class TControl : public TComponent, public TActionClient {
  RTL_PUBLISHED(TControl)
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);
  // The form the control lies on (itself for a form), or nil.
  TCustomForm* ParentForm() const;
  // The flavour of the control's form; without one, of its owner when that is
  // a control, else VCL.
  virtual TUiFlavour Flavour() const;

  int Left() const { return left_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  int Top() const { return top_; }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  int Width() const { return width_; }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  int Height() const { return height_; }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  // Bounds within the constraints; Resize runs when the size changed.
  virtual void SetBounds(int left, int top, int width, int height);
  // No frame is drawn, so the client area is the whole control.
  int ClientWidth() const { return width_; }
  void SetClientWidth(int v) { SetWidth(v); }
  int ClientHeight() const { return height_; }
  void SetClientHeight(int v) { SetHeight(v); }
  TSizeConstraints& Constraints() const { return *constraints_; }

  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  // Visible, and every parent visible up to a form that is shown.
  bool Showing() const;
  // Enabled, and every parent up to the form enabled.
  bool EnabledInParents() const;

  // Caption and Text are one value (VCL names it Caption on labels and
  // buttons, FireMonkey Text); edits and combo boxes fire OnChange on it.
  String Caption() const { return text_; }
  void SetCaption(const String& v) { SetText(v); }
  String Text() const { return text_; }
  void SetText(const String& v) { ChangeText(v, false); }

  TFont& Font() const { return *font_; }
  TColor Color() const { return color_; }
  void SetColor(TColor v) { color_ = v; }
  const String& Hint() const { return hint_; }
  void SetHint(const String& v) { hint_ = v; }
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool v) { showHint_ = v; }
  int Tag() const { return tag_; }
  void SetTag(int v) { tag_ = v; }
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor v) { cursor_ = v; }

  // A linked action gives the control its caption, enabled and visible state
  // and runs instead of OnClick.
  TAction* Action() const { return action_; }
  void SetAction(TAction* action);

  // What the control does when clicked from code: the action, else OnClick.
  virtual void Click();
  // What a mouse click does (the driver): Click for most controls; check
  // boxes toggle, radio buttons check themselves.
  virtual void UserClick() { Click(); }

  // Nothing is drawn: repainting does nothing.
  void Repaint() {}
  void Invalidate() {}

  // Sends a message to the control at once (WndProc); answers its Result.
  intptr_t Perform(uint32_t msg, intptr_t wparam = 0, intptr_t lparam = 0);
  // Messages the control handles; the base ignores them (forms close on WM_CLOSE).
  virtual void WndProc(TMessage& message);

  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TMouseMoveEvent OnMouseMove;
  TNotifyEvent OnMouseEnter;
  TNotifyEvent OnMouseLeave;
  TNotifyEvent OnResize;

  void ActionChanged() override;
  void ActionGone() override { action_ = nullptr; }

 protected:
  // Sets the text; ByUser tells typing from code. The base stores it; edits
  // and combo boxes fire OnChange.
  virtual void ChangeText(const String& value, bool byUser);
  void StoreText(const String& value) { text_ = value; }
  virtual void Resize();
  virtual void VisibleChanged() {}
  virtual void EnabledChanged() {}
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TWinControl;
  friend class TCustomForm;
  TWinControl* parent_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true, enabled_ = true, showHint_ = false;
  String text_, hint_;
  std::unique_ptr<TFont> font_;
  std::unique_ptr<TSizeConstraints> constraints_;
  TColor color_ = clBtnFace;
  int tag_ = 0;
  TCursor cursor_ = crDefault;
  TAction* action_ = nullptr;
};

// A control that holds other controls and can take the focus.
class TWinControl : public TControl {
  RTL_PUBLISHED(TWinControl)
 public:
  explicit TWinControl(TComponent* owner);
  // Frees the child controls (whoever owns them).
  ~TWinControl() override;

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const;
  bool ContainsControl(const TControl* control) const;

  // Position among the parent's windowed children in tab order (-1 without a
  // parent). Setting moves the control there (clamped), the others follow.
  int TabOrder() const;
  void SetTabOrder(int v);
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool v) { tabStop_ = v; }
  // The windowed children in tab order.
  const std::vector<TWinControl*>& TabList() const { return tabList_; }

  bool CanFocus() const;
  // The form's active control and the form is the active form.
  bool Focused() const;
  // FireMonkey's name for Focused.
  bool IsFocused() const { return Focused(); }
  // Makes the control the form's active control (EInvalidOperation when it
  // cannot be focused while the form is shown).
  virtual void SetFocus();
  // A number that stands for the control's window.
  uintptr_t Handle() const { return handle_; }

  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;

 protected:
  friend class TCustomForm;
  virtual void DoEnter();
  virtual void DoExit();
  // Frees the child controls, last first.
  void DestroyControls();

 private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);

  std::vector<TControl*> controls_;
  std::vector<TWinControl*> tabList_;
  bool tabStop_ = false;
  uintptr_t handle_;
};

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition {
  poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter, poDesktopCenter,
  poMainFormCenter, poOwnerFormCenter
};
enum TBorderIcon { biSystemMenu, biMinimize, biMaximize, biHelp };
enum TCloseAction { caNone, caHide, caFree, caMinimize };
const TEnumInfo& TFormBorderStyleInfo();
const TEnumInfo& TPositionInfo();
const TEnumInfo& TBorderIconInfo();

using TCloseQueryEvent = std::function<void(TObject* sender, bool& canClose)>;
using TCloseEvent = std::function<void(TObject* sender, TCloseAction& action)>;

class TMainMenu;

// One step a test scripted for a modal form (UiDriver.h). It runs inside the
// modal loop; exceptions it lets out go to the application's handler.
using TModalStep = std::function<void(TCustomForm& form)>;

class TCustomForm : public TWinControl {
  RTL_PUBLISHED(TCustomForm)
 public:
  explicit TCustomForm(TComponent* owner, TUiFlavour flavour = ufVcl);
  ~TCustomForm() override;

  TUiFlavour Flavour() const override { return flavour_; }
  void SetFlavour(TUiFlavour v) { flavour_ = v; }

  TWinControl* ActiveControl() const { return active_; }
  // While the form is shown the control must be able to take the focus
  // (EInvalidOperation otherwise) and the focus moves to it (OnExit, OnEnter);
  // before, the form only remembers it and focuses it when shown.
  void SetActiveControl(TWinControl* control);
  void FocusControl(TWinControl* control) { SetActiveControl(control); }
  // The next (or previous) focusable control after Current in tab order,
  // depth first, wrapping around; Current itself when there is no other.
  TWinControl* FindNextControl(TWinControl* current, bool forward, bool checkTabStop) const;
  void SelectNext(TWinControl* current, bool forward, bool checkTabStop);
  // The button marked Default (Cancel) that is showing and enabled, or nil.
  class TButton* DefaultButton() const;
  class TButton* CancelButton() const;

  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult v) { modalResult_ = v; }
  bool Modal() const { return modal_; }
  bool Active() const;

  // Shows the form (OnShow, centring, OnActivate, the focus) or hides it.
  void Show();
  void Hide();
  // A modal form gets ModalResult mrCancel; any other closes when CloseQuery
  // allows and OnClose does not answer caNone.
  void Close();
  virtual bool CloseQuery();
  // Runs the modal loop (see the header) and answers ModalResult.
  virtual TModalResult ShowModal();

  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle v) { borderStyle_ = v; }
  // Bit mask over TBorderIcon.
  uint32_t BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(uint32_t v) { borderIcons_ = v; }
  TPosition Position() const { return position_; }
  void SetPosition(TPosition v) { position_ = v; }
  bool Scaled() const { return scaled_; }
  void SetScaled(bool v) { scaled_ = v; }
  bool KeyPreview() const { return keyPreview_; }
  void SetKeyPreview(bool v) { keyPreview_ = v; }
  // FireMonkey style name.
  const String& StyleLookup() const { return styleLookup_; }
  void SetStyleLookup(const String& v) { styleLookup_ = v; }
  TMainMenu* Menu() const { return menu_; }
  void SetMenu(TMainMenu* menu);

  void WndProc(TMessage& message) override;

  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;
  TCloseQueryEvent OnCloseQuery;
  TCloseEvent OnClose;
  TNotifyEvent OnDestroy;

 protected:
  virtual void DoShow();
  virtual void DoHide();
  // Showing: centring, OnShow, activation (OnActivate), the focus; hiding:
  // deactivation and OnHide.
  void VisibleChanged() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TApplication;
  friend class TWinControl;
  friend class TControl;
  void ControlGone(TControl* control);
  // Moves the focus (OnExit of the old, OnEnter of the new).
  void MoveFocus(TWinControl* control);
  void FocusFirst();
  void Activate();
  void Deactivate();
  bool CloseModal();
  void CollectTabOrder(const TWinControl* parent, std::vector<TWinControl*>& out) const;

  TUiFlavour flavour_;
  TWinControl* active_ = nullptr;
  TModalResult modalResult_ = mrNone;
  bool modal_ = false;
  TFormBorderStyle borderStyle_ = bsSizeable;
  uint32_t borderIcons_ = (1u << biSystemMenu) | (1u << biMinimize) | (1u << biMaximize);
  TPosition position_ = poDefaultPosOnly;
  bool scaled_ = true, keyPreview_ = false;
  String styleLookup_;
  TMainMenu* menu_ = nullptr;
};

class TForm : public TCustomForm {
  RTL_PUBLISHED(TForm)
 public:
  using TCustomForm::TCustomForm;
};

using TExceptionEvent = std::function<void(TObject* sender, const Exception& e)>;

// The application: the posted-message queue, idle processing, the exception
// handler and the scripts a test gave (UiDriver.h). One per process,
// reached through Application().
class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* owner);

  // Delivers the posted messages queued so far (and the calls other threads
  // queued for the main thread); an exception a handler raises goes to
  // HandleException and the rest are still delivered.
  void ProcessMessages();
  // Updates the actions of every visible form (OnUpdate), those it owns and
  // those its components own (action lists, frames).
  void Idle();
  // Queues a message for Target's WndProc; nothing is delivered to a control
  // freed before the queue reaches it. Main thread only (other threads post
  // through TKXDispatcher).
  void PostMessage(TControl* target, uint32_t msg, intptr_t wparam = 0, intptr_t lparam = 0);
  int PendingMessageCount() const { return static_cast<int>(messages_.size()); }

  // Call inside a catch block: EAbort is dropped, EUiScriptError rethrown; any
  // other exception goes to OnException, or without one to ShowException.
  void HandleException(TObject* sender);
  // An error message box with the exception's message.
  void ShowException(const Exception& e);
  // The Windows message box (MB_* flags); answers an ID* value.
  int MessageBox(const String& text, const String& caption, uint32_t flags);

  const String& Title() const { return title_; }
  void SetTitle(const String& v) { title_ = v; }

  TExceptionEvent OnException;

  // The steps scripted for the next modal forms, first in first out.
  void QueueModalScript(std::vector<TModalStep> steps, const String& formName);
  int PendingModalScripts() const { return static_cast<int>(modalScripts_.size()); }
  void ClearScripts();

 private:
  friend class TControl;
  friend class TCustomForm;
  friend class TWinControl;
  struct Posted {
    TControl* target;
    TMessage message;
  };
  struct ModalScript {
    String formName;
    std::deque<TModalStep> steps;
  };
  ModalScript TakeModalScript(const TCustomForm& form);
  void ForgetTarget(const TControl* target);

  std::deque<Posted> messages_;
  std::deque<ModalScript> modalScripts_;
  String title_;
};

TApplication& Application();
// Application().PostMessage.
void PostMessage(TControl* target, uint32_t msg, intptr_t wparam = 0, intptr_t lparam = 0);

// The screen: the cursor, the forms and the active form.
class TScreen {
 public:
  // The size the screen is taken to have, for centring forms.
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor v) { cursor_ = v; }
  int Width() const { return kWidth; }
  int Height() const { return kHeight; }
  int FormCount() const { return static_cast<int>(forms_.size()); }
  TCustomForm* Forms(int index) const;
  // The form shown last and still shown (a modal form while it runs), or nil.
  TCustomForm* ActiveForm() const { return active_.empty() ? nullptr : active_.back(); }
  TWinControl* ActiveControl() const;

 private:
  friend class TApplication;
  friend class TCustomForm;
  TCursor cursor_ = crDefault;
  std::vector<TCustomForm*> forms_;
  std::vector<TCustomForm*> active_;
};

TScreen& Screen();

// The base framework's cursor helpers: StartWait shows the hour glass and
// counts; StopWait puts back the default cursor when the count reaches 0.
void StartWait();
void StopWait();
TCursor GetScreenCursor();
void SetScreenCursor(TCursor cursor);

// Sets a cursor and puts back the one before when it goes.
class TCursorGuard {
 public:
  explicit TCursorGuard(TCursor cursor) : saved_(Screen().Cursor()) { Screen().SetCursor(cursor); }
  ~TCursorGuard() { Screen().SetCursor(saved_); }
  TCursorGuard(const TCursorGuard&) = delete;
  TCursorGuard& operator=(const TCursorGuard&) = delete;

 private:
  TCursor saved_;
};

// FireMonkey's root class, for the class grouping below: the toolkit's
// controls carry a flavour tag rather than deriving from it.
class TFmxObject : public TComponent {
  RTL_PUBLISHED(TFmxObject)
 public:
  using TComponent::TComponent;
};

// The IDE offers a class only for forms of its group's framework:
// GroupDescendentsWith puts Class (and what derives from it) in Group's group
// (TControl for VCL, TFmxObject for FireMonkey). ClassGroupOf answers the
// group of Class or its nearest grouped parent, nil when none is.
void GroupDescendentsWith(const TClassInfo& cls, const TClassInfo& group);
const TClassInfo* ClassGroupOf(const TClassInfo& cls);

// The base framework's user-interface helpers: AssignStrings copies Source's
// lines (and objects) into Dest in one update; GetIsClassByName tells whether
// Object's class, or a class it derives from, has that name (case-insensitive).
void AssignStrings(const TStrings& source, TStrings& dest);
bool GetIsClassByName(const TObject* object, std::u16string_view className);
