/*
 * Builds the editor dialogs in code and runs their load, edit and save cycle. Execute calls
 * DoInit, shows the form modally and calls DoSave only when the result is mrOk. The connection and
 * dump forms work on a private copy, local_, made in DoInit, and DoSave copies it into the
 * component, so Cancel leaves the component as it was. The connection form's change handlers write
 * to local_ at once, while the dump form reads its check boxes only on saving. The dual list form
 * keeps its state in its two list boxes.
 */
#include "ide/YKEditorForms.h"

#include <algorithm>

#include "base/YKDump.h"

namespace {

const char16_t* const kUnit = u"YKEditorForms";

}  // namespace

TLabel* MakeLabel(TComponent* owner, TWinControl* parent, const char16_t* name, const char16_t* caption, int top) {
  // The offset of 3 brings the 13 high label near the middle of a 21 high edit box in the same
  // row: for top 8 the label spans 11 to 24 beside an edit spanning 8 to 29.
  TLabel* l = Make<TLabel>(owner, parent, name, 8, top + 3, 80, 13);
  l->SetCaption(caption);
  return l;
}

// ---------------------------------------------------------------- editor form

TYKEditorForm::TYKEditorForm(TComponent* owner) : TForm(owner) {
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetBounds(0, 0, 400, 340);
  BtnPanel = Make<TPanel>(this, this, u"BtnPanel", 0, 300, 400, 40);
  btOk = Make<TButton>(this, BtnPanel, u"btOk", 232, 8, 75, 25);
  btOk->SetCaption(u"OK");
  btOk->SetDefault(true);
  // The modal result closes the dialog without a click handler, and mrOk is the one value on which
  // Execute saves.
  btOk->SetModalResult(mrOk);
  btOk->SetTabStop(true);
  btCancel = Make<TButton>(this, BtnPanel, u"btCancel", 316, 8, 75, 25);
  btCancel->SetCaption(u"Cancel");
  btCancel->SetCancel(true);
  btCancel->SetModalResult(mrCancel);
  btCancel->SetTabStop(true);
}

// SetComponent must have been called first. Modified() is not consulted, so OK saves even when
// nothing was changed. An exception from DoSave reaches the caller after the dialog has closed.
bool TYKEditorForm::Execute() {
  RTL_ASSERT(component_ != nullptr, kUnit);
  loading_ = true;
  try {
    DoInit();
  } catch (const EAbort&) {
    // The form declined to open: nothing to show, nothing saved.
    loading_ = false;
    return false;
  } catch (...) {
    // The form object outlives the failure, so the flag is cleared before the exception goes on;
    // left set, it would keep the change handlers mute.
    loading_ = false;
    throw;
  }
  loading_ = false;
  if (ShowModal() != mrOk) return false;
  DoSave();
  return true;
}

// ---------------------------------------------------------------- connection editor form

TYKConnectionEditorForm::TYKConnectionEditorForm(TComponent* owner) : TYKEditorForm(owner) {
  SetCaption(u"Connection Editor");
  PageControl = Make<TPageControl>(this, this, u"PageControl", 0, 0, 400, 300);
  shConnect = Make<TTabSheet>(this, PageControl, u"shConnect", 0, 20, 400, 280);
  shConnect->SetCaption(u"Connect");
  shConnect->SetPageControl(PageControl);
  shInfo = Make<TTabSheet>(this, PageControl, u"shInfo", 0, 20, 400, 280);
  shInfo->SetCaption(u"Info");
  shInfo->SetPageControl(PageControl);
  PageControl->SetActivePage(shConnect);
  Panel = Make<TPanel>(this, shConnect, u"Panel", 8, 40, 240, 200);
  lbServer = MakeLabel(this, Panel, u"lbServer", u"Server", 8);
  edServer = Make<TComboBox>(this, Panel, u"edServer", 96, 8, 136, 21);
  edServer->SetTabStop(true);
  lbUsername = MakeLabel(this, Panel, u"lbUsername", u"Username", 104);
  edUsername = Make<TEdit>(this, Panel, u"edUsername", 96, 104, 136, 21);
  edUsername->SetTabStop(true);
  lbPassword = MakeLabel(this, Panel, u"lbPassword", u"Password", 136);
  edPassword = Make<TEdit>(this, Panel, u"edPassword", 96, 136, 136, 21);
  edPassword->SetPassword(true);
  edPassword->SetTabStop(true);
  btConnect = Make<TButton>(this, shConnect, u"btConnect", 256, 48, 75, 25);
  btConnect->SetCaption(u"Connect");
  btConnect->SetTabStop(true);
  btDisconnect = Make<TButton>(this, shConnect, u"btDisconnect", 256, 80, 75, 25);
  btDisconnect->SetCaption(u"Disconnect");
  btDisconnect->SetTabStop(true);
  lbVersion = Make<TLabel>(this, shConnect, u"lbVersion", 256, 240, 100, 13);
  meInfo = Make<TMemo>(this, shInfo, u"meInfo", 8, 8, 380, 260);
  meInfo->SetReadOnly(true);

  // The comparison with the working copy keeps a repeated or programmatic SetText of the same
  // value from dropping the connection or marking the form modified. A real change disconnects
  // first, because an open session belongs to the old server; the user name and password handlers
  // follow the same order.
  edServer->OnChange = [this](TObject*) {
    if (Loading()) return;
    if (edServer->Text() == LocalConnection()->Server()) return;
    PerformDisconnect();
    LocalConnection()->SetServer(edServer->Text());
    SetModified(true);
  };
  // The lambdas call virtual methods when the event fires, so a derived form's override is reached
  // although they are installed in this constructor.
  edServer->OnDropDown = [this](TObject* sender) { edServerDropDown(sender); };
  edUsername->OnChange = [this](TObject*) {
    if (Loading() || edUsername->Text() == LocalConnection()->Username()) return;
    PerformDisconnect();
    LocalConnection()->SetUsername(edUsername->Text());
    SetModified(true);
  };
  edPassword->OnChange = [this](TObject*) {
    if (Loading() || edPassword->Text() == LocalConnection()->Password()) return;
    PerformDisconnect();
    LocalConnection()->SetPassword(edPassword->Text());
    SetModified(true);
  };
  btConnect->OnClick = [this](TObject*) { PerformConnect(); };
  btDisconnect->OnClick = [this](TObject*) { PerformDisconnect(); };
  OnShow = [this](TObject* sender) { FormShow(sender); };
  OnCloseQuery = [this](TObject* sender, bool& canClose) { FormCloseQuery(sender, canClose); };
}

// For a form of 400 by 340 the button row starts at 300 and the pages fill the 300 above it.
// Buttons of 75 by 25 get top (40 - 25) / 2 = 7, Cancel goes to 400 - 8 - 75 = 317 and OK to 317 -
// 8 - 75 = 234. Cancel must be placed before OK, which is measured from it.
void TYKConnectionEditorForm::Resize() {
  TYKEditorForm::Resize();
  if (!PageControl) return;  // still being made
  constexpr int kRowHeight = 40, kGap = 8;
  // The lower bound of 0 keeps the row and the page height from going negative when the form is
  // lower than the row.
  BtnPanel->SetBounds(0, std::max(Height() - kRowHeight, 0), Width(), kRowHeight);
  PageControl->SetBounds(0, 0, Width(), BtnPanel->Top());
  const int top = (kRowHeight - btOk->Height()) / 2;
  btCancel->SetBounds(Width() - kGap - btCancel->Width(), top, btCancel->Width(), btCancel->Height());
  btOk->SetBounds(btCancel->Left() - kGap - btOk->Width(), top, btOk->Width(), btOk->Height());
}

void TYKConnectionEditorForm::FormShow(TObject*) {
  if (PageControl->ActivePage() == shConnect && edServer->Enabled()) SetActiveControl(edServer);
}

void TYKConnectionEditorForm::FormCloseQuery(TObject*, bool&) {}

TYKConnectionEditorForm::~TYKConnectionEditorForm() = default;

void TYKConnectionEditorForm::DoInit() {
  TCustomYKConnection* c = Connection();
  RTL_ASSERT(c != nullptr, kUnit);
  const TClassInfo* info = ClassInfoOf(c);
  RTL_ASSERT(info != nullptr, kUnit);
  // The copy is created from the component's own class info, so it has the same concrete class and
  // the downcast holds. It gets no owner, which leaves local_ alone responsible for freeing it.
  local_.reset(static_cast<TCustomYKConnection*>(info->CreateComponent(nullptr)));
  local_->Assign(c);
  // The copy takes its credentials from the edit boxes, so its own login prompt is turned off;
  // DoSaveConnection keeps this value out of the component.
  local_->SetLoginPrompt(false);
  registry_ = std::make_unique<TRegistry>();
  registry_->SetRootKey(HKEY_CURRENT_USER);
  registry_->OpenKey(HistoryKey(), true);
  if (TCustomComboBox* existing = GetExistingConnectionComboBox()) {
    // Cleared even when there is no tools service, so opening the form again neither repeats names
    // nor shows stale ones.
    existing->Items().Clear();
    if (TDBToolsService* service = GetDBToolsService(DesignUtils())) {
      TStringList names;
      service->GetConnectionNames(names);
      existing->Items().AddStrings(names);
    }
  }
  ConnToControls();
  ShowState(csIdle);
}

String TYKConnectionEditorForm::HistoryKey() const {
  return u"\\SOFTWARE\\Quarrix\\" + DesignUtils()->GetProjectName() + u"\\Connect";
}

void TYKConnectionEditorForm::ConnToControls() {
  edServer->SetText(local_->Server());
  edUsername->SetText(local_->Username());
  edPassword->SetText(local_->Password());
}

void TYKConnectionEditorForm::DoSave() { DoSaveConnection(); }

void TYKConnectionEditorForm::DoSaveConnection() {
  TCustomYKConnection* c = Connection();
  // Read before Assign, because the working copy has its prompt forced off and the component must
  // keep its own setting.
  bool prompt = c->LoginPrompt();
  local_->Disconnect();
  c->Assign(local_.get());
  c->SetLoginPrompt(prompt);
  AddServerToList();
}

// A new server goes to the top: with A, B in the list, C gives C, A, B. An empty name or one
// already listed changes nothing, so a reused server keeps its place.
void TYKConnectionEditorForm::AddServerToList() {
  const String server = local_->Server();
  if (!server.empty() && edServer->Items().IndexOf(server) < 0) edServer->Items().Insert(0, server);
}

void TYKConnectionEditorForm::edServerDropDown(TObject*) {}

void TYKConnectionEditorForm::FillInfo(TCustomYKConnection&) { meInfo->Lines().Clear(); }

// Picks the first entry whose server and user both match, ignoring case. Without a match the index
// stays -1, which clears the selection.
void TYKConnectionEditorForm::ChooseExistingConnection() {
  TCustomComboBox* existing = GetExistingConnectionComboBox();
  if (!existing) return;
  int found = -1;
  for (int i = 0; i < existing->Items().Count() && found < 0; ++i) {
    TStringList params;
    ExistingConnectionParams(existing->Items()[i], params);
    if (SameText(params.Values(u"Data Source"), local_->Server()) &&
        SameText(params.Values(u"User ID"), local_->Username()))
      found = i;
  }
  // The old flag is restored instead of being set to false, so a call made while DoInit is still
  // loading does not switch the change handlers on early.
  bool loading = Loading();
  SetLoading(true);
  existing->SetItemIndex(found);
  SetLoading(loading);
}

void TYKConnectionEditorForm::ExistingConnectionParams(const String& name, TStrings& params) {
  params.Clear();
  if (TDBToolsService* service = GetDBToolsService(DesignUtils())) service->GetConnectionParams(name, params);
}

// The buttons follow the real state of the working copy, not the state passed in. Before DoInit
// there is no copy, which counts as disconnected.
void TYKConnectionEditorForm::ShowState(TYKConnectState state) {
  state_ = state;
  bool connected = local_ && local_->Connected();
  btConnect->SetEnabled(!connected);
  btDisconnect->SetEnabled(connected);
}

// Needs the copy made by DoInit. A failed connect returns the form to idle and passes the
// exception on, and FillInfo runs only after a successful one.
void TYKConnectionEditorForm::PerformConnect() {
  ShowState(csConnecting);
  try {
    local_->Connect();
  } catch (...) {
    ShowState(csIdle);
    throw;
  }
  FillInfo(*local_);
  ShowState(csIdle);
}

// The change handlers call this on every real edit, so it accepts a copy that is already closed,
// or none at all.
void TYKConnectionEditorForm::PerformDisconnect() {
  if (local_ && local_->Connected()) local_->Disconnect();
  if (local_) ShowState(csIdle);
}

// ---------------------------------------------------------------- dual list

TYKDualListEditorForm::TYKDualListEditorForm(TComponent* owner) : TYKEditorForm(owner) {
  SetCaption(u"Select Items");
  lbSource = MakeLabel(this, this, u"lbSource", u"Source", 8);
  SrcList = Make<TListBox>(this, this, u"SrcList", 8, 28, 160, 260);
  SrcList->SetMultiSelect(true);
  SrcList->SetTabStop(true);
  lbDest = Make<TLabel>(this, this, u"lbDest", 232, 11, 80, 13);
  DstList = Make<TListBox>(this, this, u"DstList", 232, 28, 160, 260);
  DstList->SetMultiSelect(true);
  DstList->SetTabStop(true);
  struct TMoveButton {
    TButton** Button;
    const char16_t* Name;
    const char16_t* Caption;
  };
  // Each entry holds the address of a button field so that the loop can fill it in; the tops come
  // out as 60, 92, 124 and 156.
  const TMoveButton buttons[] = {{&btInclude, u"btInclude", u">"},
                                 {&btIncludeAll, u"btIncludeAll", u">>"},
                                 {&btExclude, u"btExclude", u"<"},
                                 {&btExcludeAll, u"btExcludeAll", u"<<"}};
  int top = 60;
  for (const TMoveButton& b : buttons) {
    *b.Button = Make<TButton>(this, this, b.Name, 180, top, 40, 25);
    (*b.Button)->SetCaption(b.Caption);
    top += 32;
  }
  btInclude->OnClick = [this](TObject*) { Move(*SrcList, *DstList, false); };
  btIncludeAll->OnClick = [this](TObject*) { Move(*SrcList, *DstList, true); };
  btExclude->OnClick = [this](TObject*) { Move(*DstList, *SrcList, false); };
  btExcludeAll->OnClick = [this](TObject*) { Move(*DstList, *SrcList, true); };
}

// An item in both lists is shown only as chosen: source A, B, C with destination B leaves A, C on
// the left. Both lists keep the order they were supplied in.
void TYKDualListEditorForm::DoInit() {
  lbSource->SetCaption(GetSrcLabelCaption());
  lbDest->SetCaption(GetDestLabelCaption());
  TStringList src, dst;
  GetSrcListItems(src);
  GetDstListItems(dst);
  DstList->Items().Assign(&dst);
  SrcList->Items().Clear();
  for (int i = 0; i < src.Count(); ++i)
    if (dst.IndexOf(src[i]) < 0) SrcList->Items().Add(src[i]);
}

// Moved items are appended in their order. With A and C selected in A, B, C, A moves at index 0, B
// is passed over, and C moves at index 1, leaving B.
void TYKDualListEditorForm::Move(TListBox& from, TListBox& to, bool all) {
  for (int i = 0; i < from.Count();) {
    if (all || from.Selected(i)) {
      to.Items().Add(from.Items()[i]);
      from.Items().Delete(i);
      SetModified(true);
    } else {
      // The index advances only past an item that stays, since Delete brings the next item to the
      // current index.
      ++i;
    }
  }
}

// ---------------------------------------------------------------- dump

TYKDumpEditorForm::TYKDumpEditorForm(TComponent* owner) : TYKEditorForm(owner) {
  SetCaption(u"Dump Editor");
  lbTableNames = MakeLabel(this, this, u"lbTableNames", u"Table names", 8);
  cbTableNames = Make<TComboBox>(this, this, u"cbTableNames", 96, 8, 260, 21);
  cbTableNames->SetTabStop(true);
  btTableNames = Make<TButton>(this, this, u"btTableNames", 360, 8, 24, 21);
  btTableNames->SetCaption(u"...");
  btTableNames->SetTabStop(true);
  gbBackupOptions = Make<TGroupBox>(this, this, u"gbBackupOptions", 8, 40, 376, 120);
  gbBackupOptions->SetCaption(u"Backup options");
  cbGenerateHeader = Make<TCheckBox>(this, gbBackupOptions, u"cbGenerateHeader", 8, 20, 200, 17);
  cbGenerateHeader->SetCaption(u"Generate header");
  cbGenerateHeader->SetTabStop(true);
  cbQuoteNames = Make<TCheckBox>(this, gbBackupOptions, u"cbQuoteNames", 8, 44, 200, 17);
  cbQuoteNames->SetCaption(u"Quote names");
  cbQuoteNames->SetTabStop(true);
  btTableNames->OnClick = [this](TObject*) { EditTableNames(); };
}

// Gives nil for a component of another class; DoInit asserts against that, and DoSave relies on
// it.
TYKDump* TYKDumpEditorForm::Dump() const { return dynamic_cast<TYKDump*>(Component()); }

void TYKDumpEditorForm::DoInit() {
  RTL_ASSERT(Dump() != nullptr, kUnit);
  // The copy must exist before SetButtons, which reads its options.
  local_ = MakeLocalDump();
  SetButtons();
}

void TYKDumpEditorForm::SetButtons() {
  cbGenerateHeader->SetChecked(local_->Options().GenerateHeader());
  cbQuoteNames->SetChecked(local_->Options().QuoteNames());
}

void TYKDumpEditorForm::GetButtons() {
  local_->Options().SetGenerateHeader(cbGenerateHeader->Checked());
  local_->Options().SetQuoteNames(cbQuoteNames->Checked());
}

void TYKDumpEditorForm::DoSave() {
  // Brings the check boxes into the copy first; otherwise the Assign below would store the options
  // as they were loaded.
  GetButtons();
  Dump()->SetConnection(local_->Connection());
  Dump()->SetTableNamesText(local_->TableNames());
  Dump()->Options().Assign(&local_->Options());
}
