// The one body of the SQL Server login forms, the VCL TMSConnectForm (MSConnectForm.h) and
// the FireMonkey one (fmx/MSConnectFormFmx.h): the same controls, names and logic; the
// Layout gives what differs (flavour, widths, offsets, the user-name label, the unit the
// assertion names). The form lays out one panel per visible option in option order, fills
// the controls from the connection, offers the servers on the network and the databases
// of the server, copies the typed values into the connection and connects, counting down
// the dialog's retries.
#pragma once

#include <exception>
#include <vector>

#include "base/YKConnectDialog.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSCompactConnection.h"
#include "ui/UiForms.h"

// The error code of a failed login; a connect error with this code or a lower one moves
// the focus to the password.
inline constexpr int kLoginFailedError = 18456;

template <class Layout>
class TMSConnectFormBody : public TForm, public IConnectDialogForm {
 public:
  static constexpr bool kFmx = Layout::kFlavour == ufFmx;
  // Panel sizes and places of the design.
  static constexpr int kMargin = 8;
  static constexpr int kOptionHeight = 34;
  static constexpr int kMainHeight = 211;
  static constexpr int kButtonTop = 4, kButtonWidth = 89, kButtonHeight = 25;
  static constexpr int kLabelLeft = 8, kLabelTop = 10;
  static constexpr int kEditorLeft = 96, kEditorTop = 6, kEditorHeight = 21;
  static constexpr int kEditMaxLength = 32767;
  static constexpr int kDropDownCount = 10;

  explicit TMSConnectFormBody(TComponent* owner) : TForm(owner, Layout::kFlavour) {
    SetName(u"MSConnectForm");
    SetCaption(u"Connect");
    SetPosition(poScreenCenter);
    if constexpr (kFmx) {
      SetStyleLookup(u"backgroundstyle");
    } else {
      SetBorderStyle(bsDialog);
      SetBorderIcons(0);
      SetScaled(false);
      Font().SetName(u"Tahoma");
      Font().SetHeight(-11);
    }
    SetClientWidth(Layout::kClientWidth);
    SetClientHeight(Layout::kClientHeight);

    Panel = Make<TPanel>(u"Panel", this, kMargin, kMargin, Layout::kPanelWidth, kMainHeight);
    if constexpr (!kFmx) {
      Panel->SetBevelInner(bvRaised);
      Panel->SetBevelOuter(bvLowered);
    }
    pUserName = OptionPanel(u"pUserName", 0, lbUsername, u"lbUsername", Layout::kUserNameText);
    pPassword = OptionPanel(u"pPassword", 1, lbPassword, u"lbPassword", u"Password");
    pServer = OptionPanel(u"pServer", 2, lbServer, u"lbServer", u"Server");
    pPort = OptionPanel(u"pPort", 3, lbPort, u"lbPort", u"Port");
    pDatabase = OptionPanel(u"pDatabase", 4, lbDatabase, u"lbDatabase", u"Database");
    pAuthentication = OptionPanel(u"pAuthentication", 5, lbAuthentication, u"lbAuthentication", u"Authentication");

    edUsername = Editor<TEdit>(u"edUsername", pUserName);
    edPassword = Editor<TEdit>(u"edPassword", pPassword);
    if constexpr (kFmx) {
      edPassword->SetPassword(true);
    } else {
      edPassword->SetPasswordChar(u'*');
      edUsername->SetMaxLength(kEditMaxLength);
      edPassword->SetMaxLength(kEditMaxLength);
    }
    edServer = Editor<TCombo>(u"edServer", pServer);
    edPort = Editor<TEdit>(u"edPort", pPort);
    edDatabase = Editor<TCombo>(u"edDatabase", pDatabase);
    cbAuthentication = Editor<TComboBox>(u"cbAuthentication", pAuthentication);
    cbAuthentication->SetStyle(csDropDownList);
    cbAuthentication->Items().Add(u"Windows");
    cbAuthentication->Items().Add(u"SQL Server");
    if constexpr (!kFmx) {
      edServer->SetDropDownCount(kDropDownCount);
      edDatabase->SetDropDownCount(kDropDownCount);
      edServer->OnDropDown = [this](TObject* sender) { edServerDropDown(sender); };
      edDatabase->OnDropDown = [this](TObject* sender) { edDatabaseDropDown(sender); };
    }
    for (TWinControl* c :
         std::vector<TWinControl*>{edUsername, edPassword, edServer, edPort, edDatabase, cbAuthentication})
      c->OnExit = [this](TObject* sender) { edExit(sender); };
    cbAuthentication->OnChange = [this](TObject* sender) { cbAuthenticationChange(sender); };

    pButtons = Make<TPanel>(u"pButtons", this, kMargin, Layout::kButtonsTop, Layout::kPanelWidth, kOptionHeight);
    btConnect = Make<TButton>(u"btConnect", pButtons, Layout::kConnectLeft, kButtonTop, kButtonWidth, kButtonHeight);
    btConnect->SetCaption(u"Connect");
    btConnect->SetDefault(true);
    btConnect->OnClick = [this](TObject* sender) { btConnectClick(sender); };
    btCancel = Make<TButton>(u"btCancel", pButtons, Layout::kCancelLeft, kButtonTop, kButtonWidth, kButtonHeight);
    btCancel->SetCaption(u"Cancel");
    btCancel->SetCancel(true);
    btCancel->SetModalResult(mrCancel);
  }

  TCustomConnectDialog* ConnectDialog() const { return connectDialog_; }
  // Stores the dialog and lays the form out for it (DoInit).
  void SetConnectDialog(TCustomConnectDialog* dialog) {
    connectDialog_ = dialog;
    if (dialog) DoInit();
  }

  int ShowModal() override { return TForm::ShowModal(); }

  // Connect attempts left, and whether the next one is a retry.
  int RetriesLeft() const { return retriesLeft_; }
  bool Retry() const { return retry_; }

  // Lays out and fills the form.
  virtual void DoInit() {
    retry_ = false;
    retriesLeft_ = connectDialog_->Retries();
    SetCaption(connectDialog_->Caption());
    serverListFetched_ = false;
    TCustomYKConnection* c = connectDialog_->Connection();
    auto* msConnection = dynamic_cast<TCustomMSConnection*>(c);
    auto* ms = dynamic_cast<TMSConnection*>(c);
    // The compact connection of this system keeps the provider prAuto: its class tells.
    const bool compact = msConnection && (msConnection->Options().Provider() == prCompact ||
                                          dynamic_cast<TMSCompactConnection*>(msConnection));

    std::vector<TConnectDialogOption*> options;
    connectDialog_->GetOptions(options, true);
    for (TPanel* p : {pUserName, pPassword, pServer, pPort, pDatabase, pAuthentication}) p->SetVisible(false);
    int y = 0;
    TWinControl* first = nullptr;
    for (int i = 0; i < static_cast<int>(options.size()); ++i) {
      const TConnectDialogOption& option = *options[i];
      TPanel* panel = nullptr;
      TLabel* label = nullptr;
      TWinControl* editor = nullptr;
      bool shown = option.Visible();
      switch (option.Kind()) {
        case okServer:
          panel = pServer, label = lbServer, editor = edServer, shown = shown && !compact;
          if constexpr (kFmx) InitDummyCombo(*edServer, [this](TObject* sender) { edServerPopup(sender); });
          break;
        case okUserName:
          panel = pUserName, label = lbUsername, editor = edUsername, shown = shown && !compact;
          break;
        case okPassword:
          panel = pPassword, label = lbPassword, editor = edPassword;
          break;
        case okDatabase:
          panel = pDatabase, label = lbDatabase, editor = edDatabase;
          if constexpr (kFmx) InitDummyCombo(*edDatabase, [this](TObject* sender) { edDatabasePopup(sender); });
          break;
        case okPort:
          panel = pPort, label = lbPort, editor = edPort, shown = shown && !compact;
          break;
        case okAuthentication:
          panel = pAuthentication, label = lbAuthentication, editor = cbAuthentication, shown = shown && !compact;
          break;
        default:
          RTL_ASSERT(false, Layout::kAssertUnit);
      }
      panel->SetTabOrder(i);
      if (!shown) continue;
      panel->SetVisible(true);
      label->SetCaption(option.Caption());
      panel->SetTop(i == 0 ? y + Layout::kFirstTopExtra : y);
      y += panel->Height();
      if (!first) first = editor;
    }
    if (first) SetActiveControl(first);
    Panel->SetHeight(y + Layout::kPanelHeightExtra);
    pButtons->SetTop(Panel->Height() + kMargin);
    SetClientHeight(pButtons->Top() + pButtons->Height() + Layout::kBottomExtra);

    btConnect->SetCaption(connectDialog_->ConnectButton());
    btCancel->SetCaption(connectDialog_->CancelButton());
    if (c) {
      edUsername->SetText(c->Username());
      edPassword->SetText(c->Password());
      edServer->SetText(c->Server());
    }
    if (msConnection) edDatabase->SetText(msConnection->Database());
    if (ms) {
      edPort->SetText(IntToStr(ms->Port()));
      cbAuthentication->SetItemIndex(ms->Authentication() == auWindows ? kWindowsItem : kSqlServerItem);
      cbAuthenticationChange(cbAuthentication);
    }
    if (!edUsername->Text().empty() && edPassword->Text().empty() && pPassword->Visible() && edPassword->CanFocus())
      SetActiveControl(edPassword);
  }

  // Copies the values into the connection and connects; a failure counts down the retries
  // (none left: the form closes with Cancel), may move the focus, and goes on to the caller.
  virtual void DoConnect() {
    if (!connectDialog_ || !connectDialog_->Connection()) DatabaseError(SConnectionNotDefined);
    edExit(this);
    TCustomYKConnection& c = *connectDialog_->Connection();
    try {
      c.PerformConnect(retry_);
      SetModalResult(mrOk);
    } catch (EYKError& e) {
      --retriesLeft_;
      retry_ = true;
      if (retriesLeft_ <= 0) SetModalResult(mrCancel);
      if (e.ErrorCode() <= kLoginFailedError && !edUsername->Focused() && edPassword->CanFocus())
        SetActiveControl(edPassword);
      throw;
    }
  }

  void btConnectClick(TObject*) { DoConnect(); }

  // The shown controls into the connection: password, server, user name, database, port
  // (not an integer: EConvertError) and authentication.
  void edExit(TObject*) {
    TCustomYKConnection* c = connectDialog_ ? connectDialog_->Connection() : nullptr;
    if (!c) return;
    if (pPassword->Visible()) c->SetPassword(edPassword->Text());
    if (pServer->Visible()) c->SetServer(edServer->Text());
    if (pUserName->Visible()) c->SetUsername(edUsername->Text());
    if (auto* msConnection = dynamic_cast<TCustomMSConnection*>(c); msConnection && pDatabase->Visible())
      msConnection->SetDatabase(edDatabase->Text());
    if (auto* ms = dynamic_cast<TMSConnection*>(c)) {
      if (pPort->Visible()) ms->SetPort(StrToInt(edPort->Text()));
      if (pAuthentication->Visible() && cbAuthentication->ItemIndex() >= 0)
        ms->SetAuthentication(cbAuthentication->ItemIndex() == kWindowsItem ? auWindows : auServer);
    }
  }

  // User name and password take part only for SQL Server authentication.
  void cbAuthenticationChange(TObject*) {
    const bool enabled = cbAuthentication->ItemIndex() != kWindowsItem;
    if (pUserName->Visible()) {
      lbUsername->SetEnabled(enabled);
      edUsername->SetEnabled(enabled);
    }
    if (pPassword->Visible()) {
      lbPassword->SetEnabled(enabled);
      edPassword->SetEnabled(enabled);
    }
  }

  // The servers on the network, asked of the dialog once per DoInit.
  void edServerDropDown(TObject*) {
    if (serverListFetched_) return;
    serverListFetched_ = true;
    TCursorGuard wait(crSQLWait);
    TStringList list;
    connectDialog_->GetServerList(list);
    AssignStrings(list, edServer->Items());
  }

  // The databases of the server as typed, through the connection, which is left
  // connected or not as it was and with its login prompt as it was.
  void edDatabaseDropDown(TObject*) {
    auto* ms = dynamic_cast<TMSConnection*>(connectDialog_->Connection());
    if (!ms) return;
    edDatabase->Items().Clear();
    const bool loginPrompt = ms->LoginPrompt();
    const bool connected = ms->Connected();
    TCursorGuard wait(crSQLWait);
    std::exception_ptr failure;
    try {
      ms->SetPassword(edPassword->Text());
      ms->SetServer(edServer->Text());
      ms->SetUsername(edUsername->Text());
      TStringList list;
      ms->SetLoginPrompt(false);
      TDBAccessUtils::SetLockLoginPrompt(*ms, true);
      GetDatabasesList(ms, list);
      AssignStrings(list, edDatabase->Items());
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      ms->SetConnected(connected);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    ms->SetLoginPrompt(loginPrompt);
    TDBAccessUtils::SetLockLoginPrompt(*ms, false);
    if (failure) std::rethrow_exception(failure);
  }

  // FireMonkey's names of the two drop-down handlers.
  void edServerPopup(TObject* sender) { edServerDropDown(sender); }
  void edDatabasePopup(TObject* sender) { edDatabaseDropDown(sender); }

  // FireMonkey: "dummy" items, as many as the drop-down count, let the box drop down
  // before it has real ones; Handler becomes its popup event.
  void InitDummyCombo(TCustomComboBox& combo, TNotifyEvent handler) {
    combo.Items().Clear();
    for (int i = 0; i < combo.DropDownCount(); ++i) combo.Items().Add(u"dummy");
    combo.OnPopup = std::move(handler);
  }

  using TCombo = typename Layout::TCombo;
  TPanel *Panel, *pUserName, *pPassword, *pServer, *pPort, *pDatabase, *pAuthentication, *pButtons;
  TLabel *lbUsername = nullptr, *lbPassword = nullptr, *lbServer = nullptr, *lbPort = nullptr, *lbDatabase = nullptr,
         *lbAuthentication = nullptr;
  TEdit *edUsername, *edPassword, *edPort;
  TCombo *edServer, *edDatabase;
  TComboBox* cbAuthentication;
  TButton *btConnect, *btCancel;

 private:
  static constexpr int kWindowsItem = 0;
  static constexpr int kSqlServerItem = 1;

  template <class C>
  C* Make(const String& name, TWinControl* parent, int left, int top, int width, int height) {
    auto* c = new C(this);
    c->SetName(name);
    c->SetParent(parent);
    c->SetBounds(left, top, width, height);
    return c;
  }
  TPanel* OptionPanel(const String& name, int row, TLabel*& label, const String& labelName, const String& text) {
    TPanel* p = Make<TPanel>(name, Panel, 0, row * kOptionHeight, Layout::kOptionWidth, kOptionHeight);
    p->SetBevelOuter(bvNone);
    label = new TLabel(this);
    label->SetName(labelName);
    label->SetParent(p);
    label->SetLeft(kLabelLeft);
    label->SetTop(kLabelTop);
    label->SetCaption(text);
    return p;
  }
  template <class C>
  C* Editor(const String& name, TPanel* panel) {
    C* c = Make<C>(name, panel, kEditorLeft, kEditorTop, Layout::kOptionWidth - kEditorLeft - kMargin, kEditorHeight);
    c->SetTabStop(true);
    return c;
  }

  TCustomConnectDialog* connectDialog_ = nullptr;
  int retriesLeft_ = 0;
  bool retry_ = false;
  bool serverListFetched_ = false;
};
