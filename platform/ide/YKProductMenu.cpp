/*
 * Builds a product's submenu in the IDE main menu and fills it with commands, wizards and help
 * links. AddItems finds or inserts the top-level item, empties it and points sub_ at it, so it has
 * to run before AddAbout. Click handlers capture their own copies of the URL or callback they use.
 * The destructor looks the item up by name and removes it if it is still there.
 */
#include "ide/YKProductMenu.h"


namespace {

const char* const kHelpSite = "https://www.quarrix.com/docs/";

}  // namespace

String RemoveAmpersands(const String& caption) {
  String out;
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] != u'&') {
      out += caption[i];
    } else if (i + 1 < caption.size() && caption[i + 1] == u'&') {
      out += u'&';
      // Skips the second half of a doubled ampersand: "Save && Exit" gives "Save & Exit", while
      // "&File" gives "File".
      ++i;
    }
  }
  return out;
}

String HelpUrl(const String& key, bool faq) {
  return AsciiToString(kHelpSite) + LowerCase(key) + (faq ? u"/faq.html" : u"/index.html");
}

void TYKMenuItem::SetChecked(bool v) {
  item_->Checked = v;
  // Only checking a radio item affects others, and only siblings with its GroupIndex; unchecking
  // may leave the group with none checked.
  if (!v || !item_->RadioItem || !item_->Parent()) return;
  TIDEMenuItem* parent = item_->Parent();
  for (int i = 0; i < parent->Count(); ++i) {
    TIDEMenuItem* other = parent->Items(i);
    if (other != item_ && other->RadioItem && other->GroupIndex == item_->GroupIndex) other->Checked = false;
  }
}

TYKMenuItem TYKMenu::Add(const String& caption, const String& name, std::function<void(TIDEMenuItem*)> onClick) {
  auto item = std::make_unique<TIDEMenuItem>(name, caption);
  item->ImageName = UpperCase(name);
  item->OnClick = std::move(onClick);
  return TYKMenuItem(parent_->Add(std::move(item)));
}

void TYKMenu::AddSeparator() { parent_->Add(std::make_unique<TIDEMenuItem>(String(), u"-")); }

void TYKMenu::AddWizards() {
  for (IOTAWizard* w : TIDEServices::Instance().Wizards()) {
    // The state is read once, while the menu is built. The handler keeps the bare pointer, so the
    // wizard must outlive its menu item.
    if (!(w->GetState() & wsEnabled)) continue;
    Add(w->GetName(), String(), [w](TIDEMenuItem*) { w->Execute(); });
  }
}

TYKMenuItem TYKMenu::AddHelp(const String& caption, const String& name, const String& helpKey, bool /*contents*/) {
  String url = HelpUrl(helpKey, false);
  return Add(caption, name, [url](TIDEMenuItem*) { ::OpenUrl(url); });
}

TYKMenuItem TYKMenu::AddFAQ(const String& caption, const String& name, const String& key) {
  String url = HelpUrl(key, true);
  return Add(caption, name, [url](TIDEMenuItem*) { ::OpenUrl(url); });
}

TYKProductMenu::TYKProductMenu(String itemName, String caption, String aboutItemName, String aboutCaption,
                               std::function<void()> onAbout, String altCaption)
    : itemName_(std::move(itemName)),
      caption_(std::move(caption)),
      aboutItemName_(std::move(aboutItemName)),
      aboutCaption_(std::move(aboutCaption)),
      altCaption_(std::move(altCaption)),
      onAbout_(std::move(onAbout)) {}

TYKProductMenu::~TYKProductMenu() {
  TIDEMenuItem& main = TIDEServices::Instance().MainMenu();
  if (TIDEMenuItem* item = main.Find(itemName_)) main.Remove(item);
}

bool TYKProductMenu::AddItems(uintptr_t /*moduleInstance*/) {
  TIDEMenuItem& main = TIDEServices::Instance().MainMenu();
  TIDEMenuItem* item = main.Find(itemName_);
  if (!item) {
    // Inserts before the last item, so that one stays last: with 5 items the index is 4, and an
    // empty menu gives 0.
    int at = main.Count() > 0 ? main.Count() - 1 : 0;
    item = main.Insert(at, std::make_unique<TIDEMenuItem>(itemName_, caption_));
  }
  item->Caption = caption_;
  while (item->Count() > 0) item->Remove(item->Items(0));
  sub_ = TYKMenu(item);
  return true;
}

void TYKProductMenu::AddAbout() {
  // A local copy lets the handler work without referring to this object.
  auto onAbout = onAbout_;
  sub_.Add(aboutCaption_, aboutItemName_, [onAbout](TIDEMenuItem*) {
    if (onAbout) onAbout();
  });
}
