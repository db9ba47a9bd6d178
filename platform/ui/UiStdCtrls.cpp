/*
 * Implements the standard controls as plain state and events, with nothing drawn. List controls
 * and the memo keep their lines in a TControlStrings, which reports changes of text and order to
 * its owner so that index, selection and text can follow. Where it matters, changes made by code
 * and input from a user take separate paths: SetActivePage is silent, for example, while
 * SelectPage asks and reports. State is generally stored before an event fires, so a handler reads
 * the new values.
 */
#include "ui/UiStdCtrls.h"

#include <algorithm>

namespace {

// The cast is unchecked, so these two conditions fit just properties of TControl descendants.
bool IsVcl(const TObject* o) { return static_cast<const TControl*>(o)->Flavour() == ufVcl; }
bool IsFmx(const TObject* o) { return !IsVcl(o); }

// Caption (VCL) and Text (FireMonkey) are one value; each flavour stores its own name.
TPropInfo CaptionProp() { return StoredWhen(StrProp(u"Caption", &TControl::Caption, &TControl::SetCaption), IsVcl); }
TPropInfo CaptionAsTextProp() { return StoredWhen(StrProp(u"Text", &TControl::Text, &TControl::SetText), IsFmx); }

[[noreturn]] void ListIndexError(int index) {
  throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
}

}  // namespace

// ---- TControlStrings -------------------------------------------------------------

void TControlStrings::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
}

// Called after the change is done, so the listener sees the new list. Index is the place of the
// item concerned, or -1 when the whole list was cleared or sorted.
void TControlStrings::Notify(TChange change, int index) {
  if (listener_) listener_(change, index);
}

String TControlStrings::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].text;
}

void TControlStrings::SetStrings(int index, const String& s) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].text = s;
  Notify(chChanged, index);
}

TObject* TControlStrings::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].object;
}

// Sends no notification: the listening controls follow texts and positions, not the attached
// objects.
void TControlStrings::SetObjects(int index, TObject* object) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].object = object;
}

void TControlStrings::InsertObject(int index, const String& s, TObject* object) {
  // A sorted list decides positions itself, so an explicit one is refused; AddObject is the way
  // in.
  if (sorted_) throw EListError(u"Operation not allowed on sorted list");
  // Index may equal Count, which appends.
  if (index < 0 || index > Count()) ListIndexError(index);
  items_.insert(items_.begin() + index, Item{s, object, false});
  Notify(chInserted, index);
}

int TControlStrings::AddObject(const String& s, TObject* object) {
  int index = Count();
  if (sorted_) {
    // Finds the place after any equal items: adding "b" to "a", "b", "c" gives index 2. The binary
    // search needs a list that is already in order, which SetSorted sees to when sorting is turned
    // on.
    auto it = std::upper_bound(items_.begin(), items_.end(), s,
                               [this](const String& v, const Item& item) { return CompareStrings(v, item.text) < 0; });
    index = static_cast<int>(it - items_.begin());
  }
  items_.insert(items_.begin() + index, Item{s, object, false});
  Notify(chInserted, index);
  return index;
}

void TControlStrings::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
  // The index is the one the item had; the list is already shorter by one.
  Notify(chDeleted, index);
}

void TControlStrings::Clear() {
  // Clearing an empty list sends no notification, so the owner does not react to a change that did
  // not happen.
  if (items_.empty()) return;
  items_.clear();
  Notify(chCleared, -1);
}

void TControlStrings::SetSorted(bool v) {
  if (sorted_ == v) return;
  sorted_ = v;
  // Turning sorting off leaves the items in the order they have.
  if (!v) return;
  // Whole items move, so objects and check marks stay with their texts, and the stable sort keeps
  // equal texts in their former order.
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return CompareStrings(a.text, b.text) < 0; });
  Notify(chSorted, -1);
}

bool TControlStrings::Checked(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].checked;
}

void TControlStrings::SetChecked(int index, bool v) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].checked = v;
}

// ---- TLabel -------------------------------------------------------------------------

RTL_DEFINE_CLASS(TLabel, TControl, [](TComponent* owner) { return new TLabel(owner); }, CaptionProp(),
                 CaptionAsTextProp(), ComponentProp(u"FocusControl", &TLabel::FocusControl, &TLabel::SetFocusControl),
                 BoolProp(u"AutoSize", &TLabel::AutoSize, &TLabel::SetAutoSize, true),
                 BoolProp(u"WordWrap", &TLabel::WordWrap, &TLabel::SetWordWrap, false))

TLabel::TLabel(TComponent* owner) : TControl(owner) { SetBounds(0, 0, 65, 17); }

// Registers for the control's free notification, so that Notification can clear the pointer when
// the control is freed before the label. The old control is deregistered first.
void TLabel::SetFocusControl(TWinControl* v) {
  if (focusControl_ == v) return;
  if (focusControl_) focusControl_->RemoveFreeNotification(this);
  focusControl_ = v;
  if (focusControl_) focusControl_->FreeNotification(this);
}

void TLabel::Notification(TComponent* component, TOperation operation) {
  TControl::Notification(component, operation);
  if (operation == opRemove && component == focusControl_) focusControl_ = nullptr;
}

// ---- TCustomEdit, TEdit, TMemo -------------------------------------------------------------

RTL_DEFINE_CLASS(TCustomEdit, TWinControl, nullptr, StrProp(u"Text", &TControl::Text, &TControl::SetText),
                 IntProp(u"MaxLength", &TCustomEdit::MaxLength, &TCustomEdit::SetMaxLength, 0),
                 BoolProp(u"ReadOnly", &TCustomEdit::ReadOnly, &TCustomEdit::SetReadOnly, false),
                 EventProp(u"OnChange", &TCustomEdit::OnChange))

TCustomEdit::TCustomEdit(TComponent* owner) : TWinControl(owner) { SetTabStop(true); }

void TCustomEdit::ChangeText(const String& value, bool byUser) {
  String v = value;
  // MaxLength limits user input alone: with a limit of 3, typing "abcd" leaves "abc", while the
  // same text set by code is stored whole.
  if (byUser && maxLength_ > 0 && v.size() > static_cast<size_t>(maxLength_)) v.resize(static_cast<size_t>(maxLength_));
  // Compared after the cut, so typing beyond the limit into a full edit changes nothing and fires
  // no OnChange.
  if (v == Text()) return;
  // Lets a descendant bring its own storage in line before the text is stored and OnChange runs;
  // TMemo fills its lines here.
  ApplyText(v);
  TextChanged(v);
}

void TCustomEdit::TextChanged(const String& value) {
  StoreText(value);
  // The caret goes to the end and the selection is dropped, so that neither points beyond a text
  // that became shorter.
  selStart_ = static_cast<int>(value.size());
  selLength_ = 0;
  if (OnChange) OnChange(this);
}

void TCustomEdit::SetSelStart(int v) {
  // Keeps the start inside the text, which SelText relies on for substr. Resetting the length
  // keeps the end inside as well.
  selStart_ = std::clamp(v, 0, static_cast<int>(Text().size()));
  selLength_ = 0;
}

// The length is limited to what follows the start: with 5 characters and a start of 3, it can be 2
// at most. Set SelStart first, as it resets the length.
void TCustomEdit::SetSelLength(int v) { selLength_ = std::clamp(v, 0, static_cast<int>(Text().size()) - selStart_); }

String TCustomEdit::SelText() const {
  return Text().substr(static_cast<size_t>(selStart_), static_cast<size_t>(selLength_));
}

void TCustomEdit::SelectAll() {
  selStart_ = 0;
  selLength_ = static_cast<int>(Text().size());
}

RTL_DEFINE_CLASS(TEdit, TCustomEdit, [](TComponent* owner) { return new TEdit(owner); },
                 StoredWhen(IntProp(u"PasswordChar", &TEdit::PasswordChar, &TEdit::SetPasswordChar, 0), IsVcl),
                 StoredWhen(BoolProp(u"Password", &TEdit::Password, &TEdit::SetPassword, false), IsFmx))

TEdit::TEdit(TComponent* owner) : TCustomEdit(owner) { SetBounds(0, 0, 121, 23); }

const TEnumInfo& TScrollStyleInfo() {
  // Built on the first call, so it is ready whenever the class definition below asks for it.
  static const TEnumInfo info(u"TScrollStyle", {u"ssNone", u"ssHorizontal", u"ssVertical", u"ssBoth"});
  return info;
}

RTL_DEFINE_CLASS(TMemo, TCustomEdit, [](TComponent* owner) { return new TMemo(owner); },
                 ObjectProp(u"Lines", static_cast<TStrings& (TMemo::*)()>(&TMemo::Lines)),
                 BoolProp(u"WordWrap", &TMemo::WordWrap, &TMemo::SetWordWrap, true),
                 EnumProp(u"ScrollBars", TScrollStyleInfo(), &TMemo::ScrollBars, &TMemo::SetScrollBars, ssNone))

TMemo::TMemo(TComponent* owner)
    : TCustomEdit(owner), lines_([this](TControlStrings::TChange, int) { LinesChanged(); }) {
  SetBounds(0, 0, 185, 89);
}

// Follows edits made through Lines by joining them into the text. While ApplyText fills the lines,
// syncing_ blocks this; otherwise half-filled lines would be taken for the new text and fire
// OnChange.
void TMemo::LinesChanged() {
  if (syncing_) return;
  String text = lines_.Text();
  if (!text.empty()) text.pop_back();  // the lines' last break is no part of the text
  if (text != Text()) TextChanged(text);
}

// The flag is reset on the failure path too, since a memo left in syncing_ would ignore later
// edits of its lines.
void TMemo::ApplyText(const String& value) {
  syncing_ = true;
  try {
    lines_.SetText(value);
  } catch (...) {
    syncing_ = false;
    throw;
  }
  syncing_ = false;
}

// ---- TCustomComboBox -------------------------------------------------------------------

const TEnumInfo& TComboBoxStyleInfo() {
  static const TEnumInfo info(u"TComboBoxStyle",
                              {u"csDropDown", u"csSimple", u"csDropDownList", u"csOwnerDrawFixed", u"csOwnerDrawVariable"});
  return info;
}

RTL_DEFINE_CLASS(TCustomComboBox, TWinControl, nullptr,
                 ObjectProp(u"Items", static_cast<TStrings& (TCustomComboBox::*)()>(&TCustomComboBox::Items)),
                 IntProp(u"ItemIndex", &TCustomComboBox::ItemIndex, &TCustomComboBox::SetItemIndex, -1),
                 StrProp(u"Text", &TControl::Text, &TControl::SetText),
                 EnumProp(u"Style", TComboBoxStyleInfo(), &TCustomComboBox::Style, &TCustomComboBox::SetStyle),
                 IntProp(u"DropDownCount", &TCustomComboBox::DropDownCount, &TCustomComboBox::SetDropDownCount, 8),
                 IntProp(u"MaxLength", &TCustomComboBox::MaxLength, &TCustomComboBox::SetMaxLength, 0),
                 BoolProp(u"Sorted", &TCustomComboBox::Sorted, &TCustomComboBox::SetSorted, false),
                 EventProp(u"OnChange", &TCustomComboBox::OnChange),
                 EventProp(u"OnDropDown", &TCustomComboBox::OnDropDown),
                 EventProp(u"OnCloseUp", &TCustomComboBox::OnCloseUp),
                 EventProp(u"OnSelect", &TCustomComboBox::OnSelect), EventProp(u"OnPopup", &TCustomComboBox::OnPopup))
RTL_DEFINE_CLASS(TComboBox, TCustomComboBox, [](TComponent* owner) { return new TComboBox(owner); })
RTL_DEFINE_CLASS(TComboEdit, TCustomComboBox, [](TComponent* owner) { return new TComboEdit(owner); })

TCustomComboBox::TCustomComboBox(TComponent* owner)
    : TWinControl(owner), items_([this](TControlStrings::TChange change, int index) { ItemsChanged(change, index); }) {
  SetTabStop(true);
  SetBounds(0, 0, 145, 23);
}

// Until a style is set, the answer follows the control's flavour: a fixed list for FireMonkey, an
// editable box otherwise.
TComboBoxStyle TCustomComboBox::Style() const { return styleSet_ ? style_ : DefaultStyle(); }

TComboBoxStyle TCustomComboBox::DefaultStyle() const { return Flavour() == ufFmx ? csDropDownList : csDropDown; }

void TCustomComboBox::ChangeText(const String& value, bool byUser) {
  String v = value;
  int index = items_.IndexOf(v);
  if (Editable()) {
    if (byUser && maxLength_ > 0 && v.size() > static_cast<size_t>(maxLength_)) {
      v.resize(static_cast<size_t>(maxLength_));
      // The shortened text may match another item, so it is looked up again: with a limit of 2,
      // typing "abc" selects an item "ab".
      index = items_.IndexOf(v);
    }
  } else {
    // A fixed list shows only its items: the text picks one or none.
    v = index >= 0 ? items_[index] : String();
  }
  // OnChange depends on the text alone, but the index is stored in either case. Text that matches
  // no item gives an index of -1.
  bool changed = v != Text();
  StoreText(v);
  itemIndex_ = index;
  if (changed && OnChange) OnChange(this);
}

void TCustomComboBox::Select(int index, bool byUser) {
  // -1 is valid and means no item, which also empties the text.
  if (index < -1 || index >= items_.Count()) ListIndexError(index);
  int old = itemIndex_;
  String oldText = Text();
  itemIndex_ = index;
  StoreText(index >= 0 ? items_[index] : String());
  if (!byUser) return;
  if (OnSelect) OnSelect(this);
  // OnSelect fires even when the same item is picked again, while OnChange needs a different index
  // or text. Text is read again here, so a change made by the OnSelect handler counts.
  if ((old != index || oldText != Text()) && OnChange) OnChange(this);
}

// The list closes after the selection, so OnSelect and OnChange come before OnCloseUp, which fires
// if the list was down.
void TCustomComboBox::PickItem(int index) {
  Select(index, true);
  SetDroppedDown(false);
}

void TCustomComboBox::SetDroppedDown(bool v) {
  if (droppedDown_ == v) return;
  // Stored before the events, so a handler that sets the same value again returns at once instead
  // of recursing.
  droppedDown_ = v;
  if (v) {
    if (OnDropDown) OnDropDown(this);
    if (OnPopup) OnPopup(this);
  } else if (OnCloseUp) {
    OnCloseUp(this);
  }
}

// Keeps ItemIndex on the same item while the list changes around it. It calls neither OnChange nor
// OnSelect, since the user picked nothing.
void TCustomComboBox::ItemsChanged(TControlStrings::TChange change, int index) {
  switch (change) {
    case TControlStrings::chInserted:
      // Inserting at or before the selected item pushes it down: with item 2 selected, an insert
      // at 2 makes it 3 and an insert at 3 leaves it.
      if (itemIndex_ >= index && itemIndex_ >= 0) ++itemIndex_;
      break;
    case TControlStrings::chDeleted:
      if (index == itemIndex_) {
        itemIndex_ = -1;
        // A fixed list cannot show a text that is no longer an item; an editable box keeps it as
        // typed text.
        if (!Editable()) StoreText(String());
      } else if (index < itemIndex_) {
        // With item 4 selected, deleting item 1 makes the index 3.
        --itemIndex_;
      }
      break;
    case TControlStrings::chCleared:
      // An editable box keeps what it shows; a fixed list shows nothing.
      itemIndex_ = -1;
      if (!Editable()) StoreText(String());
      break;
    case TControlStrings::chSorted:
      // Sorting does not report where items went, so the selected one is found again by the text
      // shown.
      if (itemIndex_ >= 0) itemIndex_ = items_.IndexOf(Text());
      break;
    case TControlStrings::chChanged:
      // Renaming the selected item changes what a fixed list shows; an editable box keeps its own
      // text.
      if (index == itemIndex_ && !Editable()) StoreText(items_[index]);
      break;
  }
}

// ---- TButton ------------------------------------------------------------------------------

RTL_DEFINE_CLASS(TButton, TWinControl, [](TComponent* owner) { return new TButton(owner); }, CaptionProp(),
                 CaptionAsTextProp(), BoolProp(u"Default", &TButton::Default, &TButton::SetDefault, false),
                 BoolProp(u"Cancel", &TButton::Cancel, &TButton::SetCancel, false),
                 IntProp(u"ModalResult", &TButton::ModalResult, &TButton::SetModalResult, mrNone))

TButton::TButton(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 75, 25);
}

void TButton::Click() {
  // Set before the inherited click, so a handler that runs there can put the form's result back to
  // mrNone and keep the form open.
  if (modalResult_ != mrNone)
    if (TCustomForm* form = ParentForm()) form->SetModalResult(modalResult_);
  TControl::Click();
}

// ---- TCheckBox, TRadioButton ------------------------------------------------------------------

RTL_DEFINE_CLASS(TCheckBox, TWinControl, [](TComponent* owner) { return new TCheckBox(owner); }, CaptionProp(),
                 CaptionAsTextProp(),
                 StoredWhen(BoolProp(u"Checked", &TCheckBox::Checked, &TCheckBox::SetChecked, false), IsVcl),
                 StoredWhen(BoolProp(u"IsChecked", &TCheckBox::IsChecked, &TCheckBox::SetIsChecked, false), IsFmx),
                 BoolProp(u"AllowGrayed", &TCheckBox::AllowGrayed, &TCheckBox::SetAllowGrayed, false),
                 EventProp(u"OnChange", &TCheckBox::OnChange))

TCheckBox::TCheckBox(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 97, 17);
}

// Both events fire for a real change of state, whoever makes it; setting the present state again
// fires nothing.
void TCheckBox::SetState(TCheckBoxState v) {
  if (state_ == v) return;
  state_ = v;
  if (OnClick) OnClick(this);
  if (OnChange) OnChange(this);
}

// With AllowGrayed the cycle is unchecked, checked, grayed, unchecked; without it, checked goes
// straight back to unchecked. A grayed box becomes unchecked in either case.
void TCheckBox::Toggle() {
  switch (state_) {
    case cbUnchecked: SetState(cbChecked); break;
    case cbChecked: SetState(allowGrayed_ ? cbGrayed : cbUnchecked); break;
    case cbGrayed: SetState(cbUnchecked); break;
  }
}

RTL_DEFINE_CLASS(TRadioButton, TWinControl, [](TComponent* owner) { return new TRadioButton(owner); }, CaptionProp(),
                 CaptionAsTextProp(),
                 StoredWhen(BoolProp(u"Checked", &TRadioButton::Checked, &TRadioButton::SetChecked, false), IsVcl),
                 StoredWhen(BoolProp(u"IsChecked", &TRadioButton::IsChecked, &TRadioButton::SetIsChecked, false),
                            IsFmx),
                 StrProp(u"GroupName", &TRadioButton::GroupName, &TRadioButton::SetGroupName),
                 EventProp(u"OnChange", &TRadioButton::OnChange))

TRadioButton::TRadioButton(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 113, 17);
}

void TRadioButton::SetChecked(bool v) {
  if (checked_ == v) return;
  // Stored before the siblings are cleared, so their OnChange handlers already see this button
  // checked.
  checked_ = v;
  if (v && Parent()) {
    for (int i = 0; i < Parent()->ControlCount(); ++i) {
      auto* other = dynamic_cast<TRadioButton*>(Parent()->Controls(i));
      // A group is the radio buttons with the same parent and the same GroupName; already
      // unchecked ones are passed over and get no event.
      if (!other || other == this || !other->checked_ || other->groupName_ != groupName_) continue;
      other->checked_ = false;
      if (other->OnChange) other->OnChange(other);
    }
  }
  if (OnChange) OnChange(this);
  // OnClick fires for the button that becomes checked, after its OnChange; one that loses its
  // check gets OnChange alone.
  if (v && OnClick) OnClick(this);
}

// ---- TListBox, TCheckListBox ----------------------------------------------------------------

RTL_DEFINE_CLASS(TListBox, TWinControl, [](TComponent* owner) { return new TListBox(owner); },
                 ObjectProp(u"Items", static_cast<TStrings& (TListBox::*)()>(&TListBox::Items)),
                 IntProp(u"ItemIndex", &TListBox::ItemIndex, &TListBox::SetItemIndex, -1),
                 BoolProp(u"Sorted", &TListBox::Sorted, &TListBox::SetSorted, false),
                 BoolProp(u"MultiSelect", &TListBox::MultiSelect, &TListBox::SetMultiSelect, false))
RTL_DEFINE_CLASS(TCheckListBox, TListBox, [](TComponent* owner) { return new TCheckListBox(owner); },
                 EventProp(u"OnClickCheck", &TCheckListBox::OnClickCheck))

TListBox::TListBox(TComponent* owner)
    : TWinControl(owner), items_([this](TControlStrings::TChange change, int index) { ItemsChanged(change, index); }) {
  SetTabStop(true);
  SetBounds(0, 0, 121, 97);
}

void TListBox::SetItemIndex(int v) {
  if (v < -1 || v >= items_.Count()) ListIndexError(v);
  // Moves the current item without firing OnClick; in multi-select mode the selection flags are
  // left as they are.
  itemIndex_ = v;
}

bool TListBox::Selected(int index) const {
  if (index < 0 || index >= items_.Count()) ListIndexError(index);
  // The two modes keep their selection apart: flags for each item with MultiSelect, the item index
  // without it.
  return multiSelect_ ? static_cast<bool>(selected_[static_cast<size_t>(index)]) : index == itemIndex_;
}

void TListBox::SetSelected(int index, bool v) {
  if (index < 0 || index >= items_.Count()) ListIndexError(index);
  if (multiSelect_) {
    selected_[static_cast<size_t>(index)] = v;
  } else if (v) {
    itemIndex_ = index;
  } else if (index == itemIndex_) {
    itemIndex_ = -1;
  }
}

int TListBox::SelCount() const {
  if (!multiSelect_) return itemIndex_ >= 0 ? 1 : 0;
  return static_cast<int>(std::count(selected_.begin(), selected_.end(), true));
}

void TListBox::ClickItem(int index) {
  SetItemIndex(index);
  // A click adds the item to a multiple selection; it neither clears the others nor toggles the
  // item. OnClick follows even if the item was already selected.
  if (multiSelect_) selected_[static_cast<size_t>(index)] = true;
  if (OnClick) OnClick(this);
}

// Keeps selected_ at one flag for each item, in single-select mode too, so the flags fit if
// MultiSelect is turned on later.
void TListBox::ItemsChanged(TControlStrings::TChange change, int index) {
  switch (change) {
    case TControlStrings::chInserted:
      // A new item starts unselected, and the flags after it move along with their items.
      selected_.insert(selected_.begin() + index, false);
      if (itemIndex_ >= index && itemIndex_ >= 0) ++itemIndex_;
      break;
    case TControlStrings::chDeleted:
      selected_.erase(selected_.begin() + index);
      if (index == itemIndex_) itemIndex_ = -1;
      else if (index < itemIndex_) --itemIndex_;
      break;
    case TControlStrings::chCleared:
    case TControlStrings::chSorted:
      // After a sort the flags would belong to other items, so the selection is dropped, unlike in
      // a combo box, which looks its item up again.
      selected_.assign(static_cast<size_t>(items_.Count()), false);
      itemIndex_ = -1;
      break;
    case TControlStrings::chChanged: break;
  }
}

void TCheckListBox::CheckAll(bool v) {
  // Goes through SetChecked and not ClickCheck, which is the method that raises OnClickCheck for a
  // user's click.
  for (int i = 0; i < Count(); ++i) SetChecked(i, v);
}

void TCheckListBox::ClickCheck(int index) {
  // Toggled first, so the OnClickCheck handler reads the new state.
  SetChecked(index, !Checked(index));
  if (OnClickCheck) OnClickCheck(this);
}

// ---- containers, images ------------------------------------------------------------------------

const TEnumInfo& TBevelCutInfo() {
  static const TEnumInfo info(u"TBevelCut", {u"bvNone", u"bvLowered", u"bvRaised", u"bvSpace"});
  return info;
}

RTL_DEFINE_CLASS(TPanel, TWinControl, [](TComponent* owner) { return new TPanel(owner); }, CaptionProp(),
                 CaptionAsTextProp(),
                 EnumProp(u"BevelInner", TBevelCutInfo(), &TPanel::BevelInner, &TPanel::SetBevelInner, bvNone),
                 EnumProp(u"BevelOuter", TBevelCutInfo(), &TPanel::BevelOuter, &TPanel::SetBevelOuter, bvRaised))
RTL_DEFINE_CLASS(TGroupBox, TWinControl, [](TComponent* owner) { return new TGroupBox(owner); }, CaptionProp(),
                 CaptionAsTextProp())
RTL_DEFINE_CLASS(TFrame, TWinControl, [](TComponent* owner) { return new TFrame(owner); })
RTL_DEFINE_CLASS(TScrollBox, TWinControl, [](TComponent* owner) { return new TScrollBox(owner); })
RTL_DEFINE_CLASS(TImage, TControl, [](TComponent* owner) { return new TImage(owner); },
                 BoolProp(u"Stretch", &TImage::Stretch, &TImage::SetStretch, false),
                 BoolProp(u"Center", &TImage::Center, &TImage::SetCenter, false))

void TPicture::Assign(const TPersistent* source) {
  const auto* p = dynamic_cast<const TPicture*>(source);
  // A null source or one of another class is left to the base class to deal with.
  if (!p) return TPersistent::Assign(source);
  name_ = p->name_;
}

// ---- TPageControl, TTabSheet ---------------------------------------------------------------------

RTL_DEFINE_CLASS(TTabSheet, TWinControl, [](TComponent* owner) { return new TTabSheet(owner); }, CaptionProp(),
                 CaptionAsTextProp(), BoolProp(u"TabVisible", &TTabSheet::TabVisible, &TTabSheet::SetTabVisible, true))
RTL_DEFINE_CLASS(TPageControl, TWinControl, [](TComponent* owner) { return new TPageControl(owner); },
                 ComponentProp(u"ActivePage", &TPageControl::ActivePage, &TPageControl::SetActivePage),
                 EventProp(u"OnChange", &TPageControl::OnChange), EventProp(u"OnChanging", &TPageControl::OnChanging))

TTabSheet::~TTabSheet() {
  // Done here because a base destructor no longer reaches TTabSheet's own SetParent, and the page
  // control would keep a pointer to a freed page.
  if (TPageControl* pages = PageControl()) pages->RemovePage(this);
}

// The parent link is the one record of membership; a sheet with no parent, or inside another kind
// of control, gives null.
TPageControl* TTabSheet::PageControl() const { return dynamic_cast<TPageControl*>(Parent()); }

void TTabSheet::SetPageControl(TPageControl* pages) { SetParent(pages); }

void TTabSheet::SetParent(TWinControl* parent) {
  if (parent == Parent()) return;
  // The old page control lets go while it is still the parent. AddPage must wait until the new
  // parent is set, because SetActivePage refuses a page whose PageControl is not itself.
  if (TPageControl* old = PageControl()) old->RemovePage(this);
  TWinControl::SetParent(parent);
  if (auto* pages = dynamic_cast<TPageControl*>(parent)) pages->AddPage(this);
}

int TTabSheet::PageIndex() const {
  TPageControl* pages = PageControl();
  if (!pages) return -1;
  auto it = std::find(pages->pages_.begin(), pages->pages_.end(), this);
  return static_cast<int>(it - pages->pages_.begin());
}

TPageControl::TPageControl(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 289, 193);
}

TTabSheet* TPageControl::Pages(int index) const {
  if (index < 0 || index >= PageCount()) ListIndexError(index);
  return pages_[static_cast<size_t>(index)];
}

void TPageControl::AddPage(TTabSheet* page) {
  pages_.push_back(page);
  // A page is hidden when it joins, and SetActivePage shows it if no page is active yet. That
  // keeps inactive pages hidden.
  page->SetVisible(false);
  if (!active_) SetActivePage(page);
}

void TPageControl::RemovePage(TTabSheet* page) {
  auto it = std::find(pages_.begin(), pages_.end(), page);
  if (it == pages_.end()) return;
  size_t at = static_cast<size_t>(it - pages_.begin());
  pages_.erase(it);
  if (active_ != page) return;
  // Cleared first, so that SetActivePage does not touch the page that is leaving.
  active_ = nullptr;
  // The page that moves into the gap becomes active, or the new last one: removing B from A, B, C
  // activates C, and removing an active C activates B.
  if (!pages_.empty()) SetActivePage(pages_[std::min(at, pages_.size() - 1)]);
}

// The silent way to switch, with neither OnChanging nor OnChange. Null is allowed and leaves no
// page shown.
void TPageControl::SetActivePage(TTabSheet* page) {
  if (page && page->PageControl() != this) throw EInvalidOperation(u"The page belongs to another page control");
  if (active_ == page) return;
  if (active_) active_->SetVisible(false);
  active_ = page;
  if (active_) active_->SetVisible(true);
}

int TPageControl::ActivePageIndex() const { return active_ ? active_->PageIndex() : -1; }

// A negative index means no active page; one that is too large raises EListError in Pages.
void TPageControl::SetActivePageIndex(int index) { SetActivePage(index < 0 ? nullptr : Pages(index)); }

// The user's way to switch: OnChanging can refuse by setting allow to false, and OnChange runs
// once the new page is active. Selecting the page already active fires neither.
void TPageControl::SelectPage(int index) {
  TTabSheet* page = Pages(index);
  if (page == active_) return;
  bool allow = true;
  if (OnChanging) OnChanging(this, allow);
  if (!allow) return;
  SetActivePage(page);
  if (OnChange) OnChange(this);
}
