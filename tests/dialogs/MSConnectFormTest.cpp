// The login forms: layout, filling, authentication switching, the server and database
// lists, retries against the test server, Cancel, and a login through the default dialog
// driven as an application's user would.
#include <gtest/gtest.h>

#include "../sqlserver/MSTestServer.h"
#include "DialogTestUtil.h"
#include "dialogs/KvorVcl.h"
#include "dialogs/MSConnectForm.h"
#include "dialogs/fmx/KvorFmx.h"
#include "dialogs/fmx/MSConnectFormFmx.h"
#include "sqlserver/MSCompactConnection.h"
#include "sqlserver/MSServerEnumerator.h"
#include "ui/UiForms.h"

namespace {

// Drives the login forms through TUiDriver, which types, clicks and opens lists as a user would.
// The layout tests take a flavour, a dialog class with its form class and two offsets, so one body
// checks both UI libraries. Giving a form its dialog fills it from the connection, and giving it
// again starts it anew; leaving a box writes the shown values back. The server suites make real
// logins: errors raised in form events arrive at Application().OnException and not in the test,
// and modal forms follow steps queued before the blocking call.
template <class Dialog, class Form, int FirstTop, int PanelExtra>
struct TFlavour {
  using TDialog = Dialog;
  using TForm = Form;
  static constexpr int kFirstTop = FirstTop;
  static constexpr int kPanelExtra = PanelExtra;
};
using TVcl = TFlavour<TMSConnectDialog, TMSConnectForm, 2, 2>;
using TFmx = TFlavour<TMSConnectDialogFmx, MSConnectFormFmx::TMSConnectForm, 0, 0>;

template <class F>
class TConnectFormLayout : public ::testing::Test {
 protected:
  // A form laid out for the dialog on the connection.
  std::unique_ptr<typename F::TForm> FormFor(TCustomMSConnection& c) {
    // The dialog must know its connection before the form gets the dialog, because
    // SetConnectDialog on the form lays it out and fills it from that connection at once.
    c.SetConnectDialog(&dialog_);
    auto form = std::make_unique<typename F::TForm>();
    form->SetConnectDialog(&dialog_);
    return form;
  }
  typename F::TDialog dialog_;
};
using TFlavours = ::testing::Types<TVcl, TFmx>;
TYPED_TEST_SUITE(TConnectFormLayout, TFlavours);

// Gives name and top of each visible panel in tab order, so one comparison checks which panels
// show, their sequence and their positions.
template <class Form>
std::vector<std::pair<String, int>> ShownPanels(const Form& f) {
  std::vector<std::pair<String, int>> out;
  for (TWinControl* p : f.Panel->TabList())
    if (p->Visible()) out.emplace_back(p->Name(), p->Top());
  return out;
}

TYPED_TEST(TConnectFormLayout, PanelsInOptionOrderAndTheFormShrinksToFit) {
  TMSConnection c;
  auto f = this->FormFor(c);
  const int top = TypeParam::kFirstTop;
  // Rows are 34 high. In the VCL flavour the first sits at 2 and the following ones at 34, 68 and
  // 102, so the offset moves only the first row.
  EXPECT_EQ(ShownPanels(*f), (std::vector<std::pair<String, int>>{
                                 {u"pServer", top}, {u"pUserName", 34}, {u"pPassword", 68}, {u"pDatabase", 102}}));
  // Four rows of 34 make 136. With the VCL extra of 2 the panel is 138 high, the buttons start at
  // 146 and the client height is 146 + 34 + 2 = 182; for FireMonkey it is 180.
  EXPECT_EQ(f->Panel->Height(), 136 + TypeParam::kPanelExtra);
  EXPECT_EQ(f->pButtons->Top(), f->Panel->Height() + 8);
  EXPECT_EQ(f->ClientHeight(), f->pButtons->Top() + 34 + 2);
  EXPECT_EQ(f->ActiveControl(), f->edServer);
  // Hidden options keep their place in the tab order: authentication is third and the database
  // sixth, though only four panels show.
  EXPECT_EQ(f->pServer->TabOrder(), 0);
  EXPECT_EQ(f->pAuthentication->TabOrder(), 2);
  EXPECT_EQ(f->pDatabase->TabOrder(), 5);
  EXPECT_EQ(f->lbServer->Caption(), u"Server");
  EXPECT_EQ(f->btConnect->Caption(), u"Connect");

  // Every option shown, the database first and in German.
  this->dialog_.Port()->SetVisible(true);
  this->dialog_.Authentication()->SetVisible(true);
  // An order of -1 sorts before the server, which moves the database from the last row to the
  // first.
  this->dialog_.Database()->SetOrder(-1);
  this->dialog_.SetLabelSet(lsGerman);
  // Changes to the dialog do not reach a form already laid out; giving it the dialog again repeats
  // the layout and the captions.
  f->SetConnectDialog(&this->dialog_);
  EXPECT_EQ(ShownPanels(*f), (std::vector<std::pair<String, int>>{{u"pDatabase", top},
                                                                  {u"pServer", 34},
                                                                  {u"pPort", 68},
                                                                  {u"pAuthentication", 102},
                                                                  {u"pUserName", 136},
                                                                  {u"pPassword", 170}}));
  EXPECT_EQ(f->Panel->Height(), 204 + TypeParam::kPanelExtra);
  EXPECT_EQ(f->ClientHeight(), 204 + TypeParam::kPanelExtra + 8 + 34 + 2);
  EXPECT_EQ(f->lbDatabase->Caption(), u"Datenbank");
  EXPECT_EQ(f->btCancel->Caption(), u"Abbrechen");
  EXPECT_EQ(f->Caption(), u"Verbinden");
  EXPECT_EQ(f->ActiveControl(), f->edDatabase);
}

TYPED_TEST(TConnectFormLayout, ACompactConnectionShowsOnlyPasswordAndDatabase) {
  TMSCompactConnection c;
  auto f = this->FormFor(c);
  // The first panel is at 0 in both flavours here, so kFirstTop does not apply, while kPanelExtra
  // still adds to the height of the two rows.
  EXPECT_EQ(ShownPanels(*f), (std::vector<std::pair<String, int>>{{u"pPassword", 0}, {u"pDatabase", 34}}));
  EXPECT_EQ(f->Panel->Height(), 68 + TypeParam::kPanelExtra);
  EXPECT_EQ(f->ActiveControl(), f->edPassword);
}

TYPED_TEST(TConnectFormLayout, FilledFromTheConnectionWithTheFocusWhereTypingIsNeeded) {
  TMSConnection c;
  c.SetServer(u"db1");
  c.SetUsername(u"ann");
  c.SetDatabase(u"orders");
  c.SetPort(1500);
  this->dialog_.Port()->SetVisible(true);
  this->dialog_.Authentication()->SetVisible(true);
  auto f = this->FormFor(c);
  EXPECT_EQ(f->edServer->Text(), u"db1");
  EXPECT_EQ(f->edUsername->Text(), u"ann");
  EXPECT_EQ(f->edDatabase->Text(), u"orders");
  EXPECT_EQ(f->edPort->Text(), u"1500");
  // Item 1 is SQL Server authentication, the connection's default.
  EXPECT_EQ(f->cbAuthentication->ItemIndex(), 1);
  EXPECT_EQ(f->ActiveControl(), f->edPassword);  // a user name and no password
  EXPECT_TRUE(f->edPassword->Password());
  // Windows authentication needs neither user name nor password.
  c.SetAuthentication(auWindows);
  // The form reads the authentication only when it is filled, so it needs its dialog again to see
  // the change on the connection. The password box is then disabled, and the focus falls back to
  // the first box.
  f->SetConnectDialog(&this->dialog_);
  EXPECT_FALSE(f->edUsername->Enabled());
  EXPECT_FALSE(f->lbPassword->Enabled());
  EXPECT_FALSE(f->edPassword->Enabled());
  EXPECT_EQ(f->ActiveControl(), f->edServer);
  TUiDriver ui;
  f->Show();
  // Picking the other kind has to enable the boxes right away, without the form being filled
  // again.
  ui.Pick(*f->cbAuthentication, u"SQL Server");
  EXPECT_TRUE(f->edUsername->Enabled());
  EXPECT_TRUE(f->lbUsername->Enabled());
  EXPECT_TRUE(f->edPassword->Enabled());
  // Leaving a box copies the shown values into the connection.
  ui.Type(*f->edPort, u"1600");
  ui.Leave(*f->edPort);
  EXPECT_EQ(c.Port(), 1600);
  EXPECT_EQ(c.Authentication(), auServer);
  ui.Type(*f->edPort, u"16x");
  std::vector<String> errors;
  // The conversion error is raised inside the form's exit handler and goes to the application, not
  // to the caller of Leave. The handler captures a local vector, so it is removed again as soon as
  // the box has been left.
  Application().OnException = [&errors](TObject*, const Exception& e) { errors.push_back(e.Message()); };
  ui.Leave(*f->edPort);
  Application().OnException = nullptr;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(u"16x"), String::npos);
  // The text that is no number must not change the port: the 1600 copied before stays.
  EXPECT_EQ(c.Port(), 1600);
  f->Hide();
}

TEST(ConnectFormFmx, UnopenedListsHoldDummiesAsManyAsTheyShow) {
  TMSConnection c;
  TMSConnectDialogFmx d;
  c.SetConnectDialog(&d);
  MSConnectFormFmx::TMSConnectForm f;
  // Before the form has its dialog it shows the texts it was designed with; afterwards they come
  // from the options.
  EXPECT_EQ(f.lbUsername->Caption(), u"User Name");  // the design text, until DoInit
  EXPECT_EQ(f.ClientWidth(), 300);
  f.SetConnectDialog(&d);
  for (TCustomComboBox* box :
       {static_cast<TCustomComboBox*>(f.edServer), static_cast<TCustomComboBox*>(f.edDatabase)}) {
    // The placeholders fill the list to its DropDownCount before it is ever opened. OnPopup must
    // be set as well, since that is where the real entries can be fetched.
    ASSERT_EQ(box->Items().Count(), box->DropDownCount());
    EXPECT_EQ(box->Items()[0], u"dummy");
    EXPECT_TRUE(static_cast<bool>(box->OnPopup));
  }
  EXPECT_EQ(f.lbUsername->Caption(), u"Username");  // the option's caption
}

TEST(ConnectForm, AnOptionOfAnUnknownKindFailsAnAssertion) {
  class TOddDialog : public TMSConnectDialog {
   public:
    // GetOptions is virtual and the form takes its options from it, so an override can slip in a
    // kind for which the form has no panel.
    void GetOptions(std::vector<TConnectDialogOption*>& options, bool ordered) override {
      TMSConnectDialog::GetOptions(options, ordered);
      options.push_back(&odd_);
    }
    TConnectDialogOption odd_{this, okReserved, 9, true};
  } d;
  TMSConnection c;
  c.SetConnectDialog(&d);
  TMSConnectForm f;
  try {
    f.SetConnectDialog(&d);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // Checking the unit name makes sure the assertion comes from the form and not from some other
    // place.
    EXPECT_EQ(e.Unit(), u"SqlServer/Source/MSConnectForm");
  }
}

// The server list of a form comes from its dialog, asked once per initialization.
TEST(ConnectForm, ServerListAskedOncePerInitialization) {
  class TCountingDialog : public TMSConnectDialog {
   public:
    void GetServerList(TStrings& list) override {
      ++asked;
      // Read during the call, because the form shows the wait cursor only while the list is
      // fetched and has put the default back by the time DropDown returns.
      cursor = Screen().Cursor();
      list.Clear();
      // The running number in the name tells which call filled the list: HOST1 after two
      // drop-downs means the second one did not ask again.
      list.Add(u"HOST" + IntToStr(asked));
    }
    int asked = 0;
    TCursor cursor = crDefault;
  } d;
  TMSConnection c;
  c.SetConnectDialog(&d);
  TMSConnectForm f;
  f.SetConnectDialog(&d);
  f.Show();
  TUiDriver ui;
  ui.DropDown(*f.edServer);
  ui.DropDown(*f.edServer);
  EXPECT_EQ(d.asked, 1);
  EXPECT_EQ(d.cursor, crSQLWait);
  EXPECT_EQ(Screen().Cursor(), crDefault);
  ASSERT_EQ(f.edServer->Items().Count(), 1);
  EXPECT_EQ(f.edServer->Items()[0], u"HOST1");
  // Giving the form its dialog again discards the fetched list, so the next drop-down asks a
  // second time.
  f.SetConnectDialog(&d);
  ui.DropDown(*f.edServer);
  EXPECT_EQ(d.asked, 2);
  f.Hide();
}

// A form on a TMSConnection pointed at the test server.
class TConnectFormServer : public TServerSuite<TMSTestServer> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    c_.SetServer(u"127.0.0.1");
    c_.SetPort(server_->Port());
    c_.SetUsername(u"test");
    c_.SetPassword(u"Test-Passw0rd");
    c_.SetConnectDialog(&d_);
    // The dialog neither starts from nor depends on stored values here, so each test begins with
    // exactly the login set above.
    d_.SetStoreLogInfo(false);
    // Collects errors that would otherwise be handled by the application. The handler captures
    // this, so TearDown must remove it before the fixture is destroyed.
    Application().OnException = [this](TObject*, const Exception& e) { errors_.push_back(e); };
  }
  void TearDown() override { Application().OnException = nullptr; }
  struct TError {
    // Copies the text and the code, as the exception itself is gone once the handler returns. The
    // code stays 0 for exceptions that are not an EYKError.
    TError(const Exception& e) : Message(e.Message()) {
      if (const auto* y = dynamic_cast<const EYKError*>(&e)) Code = y->ErrorCode();
    }
    String Message;
    int Code = 0;
  };
  TPrivateRegistry registry_;
  TMSConnection c_;
  TMSConnectDialog d_;
  std::vector<TError> errors_;
};

TEST_F(TConnectFormServer, DatabaseListThroughTheConnectionLeavesItAsItWas) {
  // Listing needs an open connection. Starting closed, the form must open it and close it again;
  // starting open, it must leave it open.
  for (bool connected : {false, true}) {
    if (connected) c_.PerformConnect();  // no prompt
    TMSConnectForm f;
    f.SetConnectDialog(&d_);
    f.Show();
    TUiDriver ui;
    ui.DropDown(*f.edDatabase);
    f.Hide();
    // The message is evaluated only when the assertion fails, so errors_[0] is not touched while
    // the vector is empty.
    ASSERT_TRUE(errors_.empty()) << StringToUtf8(errors_[0].Message);
    std::vector<String> names;
    for (int i = 0; i < f.edDatabase->Items().Count(); ++i) names.push_back(f.edDatabase->Items()[i]);
    EXPECT_EQ(names, (std::vector<String>{u"master", u"testdb"})) << connected;
    EXPECT_EQ(c_.Connected(), connected);
    // The listing must not ask for a login itself, yet afterwards the prompt has to be on and its
    // lock released, or a later Connect would show no dialog.
    EXPECT_TRUE(c_.LoginPrompt());
    EXPECT_FALSE(TDBAccessUtils::LockLoginPrompt(c_));
    EXPECT_EQ(Screen().Cursor(), crDefault);
  }
  c_.Disconnect();
  // The typed values, whichever panels show: a wrong password fails the listing, and the
  // connection is back as it was.
  TMSConnectForm f;
  f.SetConnectDialog(&d_);
  f.Show();
  TUiDriver ui;
  ui.Type(*f.edPassword, u"wrong");
  ui.DropDown(*f.edDatabase);
  f.Hide();
  ASSERT_EQ(errors_.size(), 1u);
  // SQL Server reports a failed login as 18456. The prompt and its lock are checked again because
  // this time the listing ended in an exception.
  EXPECT_EQ(errors_[0].Code, 18456);
  EXPECT_FALSE(c_.Connected());
  EXPECT_TRUE(c_.LoginPrompt());
  EXPECT_FALSE(TDBAccessUtils::LockLoginPrompt(c_));
}

TEST_F(TConnectFormServer, FailedLoginsCountDownToCancelWithTheFocusOnThePassword) {
  // The dialog allows three tries by default, which is why three failing steps end the modal run
  // with Execute returning false.
  c_.SetPassword(u"wrong");
  TUiDriver ui;
  TMSConnectForm* form = nullptr;
  std::vector<String> focus;  // the focused control after each failed attempt
  std::vector<bool> retry;
  // A click on Connect (which takes the focus), or Enter in the box that has it.
  const auto click = [&](TCustomForm& f) {
    form = static_cast<TMSConnectForm*>(&f);
    // Retry is read before the attempt: false for the first, true once a login has failed.
    retry.push_back(form->Retry());
    ui.Click(*form->btConnect);
    focus.push_back(form->ActiveControl()->Name());
  };
  // Uses the form pointer stored by the click step, so it can only run after it. Focus is moved to
  // the user name first, since the previous failure left it on the password.
  const auto enterInUserName = [&](TCustomForm& f) {
    retry.push_back(form->Retry());
    ui.Focus(*form->edUsername);
    ui.PressEnter(f);
    focus.push_back(form->ActiveControl()->Name());
  };
  ui.WhenModal({click, enterInUserName, click});
  EXPECT_FALSE(d_.Execute());
  ASSERT_EQ(errors_.size(), 3u);
  for (const TError& e : errors_) EXPECT_EQ(e.Code, 18456);
  // Clicking the button takes the focus, and the failure moves it to the password. Pressing Enter
  // leaves it in the user name box, where it was.
  EXPECT_EQ(focus, (std::vector<String>{u"edPassword", u"edUsername", u"edPassword"}));
  EXPECT_EQ(retry, (std::vector<bool>{false, true, true}));
  EXPECT_FALSE(c_.Connected());
  EXPECT_EQ(c_.Password(), u"wrong");

  // A code above 18456 leaves the focus where it is.
  errors_.clear();
  focus.clear();
  // The connection's error handler changes the code before the form and the application see it,
  // which gives a failed login a code other than 18456.
  c_.OnError = [](TObject*, EYKError& e, bool&) { e.SetErrorCode(50000); };
  ui.WhenModal({[&](TCustomForm& f) {
                  form = static_cast<TMSConnectForm*>(&f);
                  ui.PressEnter(f);
                  focus.push_back(form->ActiveControl()->Name());
                  // One failure of the three allowed tries leaves two, so the form stays open and
                  // the second step has to cancel it.
                  EXPECT_EQ(form->RetriesLeft(), 2);
                },
                [&](TCustomForm&) { ui.Click(*form->btCancel); }});
  EXPECT_FALSE(d_.Execute());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].Code, 50000);
  EXPECT_EQ(focus, std::vector<String>{u"edServer"});
  c_.OnError = nullptr;
}

TEST_F(TConnectFormServer, CancelPutsBackEverythingTheFormWrote) {
  d_.Port()->SetVisible(true);
  d_.Authentication()->SetVisible(true);
  c_.SetDatabase(u"testdb");
  // The test server's port is not a fixed number, so it is remembered for the comparison after
  // Cancel.
  const int port = c_.Port();
  TUiDriver ui;
  ui.WhenModal({[&](TCustomForm& f) {
    auto& form = static_cast<TMSConnectForm&>(f);
    ui.Type(*form.edServer, u"elsewhere");
    ui.Type(*form.edUsername, u"bob");
    ui.Type(*form.edPassword, u"other");
    ui.Type(*form.edDatabase, u"master");
    ui.Type(*form.edPort, u"1");
    // Picked last: Windows authentication disables the user name and password boxes, so those have
    // to be typed before.
    ui.Pick(*form.cbAuthentication, u"Windows");
    // Leaving the last control writes the shown values into the connection. Without that, the
    // checks before Cancel would fail and there would be less to put back.
    ui.Leave(*form.cbAuthentication);
    EXPECT_EQ(c_.Server(), u"elsewhere");  // the form wrote every value in
    EXPECT_EQ(c_.Port(), 1);
    ui.Click(*form.btCancel);
  }});
  EXPECT_FALSE(d_.Execute());
  EXPECT_EQ(c_.Server(), u"127.0.0.1");
  EXPECT_EQ(c_.Username(), u"test");
  EXPECT_EQ(c_.Password(), u"Test-Passw0rd");
  EXPECT_EQ(c_.Database(), u"testdb");
  EXPECT_EQ(c_.Port(), port);
  EXPECT_EQ(c_.Authentication(), auServer);
  EXPECT_TRUE(errors_.empty());
}

// What an application does: a connection with its login prompt on and no dialog of its
// own connects; the default dialog (the VCL one) shows, the user picks the server from the
// list the SQL Browser gave, types the login and connects. The next time the dialog starts
// from the values it kept, without the password.
class TLoginThroughTheDialog : public TServerSuite<TMSTestServer> {
 protected:
  // Browser port 0 lets the server choose one and report it in its log, where the test reads it.
  static void SetUpTestSuite() { StartServer(R"({"browser_port": 0, "server_name": "localhost"})"); }
};

TEST_F(TLoginThroughTheDialog, DefaultDialogLogsInAndRemembers) {
  TPrivateRegistry registry;
  const int browserPort = BrowserPortFromLog(server_->Log());
  // BrowserPortFromLog gives 0 when the log has no such line, and the test cannot go on without
  // the port.
  ASSERT_GT(browserPort, 0);
  TMSServerEnumerator::SetDefaultBrowser(u"127.0.0.1", browserPort);
  ASSERT_EQ(DefConnectDialogClassProc, KvorVcl::GetDefaultConnectDialogClass);
  TMSConnection c;
  // The port option is hidden by default, so the port has to be set here; the dialog supplies the
  // server name but not the test server's own port.
  c.SetPort(server_->Port());
  int connects = 0;
  c.AfterConnect = [&connects](TObject*) { ++connects; };
  TUiDriver ui;
  String title;
  ui.WhenModal({[&](TCustomForm& f) {
                  auto& form = static_cast<TMSConnectForm&>(f);
                  title = form.Caption();
                  ui.Pick(*form.edServer, u"LOCALHOST");
                  ui.Type(*form.edUsername, u"test");
                  ui.Type(*form.edPassword, u"Test-Passw0rd");
                  // Opening the database list connects with what is typed so far, so server, user
                  // name and password have to be filled in first.
                  ui.Pick(*form.edDatabase, u"master");
                },
                [&](TCustomForm& f) { ui.PressEnter(f); }},
               u"MSConnectForm");
  c.Connect();
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(connects, 2);  // the database list connected for the listing, then the login
  EXPECT_EQ(title, u"Connect");
  EXPECT_EQ(c.Server(), u"LOCALHOST");
  // Asks the server itself which database is current, which proves that the picked one was used
  // for the login.
  EXPECT_EQ(c.ExecSQL(u"SET :Result = DB_NAME()", {Null()}).AsString(), u"master");
  c.Disconnect();
  // The default browser is shared by the whole process, so it is taken back for the tests that
  // follow.
  TMSServerEnumerator::SetDefaultBrowser(String());
  {
    TRegistry r;
    ASSERT_TRUE(r.OpenKeyReadOnly(u"\\SOFTWARE\\Quarrix\\KVOR\\Connect"));
    EXPECT_EQ(r.ReadString(u"Server"), u"LOCALHOST");
    EXPECT_EQ(r.ReadString(u"Username"), u"test");
    EXPECT_EQ(r.ReadString(u"Database"), u"master");
    EXPECT_FALSE(r.ValueExists(u"Password"));
  }
  // Another run of the application: the FireMonkey dialog of its own, the values kept.
  TMSConnection again;
  // The hidden port was not stored by the first run either, so the second connection needs it
  // again.
  again.SetPort(server_->Port());
  TMSConnectDialogFmx fmx;
  again.SetConnectDialog(&fmx);
  String typedServer, typedUser, typedPassword;
  ui.WhenModal({[&](TCustomForm& f) {
    auto& form = static_cast<MSConnectFormFmx::TMSConnectForm&>(f);
    typedServer = form.edServer->Text();
    typedUser = form.edUsername->Text();
    typedPassword = form.edPassword->Text();
    // With the user name kept and no password, the form puts the focus where typing is still
    // needed.
    EXPECT_EQ(form.ActiveControl(), form.edPassword);
    ui.Type(*form.edPassword, u"Test-Passw0rd");
    ui.Click(*form.btConnect);
  }});
  again.Connect();
  EXPECT_TRUE(again.Connected());
  EXPECT_EQ(typedServer, u"LOCALHOST");
  EXPECT_EQ(typedUser, u"test");
  EXPECT_EQ(typedPassword, u"");
}

// Which prompt a connect shows.
TEST_F(TLoginThroughTheDialog, LoginPromptRules) {
  TPrivateRegistry registry;
  const auto pointed = [this](TMSConnection& c) {
    c.SetServer(u"127.0.0.1");
    c.SetPort(server_->Port());
    c.SetUsername(u"test");
    c.SetPassword(u"Test-Passw0rd");
  };
  TUiDriver ui;  // no modal script: a form that showed would fail the connect
  {
    TMSConnection c;  // LoginPrompt off
    pointed(c);
    c.SetLoginPrompt(false);
    c.Connect();
    EXPECT_TRUE(c.Connected());
  }
  {
    TMSConnection c;  // locked
    pointed(c);
    TDBAccessUtils::SetLockLoginPrompt(c, true);
    c.Connect();
    EXPECT_TRUE(c.Connected());
  }
  {
    TMSConnection c;  // OnLogin answers in place of a dialog
    pointed(c);
    // Emptied so that the login can succeed only with the password OnLogin writes through its
    // reference parameter.
    c.SetPassword(u"");
    c.OnLogin = [](TCustomYKConnection&, String&, String& password) { password = u"Test-Passw0rd"; };
    c.Connect();
    EXPECT_TRUE(c.Connected());
  }
  {
    // The hook is global; it is saved here and restored at the end of the block so that later
    // tests get their default dialog back.
    const auto hook = DefConnectDialogClassProc;
    DefConnectDialogClassProc = nullptr;  // no dialog package: no prompt
    TMSConnection c;
    pointed(c);
    c.Connect();
    EXPECT_TRUE(c.Connected());
    // A dialog of the connection's own shows without the hook; cancelling it aborts.
    TMSConnection other;
    pointed(other);
    TMSConnectDialog own;
    own.SetStoreLogInfo(false);
    other.SetConnectDialog(&own);
    ui.WhenModal({[&](TCustomForm& f) { ui.Click(*static_cast<TMSConnectForm&>(f).btCancel); }});
    // Cancelling the dialog is not reported as a failed login: Connect ends with EAbort, the
    // silent exception, and the connection stays closed.
    EXPECT_THROW(other.Connect(), EAbort);
    EXPECT_FALSE(other.Connected());
    DefConnectDialogClassProc = hook;
  }
  // No step is left over, so the connection's own dialog really showed and was cancelled by the
  // script.
  EXPECT_EQ(ui.PendingModalScripts(), 0);
}

}  // namespace
