/*
 * Sets up the tabbed editors of the SQL, query, stored-procedure, table and update components.
 * Each constructor adds its tabs, and all but the update form build a working copy of the
 * component here, so that edits and tool calls need not touch the component itself. DoInit of the
 * SQL, query and procedure forms shows the Query Analyzer and Management Studio buttons that suit
 * the component's connection. When an EYKError occurs, the SQL and query forms bring their SQL tab
 * forward through MSSQLEditor::DoError. InstallSQLEditorForms makes the forms available through
 * their class records.
 */
#include "design/MSSQLEditor.h"

#include "ide/YKDesignUtils.h"
#include "sqlserver/MSSQLMonitor.h"

namespace {

constexpr int kProcNameWidth = 304, kSystemGap = 8;
constexpr int kQueryFormWidth = 658, kToolFormMinWidth = 652;

}  // namespace

TMSParamsFrame::TMSParamsFrame(TComponent* owner) : TYKParamsFrame(owner) {
  struct TType {
    const char16_t* Name;
    TFieldType FieldType;
    bool Numeric, HasValue, HasSize;
    const char16_t* Default;
  };
  // Rows are positional: name, field type, numeric, has value, has size, default. Integer, for
  // instance, is numeric, takes a value, has no size and starts at "0", while Blob takes neither
  // value nor size.
  static const TType kTypes[] = {
      {u"Unknown", ftUnknown, true, false, false, u""},
      {u"String", ftString, false, true, true, u""},
      {u"WideString", ftWideString, false, true, true, u""},
      {u"Byte", ftByte, true, true, false, u"0"},
      {u"Smallint", ftSmallint, true, true, false, u"0"},
      {u"Integer", ftInteger, true, true, false, u"0"},
      {u"Word", ftWord, true, true, false, u"0"},
      {u"LargeInt", ftLargeint, true, true, false, u"0"},
      {u"Boolean", ftBoolean, false, true, true, u"False"},
      {u"Float", ftFloat, true, true, false, u"0"},
      {u"Currency", ftCurrency, true, true, false, u"0"},
      {u"BCD", ftBCD, true, true, false, u"0"},
      {u"FMTBcd", ftFMTBcd, true, true, false, u"0"},
      {u"DateTime", ftDateTime, true, true, false, u""},
      {u"Date", ftDate, true, true, false, u""},
      {u"Time", ftTime, true, true, false, u""},
      {u"Memo", ftMemo, false, true, false, u""},
      {u"WideMemo", ftWideMemo, false, true, false, u""},
      {u"Bytes", ftBytes, false, false, true, u""},
      {u"VarBytes", ftVarBytes, false, false, true, u""},
      {u"Blob", ftBlob, false, false, false, u""},
      {u"GUID", ftGuid, false, false, false, u""},
      {u"Variant", ftVariant, false, false, false, u""},
      {u"XML", static_cast<TFieldType>(ftMSXML), false, true, false, u""},
  };
  for (const TType& t : kTypes) AddDataType(t.Name, t.FieldType, t.Numeric, t.HasValue, t.HasSize, t.Default);
  // T-SQL OUTPUT parameters can also carry a value in, so IN/OUT covers them and there is no
  // separate output entry.
  AddParamType(u"IN", ptInput);
  AddParamType(u"IN/OUT", ptInputOutput);
  AddParamType(u"RESULT", ptResult);
}

// The name box gets its width first because the check box is placed from it: its left edge is the
// box's left plus 304 plus a gap of 8.
TMSSPCallFrame::TMSSPCallFrame(TComponent* owner) : TYKSPCallFrame(owner) {
  cbStoredProcNameSP->SetWidth(kProcNameWidth);
  cbSystem = Make<TCheckBox>(this, this, u"cbSystem", cbStoredProcNameSP->Left() + kProcNameWidth + kSystemGap,
                             cbStoredProcNameSP->Top() + 2, 60, 17);
  cbSystem->SetCaption(u"System");
  cbSystem->SetChecked(true);
  cbSystem->SetTabStop(true);
  // Marks the procedure list as not fetched, so names read before the click are not taken as
  // current.
  cbSystem->OnClick = [this](TObject*) { SetListGot(false); };
}

// Needs a local connection in the editor. The types P, PC and X are SQL, CLR and extended stored
// procedures; names come with their schema, such as "dbo.GetOrders", sorted by that full text.
// Without all, the condition on is_ms_shipped leaves out the procedures that come with the server.
// Names are appended, so anything already in the list stays.
void TMSSPCallFrame::GetProcNames(TStrings& names, bool all) {
  TCustomYKConnection* c = EditorForm()->LocalConnection();
  std::unique_ptr<TCustomYKDataSet> q = c->CreateDataSet();
  q->SQL().SetText(String(u"SELECT SCHEMA_NAME(schema_id) + '.' + name FROM "
                          u"sys.objects WHERE type IN ('P', 'PC', "
                          u"'X')") +
                   (all ? u"" : u" AND is_ms_shipped = 0") + u" ORDER BY 1");
  q->Open();
  for (; !q->Eof(); q->Next()) names.Add(q->Fields()[0]->AsString());
}

// The kind of editor decides how the call is made: the SQL editor asks its working copy, a
// stored-procedure copy prepares its own statement, and other data sets use the inherited way.
String TMSSPCallFrame::CreateProcCall(const String& name) {
  // The working copy's own call, with the parameters the server describes.
  if (auto* sql = dynamic_cast<TMSSQLEditorForm*>(EditorForm())) return sql->LocalMSSQL()->CreateProcCall(name);
  if (auto* sp = dynamic_cast<TCustomMSStoredProc*>(EditorForm()->LocalDataSet())) {
    // The procedure's own call, its parameters described by the server.
    sp->SetStoredProcName(name);
    // The text and parameters of the previous procedure are emptied so that PrepareSQL starts from
    // the new name alone. The working copy keeps that name, and TMSStoredProcEditorForm::DoSave
    // later writes it to the component.
    sp->SQL().Clear();
    sp->Params().Clear();
    sp->PrepareSQL();
    return sp->SQL().Text();
  }
  return TYKSPCallFrame::CreateProcCall(name);
}

// A tool that is not installed never gets a button. With no connection assigned the button is
// still shown; with one, it must be a TMSConnection that is not a compact connection. Management
// Studio on a compact connection therefore stays hidden even when it is installed.
bool ServerToolButtonVisible(TServerTool tool, const TCustomYKConnection* connection) {
  if (!IsServerToolInstalled(tool)) return false;
  if (!connection) return true;
  auto* ms = dynamic_cast<const TMSConnection*>(connection);
  return ms && !IsCompactConnection(ms);
}

TMSSQLEditorForm::TMSSQLEditorForm(TComponent* owner) : TYKSQLEditorForm(owner) {
  SetName(u"MSSQLEditorForm");
  btQueryAnalyzer =
      Make<TButton>(this, BtnPanel, u"btQueryAnalyzer", btExecute->Left() + 84, btExecute->Top(), 100, 25);
  btQueryAnalyzer->SetCaption(u"Query Analyzer");
  btQueryAnalyzer->SetTabStop(true);
  // The step of 108 is the 100 of the Query Analyzer button plus a gap of 8.
  btManagementStudio =
      Make<TButton>(this, BtnPanel, u"btManagementStudio", btQueryAnalyzer->Left() + 108, btExecute->Top(), 120, 25);
  btManagementStudio->SetCaption(u"Management Studio");
  btManagementStudio->SetTabStop(true);
  // The working copy is asked for at the click, so the tool gets the text as edited by then.
  btQueryAnalyzer->OnClick = [this](TObject*) { RunServerToolMSSQL(stQueryAnalyser, *LocalMSSQL()); };
  btManagementStudio->OnClick = [this](TObject*) { RunServerToolMSSQL(stManagementStudio, *LocalMSSQL()); };
  AddTab<TYKSQLFrame>(shSQL);
  AddTab<TMSParamsFrame>(shParameters);
  AddTab<TYKMacrosFrame>(shMacros);
  AddTab<TMSSPCallFrame>(shGeneratorSPC);
}

// The copy uses the component's own connection. SQL is assigned before Params and Macros, so that
// even if setting the text rebuilds those lists, the component's settings are written last.
std::unique_ptr<TCustomYKSQL> TMSSQLEditorForm::MakeLocalSQL() {
  auto* sql = static_cast<TMSSQL*>(Component());
  auto local = std::make_unique<TMSSQL>(nullptr);
  local->SetConnection(sql->Connection());
  local->SQL().Assign(&sql->SQL());
  local->Params().Assign(&sql->Params());
  local->Macros().Assign(&sql->Macros());
  return local;
}

void TMSSQLEditorForm::DoInit() {
  TYKSQLEditorForm::DoInit();
  const TCustomYKConnection* c = static_cast<TMSSQL*>(Component())->Connection();
  ShowServerToolButtons(*btQueryAnalyzer, *btManagementStudio, c);
}

void TMSSQLEditorForm::DoError(const Exception& e) {
  // Errors of this family are answered by showing the SQL tab; others keep the inherited
  // treatment.
  if (dynamic_cast<const EYKError*>(&e))
    MSSQLEditor::DoError(*this);
  else
    TYKSQLEditorForm::DoError(e);
}

TMSQueryEditorForm::TMSQueryEditorForm(TComponent* owner) : TYKQueryEditorForm(owner) {
  SetName(u"MSQueryEditorForm");
  SetWidth(kQueryFormWidth);
  BtnPanel->SetWidth(kQueryFormWidth);
  PageControl->SetWidth(kQueryFormWidth);
  btCancel->SetLeft(kQueryFormWidth - 84);
  btOk->SetLeft(kQueryFormWidth - 168);
  // The tool buttons are placed from btOk, so btOk must already have its new position.
  MakeServerToolButtons(*this, btOk->Left() - 8, btQueryAnalyzer, u"btQueryAnalyzer", btManagementStudio,
                        [this](TServerTool tool) { RunServerToolDataSet(tool, *LocalMSDataSet()); });
  AddTab<TYKSQLFrame>(shSQL);
  AddTab<TMSParamsFrame>(shParameters);
  AddTab<TYKMacrosFrame>(shMacros);
  AddTab<TMSSPCallFrame>(shGeneratorSPC);
  AddTab<TYKUpdateSQLFrame>(shEditSQL);
  AddTab<TYKSQLGeneratorFrame>(shGenerator);
  // The frame's class is chosen at run time by GetDataTypeMapFrameClass, so the frame is created
  // first and handed over, unlike the tabs whose class is a template argument.
  AddTab(GetDataTypeMapFrameClass()(this), shDataTypeMap);
  AddTab<TYKConditionsFrame>(shConditions);
}

// The component may be any TCustomMSDataSet, but the copy is a plain TMSQuery. The update
// statements are carried over one statement type at a time, and the rules and conditions follow
// through AssignRulesAndConditions.
std::unique_ptr<TCustomYKDataSet> TMSQueryEditorForm::MakeLocalDataSet() {
  auto* ds = static_cast<TCustomMSDataSet*>(Component());
  auto local = std::make_unique<TMSQuery>(nullptr);
  local->SetConnection(ds->Connection());
  local->SQL().Assign(&ds->SQL());
  local->Params().Assign(&ds->Params());
  local->Macros().Assign(&ds->Macros());
  for (const auto& k : TYKUpdateSQLFrame::StatementTypes()) local->UpdateSQL(k.second).Assign(&ds->UpdateSQL(k.second));
  AssignRulesAndConditions(*ds, *local);
  local_ = local.get();
  return local;
}

void TMSQueryEditorForm::DoInit() {
  TYKQueryEditorForm::DoInit();
  const TCustomYKConnection* c = static_cast<TCustomMSDataSet*>(Component())->Connection();
  // The form opens 658 wide; when at least one tool button shows, it cannot be narrowed below 652,
  // which keeps room for the longer button row.
  if (ShowServerToolButtons(*btQueryAnalyzer, *btManagementStudio, c)) Constraints().SetMinWidth(kToolFormMinWidth);
}

void TMSQueryEditorForm::DoError(const Exception& e) {
  if (dynamic_cast<const EYKError*>(&e))
    MSSQLEditor::DoError(*this);
  else
    TYKQueryEditorForm::DoError(e);
}

// Lays the two buttons out from right to left, ending at right, and returns them through the
// reference parameters. In the query form btOk stands at 658 - 168 = 490, so right is 482:
// Management Studio covers 362 to 482 and Query Analyzer, after the gap of 8, 254 to 354.
void MakeServerToolButtons(TYKEditorForm& form, int right, TButton*& queryAnalyzer, const char16_t* queryAnalyzerName,
                           TButton*& managementStudio, const std::function<void(TServerTool)>& run) {
  constexpr int kMsWidth = 120, kQaWidth = 100, kGap = 8, kHeight = 25;
  int top = form.btOk->Top();
  managementStudio =
      Make<TButton>(&form, form.BtnPanel, u"btManagementStudio", right - kMsWidth, top, kMsWidth, kHeight);
  managementStudio->SetCaption(u"Management Studio");
  managementStudio->SetTabStop(true);
  // Each handler holds its own copy of run, because the caller's function object is gone by the
  // time of a click.
  managementStudio->OnClick = [run](TObject*) { run(stManagementStudio); };
  queryAnalyzer = Make<TButton>(&form, form.BtnPanel, queryAnalyzerName, managementStudio->Left() - kGap - kQaWidth,
                                top, kQaWidth, kHeight);
  queryAnalyzer->SetCaption(u"Query Analyzer");
  queryAnalyzer->SetTabStop(true);
  queryAnalyzer->OnClick = [run](TObject*) { run(stQueryAnalyser); };
}

// Each button is decided separately. The result tells whether at least one is visible, and the
// query and procedure forms use it to set their minimum width.
bool ShowServerToolButtons(TButton& queryAnalyzer, TButton& managementStudio, const TCustomYKConnection* connection) {
  queryAnalyzer.SetVisible(ServerToolButtonVisible(stQueryAnalyser, connection));
  managementStudio.SetVisible(ServerToolButtonVisible(stManagementStudio, connection));
  return queryAnalyzer.Visible() || managementStudio.Visible();
}

TMSStoredProcEditorForm::TMSStoredProcEditorForm(TComponent* owner) : TYKStoredProcEditorForm(owner) {
  SetName(u"MSStoredProcEditorForm");
  SetWidth(kQueryFormWidth);
  BtnPanel->SetWidth(kQueryFormWidth);
  PageControl->SetWidth(kQueryFormWidth);
  btCancel->SetLeft(kQueryFormWidth - 84);
  btOk->SetLeft(kQueryFormWidth - 168);
  MakeServerToolButtons(*this, btOk->Left() - 8, btnQuertAnalyzer, u"btnQuertAnalyzer", btManagementStudio,
                        [this](TServerTool tool) { RunServerToolDataSet(tool, *local_); });
  // The SQL tab uses the same frame class as the call generator tab below, since a procedure's
  // statement is a call.
  AddTab<TMSSPCallFrame>(shSQL);
  AddTab<TMSParamsFrame>(shParameters);
  AddTab<TYKMacrosFrame>(shMacros);
  AddTab<TMSSPCallFrame>(shGeneratorSPC);
  AddTab<TYKUpdateSQLFrame>(shEditSQL);
  AddTab<TYKSQLGeneratorFrame>(shGenerator);
  // Describing a procedure's fields would run it.
  TYKDataTypeMapFrame* map = GetDataTypeMapFrameClass()(this);
  map->SetDescribeFields(false);
  AddTab(map, shDataTypeMap);
}

std::unique_ptr<TCustomYKDataSet> TMSStoredProcEditorForm::MakeLocalDataSet() {
  auto* sp = static_cast<TCustomMSStoredProc*>(Component());
  auto local = std::make_unique<TMSStoredProc>(nullptr);
  local->SetConnection(sp->Connection());
  // The name goes in before the SQL and parameters, so the component's own text and settings win
  // even if setting a name resets them.
  local->SetStoredProcName(sp->StoredProcName());
  local->SQL().Assign(&sp->SQL());
  local->Params().Assign(&sp->Params());
  local->Macros().Assign(&sp->Macros());
  for (const auto& k : TYKUpdateSQLFrame::StatementTypes()) local->UpdateSQL(k.second).Assign(&sp->UpdateSQL(k.second));
  AssignRulesAndConditions(*sp, *local);
  // A typed pointer that owns nothing: the returned pointer holds the data set. The tool buttons
  // and DoSave use it, so it must not be read before this method has run or after the copy is
  // gone.
  local_ = local.get();
  return local;
}

void TMSStoredProcEditorForm::DoInit() {
  TYKStoredProcEditorForm::DoInit();
  const TCustomYKConnection* c = static_cast<TCustomMSStoredProc*>(Component())->Connection();
  if (ShowServerToolButtons(*btnQuertAnalyzer, *btManagementStudio, c)) Constraints().SetMinWidth(kToolFormMinWidth);
}

void TMSStoredProcEditorForm::DoSave() {
  // The name is written first, so whatever the inherited save stores comes after it and is not
  // disturbed by the change of name.
  static_cast<TCustomMSStoredProc*>(Component())->SetStoredProcName(local_->StoredProcName());
  TYKStoredProcEditorForm::DoSave();
}

TMSTableEditorForm::TMSTableEditorForm(TComponent* owner) : TYKTableEditorForm(owner) {
  SetName(u"MSTableEditorForm");
  AddTab(GetDataTypeMapFrameClass()(this), shDataTypeMap);
  AddTab<TYKConditionsFrame>(shConditions);
}

// No SQL, parameters or macros are carried over as in the query and procedure copies; a table is
// described by its name and order fields, with its rules and conditions.
std::unique_ptr<TCustomYKDataSet> TMSTableEditorForm::MakeLocalDataSet() {
  auto* table = static_cast<TCustomMSTable*>(Component());
  auto local = std::make_unique<TMSTable>(nullptr);
  local->SetConnection(table->Connection());
  local->SetTableName(table->TableName());
  local->SetOrderFields(table->OrderFields());
  AssignRulesAndConditions(*table, *local);
  return local;
}

TMSUpdateSQLEditorForm::TMSUpdateSQLEditorForm(TComponent* owner) : TYKUpdateSQLEditorForm(owner) {
  SetName(u"MSUpdateSQLEditorForm");
  AddTab<TYKUpdateSQLFrame>(shEditSQL);
  AddTab<TYKSQLGeneratorFrame>(shGenerator);
}

// Brings the SQL tab forward and puts the cursor in its editor; a form without such a frame is
// left as it is.
void MSSQLEditor::DoError(TKXTabEditorForm& form) {
  auto* frame = form.FindFrame<TYKSQLFrame>();
  if (!frame) return;
  form.ActivateFrame(frame);
  TDBTools* tools = TDBTools::Instance();
  TWinControl* editor = frame->meSQL;
  // The database tools may have put an editor of their own in place of the memo. It then takes the
  // focus; without the tools, or if it is no window control, the memo does.
  if (tools && tools->HasPAVSqlEditorFrame(frame->meSQL))
    if (auto* c = dynamic_cast<TWinControl*>(tools->GetPAVSqlEditorFrame(frame->meSQL))) editor = c;
  // A control on a form that is not showing cannot take the focus, and trying would raise an
  // error.
  if (form.Showing()) editor->SetFocus();
}

// The forms are created without an owner, so the caller's unique_ptr alone decides how long they
// live.
void InstallSQLEditorForms() {
  TMSSQLEditorFormClass.Create = [] { return std::make_unique<TMSSQLEditorForm>(nullptr); };
  TMSQueryEditorFormClass.Create = [] { return std::make_unique<TMSQueryEditorForm>(nullptr); };
  TMSStoredProcEditorFormClass.Create = [] { return std::make_unique<TMSStoredProcEditorForm>(nullptr); };
  TMSUpdateSQLEditorFormClass.Create = [] { return std::make_unique<TMSUpdateSQLEditorForm>(nullptr); };
  TMSTableEditorFormClass.Create = [] { return std::make_unique<TMSTableEditorForm>(nullptr); };
}
