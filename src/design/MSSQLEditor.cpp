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
  AddParamType(u"IN", ptInput);
  AddParamType(u"IN/OUT", ptInputOutput);
  AddParamType(u"RESULT", ptResult);
}

TMSSPCallFrame::TMSSPCallFrame(TComponent* owner) : TYKSPCallFrame(owner) {
  cbStoredProcNameSP->SetWidth(kProcNameWidth);
  cbSystem = Make<TCheckBox>(owner, this, u"cbSystem", cbStoredProcNameSP->Left() + kProcNameWidth + kSystemGap,
                             cbStoredProcNameSP->Top() + 2, 60, 17);
  cbSystem->SetCaption(u"System");
  cbSystem->SetChecked(true);
  cbSystem->SetTabStop(true);
  cbSystem->OnClick = [this](TObject*) { SetListGot(false); };
}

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

String TMSSPCallFrame::CreateProcCall(const String& name) {
  // The working copy's own call, with the parameters the server describes.
  if (auto* sql = dynamic_cast<TMSSQLEditorForm*>(EditorForm())) return sql->LocalMSSQL()->CreateProcCall(name);
  return TYKSPCallFrame::CreateProcCall(name);
}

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
  btManagementStudio =
      Make<TButton>(this, BtnPanel, u"btManagementStudio", btQueryAnalyzer->Left() + 108, btExecute->Top(), 120, 25);
  btManagementStudio->SetCaption(u"Management Studio");
  btManagementStudio->SetTabStop(true);
  btQueryAnalyzer->OnClick = [this](TObject*) { RunServerToolMSSQL(stQueryAnalyser, *LocalMSSQL()); };
  btManagementStudio->OnClick = [this](TObject*) { RunServerToolMSSQL(stManagementStudio, *LocalMSSQL()); };
  AddTab<TYKSQLFrame>(shSQL);
  AddTab<TMSParamsFrame>(shParameters);
  AddTab<TYKMacrosFrame>(shMacros);
  AddTab<TMSSPCallFrame>(shGeneratorSPC);
}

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
  btQueryAnalyzer->SetVisible(ServerToolButtonVisible(stQueryAnalyser, c));
  btManagementStudio->SetVisible(ServerToolButtonVisible(stManagementStudio, c));
}

void TMSSQLEditorForm::DoError(const Exception& e) {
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
  btManagementStudio = Make<TButton>(this, BtnPanel, u"btManagementStudio", btOk->Left() - 128, btOk->Top(), 120, 25);
  btManagementStudio->SetCaption(u"Management Studio");
  btManagementStudio->SetTabStop(true);
  btQueryAnalyzer =
      Make<TButton>(this, BtnPanel, u"btQueryAnalyzer", btManagementStudio->Left() - 108, btOk->Top(), 100, 25);
  btQueryAnalyzer->SetCaption(u"Query Analyzer");
  btQueryAnalyzer->SetTabStop(true);
  btQueryAnalyzer->OnClick = [this](TObject*) { RunServerToolDataSet(stQueryAnalyser, *LocalMSDataSet()); };
  btManagementStudio->OnClick = [this](TObject*) { RunServerToolDataSet(stManagementStudio, *LocalMSDataSet()); };
  AddTab<TYKSQLFrame>(shSQL);
  AddTab<TMSParamsFrame>(shParameters);
  AddTab<TYKMacrosFrame>(shMacros);
  AddTab<TMSSPCallFrame>(shGeneratorSPC);
  AddTab<TYKUpdateSQLFrame>(shEditSQL);
  AddTab<TYKSQLGeneratorFrame>(shGenerator);
}

std::unique_ptr<TCustomYKDataSet> TMSQueryEditorForm::MakeLocalDataSet() {
  auto* ds = static_cast<TCustomMSDataSet*>(Component());
  auto local = std::make_unique<TMSQuery>(nullptr);
  local->SetConnection(ds->Connection());
  local->SQL().Assign(&ds->SQL());
  local->Params().Assign(&ds->Params());
  local->Macros().Assign(&ds->Macros());
  for (const auto& k : TYKUpdateSQLFrame::StatementTypes()) local->UpdateSQL(k.second).Assign(&ds->UpdateSQL(k.second));
  local_ = local.get();
  return local;
}

void TMSQueryEditorForm::DoInit() {
  TYKQueryEditorForm::DoInit();
  const TCustomYKConnection* c = static_cast<TCustomMSDataSet*>(Component())->Connection();
  btQueryAnalyzer->SetVisible(ServerToolButtonVisible(stQueryAnalyser, c));
  btManagementStudio->SetVisible(ServerToolButtonVisible(stManagementStudio, c));
  if (btQueryAnalyzer->Visible() || btManagementStudio->Visible()) Constraints().SetMinWidth(kToolFormMinWidth);
}

void TMSQueryEditorForm::DoError(const Exception& e) {
  if (dynamic_cast<const EYKError*>(&e))
    MSSQLEditor::DoError(*this);
  else
    TYKQueryEditorForm::DoError(e);
}

void MSSQLEditor::DoError(TKXTabEditorForm& form) {
  auto* frame = form.FindFrame<TYKSQLFrame>();
  if (!frame) return;
  form.ActivateFrame(frame);
  TDBTools* tools = TDBTools::Instance();
  TWinControl* editor = frame->meSQL;
  if (tools && tools->HasPAVSqlEditorFrame(frame->meSQL))
    if (auto* c = dynamic_cast<TWinControl*>(tools->GetPAVSqlEditorFrame(frame->meSQL))) editor = c;
  if (form.Showing()) editor->SetFocus();
}

void InstallSQLEditorForms() {
  TMSSQLEditorFormClass.Create = [] { return std::make_unique<TMSSQLEditorForm>(nullptr); };
  TMSQueryEditorFormClass.Create = [] { return std::make_unique<TMSQueryEditorForm>(nullptr); };
}
