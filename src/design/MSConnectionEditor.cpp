/*
 * Builds the connection editor form for SQL Server on top of the base editor and keeps a working
 * connection in step with its controls. An edit runs from a control's event to a handler, which
 * compares the new value with the connection, disconnects, stores it and marks the form modified.
 * Code that fills controls itself raises the Loading flag first, so these handlers do not write
 * the value back. Compact connections take their own path: their database list is a registry
 * history plus a file dialog, and a chosen file name returns through a posted message.
 */
#include "design/MSConnectionEditor.h"

#include <algorithm>

#include "design/KvorAbout.h"
#include "design/MSDesign.h"
#include "ui/UiDialogs.h"
#include "sqlserver/MSCompactConnection.h"

namespace {

const char16_t* const kUnit = u"MSConnectionEditor";
constexpr int kDefaultPort = 1433;
constexpr int kExistingRowHeight = 33;
constexpr int kMaxDropDownRows = 20;
constexpr uint16_t kEnterKey = 13;

// Subkey below the registry's current path where the compact provider's database files are
// remembered.
const char16_t* const kHistoryKey = u"\\Everywhere";
const char16_t* const kDatabaseValue = u"Database";

}  // namespace

// The last entry of the compact database list. edDatabaseChange recognises it by its text, so the
// list and the comparison must both use this constant.
const String SBrowseDatabase = u"<Browse...>";

// The base constructor runs first and makes the page, panels and shared edits that the controls
// here are placed on or ordered with.
TMSConnectionEditorForm::TMSConnectionEditorForm(TComponent* owner) : TYKConnectionEditorForm(owner) {
  SetName(u"MSConnectionEditorForm");
  lbExisting = MakeLabel(this, shConnect, u"lbExisting", u"Existing", 8);
  cbExisting = Make<TComboBox>(this, shConnect, u"cbExisting", 104, 8, 136, 21);
  cbExisting->SetStyle(csDropDownList);
  cbExisting->SetTabStop(true);
  // The panel from the top: server, port, authentication, user name, password, database.
  lbPort = MakeLabel(this, Panel, u"lbPort", u"Port", 40);
  edPort = Make<TEdit>(this, Panel, u"edPort", 96, 40, 136, 21);
  edPort->SetText(u"1433");
  edPort->SetTabStop(true);
  lbAuth = MakeLabel(this, Panel, u"lbAuth", u"Authentication", 72);
  edAuth = Make<TComboBox>(this, Panel, u"edAuth", 96, 72, 136, 21);
  edAuth->SetStyle(csDropDownList);
  // The order of these items must follow the values of TMSAuthentication: ConnToControls uses the
  // enum value as item index and edAuthChange casts the index back.
  edAuth->Items().Add(u"Windows");
  edAuth->Items().Add(u"SQL Server");
  edAuth->SetTabStop(true);
  lbDatabase = MakeLabel(this, Panel, u"lbDatabase", u"Database", 168);
  edDatabase = Make<TComboBox>(this, Panel, u"edDatabase", 96, 168, 136, 21);
  edDatabase->SetTabStop(true);
  // Tab order as the panel reads.
  edServer->SetTabOrder(0);
  edPort->SetTabOrder(1);
  edAuth->SetTabOrder(2);
  edUsername->SetTabOrder(3);
  edPassword->SetTabOrder(4);
  edDatabase->SetTabOrder(5);
  btManagementStudio = Make<TButton>(this, BtnPanel, u"btManagementStudio", 8, 8, 110, 25);
  btManagementStudio->SetCaption(u"Management Studio");
  btQueryAnalyzer = Make<TButton>(this, BtnPanel, u"btQueryAnalyzer", 122, 8, 100, 25);
  btQueryAnalyzer->SetCaption(u"Query Analyzer");

  // The handlers are attached after the controls have their first texts, so setting the port to
  // 1433 above does not run edPortChange.
  cbExisting->OnChange = [this](TObject*) { cbExistingChange(); };
  edDatabase->OnChange = [this](TObject*) { edDatabaseChange(); };
  edDatabase->OnDropDown = [this](TObject*) { edDatabaseDropDown(); };
  // Leaving the field and pressing Enter both look for the existing connection that matches what
  // was typed.
  edDatabase->OnExit = [this](TObject*) { ChooseExistingConnection(); };
  edDatabase->OnKeyUp = [this](TObject*, uint16_t& key, TShiftState) {
    if (key == kEnterKey) ChooseExistingConnection();
  };
  edPort->OnChange = [this](TObject*) { edPortChange(); };
  edPort->OnExit = [this](TObject*) { edPortExit(); };
  edAuth->OnChange = [this](TObject*) { edAuthChange(); };
  btQueryAnalyzer->OnClick = [this](TObject*) { RunServerTool(stQueryAnalyser, LocalConnection(), nullptr); };
  btManagementStudio->OnClick = [this](TObject*) { RunServerTool(stManagementStudio, LocalConnection(), nullptr); };
}

// The caller passes its own line so that a failed assertion points at the handler and not at this
// helper. Callers may use the result without a null check.
TMSConnection* TMSConnectionEditorForm::MSLocal(int line) const {
  auto* c = dynamic_cast<TMSConnection*>(LocalConnection());
  if (!c) AssertionFailure(kUnit, line);
  return c;
}

void TMSConnectionEditorForm::DoInit() {
  TYKConnectionEditorForm::DoInit();
  // Held until the end of the method, so that control changes made here are not taken for user
  // edits.
  SetLoading(true);
  lbVersion->SetCaption(SProductVersion + u" ");
  if (!DesignUtils()->DBToolsAvailable() && cbExisting->Visible()) {
    lbExisting->SetVisible(false);
    cbExisting->SetVisible(false);
    // The panel moves up over the hidden row and grows by the same amount, so its bottom edge
    // stays put: top 40 and height 200 become 7 and 233, both ending at 240. The Visible test
    // above keeps a second run from shifting it again.
    Panel->SetBounds(Panel->Left(), Panel->Top() - kExistingRowHeight, Panel->Width(),
                     Panel->Height() + kExistingRowHeight);
  }
  bool compact = IsCompactConnection(LocalConnection());
  btQueryAnalyzer->SetVisible(IsServerToolInstalled(stQueryAnalyser) && !compact);
  btManagementStudio->SetVisible(IsServerToolInstalled(stManagementStudio) && !compact);
  // No database entry has been picked yet; a cancelled browse then goes back to no selection.
  FCurrItemIndex = -1;
  if (compact)
    for (TControl* c : std::initializer_list<TControl*>{lbAuth, edAuth, lbUsername, edUsername, lbServer, edServer,
                                                        lbPort, edPort})
      c->SetEnabled(false);
  // The next drop-down of the server field asks for the server list again.
  FListGot = false;
  SetLoading(false);
}

void TMSConnectionEditorForm::Resize() {
  TYKConnectionEditorForm::Resize();
  // Resizes come before the buttons exist, while the base makes the form.
  if (!btManagementStudio || !btQueryAnalyzer) return;
  // The tool buttons keep their left edge and size and take their top from the OK button, so they
  // stay on its row.
  const TButton& row = *btOk;
  btManagementStudio->SetBounds(btManagementStudio->Left(), row.Top(), btManagementStudio->Width(),
                                btManagementStudio->Height());
  btQueryAnalyzer->SetBounds(btQueryAnalyzer->Left(), btManagementStudio->Top(), btQueryAnalyzer->Width(),
                             btQueryAnalyzer->Height());
}

void TMSConnectionEditorForm::FormShow(TObject* sender) {
  TYKConnectionEditorForm::FormShow(sender);
  // Locked here and released in FormCloseQuery; the two calls must stay paired.
  TDBAccessUtils::SetLockLoginPrompt(*LocalConnection(), true);
}

void TMSConnectionEditorForm::FormCloseQuery(TObject* sender, bool& canClose) {
  TYKConnectionEditorForm::FormCloseQuery(sender, canClose);
  // The base decides first whether the form may close. When it refuses, the form stays open and so
  // does the lock.
  if (canClose) TDBAccessUtils::SetLockLoginPrompt(*LocalConnection(), false);
}

void TMSConnectionEditorForm::ConnToControls() {
  TYKConnectionEditorForm::ConnToControls();
  // The earlier flag is put back at the end instead of false, because a caller may already be
  // loading and must stay so.
  bool loading = Loading();
  SetLoading(true);
  edDatabase->SetText(LocalConnection()->Database());
  if (auto* c = dynamic_cast<TMSConnection*>(LocalConnection())) {
    edAuth->SetItemIndex(c->Authentication());
    // User name and password apply to SQL Server authentication only, so they are greyed out for
    // Windows authentication.
    edUsername->SetEnabled(c->Authentication() == auServer);
    edPassword->SetEnabled(c->Authentication() == auServer);
    edPort->SetText(IntToStr(c->Port()));
  }
  SetLoading(loading);
}

// Connects on trial if needed, then lists the server and client versions. Login prompt and timeout
// are changed for the trial and restored on both the normal and the failing way out. A connection
// that opened stays open.
void TMSConnectionEditorForm::FillInfo(TCustomYKConnection& connection) {
  auto& c = static_cast<TCustomMSConnection&>(connection);
  auto* ms = dynamic_cast<TMSConnection*>(&c);
  bool prompt = c.LoginPrompt();
  int32_t timeout = ms ? ms->ConnectionTimeout() : 0;
  c.SetLoginPrompt(false);
  try {
    // With all four settings empty there is nothing to connect to, so no attempt is made.
    if (!c.Connected() && (!c.Username().empty() || !c.Password().empty() || !c.Server().empty() ||
                           !c.Database().empty())) {
      ShowState(csConnecting);
      // A short limit keeps the page from hanging on a server that does not answer.
      if (ms) ms->SetConnectionTimeout(1);
      try {
        c.Connect();
      } catch (const Exception&) {
        // A trial connect only fills the information page.
      }
    }
    meInfo->Lines().Clear();
    if (TMSSQLConnection* provider = c.MSConnection()) {
      if (c.Connected()) {
        String server = provider->GetServerVersionFull();
        // A bare separator means the provider had no name or version to put around it, so no line
        // is added. The client text below is tested the same way, but its separator includes a
        // space.
        if (server != u":") meInfo->Lines().Add(server);
      }
      if (!IsCompactConnection(&c)) {
        String client = provider->GetClientVersionFull();
        if (client != u": ") meInfo->Lines().Add(client);
      }
    }
  } catch (...) {
    // Errors from the connect itself are swallowed above; this path serves those raised while the
    // versions are read.
    c.SetLoginPrompt(prompt);
    if (ms) ms->SetConnectionTimeout(timeout);
    ShowState(csIdle);
    throw;
  }
  c.SetLoginPrompt(prompt);
  if (ms) ms->SetConnectionTimeout(timeout);
  ShowState(csIdle);
}

void TMSConnectionEditorForm::edServerDropDown(TObject*) {
  if (FListGot) return;
  // Set before the query, so a failed or empty search is not repeated at each drop-down; DoInit
  // clears it.
  FListGot = true;
  TStringList servers;
  GetServerList(servers);
  for (int i = 0; i < servers.Count(); ++i)
    if (edServer->Items().IndexOf(servers[i]) < 0) edServer->Items().Add(servers[i]);
}

// Looks for the first match of the key and checks the characters after it. With key "Database",
// "database 12" passes because " 12" is spaces and digits, while "Databases" fails on its "s".
bool TMSConnectionEditorForm::IsValidKeyValue(const String& name, const String& key) {
  size_t at = UpperCase(name).find(UpperCase(key));
  if (at == String::npos) return false;
  for (size_t i = at + key.size(); i < name.size(); ++i)
    if (name[i] != u' ' && (name[i] < u'0' || name[i] > u'9')) return false;
  return true;
}

void TMSConnectionEditorForm::GetDatabaseList(TStrings& list) {
  list.Clear();
  TRegistry* reg = Registry();
  RTL_ASSERT(reg != nullptr, kUnit);
  // The registry object is shared with the base form, so the path is kept and opened again at the
  // end. The leading backslash makes it count from the root key.
  String path = reg->CurrentPath();
  // False means the key is not created: without a history the list holds just the browse entry.
  if (reg->OpenKey(u"\\" + path + kHistoryKey, false)) {
    TStringList names;
    reg->GetValueNames(names);
    names.Sort();
    for (int i = 0; i < names.Count(); ++i)
      if (IsValidKeyValue(names[i], kDatabaseValue)) list.Add(reg->ReadString(names[i]));
  }
  reg->OpenKey(u"\\" + path, true);
  list.Add(SBrowseDatabase);
}

void TMSConnectionEditorForm::AddServerToList() {
  if (!IsCompactConnection(LocalConnection())) return TYKConnectionEditorForm::AddServerToList();
  TRegistry* reg = Registry();
  RTL_ASSERT(reg != nullptr, kUnit);
  // The current database goes in first, which puts it at the top of the rewritten history.
  TStringList files;
  files.Add(LocalConnection()->Database());
  String path = reg->CurrentPath();
  if (reg->OpenKey(u"\\" + path + kHistoryKey, true)) {
    TStringList names;
    reg->GetValueNames(names);
    names.Sort();
    for (int i = 0; i < names.Count(); ++i) {
      String text = reg->GetDataType(names[i]) == rdString ? Trim(reg->ReadString(names[i])) : String();
      if (!text.empty() && files.IndexOf(text) < 0) files.Add(text);
      // Every old value is removed once read, because the list is written back with fresh numbers.
      // With a.sdf and b.sdf stored and b.sdf current, the result is "Database 0" = b.sdf and
      // "Database 1" = a.sdf. Blank and non-string values are dropped.
      reg->DeleteValue(names[i]);
    }
    for (int i = 0; i < files.Count(); ++i) reg->WriteString(Format(u"Database %d", {i}), files[i]);
  }
  reg->OpenKey(u"\\" + path, true);
}

void TMSConnectionEditorForm::WndProc(TMessage& message) {
  if (message.Msg == WM_SETDATABASETEXT) return WMSetDataBaseText();
  TYKConnectionEditorForm::WndProc(message);
}

void TMSConnectionEditorForm::WMSetDataBaseText() {
  edDatabase->SetFocus();
  bool loading = Loading();
  // Without the flag, setting the text could run edDatabaseChange and handle the same file twice.
  SetLoading(true);
  edDatabase->SetText(FDataBaseText);
  SetLoading(loading);
  TCustomMSConnection* c = LocalConnection();
  bool connected = c->Connected();
  // The database is changed on a closed connection, which is opened again below if it was open
  // before.
  c->Disconnect();
  c->SetDatabase(FDataBaseText);
  SetModified(true);
  if (connected) c->Connect();
}

void TMSConnectionEditorForm::edDatabaseDropDown() {
  if (IsCompactConnection(LocalConnection())) {
    GetDatabaseList(edDatabase->Items());
    // Keeps the row count between 1 and 20: an empty list gives 1 and 35 entries give 20.
    edDatabase->SetDropDownCount(std::clamp(edDatabase->Items().Count(), 1, kMaxDropDownRows));
    return;
  }
  StartWait();
  TCustomMSConnection* c = LocalConnection();
  bool prompt = c->LoginPrompt();
  try {
    edDatabase->Items().Clear();
    // Listing the databases may have to connect, and opening a drop-down must not bring up a login
    // dialog.
    c->SetLoginPrompt(false);
    TStringList names;
    GetDatabasesList(c, names);
    names.Sort();
    edDatabase->Items().AddStrings(names);
  } catch (...) {
    c->SetLoginPrompt(prompt);
    edDatabase->SetDropDownCount(std::clamp(edDatabase->Items().Count(), 1, kMaxDropDownRows));
    StopWait();
    throw;
  }
  c->SetLoginPrompt(prompt);
  edDatabase->SetDropDownCount(std::clamp(edDatabase->Items().Count(), 1, kMaxDropDownRows));
  StopWait();
}

void TMSConnectionEditorForm::AssignDatabase(const String& text) {
  // An unchanged name returns early, so an open connection is not dropped for nothing.
  if (text == LocalConnection()->Database()) return;
  PerformDisconnect();
  LocalConnection()->SetDatabase(text);
  SetModified(true);
}

void TMSConnectionEditorForm::edDatabaseChange() {
  if (Loading()) return;
  TCustomMSConnection* c = LocalConnection();
  if (!IsCompactConnection(c)) {
    AssignDatabase(edDatabase->Text());
    ShowState(csIdle);
    return;
  }
  if (edDatabase->Text() != SBrowseDatabase) {
    // Remembered so that a cancelled browse can put this selection back.
    FCurrItemIndex = edDatabase->ItemIndex();
  } else if (std::optional<String> file = ChooseDatabaseFile()) {
    PerformDisconnect();
    // The file name waits here for WMSetDataBaseText. Posting the message delays the new text
    // until this change event has finished.
    FDataBaseText = *file;
    PostMessage(this, WM_SETDATABASETEXT);
  } else {
    bool loading = Loading();
    SetLoading(true);
    edDatabase->SetItemIndex(FCurrItemIndex);
    SetLoading(loading);
  }
  bool connected = c->Connected();
  c->Disconnect();
  if (edDatabase->Text() != c->Database()) {
    c->SetDatabase(edDatabase->Text());
    SetModified(true);
  }
  ChooseExistingConnection();
  if (connected) c->Connect();
  ShowState(csIdle);
}

void TMSConnectionEditorForm::edAuthChange() {
  if (Loading()) return;
  TMSConnection* c = MSLocal(__LINE__);
  int index = edAuth->ItemIndex();
  // Index -1 means nothing is selected and is not a valid enum value.
  if (index >= 0 && index != c->Authentication()) {
    PerformDisconnect();
    c->SetAuthentication(static_cast<TMSAuthentication>(index));
    SetModified(true);
    edUsername->SetEnabled(index == auServer);
    edPassword->SetEnabled(index == auServer);
    ChooseExistingConnection();
  }
  ShowState(csIdle);
}

int TMSConnectionEditorForm::PortValue(const String& text) {
  try {
    return StrToInt(text);
  } catch (const EConvertError&) {
    // The page must be showing before its edit can take the focus.
    PageControl->SetActivePage(shConnect);
    edPort->SetFocus();
    edPort->SelectAll();
    throw;
  }
}

void TMSConnectionEditorForm::edPortExit() {
  if (Loading()) return;
  TMSConnection* c = MSLocal(__LINE__);
  if (!edPort->Text().empty()) {
    int port = PortValue(edPort->Text());
    if (port != c->Port()) {
      PerformDisconnect();
      c->SetPort(port);
      SetModified(true);
    }
  } else {
    // An empty port means the default, 1433. The text is put back under the Loading flag, so
    // edPortChange does not react to it.
    if (c->Port() != kDefaultPort) {
      PerformDisconnect();
      c->SetPort(kDefaultPort);
      SetModified(true);
    }
    bool loading = Loading();
    SetLoading(true);
    edPort->SetText(u"1433");
    SetLoading(loading);
  }
  ChooseExistingConnection();
}

void TMSConnectionEditorForm::edPortChange() {
  // An empty field is normal while typing and is left to edPortExit. Otherwise the connection
  // follows each keystroke: typing 1500 stores 1, 15, 150 and 1500 in turn.
  if (Loading() || edPort->Text().empty()) return;
  TMSConnection* c = MSLocal(__LINE__);
  int port = PortValue(edPort->Text());
  if (port == c->Port()) return;
  PerformDisconnect();
  c->SetPort(port);
  SetModified(true);
  ChooseExistingConnection();
}

// Takes all settings of the picked connection at once. ConnToControls then shows them under the
// Loading flag, so the single field handlers stay quiet.
void TMSConnectionEditorForm::cbExistingChange() {
  if (Loading() || cbExisting->ItemIndex() < 0) return;
  TStringList params;
  ExistingConnectionParams(cbExisting->Items()[cbExisting->ItemIndex()], params);
  FTakingOver = true;
  try {
    PerformDisconnect();
    ApplyDBToolsConnection(*LocalConnection(), params);
    SetModified(true);
    ConnToControls();
  } catch (...) {
    FTakingOver = false;
    throw;
  }
  FTakingOver = false;
}

// The base constructor still makes the server, port and login controls; they are hidden, not
// removed, so inherited code can go on using them.
TMSCompactConnectionEditorForm::TMSCompactConnectionEditorForm(TComponent* owner) : TMSConnectionEditorForm(owner) {
  SetName(u"MSCompactConnectionEditorForm");
  for (TControl* c : std::initializer_list<TControl*>{lbUsername, edUsername, lbServer, edServer, lbPort, edPort,
                                                      lbAuth, edAuth})
    c->SetVisible(false);
  // The database first, the password under it.
  lbDatabase->SetTop(11);
  edDatabase->SetTop(8);
  lbPassword->SetTop(43);
  edPassword->SetTop(40);
}

void InstallConnectionEditorForms() {
  // The forms have no owner component; the unique_ptr handed out decides how long they live.
  TMSConnectionEditorFormClass.Create = [] { return std::make_unique<TMSConnectionEditorForm>(nullptr); };
  TMSCompactConnectionEditorFormClass.Create = [] {
    return std::make_unique<TMSCompactConnectionEditorForm>(nullptr);
  };
}
