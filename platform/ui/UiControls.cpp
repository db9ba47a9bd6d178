/*
 * Keeps a tree of controls and forms with actions, focus, a message queue and modal dialogs driven
 * by scripts. Posted messages wait in the Application object until ProcessMessages hands them to
 * the target's WndProc. ShowModal repeats that, updates actions, checks the modal result and runs
 * the next step of the script queued for the form. The Screen object holds the forms and their
 * order of activation, which Activate, Deactivate and the form's constructor and destructor
 * maintain. A parent frees its child controls, and a freed control takes its queued messages with
 * it.
 */
#include "ui/UiControls.h"

#include <algorithm>
#include <atomic>

#include "base/KXThreads.h"
#include "ui/UiDialogs.h"
#include "ui/UiMenus.h"
#include "ui/UiStdCtrls.h"

namespace {

// A handler that keeps reposting would keep the modal loop busy for ever.
constexpr int kMaxIdlePumps = 10000;
// Posted to a form that released itself; it frees itself when the message arrives.
constexpr uint32_t CM_RELEASE = 0xB021;

const char16_t kCannotFocus[] = u"Cannot focus a disabled or invisible window";

// Serves as a stored-test for properties of TCustomForm, so the object is a control and the
// static_cast holds. Objects of other classes must not be passed.
bool IsVcl(const TObject* o) { return static_cast<const TControl*>(o)->Flavour() == ufVcl; }
bool IsFmx(const TObject* o) { return !IsVcl(o); }

}  // namespace

// ---- TFont, TSizeConstraints -------------------------------------------------

const TEnumInfo& TFontStyleInfo() {
  static const TEnumInfo info(u"TFontStyle", {u"fsBold", u"fsItalic", u"fsUnderline", u"fsStrikeOut"});
  return info;
}

// Size is another view of Height, in points, so its stored-test is constantly false and only
// Height is written.
RTL_DEFINE_CLASS(TFont, TPersistent, [] { return new TFont(); },
                 StrProp(u"Name", &TFont::Name, &TFont::SetName),
                 IntProp(u"Height", &TFont::Height, &TFont::SetHeight),
                 StoredWhen(IntProp(u"Size", &TFont::Size, &TFont::SetSize), [](const TObject*) { return false; }),
                 IntProp(u"Color", &TFont::Color, &TFont::SetColor, clWindowText),
                 SetProp(u"Style", TFontStyleInfo(), &TFont::Style, &TFont::SetStyle))

void TFont::Changed() {
  if (OnChange) OnChange(this);
}
void TFont::SetName(const String& v) {
  // An equal value returns early, so OnChange runs only for a real change; the setters for height,
  // colour and style do the same.
  if (name_ == v) return;
  name_ = v;
  Changed();
}
void TFont::SetHeight(int v) {
  if (height_ == v) return;
  height_ = v;
  Changed();
}
int TFont::Size() const { return -height_ * 72 / 96; }
void TFont::SetSize(int points) { SetHeight(-points * 96 / 72); }
void TFont::SetColor(TColor v) {
  if (color_ == v) return;
  color_ = v;
  Changed();
}
void TFont::SetStyle(uint32_t v) {
  if (style_ == v) return;
  style_ = v;
  Changed();
}
void TFont::Assign(const TPersistent* source) {
  const auto* f = dynamic_cast<const TFont*>(source);
  if (!f) return TPersistent::Assign(source);
  name_ = f->name_;
  height_ = f->height_;
  color_ = f->color_;
  style_ = f->style_;
  // One notification covers all four fields and is sent even if they were equal. OnChange itself
  // is not copied, so this font keeps its own listener.
  Changed();
}

RTL_DEFINE_CLASS(TSizeConstraints, TPersistent, [] { return new TSizeConstraints(); },
                 IntProp(u"MinWidth", &TSizeConstraints::MinWidth, &TSizeConstraints::SetMinWidth, 0),
                 IntProp(u"MinHeight", &TSizeConstraints::MinHeight, &TSizeConstraints::SetMinHeight, 0),
                 IntProp(u"MaxWidth", &TSizeConstraints::MaxWidth, &TSizeConstraints::SetMaxWidth, 0),
                 IntProp(u"MaxHeight", &TSizeConstraints::MaxHeight, &TSizeConstraints::SetMaxHeight, 0))

void TSizeConstraints::Changed() {
  // TControl listens here and applies its bounds again, so a new limit resizes the control at
  // once.
  if (OnChange) OnChange(this);
}
void TSizeConstraints::SetMinWidth(int v) {
  minWidth_ = std::max(v, 0);
  Changed();
}
void TSizeConstraints::SetMinHeight(int v) {
  minHeight_ = std::max(v, 0);
  Changed();
}
void TSizeConstraints::SetMaxWidth(int v) {
  maxWidth_ = std::max(v, 0);
  Changed();
}
void TSizeConstraints::SetMaxHeight(int v) {
  maxHeight_ = std::max(v, 0);
  Changed();
}
int TSizeConstraints::FitWidth(int w) const {
  // The minimum is applied last and wins over a smaller maximum: with a minimum of 100 and a
  // maximum of 50, a width of 70 becomes 50 and then 100. A maximum of 0 means no limit.
  if (maxWidth_ > 0) w = std::min(w, maxWidth_);
  return std::max(w, minWidth_);
}
int TSizeConstraints::FitHeight(int h) const {
  if (maxHeight_ > 0) h = std::min(h, maxHeight_);
  return std::max(h, minHeight_);
}

// ---- TAction, TActionList ------------------------------------------------------

RTL_DEFINE_CLASS(TAction, TComponent, [](TComponent* owner) { return new TAction(owner); },
                 StrProp(u"Caption", &TAction::Caption, &TAction::SetCaption),
                 BoolProp(u"Enabled", &TAction::Enabled, &TAction::SetEnabled, true),
                 BoolProp(u"Visible", &TAction::Visible, &TAction::SetVisible, true),
                 BoolProp(u"Checked", &TAction::Checked, &TAction::SetChecked, false),
                 StrProp(u"Hint", &TAction::Hint, &TAction::SetHint),
                 IntProp(u"Tag", &TAction::Tag, &TAction::SetTag, 0),
                 ComponentProp(u"ActionList", &TAction::ActionList, &TAction::SetActionList),
                 EventProp(u"OnExecute", &TAction::OnExecute), EventProp(u"OnUpdate", &TAction::OnUpdate))

TAction::TAction(TComponent* owner) : TComponent(owner) {}

TAction::~TAction() {
  SetActionList(nullptr);
  // The clients move to a local vector first, so a client that calls RemoveClient from ActionGone
  // changes the emptied member and not the vector being walked.
  std::vector<TActionClient*> clients;
  clients.swap(clients_);
  for (TActionClient* c : clients) c->ActionGone();
}

void TAction::Changed() {
  // Walks a copy, because ActionChanged can run handlers that link or unlink clients and so change
  // clients_.
  std::vector<TActionClient*> clients = clients_;
  for (TActionClient* c : clients) c->ActionChanged();
}
void TAction::SetCaption(const String& v) {
  if (caption_ == v) return;
  caption_ = v;
  Changed();
}
void TAction::SetEnabled(bool v) {
  if (enabled_ == v) return;
  enabled_ = v;
  Changed();
}
void TAction::SetVisible(bool v) {
  if (visible_ == v) return;
  visible_ = v;
  Changed();
}
void TAction::SetChecked(bool v) {
  if (checked_ == v) return;
  checked_ = v;
  Changed();
}
void TAction::SetActionList(TActionList* list) {
  if (list_ == list) return;
  // Both sides change together, the action's list_ and the list's actions_. The destructor of
  // TActionList relies on this to reach the actions that point to it.
  if (list_) std::erase(list_->actions_, this);
  list_ = list;
  if (list_) list_->actions_.push_back(this);
}
bool TAction::Execute() {
  // OnUpdate runs first because it may switch Enabled, and the test below must see the fresh
  // state. The result tells whether OnExecute was called.
  Update();
  if (!enabled_ || !OnExecute) return false;
  OnExecute(this);
  return true;
}
bool TAction::Update() {
  if (!OnUpdate) return false;
  OnUpdate(this);
  return true;
}
void TAction::AddClient(TActionClient* client) {
  // A client is held once, so a change reaches it once and a single RemoveClient is enough.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
}
void TAction::RemoveClient(TActionClient* client) { std::erase(clients_, client); }

// Keeps a client's action pointer and the action's client list in step; field is the client's own
// member. It is set before ActionChanged, which reads the new action through it. Linking to null
// calls nothing, so the client keeps the caption and state it had last.
void TAction::Link(TAction*& field, TAction* action, TActionClient* client) {
  if (field == action) return;
  if (field) field->RemoveClient(client);
  field = action;
  if (field) {
    field->AddClient(client);
    client->ActionChanged();
  }
}

RTL_DEFINE_CLASS(TActionList, TComponent, [](TComponent* owner) { return new TActionList(owner); })

TActionList::~TActionList() {
  // The actions are detached, not freed, so none is left pointing to a list that is gone.
  for (TAction* a : actions_) a->list_ = nullptr;
}
TAction* TActionList::Actions(int index) const {
  if (index < 0 || index >= ActionCount()) throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  return actions_[static_cast<size_t>(index)];
}
void TActionList::UpdateActions() {
  std::vector<TAction*> actions = actions_;
  for (TAction* a : actions) a->Update();
}

// ---- TControl -------------------------------------------------------------------

RTL_DEFINE_CLASS(TControl, TComponent, nullptr,
                 IntProp(u"Left", &TControl::Left, &TControl::SetLeft, 0),
                 IntProp(u"Top", &TControl::Top, &TControl::SetTop, 0),
                 IntProp(u"Width", &TControl::Width, &TControl::SetWidth),
                 IntProp(u"Height", &TControl::Height, &TControl::SetHeight),
                 BoolProp(u"Visible", &TControl::Visible, &TControl::SetVisible, true),
                 BoolProp(u"Enabled", &TControl::Enabled, &TControl::SetEnabled, true),
                 StrProp(u"Hint", &TControl::Hint, &TControl::SetHint),
                 BoolProp(u"ShowHint", &TControl::ShowHint, &TControl::SetShowHint, false),
                 IntProp(u"Tag", &TControl::Tag, &TControl::SetTag, 0),
                 IntProp(u"Cursor", &TControl::Cursor, &TControl::SetCursor, crDefault),
                 IntProp(u"Color", &TControl::Color, &TControl::SetColor, clBtnFace),
                 ObjectProp(u"Font", &TControl::Font), ObjectProp(u"Constraints", &TControl::Constraints),
                 ComponentProp(u"Action", &TControl::Action, &TControl::SetAction),
                 EventProp(u"OnClick", &TControl::OnClick), EventProp(u"OnDblClick", &TControl::OnDblClick),
                 EventProp(u"OnMouseMove", &TControl::OnMouseMove),
                 EventProp(u"OnMouseEnter", &TControl::OnMouseEnter),
                 EventProp(u"OnMouseLeave", &TControl::OnMouseLeave), EventProp(u"OnResize", &TControl::OnResize))

TControl::TControl(TComponent* owner)
    : TComponent(owner), font_(std::make_unique<TFont>()), constraints_(std::make_unique<TSizeConstraints>()) {
  // Setting the present bounds again passes them through the new limits. The captured pointer
  // stays valid because the control owns the constraints object.
  constraints_->OnChange = [this](TObject*) { SetBounds(left_, top_, width_, height_); };
}

TControl::~TControl() {
  if (action_) action_->RemoveClient(this);
  if (parent_) parent_->RemoveControl(this);
  // A message still queued for this control would otherwise be delivered to a freed object.
  Application().ForgetTarget(this);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent_ == parent) return;
  // Climbs from the new parent to the root before anything changes, so a refused move leaves the
  // old parent in place. A control put inside its own child would close a ring, and loops that
  // follow parent_ would not end.
  for (const TControl* p = parent; p; p = p->parent_)
    if (p == this) throw EInvalidOperation(u"A control cannot have itself as its parent");
  if (parent_) parent_->RemoveControl(this);
  if (parent) parent->InsertControl(this);
}

TCustomForm* TControl::ParentForm() const {
  for (const TControl* c = this; c; c = c->parent_)
    if (auto* f = dynamic_cast<const TCustomForm*>(c)) return const_cast<TCustomForm*>(f);
  return nullptr;
}

TUiFlavour TControl::Flavour() const {
  if (const TCustomForm* f = ParentForm()) return f->Flavour();
  // A control that is created but not yet placed on a form answers with the flavour of its owner,
  // if that is a control; VCL is the last resort.
  if (const auto* c = dynamic_cast<const TControl*>(Owner())) return c->Flavour();
  return ufVcl;
}

void TControl::SetBounds(int left, int top, int width, int height) {
  // The comparison uses the fitted size: asking for a width of 500 when both the maximum and the
  // present width are 300 does not call Resize, and neither does a pure move. The fields are set
  // first, so OnResize reads the new values.
  width = constraints_->FitWidth(width);
  height = constraints_->FitHeight(height);
  bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (resized) Resize();
}

void TControl::Resize() {
  if (OnResize) OnResize(this);
}

void TControl::SetVisible(bool v) {
  if (visible_ == v) return;
  visible_ = v;
  // For a form this call does the real work: its override runs the events, activation and focus.
  VisibleChanged();
}

void TControl::SetEnabled(bool v) {
  if (enabled_ == v) return;
  enabled_ = v;
  EnabledChanged();
}

// Climbs as far as the nearest form. A control that is on no form is not showing, whatever its own
// flag says.
bool TControl::Showing() const {
  for (const TControl* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
    if (dynamic_cast<const TCustomForm*>(c)) return true;
  }
  return false;
}

bool TControl::EnabledInParents() const {
  for (const TControl* c = this; c; c = c->parent_)
    if (!c->enabled_) return false;
  return true;
}

void TControl::ChangeText(const String& value, bool) { text_ = value; }

void TControl::SetAction(TAction* action) { TAction::Link(action_, action, this); }

// Takes over caption, enabled and visible; Checked and Hint are not copied here.
void TControl::ActionChanged() {
  if (!action_) return;
  ChangeText(action_->Caption(), false);
  SetEnabled(action_->Enabled());
  SetVisible(action_->Visible());
}

void TControl::Click() {
  // An action with OnExecute takes the click even when it is disabled: Execute then does nothing,
  // and OnClick does not run in its place.
  if (action_ && action_->OnExecute) {
    action_->Execute();
  } else if (OnClick) {
    OnClick(this);
  }
}

intptr_t TControl::Perform(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  // Runs WndProc at once and returns its answer, whereas PostMessage only queues.
  TMessage m{msg, wparam, lparam, 0};
  WndProc(m);
  return m.Result;
}

void TControl::WndProc(TMessage&) {}

void TControl::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
}

// ---- TWinControl ------------------------------------------------------------------

RTL_DEFINE_CLASS(TWinControl, TControl, nullptr,
                 IntProp(u"TabOrder", &TWinControl::TabOrder, &TWinControl::SetTabOrder),
                 BoolProp(u"TabStop", &TWinControl::TabStop, &TWinControl::SetTabStop, std::nullopt),
                 EventProp(u"OnEnter", &TWinControl::OnEnter), EventProp(u"OnExit", &TWinControl::OnExit),
                 EventProp(u"OnKeyDown", &TWinControl::OnKeyDown), EventProp(u"OnKeyUp", &TWinControl::OnKeyUp))

namespace {
// Handles are plain counted numbers, 0x1000, 0x1004 and so on, not windows of the operating
// system. The atomic step gives controls created on different threads different numbers.
std::atomic<uintptr_t> nextHandle{0x1000};
}

TWinControl::TWinControl(TComponent* owner) : TControl(owner), handle_(nextHandle.fetch_add(4)) {}

TWinControl::~TWinControl() { DestroyControls(); }

void TWinControl::DestroyControls() {
  // The vector is read anew on each pass because every delete shortens it; an iterator would not
  // survive that. Children are freed whoever owns them as components.
  while (!controls_.empty()) {
    TControl* child = controls_.back();
    delete child;  // leaves controls_ through RemoveControl
  }
}

TControl* TWinControl::Controls(int index) const {
  if (index < 0 || index >= ControlCount()) throw EListError(u"Control index out of bounds (" + IntToStr(index) + u")");
  return controls_[static_cast<size_t>(index)];
}

bool TWinControl::ContainsControl(const TControl* control) const {
  for (const TControl* c = control; c; c = c->parent_)
    if (c == this) return true;
  return false;
}

void TWinControl::InsertControl(TControl* control) {
  // SetParent calls this after the ring check and after the control has left its old parent;
  // neither is tested again here.
  control->parent_ = this;
  controls_.push_back(control);
  if (auto* w = dynamic_cast<TWinControl*>(control)) tabList_.push_back(w);
}

void TWinControl::RemoveControl(TControl* control) {
  // Lets the form clear its active control if that is the one leaving or lies inside it. No OnExit
  // runs in that case.
  if (TCustomForm* form = ParentForm()) form->ControlGone(control);
  std::erase(controls_, control);
  if (auto* w = dynamic_cast<TWinControl*>(control)) std::erase(tabList_, w);
  control->parent_ = nullptr;
}

int TWinControl::TabOrder() const {
  if (!Parent()) return -1;
  const auto& list = Parent()->tabList_;
  return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

void TWinControl::SetTabOrder(int v) {
  if (!Parent()) return;
  auto& list = Parent()->tabList_;
  std::erase(list, this);
  // The control has already left the list, so v counts among the others: with A, B, C, setting A
  // to 1 gives B, A, C. A negative or too large value puts it last.
  size_t at = v < 0 ? list.size() : std::min(static_cast<size_t>(v), list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), this);
}

bool TWinControl::CanFocus() const {
  const TCustomForm* form = ParentForm();
  // Only Enabled is asked of the form, not Visible, and the loop below stops before reaching it. A
  // form asked about itself skips the loop.
  if (!form || !form->Enabled()) return false;
  for (const TControl* c = this; c != form; c = c->Parent())
    if (!c->Visible() || !c->Enabled()) return false;
  return true;
}

bool TWinControl::Focused() const {
  const TCustomForm* form = ParentForm();
  return form && form->ActiveControl() == this && form->Active();
}

void TWinControl::SetFocus() {
  TCustomForm* form = ParentForm();
  if (!form) throw EInvalidOperation(kCannotFocus);
  form->SetActiveControl(this);
}

void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}

void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

// ---- TCustomForm --------------------------------------------------------------------

const TEnumInfo& TFormBorderStyleInfo() {
  static const TEnumInfo info(u"TFormBorderStyle",
                              {u"bsNone", u"bsSingle", u"bsSizeable", u"bsDialog", u"bsToolWindow", u"bsSizeToolWin"});
  return info;
}
const TEnumInfo& TPositionInfo() {
  static const TEnumInfo info(u"TPosition", {u"poDesigned", u"poDefault", u"poDefaultPosOnly", u"poDefaultSizeOnly",
                                             u"poScreenCenter", u"poDesktopCenter", u"poMainFormCenter",
                                             u"poOwnerFormCenter"});
  return info;
}
const TEnumInfo& TBorderIconInfo() {
  static const TEnumInfo info(u"TBorderIcon", {u"biSystemMenu", u"biMinimize", u"biMaximize", u"biHelp"});
  return info;
}

// A VCL form stores Caption and an FMX form stores Text; IsVcl and IsFmx are opposites, so one of
// the two applies to a given form.
RTL_DEFINE_CLASS(TCustomForm, TWinControl, nullptr,
                 StoredWhen(StrProp(u"Caption", &TControl::Caption, &TControl::SetCaption), IsVcl),
                 StoredWhen(StrProp(u"Text", &TControl::Text, &TControl::SetText), IsFmx),
                 IntProp(u"ClientWidth", &TControl::ClientWidth, &TControl::SetClientWidth),
                 IntProp(u"ClientHeight", &TControl::ClientHeight, &TControl::SetClientHeight),
                 ComponentProp(u"ActiveControl", &TCustomForm::ActiveControl, &TCustomForm::SetActiveControl),
                 EnumProp(u"BorderStyle", TFormBorderStyleInfo(), &TCustomForm::BorderStyle,
                          &TCustomForm::SetBorderStyle, bsSizeable),
                 SetProp(u"BorderIcons", TBorderIconInfo(), &TCustomForm::BorderIcons, &TCustomForm::SetBorderIcons,
                         (1 << biSystemMenu) | (1 << biMinimize) | (1 << biMaximize)),
                 EnumProp(u"Position", TPositionInfo(), &TCustomForm::Position, &TCustomForm::SetPosition,
                          poDefaultPosOnly),
                 BoolProp(u"Scaled", &TCustomForm::Scaled, &TCustomForm::SetScaled, true),
                 BoolProp(u"KeyPreview", &TCustomForm::KeyPreview, &TCustomForm::SetKeyPreview, false),
                 StrProp(u"StyleLookup", &TCustomForm::StyleLookup, &TCustomForm::SetStyleLookup),
                 ComponentProp(u"Menu", &TCustomForm::Menu, &TCustomForm::SetMenu),
                 EventProp(u"OnShow", &TCustomForm::OnShow), EventProp(u"OnHide", &TCustomForm::OnHide),
                 EventProp(u"OnActivate", &TCustomForm::OnActivate),
                 EventProp(u"OnDeactivate", &TCustomForm::OnDeactivate),
                 EventProp(u"OnCloseQuery", &TCustomForm::OnCloseQuery),
                 EventProp(u"OnClose", &TCustomForm::OnClose), EventProp(u"OnDestroy", &TCustomForm::OnDestroy))

RTL_DEFINE_CLASS(TForm, TCustomForm, [](TComponent* owner) { return new TForm(owner); })

TCustomForm::TCustomForm(TComponent* owner, TUiFlavour flavour) : TWinControl(owner), flavour_(flavour) {
  // A form is shown only when asked to.
  visible_ = false;
  SetBounds(0, 0, 320, 240);
  Screen().forms_.push_back(this);
}

TCustomForm::~TCustomForm() {
  // The handler runs first, while the controls and the menu are still there for it to use.
  if (OnDestroy) {
    try {
      OnDestroy(this);
    } catch (...) {
      // A destructor raises nothing; the handler's failure is dropped.
    }
  }
  // The base destructor would free the children too, but by then this object is no longer a
  // TCustomForm: ParentForm would not find it, and active_ would not be cleared through
  // ControlGone.
  DestroyControls();
  std::erase(Screen().forms_, this);
  std::erase(Screen().active_, this);
  if (menu_) menu_->RemoveFreeNotification(this);
}

void TCustomForm::SetMenu(TMainMenu* menu) {
  if (menu_ == menu) return;
  if (menu_) menu_->RemoveFreeNotification(this);
  menu_ = menu;
  // Asks to be told when the menu is freed; Notification then clears menu_, which would otherwise
  // point to a freed object.
  if (menu_) menu_->FreeNotification(this);
}

void TCustomForm::Notification(TComponent* component, TOperation operation) {
  TWinControl::Notification(component, operation);
  if (operation == opRemove && component == menu_) menu_ = nullptr;
}

void TCustomForm::ControlGone(TControl* control) {
  // Climbs from the active control, so removing a panel also drops a focused control somewhere
  // inside it.
  for (const TControl* c = active_; c; c = c->Parent()) {
    if (c == control) {
      active_ = nullptr;
      return;
    }
  }
}

bool TCustomForm::Active() const { return Screen().ActiveForm() == this; }

void TCustomForm::SetActiveControl(TWinControl* control) {
  if (control && control->ParentForm() != this)
    throw EInvalidOperation(u"The control " + control->Name() + u" is not on the form " + Name());
  // A hidden form only remembers the choice, without a focus test or events. FocusFirst tests it
  // when the form is shown.
  if (!Visible()) {
    active_ = control;
    return;
  }
  if (control && !control->CanFocus()) throw EInvalidOperation(kCannotFocus);
  MoveFocus(control);
}

void TCustomForm::MoveFocus(TWinControl* control) {
  TWinControl* old = active_;
  if (old == control) return;
  if (old) {
    // active_ still names the old control during OnExit, which is how a focus change made by the
    // handler is noticed afterwards. It is set before DoEnter, so OnEnter finds the new control
    // active.
    old->DoExit();
    // The handler may have moved the focus itself; its choice stands.
    if (active_ != old) return;
  }
  active_ = control;
  if (control) control->DoEnter();
}

void TCustomForm::CollectTabOrder(const TWinControl* parent, std::vector<TWinControl*>& out) const {
  // A container comes before what it holds, each level in its own tab order: a panel P holding A
  // and B, followed by C, gives P, A, B, C.
  for (TWinControl* c : parent->TabList()) {
    out.push_back(c);
    CollectTabOrder(c, out);
  }
}

TWinControl* TCustomForm::FindNextControl(TWinControl* current, bool forward, bool checkTabStop) const {
  std::vector<TWinControl*> list;
  CollectTabOrder(this, list);
  if (list.empty()) return current;
  auto n = static_cast<std::ptrdiff_t>(list.size());
  auto it = std::find(list.begin(), list.end(), current);
  // If current is not in the list, the start lies just outside it, so the first step lands on
  // index 0 going forward and on n - 1 going back.
  std::ptrdiff_t start = it == list.end() ? (forward ? -1 : n) : it - list.begin();
  for (std::ptrdiff_t step = 1; step <= n; ++step) {
    std::ptrdiff_t i = forward ? start + step : start - step;
    // Wraps at both ends. In C++ % keeps the sign, hence the added n: with n = 3, going back from
    // 0 gives -1, and (-1 + 3) % 3 = 2.
    i = ((i % n) + n) % n;
    TWinControl* c = list[static_cast<size_t>(i)];
    if (c == current) break;
    if (c->CanFocus() && (!checkTabStop || c->TabStop())) return c;
  }
  // No other control qualifies. The caller gets current back, null included, which SelectNext
  // takes as nothing to do.
  return current;
}

void TCustomForm::SelectNext(TWinControl* current, bool forward, bool checkTabStop) {
  TWinControl* next = FindNextControl(current, forward, checkTabStop);
  if (next && next != current) SetActiveControl(next);
}

namespace {
TButton* FindButton(const TWinControl* parent, bool (TButton::*flag)() const) {
  for (int i = 0; i < parent->ControlCount(); ++i) {
    TControl* c = parent->Controls(i);
    // Depth first, in the order of the controls. A button that cannot take the focus is passed
    // over, so a disabled default button gives way to the next one with the flag.
    if (auto* b = dynamic_cast<TButton*>(c); b && (b->*flag)() && b->CanFocus()) return b;
    if (auto* w = dynamic_cast<TWinControl*>(c))
      if (TButton* b = FindButton(w, flag)) return b;
  }
  return nullptr;
}
}  // namespace

TButton* TCustomForm::DefaultButton() const { return FindButton(this, &TButton::Default); }
TButton* TCustomForm::CancelButton() const { return FindButton(this, &TButton::Cancel); }

void TCustomForm::Show() {
  // A visible form is only activated, without OnShow.
  if (Visible()) Activate();
  else SetVisible(true);
}

void TCustomForm::Hide() { SetVisible(false); }

void TCustomForm::VisibleChanged() {
  if (!Visible()) {
    // Deactivation comes before OnHide, so the form next in line is already active when that
    // handler runs.
    Deactivate();
    DoHide();
    return;
  }
  // All four centring positions use the middle of the screen. The bounds are set before OnShow, so
  // the handler sees the final place and can still change it.
  if (position_ == poScreenCenter || position_ == poDesktopCenter || position_ == poMainFormCenter ||
      position_ == poOwnerFormCenter)
    SetBounds((TScreen::kWidth - Width()) / 2, (TScreen::kHeight - Height()) / 2, Width(), Height());
  DoShow();
  Activate();
  FocusFirst();
}

void TCustomForm::DoShow() {
  if (OnShow) OnShow(this);
}

void TCustomForm::DoHide() {
  if (OnHide) OnHide(this);
}

void TCustomForm::Activate() {
  TScreen& s = Screen();
  TCustomForm* previous = s.ActiveForm();
  if (previous == this) return;
  // The form moves to the end of the activation order before any handler runs, so the handlers
  // already work with the new order.
  std::erase(s.active_, this);
  s.active_.push_back(this);
  if (previous && previous->OnDeactivate) previous->OnDeactivate(previous);
  if (OnActivate) OnActivate(this);
}

void TCustomForm::Deactivate() {
  TScreen& s = Screen();
  // Must be read before the form leaves the list. A form in the background goes without events;
  // otherwise the form that becomes active next gets OnActivate.
  bool wasActive = s.ActiveForm() == this;
  std::erase(s.active_, this);
  if (!wasActive) return;
  if (OnDeactivate) OnDeactivate(this);
  if (TCustomForm* next = s.ActiveForm(); next && next->OnActivate) next->OnActivate(next);
}

void TCustomForm::FocusFirst() {
  TWinControl* wanted = active_;
  // Cleared so that MoveFocus sees a change and runs OnEnter even for a control chosen while the
  // form was hidden. If that control cannot take the focus, the first tab stop gets it; without
  // one, no control is active.
  active_ = nullptr;
  if (!wanted || !wanted->CanFocus()) wanted = FindNextControl(nullptr, true, true);
  if (wanted) MoveFocus(wanted);
}

void TCustomForm::Close() {
  if (modal_) {
    // Only the result is set here. The loop in ShowModal sees it and calls CloseModal, which asks
    // CloseQuery and OnClose.
    modalResult_ = mrCancel;
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = caHide;
  if (OnClose) OnClose(this, action);
  if (action == caNone) return;
  Hide();
  // A form that frees itself goes when the message queue reaches it.
  if (action == caFree) Application().PostMessage(this, CM_RELEASE);
}

bool TCustomForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

// Tells the modal loop whether it may end. A refusal, caNone or an exception in a handler clears
// the result, so the loop goes on and does not ask again on its next pass. EUiScriptError gets
// through because HandleException throws it again.
bool TCustomForm::CloseModal() {
  try {
    bool closing = CloseQuery();
    TCloseAction action = caHide;
    if (closing && OnClose) OnClose(this, action);
    if (closing && action != caNone) return true;
  } catch (...) {
    Application().HandleException(this);
  }
  modalResult_ = mrNone;
  return false;
}

void TCustomForm::WndProc(TMessage& message) {
  if (message.Msg == WM_CLOSE) {
    Close();
  } else if (message.Msg == CM_RELEASE) {
    // No member may be used after this, here or in a caller, because the object is gone.
    delete this;
  }
}

TModalResult TCustomForm::ShowModal() {
  if (Visible() || modal_) throw EInvalidOperation(u"Cannot make a visible window modal");
  TApplication& app = Application();
  // Taken before modal_ is set, so a script meant for another form raises while this one is still
  // unchanged.
  TApplication::ModalScript script = app.TakeModalScript(*this);
  modalResult_ = mrNone;
  modal_ = true;
  try {
    Show();
    int idlePumps = 0;
    for (;;) {
      // Each pass delivers messages and updates actions before it looks at the result, and then
      // runs at most one script step. What a step posts is thus delivered before the next step
      // runs. A refused close falls through to the next step.
      app.ProcessMessages();
      app.Idle();
      if (modalResult_ != mrNone && CloseModal()) break;
      if (!Visible()) {
        // A form hidden without a result, for example by Hide in a handler, counts as cancelled.
        if (modalResult_ == mrNone) modalResult_ = mrCancel;
        break;
      }
      if (script.steps.empty()) {
        // With no steps left, queued messages may still close the form, so the loop goes on while
        // there are any. The counter is not reset during the call; at the limit, or with an empty
        // queue, the script error is raised.
        if (app.PendingMessageCount() > 0 && ++idlePumps < kMaxIdlePumps) continue;
        throw EUiScriptError(u"The script left the modal form " + Name() + u" (" + ClassName() + u") open");
      }
      // Taken off the script before it runs, so a step that raises is not repeated.
      TModalStep step = std::move(script.steps.front());
      script.steps.pop_front();
      try {
        step(*this);
      } catch (...) {
        app.HandleException(this);
      }
    }
  } catch (...) {
    // The mode is cleared first, so handlers run by Hide find an ordinary form and a later
    // ShowModal is not refused because of it.
    modal_ = false;
    try {
      Hide();
    } catch (...) {
      // The first failure is the one the caller hears of.
    }
    throw;
  }
  modal_ = false;
  Hide();
  return modalResult_;
}

// ---- TApplication, TScreen ------------------------------------------------------------

TApplication::TApplication(TComponent* owner) : TComponent(owner) {}

TApplication& Application() {
  // Never freed: forms owned by it may outlive every other static.
  static TApplication* app = new TApplication(nullptr);
  return *app;
}

TScreen& Screen() {
  static TScreen* screen = new TScreen();
  return *screen;
}

void PostMessage(TControl* target, uint32_t msg, intptr_t wparam, intptr_t lparam) {
  Application().PostMessage(target, msg, wparam, lparam);
}

void TApplication::PostMessage(TControl* target, uint32_t msg, intptr_t wparam, intptr_t lparam) {
  if (!target) throw EInvalidOperation(u"PostMessage without a target");
  messages_.push_back({target, TMessage{msg, wparam, lparam, 0}});
}

void TApplication::ForgetTarget(const TControl* target) {
  std::erase_if(messages_, [target](const Posted& p) { return p.target == target; });
}

void TApplication::ProcessMessages() {
  // The count is fixed at the start, so messages posted by handlers wait for the next call. The
  // test for empty is still needed, because freeing a control removes its messages and a nested
  // call may drain the queue.
  for (size_t n = messages_.size(); n > 0 && !messages_.empty(); --n) {
    Posted p = messages_.front();
    // Removed before delivery, so a handler that calls ProcessMessages or ShowModal does not get
    // the same message again.
    messages_.pop_front();
    try {
      p.target->WndProc(p.message);
    } catch (...) {
      HandleException(p.target);
    }
  }
  if (TKXDispatcher::IsMainThread()) {
    try {
      TKXDispatcher::ProcessMessages();
    } catch (...) {
      HandleException(this);
    }
  }
}

namespace {
// The actions a form owns, directly or through what it owns (action lists, frames).
void UpdateOwnedActions(TComponent* owner) {
  // The count is read again each time because an OnUpdate handler may add or remove components.
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    TComponent* c = owner->Components(i);
    if (auto* a = dynamic_cast<TAction*>(c)) a->Update();
    UpdateOwnedActions(c);
  }
}
}  // namespace

void TApplication::Idle() {
  std::vector<TCustomForm*> forms = Screen().forms_;
  for (TCustomForm* f : forms) {
    // A handler may free another form.
    if (std::find(Screen().forms_.begin(), Screen().forms_.end(), f) == Screen().forms_.end()) continue;
    if (!f->Visible()) continue;
    try {
      UpdateOwnedActions(f);
    } catch (...) {
      HandleException(f);
    }
  }
}

void TApplication::HandleException(TObject* sender) {
  try {
    // Throws the current exception again to sort it by type, so this method may be called only
    // inside a catch block; elsewhere a bare throw ends the program. Script errors pass on to the
    // caller and do not turn into a prompt.
    throw;
  } catch (const EUiScriptError&) {
    throw;
  } catch (const EAbort&) {
    // Silent by design: the operation was abandoned on purpose.
  } catch (const Exception& e) {
    if (OnException) OnException(sender, e);
    else ShowException(e);
  } catch (const std::exception& e) {
    // Wrapped so that OnException handlers deal with one exception type.
    Exception wrapped(Utf8ToString(e.what()));
    if (OnException) OnException(sender, wrapped);
    else ShowException(wrapped);
  }
}

void TApplication::ShowException(const Exception& e) {
  TUiPrompt prompt;
  prompt.Kind = pkException;
  prompt.Text = e.Message();
  prompt.Caption = title_;
  prompt.DlgType = mtError;
  prompt.Buttons = mbOKOnly;
  TUiPromptScript::Instance().AskMessage(std::move(prompt), {mrOk});
}

int TApplication::MessageBox(const String& text, const String& caption, uint32_t flags) {
  // The rows follow the Windows button constants from MB_OK = 0 to MB_RETRYCANCEL = 5, so their
  // order must stay: MB_YESNO = 4 picks IDYES and IDNO.
  static const std::vector<int> kButtons[] = {
      {IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE}, {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO}, {IDRETRY, IDCANCEL},
  };
  constexpr uint32_t kButtonMask = 0x0F, kIconMask = 0xF0;
  uint32_t buttons = flags & kButtonMask;
  // Values from 6 up have no row; falling back to MB_OK keeps the index in range.
  if (buttons >= std::size(kButtons)) buttons = MB_OK;
  TUiPrompt prompt;
  prompt.Kind = pkMessageBox;
  prompt.Text = text;
  prompt.Caption = caption;
  prompt.Flags = flags;
  switch (flags & kIconMask) {
    case MB_ICONERROR: prompt.DlgType = mtError; break;
    case MB_ICONQUESTION: prompt.DlgType = mtConfirmation; break;
    case MB_ICONWARNING: prompt.DlgType = mtWarning; break;
    case MB_ICONINFORMATION: prompt.DlgType = mtInformation; break;
    default: prompt.DlgType = mtCustom; break;
  }
  return TUiPromptScript::Instance().AskMessage(std::move(prompt), kButtons[buttons]);
}

// Each ShowModal takes one script from the front, so scripts for nested dialogs must be queued in
// the order the dialogs open. An empty form name fits any form.
void TApplication::QueueModalScript(std::vector<TModalStep> steps, const String& formName) {
  ModalScript s;
  s.formName = formName;
  for (auto& step : steps) s.steps.push_back(std::move(step));
  modalScripts_.push_back(std::move(s));
}

TApplication::ModalScript TApplication::TakeModalScript(const TCustomForm& form) {
  // No script is not an error by itself: the form's own handlers and messages may close it.
  if (modalScripts_.empty()) return {};
  ModalScript s = std::move(modalScripts_.front());
  modalScripts_.pop_front();
  if (!s.formName.empty() && !SameText(s.formName, form.Name()))
    throw EUiScriptError(u"The script was for the modal form " + s.formName + u", not " + form.Name());
  return s;
}

void TApplication::ClearScripts() { modalScripts_.clear(); }

TCustomForm* TScreen::Forms(int index) const {
  if (index < 0 || index >= FormCount()) throw EListError(u"Form index out of bounds (" + IntToStr(index) + u")");
  return forms_[static_cast<size_t>(index)];
}

TWinControl* TScreen::ActiveControl() const {
  TCustomForm* f = ActiveForm();
  return f ? f->ActiveControl() : nullptr;
}

namespace {
int waitCount = 0;
}

void StartWait() {
  ++waitCount;
  Screen().SetCursor(crHourGlass);
}

void StopWait() {
  // The cursor changes back only when the outermost wait ends: after two StartWait calls, one
  // StopWait leaves the hourglass. A surplus StopWait changes nothing.
  if (waitCount > 0 && --waitCount == 0) Screen().SetCursor(crDefault);
}

TCursor GetScreenCursor() { return Screen().Cursor(); }
void SetScreenCursor(TCursor cursor) { Screen().SetCursor(cursor); }

RTL_DEFINE_CLASS(TFmxObject, TComponent, nullptr)

namespace {
std::vector<std::pair<const TClassInfo*, const TClassInfo*>>& ClassGroups() {
  // Created on first use and never freed, so classes can be registered from static initialisers in
  // any order.
  static auto* groups = new std::vector<std::pair<const TClassInfo*, const TClassInfo*>>();
  return *groups;
}
}  // namespace

void GroupDescendentsWith(const TClassInfo& cls, const TClassInfo& group) {
  auto& groups = ClassGroups();
  for (auto& g : groups) {
    if (g.first == &cls) {
      g.second = &group;
      return;
    }
  }
  groups.emplace_back(&cls, &group);
}

const TClassInfo* ClassGroupOf(const TClassInfo& cls) {
  // The outer loop climbs the class chain, so a class's own entry wins over that of an ancestor,
  // and a near ancestor over a distant one.
  for (const TClassInfo* c = &cls; c; c = c->Parent())
    for (const auto& g : ClassGroups())
      if (g.first == c) return g.second;
  return nullptr;
}

void AssignStrings(const TStrings& source, TStrings& dest) {
  // Clear would empty the source as well if both were the same object.
  if (&source == &dest) return;
  dest.BeginUpdate();
  try {
    dest.Clear();
    dest.AddStrings(source);
  } catch (...) {
    // BeginUpdate has to be balanced on this path too, or dest would be left in the middle of an
    // update.
    dest.EndUpdate();
    throw;
  }
  dest.EndUpdate();
}

bool GetIsClassByName(const TObject* object, std::u16string_view className) {
  if (!object) return false;
  if (SameText(object->ClassName(), className)) return true;
  for (const TClassInfo* c = ClassInfoOf(object); c; c = c->Parent())
    if (SameText(c->ClassName(), className)) return true;
  return false;
}
