// The base framework's product menu: a top-level item of the IDE's main menu
// with the product's items, the registered wizards, help, FAQ and the about
// item; menu helpers and the web and mail openers (through platform/os).
// Stands in for the menu part of the base framework's design-time package.
#pragma once

#include <functional>
#include <memory>

#include "ide/IdeServices.h"
#include "os/OsShell.h"

// The caption without its accelerator marks ("&&" stays one "&").
String RemoveAmpersands(const String& caption);
// OpenUrl and MailTo: the operating system's openers (os/OsShell.h).
// The address a help or FAQ item opens for its key.
String HelpUrl(const String& key, bool faq);

class TYKMenuItem {
 public:
  TYKMenuItem() = default;
  explicit TYKMenuItem(TIDEMenuItem* item) : item_(item) {}
  TIDEMenuItem* Item() const { return item_; }
  void SetRadioItem(bool v) { item_->RadioItem = v; }
  void SetChecked(bool v);  // a checked radio item unchecks the others of its group
  void SetEnabled(bool v) { item_->Enabled = v; }
  explicit operator bool() const { return item_ != nullptr; }

 private:
  TIDEMenuItem* item_ = nullptr;
};

// Adds items under one menu item.
class TYKMenu {
 public:
  TYKMenu() = default;
  explicit TYKMenu(TIDEMenuItem* parent) : parent_(parent) {}
  TIDEMenuItem* Parent() const { return parent_; }
  // An item with a caption, a name (which also names its image) and a click handler.
  TYKMenuItem Add(const String& caption, const String& name, std::function<void(TIDEMenuItem*)> onClick = nullptr);
  // The menu under Item (an item with children becomes a submenu).
  static TYKMenu SubMenu(const TYKMenuItem& item) { return TYKMenu(item.Item()); }
  void AddSeparator();
  // One item per wizard registered with the IDE: its name as caption, Execute on click.
  void AddWizards();
  // Help and FAQ items open the product's help pages for their key.
  TYKMenuItem AddHelp(const String& caption, const String& name, const String& helpKey, bool contents);
  TYKMenuItem AddFAQ(const String& caption, const String& name, const String& key);

 private:
  TIDEMenuItem* parent_ = nullptr;
};

class TYKProductMenu {
 public:
  TYKProductMenu(String itemName, String caption, String aboutItemName, String aboutCaption,
                 std::function<void()> onAbout, String altCaption = String());
  // Takes the product's item out of the IDE's main menu.
  virtual ~TYKProductMenu();
  TYKProductMenu(const TYKProductMenu&) = delete;
  TYKProductMenu& operator=(const TYKProductMenu&) = delete;

  const String& ItemName() const { return itemName_; }
  const String& Caption() const { return caption_; }
  const String& AltCaption() const { return altCaption_; }
  // Finds the product's top-level item (by name) or makes it in front of the
  // last top-level item, and empties it; false when there is no main menu to
  // put it in (never here).
  virtual bool AddItems(uintptr_t moduleInstance);
  TYKMenu& GetSubMenu() { return sub_; }
  void AddAbout();

 private:
  String itemName_, caption_, aboutItemName_, aboutCaption_, altCaption_;
  std::function<void()> onAbout_;
  TYKMenu sub_;
};
