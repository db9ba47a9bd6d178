/*
 * Implements menus as a tree of items in which Insert and Remove keep an item's parent_ and its
 * parent's items_ in step. Destruction relies on that link: an item frees its sub-items, then
 * leaves its parent and its action. A linked action copies its caption and states into the item,
 * and a click runs either the action or the item's own handler. A menu itself is little more than
 * an owned root item.
 */
#include "ui/UiMenus.h"

#include <algorithm>

String StripHotkey(const String& caption) {
  String out;
  out.reserve(caption.size());
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] != u'&') {
      out += caption[i];
    } else if (i + 1 < caption.size() && caption[i + 1] == u'&') {
      // A doubled mark is used up as a pair and a single one is dropped: "Save && E&xit" becomes
      // "Save & Exit".
      out += u'&';
      ++i;
    }
  }
  return out;
}

RTL_DEFINE_CLASS(TMenuItem, TComponent, [](TComponent* owner) { return new TMenuItem(owner); },
                 StrProp(u"Caption", &TMenuItem::Caption, &TMenuItem::SetCaption),
                 BoolProp(u"Checked", &TMenuItem::Checked, &TMenuItem::SetChecked, false),
                 BoolProp(u"RadioItem", &TMenuItem::RadioItem, &TMenuItem::SetRadioItem, false),
                 IntProp(u"GroupIndex", &TMenuItem::GroupIndex, &TMenuItem::SetGroupIndex, 0),
                 BoolProp(u"AutoCheck", &TMenuItem::AutoCheck, &TMenuItem::SetAutoCheck, false),
                 BoolProp(u"Enabled", &TMenuItem::Enabled, &TMenuItem::SetEnabled, true),
                 BoolProp(u"Visible", &TMenuItem::Visible, &TMenuItem::SetVisible, true),
                 StrProp(u"Hint", &TMenuItem::Hint, &TMenuItem::SetHint),
                 IntProp(u"ImageIndex", &TMenuItem::ImageIndex, &TMenuItem::SetImageIndex, -1),
                 IntProp(u"Tag", &TMenuItem::Tag, &TMenuItem::SetTag, 0),
                 ComponentProp(u"Action", &TMenuItem::Action, &TMenuItem::SetAction),
                 EventProp(u"OnClick", &TMenuItem::OnClick))

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner) {}

TMenuItem::~TMenuItem() {
  Clear();
  Detach();
  // Without this the action would keep a pointer to a freed item among its clients.
  if (action_) action_->RemoveClient(this);
}

void TMenuItem::Detach() {
  if (parent_) parent_->Remove(this);
}

void TMenuItem::SetChecked(bool v) {
  if (checked_ == v) return;
  checked_ = v;
  // Unchecking a radio item touches no sibling, so a group can end up with none checked.
  if (!v || !radioItem_ || !parent_) return;
  for (TMenuItem* other : parent_->items_)
    if (other != this && other->radioItem_ && other->groupIndex_ == groupIndex_) other->checked_ = false;
}

void TMenuItem::SetRadioItem(bool v) {
  radioItem_ = v;
  if (v && checked_) {
    // SetChecked returns early when nothing changes, so the flag is cleared first to make it
    // uncheck the siblings.
    checked_ = false;
    SetChecked(true);
  }
}

void TMenuItem::SetAction(TAction* action) { TAction::Link(action_, action, this); }

void TMenuItem::ActionChanged() {
  if (!action_) return;
  caption_ = action_->Caption();
  enabled_ = action_->Enabled();
  visible_ = action_->Visible();
  // Goes through the setter, unlike the fields above, so that radio siblings are unchecked too.
  SetChecked(action_->Checked());
}

TMenuItem* TMenuItem::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(u"Menu index out of bounds (" + IntToStr(index) + u")");
  return items_[static_cast<size_t>(index)];
}

int TMenuItem::MenuIndex() const { return parent_ ? parent_->IndexOf(this) : -1; }

void TMenuItem::Add(TMenuItem* item) { Insert(Count(), item); }

void TMenuItem::Insert(int index, TMenuItem* item) {
  if (!item) throw EInvalidOperation(u"No menu item to insert");
  // Walks up to the root, refusing the item itself and its ancestors; a cycle would leave this
  // walk without an end.
  for (const TMenuItem* p = this; p; p = p->parent_)
    if (p == item) throw EInvalidOperation(u"A menu item cannot be inserted below itself");
  // Removal comes first, so Index counts positions without the item: moving A to 1 in A, B, C
  // gives B, A, C. An index out of range is then clamped to the nearer end, which is how Add works
  // for an item already here.
  if (item->parent_) item->parent_->Remove(item);
  size_t at = std::min(static_cast<size_t>(std::max(index, 0)), items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), item);
  item->parent_ = this;
}

// Unlinks the item without freeing it; an item that is not a direct child is ignored.
void TMenuItem::Remove(TMenuItem* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return;
  items_.erase(it);
  item->parent_ = nullptr;
}

void TMenuItem::Clear() {
  while (!items_.empty()) delete items_.back();  // each leaves items_ as it goes
}

int TMenuItem::IndexOf(const TMenuItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

TMenuItem* TMenuItem::Find(const String& caption) const {
  // Marks are stripped on both sides, so "Open" finds "&Open". Direct sub-items alone are
  // searched, and the first match wins.
  String wanted = StripHotkey(caption);
  for (TMenuItem* item : items_)
    if (SameText(StripHotkey(item->caption_), wanted)) return item;
  return nullptr;
}

void TMenuItem::Click() {
  if (!enabled_) return;
  // Toggled before the handler runs, so the handler sees the new state.
  if (autoCheck_) SetChecked(!checked_);
  // An action with OnExecute replaces the item's OnClick; an action without one leaves OnClick in
  // use.
  if (action_ && action_->OnExecute) {
    action_->Execute();
  } else if (OnClick) {
    OnClick(this);
  }
}

RTL_DEFINE_CLASS(TMenu, TComponent, nullptr)
RTL_DEFINE_CLASS(TMainMenu, TMenu, [](TComponent* owner) { return new TMainMenu(owner); })
RTL_DEFINE_CLASS(TPopupMenu, TMenu, [](TComponent* owner) { return new TPopupMenu(owner); },
                 EventProp(u"OnPopup", &TPopupMenu::OnPopup))

TMenu::TMenu(TComponent* owner) : TComponent(owner), items_(new TMenuItem(nullptr)) {}

TMenu::~TMenu() = default;

void TPopupMenu::Popup(int, int) {
  if (OnPopup) OnPopup(this);
}
