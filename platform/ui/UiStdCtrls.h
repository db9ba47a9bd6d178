// Headless form toolkit: the standard controls (labels, edits, combo boxes,
// buttons, check and radio boxes, list and check-list boxes, panels, group and
// scroll boxes, images, page controls). Stands in for the host's StdCtrls,
// ExtCtrls, ComCtrls and CheckLst units and their FireMonkey counterparts
// (TComboEdit is FireMonkey's editable combo box).
#pragma once

#include "ui/UiControls.h"

// Item lists of combo and list boxes: lines with objects and, for check-list
// boxes, a checked state each; sorted on request. The control hears of every
// change so that its item index follows the lines.
class TControlStrings : public TStrings {
 public:
  enum TChange { chInserted, chDeleted, chCleared, chChanged, chSorted };
  using TListener = std::function<void(TChange change, int index)>;

  explicit TControlStrings(TListener listener) : listener_(std::move(listener)) {}
  int Count() const override { return static_cast<int>(items_.size()); }
  String Strings(int index) const override;
  void SetStrings(int index, const String& s) override;
  TObject* Objects(int index) const override;
  void SetObjects(int index, TObject* object) override;
  void InsertObject(int index, const String& s, TObject* object) override;
  int AddObject(const String& s, TObject* object) override;
  void Delete(int index) override;
  void Clear() override;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool v);
  bool Checked(int index) const;
  void SetChecked(int index, bool v);

 private:
  struct Item {
    String text;
    TObject* object = nullptr;
    bool checked = false;
  };
  void CheckIndex(int index) const;
  void Notify(TChange change, int index);

  std::vector<Item> items_;
  bool sorted_ = false;
  TListener listener_;
};

class TLabel : public TControl {
  RTL_PUBLISHED(TLabel)
 public:
  explicit TLabel(TComponent* owner);
  TWinControl* FocusControl() const { return focusControl_; }
  void SetFocusControl(TWinControl* v);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v) { autoSize_ = v; }
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool v) { wordWrap_ = v; }

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  TWinControl* focusControl_ = nullptr;
  bool autoSize_ = true, wordWrap_ = false;
};

// The single- and multi-line edits' common part: typed text is cut at
// MaxLength (0: no limit), text set from code is not; OnChange fires whenever
// the text changes.
class TCustomEdit : public TWinControl {
  RTL_PUBLISHED(TCustomEdit)
 public:
  explicit TCustomEdit(TComponent* owner);
  int MaxLength() const { return maxLength_; }
  void SetMaxLength(int v) { maxLength_ = v; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  int SelStart() const { return selStart_; }
  void SetSelStart(int v);
  int SelLength() const { return selLength_; }
  void SetSelLength(int v);
  String SelText() const;
  void SelectAll();
  // A user typing (the driver): MaxLength applies and OnChange fires.
  void TypeText(const String& value) { ChangeText(value, true); }

  TNotifyEvent OnChange;

 protected:
  void ChangeText(const String& value, bool byUser) override;
  // Stores a text that differs from the one shown.
  virtual void ApplyText(const String& value) { StoreText(value); }
  // The text changed other than through ChangeText (a memo's lines).
  void TextChanged(const String& value);

 private:
  int maxLength_ = 0;
  bool readOnly_ = false;
  int selStart_ = 0, selLength_ = 0;
};

class TEdit : public TCustomEdit {
  RTL_PUBLISHED(TEdit)
 public:
  explicit TEdit(TComponent* owner);
  // VCL masks with a character (0: none); FireMonkey's Password is "*".
  WideChar PasswordChar() const { return passwordChar_; }
  void SetPasswordChar(WideChar v) { passwordChar_ = v; }
  bool Password() const { return passwordChar_ != 0; }
  void SetPassword(bool v) { passwordChar_ = v ? u'*' : 0; }

 private:
  WideChar passwordChar_ = 0;
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
const TEnumInfo& TScrollStyleInfo();

// A multi-line edit: Text is the lines joined by line breaks; a change of
// Lines fires OnChange as a change of Text does.
class TMemo : public TCustomEdit {
  RTL_PUBLISHED(TMemo)
 public:
  explicit TMemo(TComponent* owner);
  TStrings& Lines() { return lines_; }
  const TStrings& Lines() const { return lines_; }
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool v) { wordWrap_ = v; }
  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle v) { scrollBars_ = v; }

 protected:
  void ApplyText(const String& value) override;

 private:
  void LinesChanged();
  TControlStrings lines_;
  bool syncing_ = false, wordWrap_ = true;
  TScrollStyle scrollBars_ = ssNone;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };
const TEnumInfo& TComboBoxStyleInfo();

// A combo box. Editable styles (csDropDown, csSimple) keep any text and take
// the item index of the item equal to it; csDropDownList shows only items.
// SetText fires OnChange when the text changes; SetItemIndex never does (a
// pick by the user does). DroppedDown(true) fires OnDropDown and OnPopup.
class TCustomComboBox : public TWinControl {
  RTL_PUBLISHED(TCustomComboBox)
 public:
  explicit TCustomComboBox(TComponent* owner);

  TStrings& Items() { return items_; }
  const TStrings& Items() const { return items_; }
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int v) { Select(v, false); }
  // The style set, or the class's default for the flavour.
  TComboBoxStyle Style() const;
  void SetStyle(TComboBoxStyle v) {
    style_ = v;
    styleSet_ = true;
  }
  bool Editable() const { return Style() == csDropDown || Style() == csSimple; }
  int DropDownCount() const { return dropDownCount_; }
  void SetDropDownCount(int v) { dropDownCount_ = v; }
  int MaxLength() const { return maxLength_; }
  void SetMaxLength(int v) { maxLength_ = v; }
  bool DroppedDown() const { return droppedDown_; }
  void SetDroppedDown(bool v);
  bool Sorted() const { return items_.Sorted(); }
  void SetSorted(bool v) { items_.SetSorted(v); }
  // A user typing (the driver).
  void TypeText(const String& value) { ChangeText(value, true); }
  // A user picking an item from the list (the driver): OnSelect and, when the
  // item index changes, OnChange; then the list closes.
  void PickItem(int index);

  TNotifyEvent OnChange;
  TNotifyEvent OnDropDown;
  TNotifyEvent OnCloseUp;
  TNotifyEvent OnSelect;
  // FireMonkey's name for the drop-down event.
  TNotifyEvent OnPopup;

 protected:
  void ChangeText(const String& value, bool byUser) override;
  virtual TComboBoxStyle DefaultStyle() const;

 private:
  void Select(int index, bool byUser);
  void ItemsChanged(TControlStrings::TChange change, int index);

  TControlStrings items_;
  int itemIndex_ = -1;
  TComboBoxStyle style_ = csDropDown;
  bool styleSet_ = false;
  int dropDownCount_ = 8;
  int maxLength_ = 0;
  bool droppedDown_ = false;
};

// VCL TComboBox (editable unless styled otherwise); on a FireMonkey form a
// fixed list, as FireMonkey's TComboBox is.
class TComboBox : public TCustomComboBox {
  RTL_PUBLISHED(TComboBox)
 public:
  using TCustomComboBox::TCustomComboBox;
};

// FireMonkey's editable combo box.
class TComboEdit : public TCustomComboBox {
  RTL_PUBLISHED(TComboEdit)
 public:
  using TCustomComboBox::TCustomComboBox;

 protected:
  TComboBoxStyle DefaultStyle() const override { return csDropDown; }
};

// A push button. Click sets the form's ModalResult to the button's, then runs
// the action or OnClick. Enter clicks the Default button, Escape the Cancel one.
class TButton : public TWinControl {
  RTL_PUBLISHED(TButton)
 public:
  explicit TButton(TComponent* owner);
  bool Default() const { return default_; }
  void SetDefault(bool v) { default_ = v; }
  bool Cancel() const { return cancel_; }
  void SetCancel(bool v) { cancel_ = v; }
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult v) { modalResult_ = v; }
  void Click() override;

 private:
  bool default_ = false, cancel_ = false;
  TModalResult modalResult_ = mrNone;
};

enum TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };

// A check box. A change of state, from code or a click, fires OnClick (VCL)
// and OnChange (FireMonkey). IsChecked is FireMonkey's name for Checked.
class TCheckBox : public TWinControl {
  RTL_PUBLISHED(TCheckBox)
 public:
  explicit TCheckBox(TComponent* owner);
  bool Checked() const { return state_ == cbChecked; }
  void SetChecked(bool v) { SetState(v ? cbChecked : cbUnchecked); }
  bool IsChecked() const { return Checked(); }
  void SetIsChecked(bool v) { SetChecked(v); }
  TCheckBoxState State() const { return state_; }
  void SetState(TCheckBoxState v);
  bool AllowGrayed() const { return allowGrayed_; }
  void SetAllowGrayed(bool v) { allowGrayed_ = v; }
  // Unchecked -> checked (-> grayed when allowed) -> unchecked.
  void Toggle();
  void UserClick() override { Toggle(); }

  TNotifyEvent OnChange;

 private:
  TCheckBoxState state_ = cbUnchecked;
  bool allowGrayed_ = false;
};

// A radio button: checking it unchecks the radio buttons of the same parent
// and GroupName. OnClick fires on the one that becomes checked, OnChange on
// every one whose state changes.
class TRadioButton : public TWinControl {
  RTL_PUBLISHED(TRadioButton)
 public:
  explicit TRadioButton(TComponent* owner);
  bool Checked() const { return checked_; }
  void SetChecked(bool v);
  bool IsChecked() const { return checked_; }
  void SetIsChecked(bool v) { SetChecked(v); }
  const String& GroupName() const { return groupName_; }
  void SetGroupName(const String& v) { groupName_ = v; }
  void UserClick() override { SetChecked(true); }

  TNotifyEvent OnChange;

 private:
  bool checked_ = false;
  String groupName_;
};

// A list box; clicking an item (the driver) selects it and fires OnClick.
class TListBox : public TWinControl {
  RTL_PUBLISHED(TListBox)
 public:
  explicit TListBox(TComponent* owner);
  TStrings& Items() { return items_; }
  const TStrings& Items() const { return items_; }
  int Count() const { return items_.Count(); }
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int v);
  bool Sorted() const { return items_.Sorted(); }
  void SetSorted(bool v) { items_.SetSorted(v); }
  bool MultiSelect() const { return multiSelect_; }
  void SetMultiSelect(bool v) { multiSelect_ = v; }
  bool Selected(int index) const;
  void SetSelected(int index, bool v);
  int SelCount() const;
  // A user clicking item Index (the driver).
  void ClickItem(int index);

 protected:
  TControlStrings items_;

 private:
  void ItemsChanged(TControlStrings::TChange change, int index);
  int itemIndex_ = -1;
  bool multiSelect_ = false;
  std::vector<bool> selected_;
};

// A list box whose items carry check boxes. Checked from code fires nothing;
// a user's click on a box (the driver) fires OnClickCheck.
class TCheckListBox : public TListBox {
  RTL_PUBLISHED(TCheckListBox)
 public:
  explicit TCheckListBox(TComponent* owner) : TListBox(owner) {}
  bool Checked(int index) const { return items_.Checked(index); }
  void SetChecked(int index, bool v) { items_.SetChecked(index, v); }
  void CheckAll(bool v);
  // A user toggling item Index's box (the driver).
  void ClickCheck(int index);

  TNotifyEvent OnClickCheck;
};

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
const TEnumInfo& TBevelCutInfo();

class TPanel : public TWinControl {
  RTL_PUBLISHED(TPanel)
 public:
  explicit TPanel(TComponent* owner) : TWinControl(owner) { SetBounds(0, 0, 185, 41); }
  TBevelCut BevelInner() const { return bevelInner_; }
  void SetBevelInner(TBevelCut v) { bevelInner_ = v; }
  TBevelCut BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(TBevelCut v) { bevelOuter_ = v; }

 private:
  TBevelCut bevelInner_ = bvNone, bevelOuter_ = bvRaised;
};

class TGroupBox : public TWinControl {
  RTL_PUBLISHED(TGroupBox)
 public:
  explicit TGroupBox(TComponent* owner) : TWinControl(owner) { SetBounds(0, 0, 185, 105); }
};

class TScrollBox : public TWinControl {
  RTL_PUBLISHED(TScrollBox)
 public:
  explicit TScrollBox(TComponent* owner) : TWinControl(owner) { SetBounds(0, 0, 185, 41); }
};

// A frame: a reusable group of controls placed on a form or a page.
class TFrame : public TWinControl {
  RTL_PUBLISHED(TFrame)
 public:
  explicit TFrame(TComponent* owner) : TWinControl(owner) { SetBounds(0, 0, 320, 240); }
};

// What an image shows: a resource or file name (nothing is decoded).
class TPicture : public TPersistent {
 public:
  const String& Name() const { return name_; }
  void SetName(const String& v) { name_ = v; }
  bool Empty() const { return name_.empty(); }
  void Assign(const TPersistent* source) override;

 private:
  String name_;
};

class TImage : public TControl {
  RTL_PUBLISHED(TImage)
 public:
  explicit TImage(TComponent* owner) : TControl(owner) { SetBounds(0, 0, 105, 105); }
  TPicture& Picture() { return picture_; }
  bool Stretch() const { return stretch_; }
  void SetStretch(bool v) { stretch_ = v; }
  bool Center() const { return center_; }
  void SetCenter(bool v) { center_ = v; }

 private:
  TPicture picture_;
  bool stretch_ = false, center_ = false;
};

class TPageControl;

// A page of a page control: visible exactly while it is the active page.
class TTabSheet : public TWinControl {
  RTL_PUBLISHED(TTabSheet)
 public:
  explicit TTabSheet(TComponent* owner) : TWinControl(owner) { SetVisible(false); }
  ~TTabSheet() override;
  TPageControl* PageControl() const;
  // Puts the sheet on a page control (its parent), as its last page.
  void SetPageControl(TPageControl* pages);
  void SetParent(TWinControl* parent) override;
  // Position among the page control's pages (-1 without one).
  int PageIndex() const;
  bool TabVisible() const { return tabVisible_; }
  void SetTabVisible(bool v) { tabVisible_ = v; }

 private:
  bool tabVisible_ = true;
};

using TTabChangingEvent = std::function<void(TObject* sender, bool& allowChange)>;

// Pages in a stack; the first page put on it becomes active. ActivePage set
// from code fires nothing; a user's choice (the driver) asks OnChanging and
// fires OnChange.
class TPageControl : public TWinControl {
  RTL_PUBLISHED(TPageControl)
 public:
  explicit TPageControl(TComponent* owner);
  int PageCount() const { return static_cast<int>(pages_.size()); }
  TTabSheet* Pages(int index) const;
  TTabSheet* ActivePage() const { return active_; }
  void SetActivePage(TTabSheet* page);
  int ActivePageIndex() const;
  void SetActivePageIndex(int index);
  // A user choosing page Index (the driver).
  void SelectPage(int index);

  TNotifyEvent OnChange;
  TTabChangingEvent OnChanging;

 private:
  friend class TTabSheet;
  void AddPage(TTabSheet* page);
  void RemovePage(TTabSheet* page);
  std::vector<TTabSheet*> pages_;
  TTabSheet* active_ = nullptr;
};
