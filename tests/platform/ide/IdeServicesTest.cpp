// The IDE model: registries and their most specific lookups, the property-editor
// host over published properties, the designer, menus, projects on disk, and
// the base framework's design-time services.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ide/IdeServices.h"
#include "ide/YKDesignEditors.h"
#include "ide/YKDesignUtils.h"
#include "ide/YKProductMenu.h"
#include "os/OsShell.h"

namespace {

enum TShape { shCircle, shSquare };
// The function-local static is built on first call, so the class registrations below can use it
// however early they run. The names follow enumerator order: value 1, shSquare, is the second
// string.
const TEnumInfo& ShapeInfo() {
  static const TEnumInfo info(u"TShape", {u"shCircle", u"shSquare"});
  return info;
}

// Publishes one property of each kind the tests edit: string, integer, enumeration and component
// reference. The accessors are plain, so whatever conversion or checking the tests see happens in
// the property editors.
class TWidget : public TComponent {
  RTL_PUBLISHED(TWidget)
 public:
  using TComponent::TComponent;
  const String& Caption() const { return caption_; }
  void SetCaption(const String& v) { caption_ = v; }
  int Width() const { return width_; }
  void SetWidth(int v) { width_ = v; }
  TShape Shape() const { return shape_; }
  void SetShape(TShape v) { shape_ = v; }
  TWidget* Buddy() const { return buddy_; }
  void SetBuddy(TWidget* v) { buddy_ = v; }

 private:
  String caption_;
  // The same 10 is handed to IntProp below as the property's default; change both together.
  int width_ = 10;
  TShape shape_ = shCircle;
  // A plain pointer that owns nothing. Lifetime belongs to the component passed to the constructor
  // as owner.
  TWidget* buddy_ = nullptr;
};

// Adds one level to the class chain, which lets the tests tell an exact class match from one found
// by climbing to TWidget.
class TFancyWidget : public TWidget {
  RTL_PUBLISHED(TFancyWidget)
 public:
  using TWidget::TWidget;
  bool Glow() const { return glow_; }
  void SetGlow(bool v) { glow_ = v; }

 private:
  bool glow_ = false;
};

// A widget without Width: what a conversion cannot carry over.
class TPlainWidget : public TComponent {
  RTL_PUBLISHED(TPlainWidget)
 public:
  using TComponent::TComponent;
  const String& Caption() const { return caption_; }
  void SetCaption(const String& v) { caption_ = v; }

 private:
  String caption_;
};

}  // namespace

// The lambda lets a designer create the class from its class info, given only an owner. The
// descendant's registration below lists just Glow, as Caption, Width, Shape and Buddy are reached
// through the parent named there.
RTL_DEFINE_CLASS(TWidget, TComponent, [](TComponent* o) { return new TWidget(o); },
                 StrProp(u"Caption", &Self::Caption, &Self::SetCaption),
                 IntProp(u"Width", &Self::Width, &Self::SetWidth, 10),
                 EnumProp(u"Shape", ShapeInfo(), &Self::Shape, &Self::SetShape, shCircle),
                 ComponentProp(u"Buddy", &Self::Buddy, &Self::SetBuddy))
RTL_DEFINE_CLASS(TFancyWidget, TWidget, [](TComponent* o) { return new TFancyWidget(o); },
                 BoolProp(u"Glow", &Self::Glow, &Self::SetGlow))
RTL_DEFINE_CLASS(TPlainWidget, TComponent, [](TComponent* o) { return new TPlainWidget(o); },
                 StrProp(u"Caption", &Self::Caption, &Self::SetCaption))

namespace {

// Every editor made here has the same implementation, so the name alone shows which registration a
// lookup picked.
TPropertyEditorClass Named(const char16_t* name) { return PropertyEditorClassOf<TStringProperty>(name); }

// TIDEServices is a single shared instance. Resetting it on both sides of a test keeps
// registrations, menus and open projects from leaking into the next one, even if an earlier user
// left some behind.
class IdeServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ide.Reset(); }
  void TearDown() override { ide.Reset(); }
  TIDEServices& ide = TIDEServices::Instance();
};

// Turns notifications into short strings so that one comparison checks both content and order. The
// casts rely on the tests inserting and deleting components only; a selection is logged by its
// size, not its members.
struct TRecordingNotification : IDesignNotification {
  std::vector<String> Log;
  void ItemInserted(TIDEDesigner*, TPersistent* item) override {
    Log.push_back(u"+" + static_cast<TComponent*>(item)->Name());
  }
  void ItemDeleted(TIDEDesigner*, TPersistent* item) override {
    Log.push_back(u"-" + static_cast<TComponent*>(item)->Name());
  }
  void SelectionChanged(TIDEDesigner*, const std::vector<TPersistent*>& s) override {
    Log.push_back(u"sel " + IntToStr(static_cast<int64_t>(s.size())));
  }
};

}  // namespace

TEST_F(IdeServicesTest, PropertyEditorLookupTakesTheMostSpecificRegistration) {
  TComponentClass widget = &TWidget::StaticClassInfo(), fancy = &TFancyWidget::StaticClassInfo();
  ide.RegisterPropertyEditor(u"string", nullptr, u"", Named(u"AnyString"));
  ide.RegisterPropertyEditor(u"string", widget, u"", Named(u"WidgetString"));
  ide.RegisterPropertyEditor(u"string", nullptr, u"Caption", Named(u"AnyCaption"));
  ide.RegisterPropertyEditor(u"string", widget, u"Caption", Named(u"WidgetCaption"));
  ide.RegisterPropertyEditor(u"TShape", fancy, u"", Named(u"FancyShape"));
  // An empty editor class is still a registration: the lookup returns an entry with an empty name,
  // whereas no registration gives nullptr. The table keeps the two apart, and IsPropertyVisible
  // below turns the empty one into false.
  ide.RegisterPropertyEditor(u"Integer", fancy, u"Width", TPropertyEditorClass{});  // hidden
  struct TCase {
    TComponentClass Class;
    const char16_t* Type;
    const char16_t* Prop;
    const char16_t* Want;  // nullptr: none
  };
  // Class depth and property name both count. For TPlainWidget and Caption, only the two classless
  // entries fit, and the named one, AnyCaption, wins; for Other that name no longer matches, so
  // AnyString is left. The TShape entry sits on the descendant, so TWidget itself finds nothing.
  const TCase cases[] = {
      {widget, u"string", u"Caption", u"WidgetCaption"},  // named beats unnamed at one depth
      {fancy, u"string", u"Caption", u"WidgetCaption"},
      {widget, u"string", u"Other", u"WidgetString"},      // a class beats none
      {&TPlainWidget::StaticClassInfo(), u"string", u"Caption", u"AnyCaption"},
      {&TPlainWidget::StaticClassInfo(), u"string", u"Other", u"AnyString"},
      {widget, u"TShape", u"Shape", nullptr},
      {fancy, u"TShape", u"Shape", u"FancyShape"},
      {fancy, u"Integer", u"Width", u""},
  };
  for (const TCase& c : cases) {
    // All rows share the loop body, so a failure message needs the class and property to identify
    // its row.
    SCOPED_TRACE(StringToUtf8(c.Class->ClassName() + u"." + c.Prop));
    const TPropertyEditorRegistration* r = ide.FindPropertyEditor(c.Class, c.Type, c.Prop);
    if (!c.Want) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Editor.Name, c.Want);
  }
  // The same through an instance, with the property's own kind.
  TComponent root;
  // Owned by root, hence no delete here.
  TFancyWidget* w = new TFancyWidget(&root);
  EXPECT_EQ(ide.FindPropertyEditor(w, GetPropInfo(w, u"Shape"))->Editor.Name, u"FancyShape");
  EXPECT_FALSE(ide.IsPropertyVisible(w, u"Width"));
  EXPECT_TRUE(ide.IsPropertyVisible(w, u"Caption"));
  // A later registration of the same specificity wins.
  ide.RegisterPropertyEditor(u"string", widget, u"Caption", Named(u"Later"));
  // Registration order only breaks ties: both entries name TWidget and Caption, and the newer one
  // is taken.
  EXPECT_EQ(ide.FindPropertyEditor(w, GetPropInfo(w, u"Caption"))->Editor.Name, u"Later");
}

TEST_F(IdeServicesTest, PropertyEditorHostReadsAndWritesPublishedProperties) {
  TComponent root;
  root.SetName(u"Form1");
  TIDEDesigner designer(&root);
  auto* a = static_cast<TWidget*>(designer.CreateComponent(&TWidget::StaticClassInfo()));
  auto* b = static_cast<TWidget*>(designer.CreateComponent(&TWidget::StaticClassInfo()));
  // A component created without a name gets its class name minus the leading T plus a number that
  // moves past names already in use.
  EXPECT_EQ(a->Name(), u"Widget1");
  EXPECT_EQ(b->Name(), u"Widget2");
  // Taken after the two creations, so that the later check counts property edits alone.
  int modified = designer.ModifiedCount();

  // Builds a fresh editor on each call, so a GetValue after a SetValue reads the component and not
  // state kept in the editor that wrote it. An empty selection stands for the first widget.
  auto editor = [&](const char16_t* prop, std::vector<TPersistent*> sel = {}) {
    if (sel.empty()) sel = {a};
    return ide.CreatePropertyEditor(&designer, sel, prop);
  };
  // One SetValue writes to every selected component.
  editor(u"Caption", {a, b})->SetValue(u"both");
  EXPECT_EQ(a->Caption(), u"both");
  EXPECT_EQ(b->Caption(), u"both");
  editor(u"Width")->SetValue(u"42");
  EXPECT_EQ(a->Width(), 42);
  EXPECT_EQ(editor(u"Width")->GetValue(), u"42");
  editor(u"Shape")->SetValue(u"shSquare");
  EXPECT_EQ(a->Shape(), shSquare);
  std::vector<String> shapes;
  editor(u"Shape")->GetValues([&](const String& v) { shapes.push_back(v); });
  EXPECT_EQ(shapes, (std::vector<String>{u"shCircle", u"shSquare"}));
  // The text is a component name, which the editor resolves to the object through the designer.
  editor(u"Buddy")->SetValue(u"Widget2");
  EXPECT_EQ(a->Buddy(), b);
  EXPECT_EQ(editor(u"Buddy")->GetValue(), u"Widget2");
  // Four edits were made: Caption, Width, Shape and Buddy. Caption went to two components but
  // counts once, so the counter follows SetValue calls, not objects written.
  EXPECT_EQ(designer.ModifiedCount(), modified + 4);

  // Rejected text must throw before anything is stored. Bad number text raises the conversion
  // error, while an unknown enumerator or component name raises the property error; the values set
  // earlier are still there afterwards.
  EXPECT_THROW(editor(u"Width")->SetValue(u"wide"), EConvertError);
  EXPECT_THROW(editor(u"Shape")->SetValue(u"shBlob"), EPropertyError);
  EXPECT_THROW(editor(u"Buddy")->SetValue(u"Nobody"), EPropertyError);
  EXPECT_EQ(a->Width(), 42);
  EXPECT_EQ(a->Buddy(), b);
  // An unknown property already fails while the editor is created, with no SetValue involved.
  EXPECT_THROW(editor(u"NoSuch"), EPropertyError);

  // A component property lists the designer's components of the registered type.
  ide.RegisterPropertyEditor(u"TFancyWidget", nullptr, u"Buddy", PropertyEditorClassOf<TComponentProperty>(u"Ref"));
  designer.CreateComponent(&TFancyWidget::StaticClassInfo(), u"Shiny");
  a->SetBuddy(nullptr);
  std::vector<String> names;
  editor(u"Buddy")->GetValues([&](const String& v) { names.push_back(v); });
  EXPECT_EQ(names, std::vector<String>{u"Shiny"});
}

TEST_F(IdeServicesTest, DesignerCreatesRenamesAndFreesWithNotifications) {
  // The test holds its own shared pointer, so the log can still be read after the notification is
  // unregistered.
  auto n = std::make_shared<TRecordingNotification>();
  ide.RegisterDesignNotification(n);
  TComponent root;
  TIDEDesigner designer(&root);
  TComponent* w = designer.CreateComponent(&TWidget::StaticClassInfo());
  EXPECT_TRUE(w->ComponentState() & csDesigning);
  EXPECT_EQ(w->Owner(), &root);
  // Widget1 was handed out automatically just above, and generated names clash like chosen ones.
  EXPECT_THROW(designer.CreateComponent(&TWidget::StaticClassInfo(), u"Widget1"), EComponentError);
  // Empty, starting with a digit, containing a blank: none is a valid identifier.
  for (const char16_t* bad : {u"", u"1abc", u"a b"}) EXPECT_THROW(designer.Rename(w, bad), EComponentError);
  designer.CreateComponent(&TWidget::StaticClassInfo(), u"Other");
  // Names are compared without regard to case, so this collides with Other.
  EXPECT_THROW(designer.Rename(w, u"other"), EComponentError);
  designer.Rename(w, u"Main");
  designer.SetSelection({w});
  designer.FreeComponent(w);
  // A freed component must leave the selection, or the selection would hold a dangling pointer.
  EXPECT_TRUE(designer.Selection().empty());
  // The failed creation and the renames leave no entry. The deletion reports the new name, Main,
  // and emptying the selection through it sends no second "sel" line.
  EXPECT_EQ(n->Log, (std::vector<String>{u"+Widget1", u"+Other", u"sel 1", u"-Main"}));
  ide.UnregisterDesignNotification(n);
  designer.CreateComponent(&TWidget::StaticClassInfo());
  EXPECT_EQ(n->Log.size(), 4u);
}

TEST_F(IdeServicesTest, UnloadingAPackageRemovesAllItRegistered) {
  // Registered outside BeginPackage and EndPackage, so it belongs to no package and has to survive
  // the removal.
  ide.RegisterComponents(u"Core", {&TWidget::StaticClassInfo()});
  ide.BeginPackage(u"pkg");
  ide.RegisterComponents(u"Extra", {&TFancyWidget::StaticClassInfo(), &TPlainWidget::StaticClassInfo()});
  ide.RegisterPropertyEditor(u"string", nullptr, u"", Named(u"E"));
  // No factory is needed, because the test only counts registrations and never creates this
  // editor.
  ide.RegisterComponentEditor(&TWidget::StaticClassInfo(), {u"CE", nullptr});
  ide.RegisterDesignNotification(std::make_shared<TRecordingNotification>());
  ide.GroupDescendentsWith(&TFancyWidget::StaticClassInfo(), &TWidget::StaticClassInfo());
  RegisterSplashScreen(u"P", u"1", u"B");
  RegisterAboutBox(u"P", u"1", u"u", u"B", u"d");
  ide.EndPackage();
  EXPECT_EQ(ide.PalettePages(), (std::vector<String>{u"Core", u"Extra"}));
  EXPECT_EQ(ide.PalettePage(u"extra"), (std::vector<String>{u"TFancyWidget", u"TPlainWidget"}));
  EXPECT_EQ(ide.GroupOf(&TFancyWidget::StaticClassInfo()), &TWidget::StaticClassInfo());
  // Package names ignore case, as page names do in the lookup above. Removal has to reach every
  // registry filled between begin and end: palette, both editor lists, notifications, class
  // groups, splash and about entries.
  ide.RemovePackage(u"PKG");
  EXPECT_EQ(ide.PalettePages(), std::vector<String>{u"Core"});
  EXPECT_TRUE(ide.PropertyEditors().empty());
  EXPECT_TRUE(ide.ComponentEditors().empty());
  EXPECT_EQ(ide.DesignNotificationCount(), 0);
  EXPECT_EQ(ide.GroupOf(&TFancyWidget::StaticClassInfo()), nullptr);
  EXPECT_TRUE(ide.SplashEntries().empty());
  EXPECT_TRUE(ide.AboutEntries().empty());
}

namespace {

class TWidgetEditor : public TKXComponentEditor {
 public:
  using TKXComponentEditor::TKXComponentEditor;
  std::vector<String>* Ran = nullptr;

 protected:
  // The order of the AddVerb calls fixes the verb indexes: 0 shows the fields editor and is what
  // Edit runs, 1 opens the form class supplied at registration.
  void InitVerbs() override {
    AddVerb(u"Fields...", [this] { ShowFieldsEditor(); });
    AddVerb(u"Form...", EditorFormClass());
  }
};

// An editor form that writes a caption into its component when confirmed.
struct TCaptionForm : TYKEditorFormIntf {
  // Static because the form is created by a factory and the test never holds the instance; these
  // let it steer the answer beforehand and inspect the utilities class afterwards.
  static inline bool Confirm = true;
  static inline TYKDesignUtilsClass LastUtils = nullptr;
  TComponent* Component = nullptr;
  void SetDesignUtils(TYKDesignUtilsClass u) override { LastUtils = u; }
  void SetComponent(TComponent* c) override { Component = c; }
  // The result tells the caller whether anything changed: true makes the designer count a
  // modification, false leaves its counter alone. The cast needs a TWidget or a descendant.
  bool Execute() override {
    if (Confirm) static_cast<TWidget*>(Component)->SetCaption(u"edited");
    return Confirm;
  }
};

}  // namespace

TEST_F(IdeServicesTest, ComponentEditorsVerbsAndFormsThroughTheRegistration) {
  TYKEditorFormClass form{u"TCaptionForm", [] { return std::make_unique<TCaptionForm>(); }};
  YKRegisterComponentEditor(&TWidget::StaticClassInfo(), ComponentEditorClassOf<TWidgetEditor>(u"TWidgetEditor"), form,
                            &TYKDesignUtils::Base(), u"TYKDesignUtils");
  ASSERT_EQ(ide.ComponentEditors().size(), 1u);
  // The registered name combines the editor with its form and utilities class, so one editor class
  // used with different forms can be told apart.
  EXPECT_EQ(ide.ComponentEditors()[0].Editor.Name, u"TWidgetEditor(TCaptionForm, TYKDesignUtils)");
  TComponent root;
  TIDEDesigner designer(&root);
  // The component is a TFancyWidget while the editor is registered for TWidget, so creating the
  // editor relies on the climb to the parent class.
  auto* w = static_cast<TWidget*>(designer.CreateComponent(&TFancyWidget::StaticClassInfo()));
  auto editor = ide.CreateComponentEditor(w, &designer);
  EXPECT_EQ(editor->Verbs(), (std::vector<String>{u"Fields...", u"Form..."}));
  editor->Edit();  // the double click runs the first verb
  EXPECT_EQ(designer.ShownEditors(), std::vector<String>{u"Fields Editor FancyWidget1"});
  int modified = designer.ModifiedCount();
  // The cancelled run comes first, while the caption is still empty, so a stray write would show.
  TCaptionForm::Confirm = false;
  editor->ExecuteVerb(1);
  EXPECT_EQ(w->Caption(), u"");
  EXPECT_EQ(designer.ModifiedCount(), modified);
  TCaptionForm::Confirm = true;
  editor->ExecuteVerb(1);
  EXPECT_EQ(w->Caption(), u"edited");
  EXPECT_EQ(TCaptionForm::LastUtils, &TYKDesignUtils::Base());
  EXPECT_EQ(designer.ModifiedCount(), modified + 1);
  // The deepest registered class wins.
  ide.RegisterComponentEditor(&TFancyWidget::StaticClassInfo(), {u"Fancy", nullptr});
  // Although registered last, the TWidget entry loses: class depth is compared before registration
  // order.
  ide.RegisterComponentEditor(&TWidget::StaticClassInfo(), {u"LaterBase", nullptr});
  EXPECT_EQ(ide.FindComponentEditor(w)->Editor.Name, u"Fancy");
}

TEST_F(IdeServicesTest, ConvertToClassCarriesPropertiesAndReferences) {
  TComponent root;
  TIDEDesigner designer(&root);
  auto* w = static_cast<TWidget*>(designer.CreateComponent(&TWidget::StaticClassInfo(), u"Target"));
  auto* other = static_cast<TWidget*>(designer.CreateComponent(&TWidget::StaticClassInfo(), u"Other"));
  w->SetCaption(u"hello");
  w->SetWidth(77);
  w->SetBuddy(other);
  // The two widgets refer to each other, so the conversion must both copy the outgoing reference
  // and redirect the incoming one to the new object.
  other->SetBuddy(w);
  TComponent* fancy = ConvertToClass(&designer, w, &TFancyWidget::StaticClassInfo());
  auto* f = dynamic_cast<TFancyWidget*>(fancy);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Name(), u"Target");
  EXPECT_EQ(f->Caption(), u"hello");
  EXPECT_EQ(f->Width(), 77);
  EXPECT_EQ(f->Buddy(), other);
  EXPECT_EQ(other->Buddy(), f);
  // Still two components: the old one was replaced, not kept beside the new one. Its pointer w
  // must not be used from here on.
  EXPECT_EQ(root.ComponentCount(), 2);
  // To a class without Width or Buddy: the reference to it is cleared, the caption kept.
  TComponent* plain = ConvertToClass(&designer, f, &TPlainWidget::StaticClassInfo());
  EXPECT_EQ(static_cast<TPlainWidget*>(plain)->Caption(), u"hello");
  // TPlainWidget is no TWidget, so a Buddy reference to it would have the wrong type and is set to
  // nullptr instead.
  EXPECT_EQ(other->Buddy(), nullptr);
  // Without a designer nothing is converted and the result is nullptr, not an exception.
  EXPECT_EQ(ConvertToClass(nullptr, plain, &TWidget::StaticClassInfo()), nullptr);
}

TEST_F(IdeServicesTest, DesignUtilsBaseWorksThroughPublishedProperties) {
  const TYKDesignUtils& u = TYKDesignUtils::Base();
  TComponent root;
  TWidget* w = new TWidget(&root);
  // TWidget publishes no connection property, and the base utilities answer with false or nullptr
  // instead of throwing. A null component, below, is an assertion failure.
  EXPECT_FALSE(u.HasConnection(w));
  EXPECT_EQ(u.GetConnection(w), nullptr);
  EXPECT_FALSE(u.GetDesignCreate(w));
  u.SetDesignCreate(w, true);
  EXPECT_TRUE(u.GetDesignCreate(w));
  EXPECT_THROW(u.GetDesignCreate(nullptr), EAssertionFailed);
  // The property name is derived from the statement kind alone; TWidget has no such property, and
  // GetSQL returns nullptr for it.
  EXPECT_EQ(u.GetSQLPropName(w, stInsert), u"SQLInsert");
  EXPECT_EQ(u.GetSQL(w), nullptr);
  // The name may match any ancestor and ignores case, but the test goes upward only: a TWidget is
  // not a TFancyWidget.
  EXPECT_TRUE(GetIsClassByName(new TFancyWidget(&root), u"twidget"));
  EXPECT_FALSE(GetIsClassByName(w, u"TFancyWidget"));
}

TEST_F(IdeServicesTest, HelpersAmpersandsAndStrings) {
  // A single ampersand is dropped and a doubled one becomes one literal ampersand. A lone one at
  // the end has nothing to mark and vanishes too.
  const std::pair<const char16_t*, const char16_t*> amp[] = {
      {u"&KVOR", u"KVOR"}, {u"Fields &Editor...", u"Fields Editor..."}, {u"A && B", u"A & B"}, {u"", u""}, {u"&", u""}};
  for (auto [in, out] : amp) EXPECT_EQ(RemoveAmpersands(in), out);
  TStringList a, b;
  a.SetText(u"x\ny\n");
  b.Add(u"old");
  // Assignment replaces the target, so "old" disappears; a null source counts as empty and clears
  // it.
  AssignStrings(&a, b);
  EXPECT_EQ(b.Text(), u"x\ny\n");
  AssignStrings(nullptr, b);
  EXPECT_EQ(b.Count(), 0);
}

TEST_F(IdeServicesTest, ProductMenuGoesBeforeTheLastTopLevelItemAndLeavesWithItsObject) {
  TIDEMenuItem& main = ide.MainMenu();
  main.Add(std::make_unique<TIDEMenuItem>(u"FileMenu", u"&File"));
  main.Add(std::make_unique<TIDEMenuItem>(u"HelpMenu", u"&Help"));
  std::vector<String> opened;
  // Records addresses in place of opening them. The lambda refers to a local vector, so the opener
  // is reset before the test ends.
  SetUrlOpener([&](const String& url) { opened.push_back(url); });
  bool about = false;
  {
    // The inner scope matters: leaving it destroys this object, which must take its item out of
    // the main menu.
    TYKProductMenu menu(u"ProdMenu", u"&Prod", u"ProdAbout", u"About Prod...", [&] { about = true; });
    ASSERT_TRUE(menu.AddItems(0));
    TYKMenu& sub = menu.GetSubMenu();
    TYKMenuItem r1 = sub.Add(u"One", u"OneItem");
    TYKMenuItem r2 = sub.Add(u"Two", u"TwoItem");
    r1.SetRadioItem(true);
    r2.SetRadioItem(true);
    r1.SetChecked(true);
    // Radio items exclude each other, so checking Two unchecks One; the dump below shows the star
    // on Two only.
    r2.SetChecked(true);
    sub.AddSeparator();
    sub.AddHelp(u"Prod Help", u"ProdHelp", u"Prod", true);
    menu.AddAbout();
    // In the dump, two blanks mark a level, brackets hold the item name, a star means checked and
    // a lone dash is a separator. The new menu stands before Help, the last top-level item.
    EXPECT_EQ(main.Dump(),
              u"&File [FileMenu]\n&Prod [ProdMenu]\n  One [OneItem]\n  Two [TwoItem] *\n  -\n"
              u"  Prod Help [ProdHelp]\n  About Prod... [ProdAbout]\n&Help [HelpMenu]\n");
    // These items sit inside the submenu, so the search by name has to descend; the clicks are
    // verified after the scope has closed.
    main.FindDeep(u"ProdAbout")->Click();
    main.FindDeep(u"ProdHelp")->Click();
    // A second AddItems reuses the item and starts it empty.
    ASSERT_TRUE(menu.AddItems(0));
    EXPECT_EQ(main.Find(u"ProdMenu")->Count(), 0);
    EXPECT_EQ(main.Count(), 3);
  }
  SetUrlOpener(nullptr);
  EXPECT_TRUE(about);
  EXPECT_EQ(opened, std::vector<String>{HelpUrl(u"Prod", false)});
  EXPECT_EQ(main.Dump(), u"&File [FileMenu]\n&Help [HelpMenu]\n");
}

TEST_F(IdeServicesTest, ProjectUnitsAndFormsFromTheProjectFileOnDisk) {
  TPrivateTempDir dir;
  std::string d = StringToUtf8(dir.Path());
  std::filesystem::create_directories(d + "/sub");
  // Each temporary stream is closed at the end of its statement, so the files are complete before
  // the project opens. One unit names a form, the other uses a backslash path that must become
  // sub/Util.pas on disk.
  std::ofstream(d + "/App.dpr") << "program App;\nuses\n  Main in 'Main.pas' {Form1},\n  Util in 'sub\\Util.pas';\nbegin end.\n";
  std::ofstream(d + "/Main.pas") << "unit Main;";
  std::ofstream(d + "/Main.dfm") << "object Form1: TForm1 end";
  std::ofstream(d + "/sub/Util.pas") << "unit Util;";
  TIDEProject* p = ide.OpenProject(dir.Path() + u"/App.dpr");
  ASSERT_EQ(p->ModuleCount(), 2);
  EXPECT_EQ(p->Module(0)->FileName(), dir.Path() + u"/Main.pas");
  EXPECT_TRUE(p->Module(0)->HasFormEditor());
  EXPECT_EQ(p->Module(1)->FileName(), dir.Path() + u"/sub/Util.pas");
  EXPECT_FALSE(p->Module(1)->HasFormEditor());
  EXPECT_EQ(p->Module(1)->Text(), u"unit Util;");
  // Opening a project makes its first module current.
  EXPECT_EQ(ide.CurrentModule(), p->Module(0));
  EXPECT_EQ(p->Module(0)->Owner(0), p);
  // The file changes behind the module's back; ReloadFile finds the module by path and rereads the
  // text. For a path that belongs to no module it returns false.
  std::ofstream(d + "/sub/Util.pas") << "unit Util; // changed";
  EXPECT_TRUE(ide.ReloadFile(dir.Path() + u"/sub/Util.pas"));
  EXPECT_EQ(p->Module(1)->Text(), u"unit Util; // changed");
  EXPECT_FALSE(ide.ReloadFile(dir.Path() + u"/none.pas"));
  // Option names ignore case, but the value comes back unaltered: its backslash is not converted
  // as unit paths are.
  p->SetOptionValue(u"OutputDir", u".\\out");
  EXPECT_EQ(p->GetOptionValue(u"outputdir"), u".\\out");
  ide.CloseProject();
  EXPECT_EQ(ide.ActiveProject(), nullptr);
  EXPECT_EQ(ide.CurrentModule(), nullptr);
}

TEST_F(IdeServicesTest, DBToolsFakeRecordsAndAnswersAsConfigured) {
  // The instance is global, so it is dropped first to start from a known state, and again at the
  // end.
  TDBTools::Free();
  EXPECT_EQ(TDBTools::Instance(), nullptr);
  TDBTools& tools = TDBTools::Create();
  EXPECT_EQ(&TDBTools::Create(), &tools);
  // Both start at values the call is not expected to return, which proves that it writes its
  // outputs even when it yields no service.
  int64_t version = -1;
  TNeedToCheckDbTools need = ncNone;
  EXPECT_EQ(tools.CreateDBToolsService(u"Svc", nullptr, TGUID{}, u"T", u"Tool", version, need), nullptr);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(need, ncNoAddin);
  tools.Installed = true;
  // Four 16-bit groups from the top: 0003, 0001, 0002 and 0004 print as 3.1.2.4.
  tools.Version = 0x0003000100020004;
  tools.Connections = {{u"Dev", u"Data Source=srv;User ID=sa"}};
  auto service = tools.CreateDBToolsService(u"Svc", nullptr, TGUID{}, u"T", u"Tool", version, need);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(TDBTools::VersionText(version), u"3.1.2.4");
  TStringList params;
  // The connection is found despite the different case, and its semicolon-separated string is
  // split into one line per parameter. An unknown name clears the list, so old parameters cannot
  // linger.
  service->GetConnectionParams(u"dev", params);
  EXPECT_EQ(params.Text(), u"Data Source=srv\nUser ID=sa\n");
  service->GetConnectionParams(u"none", params);
  EXPECT_EQ(params.Count(), 0);
  EXPECT_EQ(tools.Calls.size(), 2u);
  TDBTools::Free();
}
