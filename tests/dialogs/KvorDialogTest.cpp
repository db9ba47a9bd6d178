// The connect dialog components: their options, label sets, form files, registry values,
// the values a cancelled run puts back, the cached server list and the default-dialog hook.
#include <gtest/gtest.h>

#include <functional>

#include "../sqlserver/BrowserResponder.h"
#include "DialogTestUtil.h"
#include "dialogs/KvorVcl.h"
#include "dialogs/fmx/KvorFmx.h"
#include "sqlserver/MSServerEnumerator.h"
#include "ui/UiControls.h"

namespace {

// Typed tests run on both the VCL and the FireMonkey dialog class; the others check dialogs
// without showing a real login window. The registry tests save and load through one fixture, which
// opens the dialogs' key below a redirected HKEY_CURRENT_USER. The Execute tests build on that
// fixture and replace the login form by a registered class whose ShowModal runs a static callback,
// so a test decides what is typed and how the form closes. The default-dialog hook, the browser
// address and that callback are process-wide, so they are put back once a test has used them.
template <class Dialog>
class TConnectDialogClasses : public ::testing::Test {};
using TDialogClasses = ::testing::Types<TMSConnectDialog, TMSConnectDialogFmx>;
TYPED_TEST_SUITE(TConnectDialogClasses, TDialogClasses);

TYPED_TEST(TConnectDialogClasses, OptionsInFormOrderAndTheirDefaults) {
  TypeParam dialog;
  std::vector<TConnectDialogOption*> options;
  // Unsorted, the options come in a fixed sequence that starts with the user name; sorted, they
  // follow their Order, which starts with the server.
  dialog.GetOptions(options, false);
  std::vector<TConnectDialogOptionKind> kinds;
  for (const TConnectDialogOption* o : options) kinds.push_back(o->Kind());
  EXPECT_EQ(kinds, (std::vector<TConnectDialogOptionKind>{okUserName, okPassword, okServer, okDatabase, okPort,
                                                          okAuthentication}));
  // The same vector is passed again without clearing it. The result must hold exactly six entries,
  // so GetOptions has to replace the contents and not append to them. Hidden options are listed
  // too: port and authentication appear with Visible false.
  dialog.GetOptions(options, true);
  std::vector<std::pair<TConnectDialogOptionKind, bool>> shown;
  for (const TConnectDialogOption* o : options) shown.emplace_back(o->Kind(), o->Visible());
  EXPECT_EQ(shown, (std::vector<std::pair<TConnectDialogOptionKind, bool>>{{okServer, true},
                                                                           {okPort, false},
                                                                           {okAuthentication, false},
                                                                           {okUserName, true},
                                                                           {okPassword, true},
                                                                           {okDatabase, true}}));
  EXPECT_EQ(dialog.Retries(), 3);
  EXPECT_FALSE(dialog.SavePassword());
  EXPECT_TRUE(dialog.StoreLogInfo());
  EXPECT_EQ(dialog.LabelSet(), lsEnglish);
  EXPECT_EQ(dialog.Caption(), u"Connect");
  EXPECT_EQ(dialog.GetKeyPath(), u"\\SOFTWARE\\Quarrix\\KVOR\\");
  EXPECT_EQ(dialog.GetServerStoreName(), u"Server");
  // An option set from another copies its settings, not its kind.
  TConnectDialogOption other(nullptr, okServer, 9, true);
  // Order 9 and the caption must arrive in the database option while its kind stays okDatabase,
  // because the kind tells which connection value the option stands for. GetDatabaseLabel then
  // reads the same caption that Database() holds.
  other.SetCaption(u"Catalog");
  dialog.SetDatabaseOption(other);
  EXPECT_EQ(dialog.Database()->Kind(), okDatabase);
  EXPECT_EQ(dialog.Database()->Order(), 9);
  EXPECT_EQ(dialog.GetDatabaseLabel(), u"Catalog");
}

TEST(ConnectDialogLabels, EachSetGivesItsTextsAndAuthenticationStaysEnglish) {
  struct Case {
    TLabelSet set;
    String caption, user, server, connect, database, port;
  } cases[] = {
      {lsEnglish, u"Connect", u"Username", u"Server", u"Connect", u"Database", u"Port"},
      {lsGerman, u"Verbinden", u"Benutzername", u"Server", u"Verbinden", u"Datenbank", u"Port"},
      {lsFrench, u"Connexion", u"Utilisateur", u"Serveur", u"Connecter", u"Base de donn\u00e9es", u"Port"},
      {lsSpanish, u"Conectar", u"Usuario", u"Servidor", u"Conectar", u"Base de datos", u"Puerto"},
  };
  // A fresh dialog for each language keeps the texts of one set from hiding a text that the next
  // set fails to write.
  for (const Case& c : cases) {
    TMSConnectDialog d;
    d.SetLabelSet(c.set);
    EXPECT_EQ(d.LabelSet(), c.set);
    EXPECT_EQ(d.Caption(), c.caption);
    EXPECT_EQ(d.UserName()->Caption(), c.user);
    EXPECT_EQ(d.Server()->Caption(), c.server);
    EXPECT_EQ(d.ConnectButton(), c.connect);
    EXPECT_EQ(d.Database()->Caption(), c.database);
    EXPECT_EQ(d.Port()->Caption(), c.port);
    EXPECT_EQ(d.Authentication()->Caption(), u"Authentication");
  }
  // A caption set by the user makes the set custom; the custom set keeps every caption.
  TMSConnectDialogFmx d;
  // No label set is chosen here: changing a single caption of an English dialog is enough to turn
  // LabelSet into lsCustom.
  d.Database()->SetCaption(u"Catalog");
  EXPECT_EQ(d.LabelSet(), lsCustom);
  d.Port()->SetCaption(u"TCP port");
  d.Authentication()->SetCaption(u"Login kind");
  d.SetLabelSet(lsCustom);
  EXPECT_EQ(d.Database()->Caption(), u"Catalog");
  EXPECT_EQ(d.Port()->Caption(), u"TCP port");
  EXPECT_EQ(d.Authentication()->Caption(), u"Authentication");
  EXPECT_EQ(d.GetString(ctDatabase), u"Database");  // custom reads the English texts
  // A text number outside the known ones gives an empty string and no exception.
  EXPECT_EQ(d.GetString(99), u"");
}

TEST(ConnectDialogFormFile, OldDatabaseLabelIsReadAndNeverWritten) {
  TMSConnectDialog d;
  // DatabaseLabel and UsernameLabel have no storage of their own: reading them sets the captions
  // of the Database and UserName options. Port.Visible reaches into the option object by its
  // dotted name.
  ReadComponentFromForm(
      "object Dlg: TMSConnectDialog\n"
      "  Retries = 5\n"
      "  DatabaseLabel = 'Catalog'\n"
      "  UsernameLabel = 'Login'\n"
      "  Port.Visible = True\n"
      "end\n",
      &d);
  EXPECT_EQ(d.Retries(), 5);
  EXPECT_EQ(d.Database()->Caption(), u"Catalog");
  EXPECT_EQ(d.UserName()->Caption(), u"Login");
  EXPECT_TRUE(d.Port()->Visible());
  // Writing goes the other way only through the options, so the caption read as DatabaseLabel must
  // come out as Database.Caption. Values equal to those the dialog was made with are left out,
  // which is why Server.Order must not appear.
  const std::string text = WriteComponentToText(&d);
  EXPECT_EQ(text.find("DatabaseLabel"), std::string::npos) << text;
  EXPECT_EQ(text.find("UsernameLabel"), std::string::npos) << text;
  EXPECT_NE(text.find("Database.Caption = 'Catalog'"), std::string::npos) << text;
  EXPECT_NE(text.find("Port.Visible = True"), std::string::npos) << text;
  EXPECT_EQ(text.find("Server.Order"), std::string::npos) << text;  // the orders the dialog was made with
  // Reading the written text into a new dialog proves that nothing was lost by dropping the old
  // property names.
  TMSConnectDialog back;
  ReadComponentFromForm(text, &back);
  EXPECT_EQ(back.Database()->Caption(), u"Catalog");
  EXPECT_EQ(back.Retries(), 5);
  EXPECT_TRUE(back.Port()->Visible());
}

// A dialog on a connection, the user's registry private.
class TDialogRegistry : public ::testing::Test {
 protected:
  void SetUp() override { c_.SetConnectDialog(&d_); }
  // Opens the key anew for each save, so tests may hold or close their own TRegistry around it.
  void Save() {
    TRegistry r;
    OpenDialogKey(r);
    d_.SaveInfoToRegistry(r);
  }
  // Loads through a second dialog, so that the values can only come from the registry and not from
  // d_. The visibility of the three options is copied first, because it decides which stored
  // values are read.
  void Load(TMSConnection& into) {
    TMSConnectDialog d;
    d.Port()->SetVisible(d_.Port()->Visible());
    d.Authentication()->SetVisible(d_.Authentication()->Visible());
    d.Database()->SetVisible(d_.Database()->Visible());
    into.SetConnectDialog(&d);
    TRegistry r;
    OpenDialogKey(r);
    d.LoadInfoFromRegistry(r);
    // The connection outlives the local dialog, so the link is dropped before the dialog goes.
    into.SetConnectDialog(nullptr);
  }
  // Declared before the connection and the dialog: the redirection is in place when they are built
  // and lasts until both are destroyed.
  TPrivateRegistry registry_;
  TMSConnection c_;
  TMSConnectDialog d_;
};

TEST_F(TDialogRegistry, VisibleValuesRoundTripAndNoPasswordIsKept) {
  d_.Port()->SetVisible(true);
  d_.Authentication()->SetVisible(true);
  // Even with SavePassword on, the password must not reach the registry; the checks below hold for
  // the setting that would be most likely to store it.
  d_.SetSavePassword(true);
  c_.SetServer(u"db1\\sales");
  c_.SetUsername(u"ann");
  c_.SetPassword(u"secret");
  c_.SetDatabase(u"orders");
  c_.SetPort(1500);
  c_.SetAuthentication(auWindows);
  {
    TRegistry r;
    OpenDialogKey(r);
    // Planted by hand so that the test can tell a save that merely skips the password from one
    // that deletes a value already there.
    r.WriteString(u"Password", u"left by an older version");
  }
  Save();
  TRegistry r;
  OpenDialogKey(r);
  EXPECT_EQ(r.ReadString(u"Server"), u"db1\\sales");
  EXPECT_EQ(r.ReadString(u"Username"), u"ann");
  EXPECT_EQ(r.ReadString(u"Database"), u"orders");
  // The port is stored as a number and the authentication as the name of its enum value. Loading
  // depends on these types, as the test of unfitting values shows.
  EXPECT_EQ(r.GetDataType(u"Port"), rdInteger);
  EXPECT_EQ(r.ReadInteger(u"Port"), 1500);
  EXPECT_EQ(r.ReadString(u"Authentication"), u"auWindows");
  EXPECT_FALSE(r.ValueExists(u"Password"));
  TMSConnection back;
  // With no stored password, loading must leave this one untouched instead of clearing it.
  back.SetPassword(u"typed");
  Load(back);
  EXPECT_EQ(back.Server(), u"db1\\sales");
  EXPECT_EQ(back.Username(), u"ann");
  EXPECT_EQ(back.Password(), u"typed");
  EXPECT_EQ(back.Database(), u"orders");
  EXPECT_EQ(back.Port(), 1500);
  EXPECT_EQ(back.Authentication(), auWindows);
}

TEST_F(TDialogRegistry, HiddenOptionsDeleteTheirValuesAndLeaveTheConnectionAlone) {
  d_.Port()->SetVisible(true);
  d_.Authentication()->SetVisible(true);
  c_.SetDatabase(u"orders");
  c_.SetPort(1500);
  c_.SetAuthentication(auWindows);
  // The first save writes all three values, so the second, with the options hidden, has something
  // to delete.
  Save();
  d_.Port()->SetVisible(false);
  d_.Authentication()->SetVisible(false);
  d_.Database()->SetVisible(false);
  Save();
  {
    TRegistry r;
    OpenDialogKey(r);
    EXPECT_FALSE(r.ValueExists(u"Database"));
    EXPECT_FALSE(r.ValueExists(u"Port"));
    EXPECT_FALSE(r.ValueExists(u"Authentication"));
    // Written back by hand after the deletion. Without them the load below would find nothing, and
    // the test could not show that hidden options ignore values that do exist.
    r.WriteString(u"Database", u"orders");
    r.WriteInteger(u"Port", 1500);
    r.WriteString(u"Authentication", u"auWindows");
  }
  TMSConnection back;
  Load(back);
  // These are the values of an untouched connection: no database, port 1433 and server
  // authentication.
  EXPECT_EQ(back.Database(), u"");
  EXPECT_EQ(back.Port(), 1433);
  EXPECT_EQ(back.Authentication(), auServer);
}

TEST_F(TDialogRegistry, StoredValuesThatFitNoSettingArePassedOver) {
  d_.Port()->SetVisible(true);
  d_.Authentication()->SetVisible(true);
  // Each case stores one bad value: an unknown name, an empty name, a number where a name belongs,
  // text where the port number belongs, and a number where the database text belongs.
  struct Case {
    std::function<void(TRegistry&)> store;
  } cases[] = {
      {[](TRegistry& r) { r.WriteString(u"Authentication", u"auKerberos"); }},
      {[](TRegistry& r) { r.WriteString(u"Authentication", u""); }},
      {[](TRegistry& r) { r.WriteInteger(u"Authentication", 0); }},
      {[](TRegistry& r) { r.WriteString(u"Port", u"1500"); }},
      {[](TRegistry& r) { r.WriteInteger(u"Database", 7); }},
  };
  for (const Case& c : cases) {
    {
      TRegistry r;
      OpenDialogKey(r);
      // Clears what the previous case left, so that only the value stored by this case can
      // influence the load.
      for (const char16_t* name : {u"Database", u"Port", u"Authentication"}) r.DeleteValue(name);
      c.store(r);
    }
    TMSConnection back;
    // All three differ from the defaults. A load that fell back to port 1433 or to auServer would
    // therefore show up just as one that took the bad value.
    back.SetAuthentication(auWindows);
    back.SetPort(1600);
    back.SetDatabase(u"mine");
    Load(back);
    EXPECT_EQ(back.Authentication(), auWindows);
    EXPECT_EQ(back.Port(), 1600);
    EXPECT_EQ(back.Database(), u"mine");
  }
  {
    TRegistry r;
    OpenDialogKey(r);
    r.WriteString(u"Authentication", u"auwindows");  // value names compare case-insensitively
  }
  // Starts with the default auServer, so reading auWindows proves the lower-case name was
  // accepted.
  TMSConnection back;
  Load(back);
  EXPECT_EQ(back.Authentication(), auWindows);
}

// A login form of the test's own: its ShowModal runs the step the test gives.
class TScriptedLoginForm : public TComponent, public IConnectDialogForm {
  RTL_PUBLISHED(TScriptedLoginForm)
 public:
  explicit TScriptedLoginForm(TComponent* owner) : TComponent(owner) {}
  TCustomConnectDialog* ConnectDialog() const { return dialog_; }
  void SetConnectDialog(TCustomConnectDialog* d) { dialog_ = d; }
  // Dereferences the dialog unchecked: the ConnectDialog property must have been set before the
  // form is shown.
  int ShowModal() override { return Step(*dialog_); }
  // Static because the form is created from its class name inside Execute, so a test has no
  // instance to hand the step to. It must be set before Execute; calling an empty std::function
  // throws std::bad_function_call.
  static inline std::function<int(TCustomConnectDialog&)> Step;

 private:
  TCustomConnectDialog* dialog_ = nullptr;
};

// Supplies the factory and the published ConnectDialog property that let the form be created by
// name and connected to its dialog.
RTL_DEFINE_CLASS(
    TScriptedLoginForm, TComponent, [](TComponent* owner) { return new TScriptedLoginForm(owner); },
    ComponentProp(u"ConnectDialog", &Self::ConnectDialog, &Self::SetConnectDialog))

class TDialogExecute : public TDialogRegistry {
 protected:
  void SetUp() override {
    TDialogRegistry::SetUp();
    // The class must be registered before Execute looks up the name given to SetDialogClass; an
    // unknown name ends in EClassNotFound.
    RegisterClass(TScriptedLoginForm::StaticClassInfo());
    d_.SetDialogClass(u"TScriptedLoginForm");
    d_.Port()->SetVisible(true);
    d_.Authentication()->SetVisible(true);
    c_.SetServer(u"first");
    c_.SetUsername(u"ann");
    c_.SetPassword(u"pw");
    c_.SetDatabase(u"db");
    c_.SetPort(1500);
    c_.SetAuthentication(auWindows);
  }
  void TearDown() override {
    // The step may capture locals of the test by reference, so it is dropped before another test
    // could run it.
    TScriptedLoginForm::Step = nullptr;
    UnRegisterClass(TScriptedLoginForm::StaticClassInfo());
  }
  // What a login form does while the user types: every value into the connection.
  static void TypeEverything(TCustomConnectDialog& d) {
    auto& c = static_cast<TMSConnection&>(*d.Connection());
    c.SetServer(u"second");
    c.SetUsername(u"bob");
    c.SetPassword(u"other");
    c.SetDatabase(u"elsewhere");
    c.SetPort(1600);
    c.SetAuthentication(auServer);
  }
  void ExpectFirstValues() {
    EXPECT_EQ(c_.Server(), u"first");
    EXPECT_EQ(c_.Username(), u"ann");
    EXPECT_EQ(c_.Password(), u"pw");
    EXPECT_EQ(c_.Database(), u"db");
    EXPECT_EQ(c_.Port(), 1500);
    EXPECT_EQ(c_.Authentication(), auWindows);
  }
};

TEST_F(TDialogExecute, CancelAndFailurePutEveryValueBack) {
  TScriptedLoginForm::Step = [](TCustomConnectDialog& d) {
    TypeEverything(d);
    return kConnectFormCancel;
  };
  EXPECT_FALSE(d_.Execute());
  ExpectFirstValues();
  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void, which does not convert to a function returning int.
  TScriptedLoginForm::Step = [](TCustomConnectDialog& d) -> int {
    TypeEverything(d);
    throw EConvertError(u"'x' is not a valid integer value");
  };
  // The exception must still reach the caller, but only after the connection has its old values
  // again.
  EXPECT_THROW(d_.Execute(), EConvertError);
  ExpectFirstValues();
  TRegistry r;
  EXPECT_FALSE(r.OpenKeyReadOnly(u"\\SOFTWARE\\Quarrix\\KVOR\\Connect"));  // nothing saved
}

TEST_F(TDialogExecute, AnAcceptedRunKeepsTheValuesAndTheNextRunStartsFromThem) {
  TScriptedLoginForm::Step = [](TCustomConnectDialog& d) {
    TypeEverything(d);
    return kConnectFormOk;
  };
  EXPECT_TRUE(d_.Execute());
  EXPECT_EQ(c_.Server(), u"second");
  EXPECT_EQ(c_.Port(), 1600);
  // A new connection and dialog share nothing with the first pair but the registry, so what they
  // show was stored by the accepted run.
  TMSConnection next;
  TMSConnectDialog d;
  d.Port()->SetVisible(true);
  d.SetDialogClass(u"TScriptedLoginForm");
  next.SetConnectDialog(&d);
  // Nothing is stored for the password, so this text must still be there when the form runs.
  next.SetPassword(u"kept");
  String seen;
  // Records what the form would find on opening, before anything is typed, and then cancels.
  TScriptedLoginForm::Step = [&seen](TCustomConnectDialog& d) {
    auto& c = static_cast<TMSConnection&>(*d.Connection());
    seen = c.Server() + u"|" + c.Username() + u"|" + c.Password() + u"|" + c.Database() + u"|" + IntToStr(c.Port());
    return kConnectFormCancel;
  };
  EXPECT_FALSE(d.Execute());
  EXPECT_EQ(seen, u"second|bob|kept|elsewhere|1600");
  EXPECT_EQ(next.Server(), u"");  // cancelled: back to before the stored values came in
  // StoreLogInfo off: nothing is read.
  d.SetStoreLogInfo(false);
  EXPECT_FALSE(d.Execute());
  // Without the stored values the form sees the bare connection: empty texts, the default port
  // 1433 and only the password set above.
  EXPECT_EQ(seen, u"||kept||1433");
}

TEST(ConnectDialogExecute, NeedsAConnectionAndAFormClass) {
  TMSConnectDialog d;
  try {
    d.Execute();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Connection not defined");
  }
  TMSConnection c;
  c.SetConnectDialog(&d);
  d.SetDialogClass(u"TNoSuchForm");
  // This test does not redirect the registry, so the dialog is told not to use stored values.
  d.SetStoreLogInfo(false);
  EXPECT_THROW(d.Execute(), EClassNotFound);
}

// Both sides hold plain pointers to each other, and either may be destroyed first. The unique_ptrs
// let the test choose that order and check that the survivor's pointer becomes null.
TEST(ConnectDialogLinks, DialogAndConnectionForgetEachOtherWhenOneGoes) {
  auto c = std::make_unique<TMSConnection>();
  auto d = std::make_unique<TMSConnectDialog>();
  c->SetConnectDialog(d.get());
  EXPECT_EQ(d->Connection(), c.get());
  EXPECT_EQ(d->GetConnection(), c.get());
  d.reset();
  EXPECT_EQ(c->ConnectDialog(), nullptr);
  d = std::make_unique<TMSConnectDialog>();
  c->SetConnectDialog(d.get());
  // Another dialog for the connection: the first one lets go of it too.
  auto second = std::make_unique<TMSConnectDialogFmx>();
  c->SetConnectDialog(second.get());
  EXPECT_EQ(d->Connection(), nullptr);
  c.reset();
  EXPECT_EQ(second->Connection(), nullptr);
  EXPECT_EQ(d->Connection(), nullptr);
}

// The VCL package installs its dialog always, the FireMonkey one only while none is.
TEST(ConnectDialogHook, VclAlwaysFireMonkeyOnlyWhileUnset) {
  // Both packages are loaded in this program: whatever the load order, the VCL dialog.
  EXPECT_EQ(DefConnectDialogClassProc, KvorVcl::GetDefaultConnectDialogClass);
  TMSConnection c;
  // The hook returns a factory for the dialog; it is called with no owner, and the smart pointer
  // it returns deletes the dialog at the end of the statement.
  EXPECT_NE(dynamic_cast<TMSConnectDialog*>(c.ConnectDialogClass()(nullptr).get()), nullptr);
  EXPECT_EQ(GetClass(u"TMSConnectDialog"), &TMSConnectDialog::StaticClassInfo());
  EXPECT_EQ(GetClass(u"TMSConnectDialogFmx"), &TMSConnectDialogFmx::StaticClassInfo());
  // The class group ties each dialog to the base class of its own UI library.
  EXPECT_EQ(ClassGroupOf(TMSConnectDialog::StaticClassInfo()), &TControl::StaticClassInfo());
  EXPECT_EQ(ClassGroupOf(TMSConnectDialogFmx::StaticClassInfo()), &TFmxObject::StaticClassInfo());

  // Clearing the hook by hand imitates a program without a dialog package, from which the load
  // orders can be replayed.
  DefConnectDialogClassProc = nullptr;
  EXPECT_EQ(c.ConnectDialogClass(), nullptr);
  KvorFmx::Initialization();
  EXPECT_EQ(DefConnectDialogClassProc, KvorFmx::GetDefaultConnectDialogClass);
  EXPECT_NE(dynamic_cast<TMSConnectDialogFmx*>(c.ConnectDialogClass()(nullptr).get()), nullptr);
  KvorVcl::Initialization();  // the VCL package after the FireMonkey one
  EXPECT_EQ(DefConnectDialogClassProc, KvorVcl::GetDefaultConnectDialogClass);
  KvorFmx::Initialization();  // the FireMonkey package after the VCL one
  EXPECT_EQ(DefConnectDialogClassProc, KvorVcl::GetDefaultConnectDialogClass);
  // Unloading a package takes back only its own hook.
  KvorFmx::Finalization();
  EXPECT_EQ(DefConnectDialogClassProc, KvorVcl::GetDefaultConnectDialogClass);
  KvorVcl::Finalization();
  EXPECT_EQ(DefConnectDialogClassProc, nullptr);
  // Puts back the state the program started with, since later tests in the same process rely on
  // the VCL dialog being the default.
  KvorFmx::Initialization();
  KvorVcl::Initialization();
  EXPECT_EQ(DefConnectDialogClassProc, KvorVcl::GetDefaultConnectDialogClass);
}

// The servers on the network, searched once per dialog: a SQL Browser on loopback answers
// the first search of each dialog; the second comes from the dialog's cache.
TEST(ConnectDialogServers, SearchedOncePerDialog) {
  Responder browser([](int) { return std::vector<std::string>{Reply(Record("dlghost", "MSSQLSERVER", "1433"))}; });
  TMSServerEnumerator::SetDefaultBrowser(u"127.0.0.1", browser.Port());
  TMSConnectDialog d;
  TStringList list;
  d.GetServerList(list);
  // The number of requests one search sends is not fixed here, so it is noted and later compared
  // instead of being expected to be one.
  const int requests = browser.Requests();
  EXPECT_GE(requests, 1);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], u"DLGHOST");
  // Emptied so that the entry checked next must come from the second call.
  list.Clear();
  d.GetServerList(list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], u"DLGHOST");
  EXPECT_EQ(browser.Requests(), requests);
  TMSConnectDialogFmx other;
  // The list still holds one entry here. A count of one afterwards shows that GetServerList
  // replaces the contents, and the higher request count shows that the cache belongs to a dialog
  // and is not shared.
  other.GetServerList(list);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_GT(browser.Requests(), requests);
  // The browser address is a static setting; an empty host takes it back before the responder goes
  // away.
  TMSServerEnumerator::SetDefaultBrowser(String());
}

}  // namespace
