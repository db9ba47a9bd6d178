// Headless form toolkit: menus (main menu, menu items with captions, checked
// and radio states, OnClick, sub-items). Stands in for the host's Menus unit.
#pragma once

#include "ui/UiControls.h"

// The caption without its accelerator marks ("&File" -> "File", "&&" -> "&").
String StripHotkey(const String& caption);

// A menu item and its sub-items. A parent item frees its sub-items; an item
// freed first leaves its parent. A radio item that becomes checked unchecks
// the radio items of its parent with the same GroupIndex. Clicking does not
// check an item unless AutoCheck is set.
class TMenuItem : public TComponent, public TActionClient {
  RTL_PUBLISHED(TMenuItem)
 public:
  explicit TMenuItem(TComponent* owner);
  ~TMenuItem() override;

  const String& Caption() const { return caption_; }
  void SetCaption(const String& v) { caption_ = v; }
  // A separator's caption is "-".
  bool IsLine() const { return caption_ == u"-"; }
  bool Checked() const { return checked_; }
  void SetChecked(bool v);
  bool RadioItem() const { return radioItem_; }
  void SetRadioItem(bool v);
  int GroupIndex() const { return groupIndex_; }
  void SetGroupIndex(int v) { groupIndex_ = v; }
  bool AutoCheck() const { return autoCheck_; }
  void SetAutoCheck(bool v) { autoCheck_ = v; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v) { enabled_ = v; }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  const String& Hint() const { return hint_; }
  void SetHint(const String& v) { hint_ = v; }
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int v) { imageIndex_ = v; }
  int Tag() const { return tag_; }
  void SetTag(int v) { tag_ = v; }
  TAction* Action() const { return action_; }
  void SetAction(TAction* action);

  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int index) const;
  TMenuItem* Parent() const { return parent_; }
  // Position under the parent (-1 without one).
  int MenuIndex() const;
  void Add(TMenuItem* item);
  // Puts Item at Index (moving it from another parent).
  void Insert(int index, TMenuItem* item);
  void Remove(TMenuItem* item);
  // Frees every sub-item.
  void Clear();
  int IndexOf(const TMenuItem* item) const;
  // The sub-item whose caption without accelerators equals Caption
  // (case-insensitive), or nil.
  TMenuItem* Find(const String& caption) const;

  // AutoCheck toggles, then the action or OnClick runs.
  virtual void Click();

  TNotifyEvent OnClick;

  void ActionChanged() override;
  void ActionGone() override { action_ = nullptr; }

 private:
  void Detach();
  String caption_, hint_;
  bool checked_ = false, radioItem_ = false, autoCheck_ = false, enabled_ = true, visible_ = true;
  int groupIndex_ = 0, imageIndex_ = -1, tag_ = 0;
  TAction* action_ = nullptr;
  TMenuItem* parent_ = nullptr;
  std::vector<TMenuItem*> items_;
};

class TMenu : public TComponent {
  RTL_PUBLISHED(TMenu)
 public:
  explicit TMenu(TComponent* owner);
  ~TMenu() override;
  // The root item; its sub-items are the menu's top-level items.
  TMenuItem& Items() const { return *items_; }

 private:
  std::unique_ptr<TMenuItem> items_;
};

class TMainMenu : public TMenu {
  RTL_PUBLISHED(TMainMenu)
 public:
  using TMenu::TMenu;
};

class TPopupMenu : public TMenu {
  RTL_PUBLISHED(TPopupMenu)
 public:
  using TMenu::TMenu;
  // Runs OnPopup (the menu would show at X, Y).
  void Popup(int x, int y);
  TNotifyEvent OnPopup;
};
