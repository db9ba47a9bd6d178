#include "base/YKServices.h"

#include <cwctype>

#include "base/YKDataSet.h"

namespace {

constexpr const char16_t* kUnit = u"YKServices";
const String kOldPrefix = u"Old_";

bool IsMarkerStart(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool IsMarkerChar(char16_t c) {
  return IsMarkerStart(c) || (c >= u'0' && c <= u'9') || c == u'@' || c == u'#' || c == u'$';
}

// The name a field's value travels under.
String MarkerNameOf(const TField& field) {
  return IsValidMarkerName(field.FieldName()) ? field.FieldName() : u"P" + IntToStr(field.FieldNo());
}

const TSQLInfo& DefaultSQLInfo() {
  static const TSQLInfo info;
  return info;
}

}  // namespace

bool IsValidMarkerName(const String& name) {
  if (name.empty() || !IsMarkerStart(name[0])) return false;
  for (char16_t c : name)
    if (!IsMarkerChar(c)) return false;
  return true;
}

std::vector<String> SplitList(const String& list, char16_t sep) {
  std::vector<String> out;
  size_t at = 0;
  for (;;) {
    const size_t next = list.find(sep, at);
    out.push_back(Trim(std::u16string_view(list).substr(at, next == String::npos ? String::npos : next - at)));
    if (next == String::npos) return out;
    at = next + 1;
  }
}

void BindMarkers(TKXCommand& command, const String& text, const TCustomYKConnection& connection,
                 const std::function<void(TKXParam&)>& bind) {
  command.SetConnection(connection.IConnection());
  command.SetSQL(text);
  String sql;
  size_t at = 0;
  for (const TKXParamInfo& info : command.ParamsInfo()) {
    sql += text.substr(at, info.StartPosition - at) + connection.ParamMarker(info.ParamName);
    at = info.EndPosition;
  }
  sql += text.substr(at);
  if (sql != text) command.SetSQL(sql);
  for (const auto& p : command.Params()) bind(*p);
}

int MarkerDataType(TFieldType type, const Variant& value) {
  if (type == ftUnknown && !value.IsNull() && !value.IsEmpty()) type = VarTypeToDataType(value.Deref().VarType());
  return ParamDataTypeOf(type);
}

int TYKFieldTypeMap::GetDataType(TFieldType fieldType, int /*subDataType*/) const {
  return FieldTypeToDataType(fieldType);
}

// ---------------------------------------------------------------- generator

TYKSQLGenerator::TYKSQLGenerator(TYKDataSetService& service) : FService(service) {}
TYKSQLGenerator::~TYKSQLGenerator() = default;

void TYKSQLGenerator::Clear() {
  FHeaderSB.clear();
  FFldSB.clear();
  FFldParamSB.clear();
  FFromSB.clear();
  FCondSB.clear();
  FFooterSB.clear();
  params_.clear();
}

bool TYKSQLGenerator::DMLRefresh() const { return FService.DataSet().DMLRefresh(); }

String TYKSQLGenerator::GenerateSQL(TStatementType kind) {
  Clear();
  switch (kind) {
    case stInsert: GenerateInsertSQL(); break;
    case stUpdate: GenerateUpdateSQL(); break;
    case stDelete: GenerateDeleteSQL(); break;
    case stLock: GenerateLockSQL(); break;
    case stRefresh: GenerateRefreshSQL(); break;
    default: RTL_ASSERT(false, kUnit);
  }
  return FHeaderSB.empty() ? String() : FHeaderSB + FFooterSB;
}

const TKXFieldDesc* TYKSQLGenerator::DescOf(const TField& field) const { return FService.DataSet().DescOf(field); }

String TYKSQLGenerator::QuoteField(const TField& field) const {
  const TKXFieldDesc* d = DescOf(field);
  return FService.SQLInfo().Quote(d && !d->ActualName.empty() ? d->ActualName : field.FieldName());
}

String TYKSQLGenerator::QuotedTable() const {
  String t = FService.UpdatingTableName();
  if (t.empty()) DatabaseError(u"Updating table is not defined", &FService.DataSet());
  return t;
}

String TYKSQLGenerator::ParamMarker(const TField& field, bool old, TParamType type) {
  return AddParamMarker(old ? kOldPrefix + MarkerNameOf(field) : MarkerNameOf(field), &field, old, type);
}

String TYKSQLGenerator::AddParamMarker(const String& name, const TField* field, bool old, TParamType type) {
  for (TYKGenParam& p : params_) {
    if (!SameText(p.Name, name)) continue;
    if (p.ParamType != type) p.ParamType = ptInputOutput;
    return u":" + p.Name;
  }
  params_.push_back(TYKGenParam{name, field, old, type});
  return u":" + name;
}

std::vector<TField*> TYKSQLGenerator::UpdatableFields() const {
  TCustomYKDataSet& ds = FService.DataSet();
  const TKXTableInfo* table = ds.UpdatingTableInfo();
  std::vector<TField*> out;
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    // An identity column takes its values from the server.
    if (f->FieldKind() != fkData || !d || d->Hidden || d->ReadOnly || d->IsAutoIncrement) continue;
    if (table && d->TableInfo && d->TableInfo != table) continue;
    out.push_back(f);
  }
  return out;
}

std::vector<TField*> TYKSQLGenerator::KeyFields() const {
  TCustomYKDataSet& ds = FService.DataSet();
  std::vector<TField*> out;
  if (!ds.KeyFields().empty()) {
    for (const String& name : SplitList(ds.KeyFields(), u';')) {
      String n = Trim(name);
      if (!n.empty()) out.push_back(ds.FieldByName(n));
    }
    return out;
  }
  const TKXTableInfo* table = ds.UpdatingTableInfo();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (f->FieldKind() != fkData || !d || d->Hidden || !(d->IsKey || d->IsAutoIncrement)) continue;
    if (table && d->TableInfo && d->TableInfo != table) continue;
    out.push_back(f);
  }
  if (!out.empty()) return out;
  // No key known: every comparable field of the updating table.
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (f->FieldKind() != fkData || !d || d->Hidden || d->IsBlob()) continue;
    if (table && d->TableInfo && d->TableInfo != table) continue;
    out.push_back(f);
  }
  return out;
}

bool TYKSQLGenerator::FieldIsChanged(const TField& field, TStatementType kind) const {
  if (kind == stInsert) return !field.IsNull();
  return FService.DataSet().Options().UpdateAllFields() || !VarSameContent(field.Value(), field.OldValue());
}

void TYKSQLGenerator::AddFieldToCondition(String& condition, const TField& field, TStatementType kind) {
  if (!condition.empty()) condition += u" AND ";
  // Posting compares the row as it was read; inserting and refreshing the row as it is.
  const bool old = kind != stInsert && kind != stRefresh;
  const Variant v = old ? field.OldValue() : field.Value();
  condition += QuoteField(field) + (v.IsNull() || v.IsEmpty() ? u" IS NULL" : u" = " + ParamMarker(field, old));
}

void TYKSQLGenerator::GenerateConditions(String& condition, TStatementType kind) {
  const std::vector<TField*> keys = KeyFields();
  if (keys.empty()) DatabaseError(u"No key fields", &FService.DataSet());
  for (TField* f : keys) AddFieldToCondition(condition, *f, kind);
}

void TYKSQLGenerator::GenerateInsertSQL() {
  for (TField* f : UpdatableFields()) {
    if (!FieldIsChanged(*f, stInsert)) continue;
    if (!FFldSB.empty()) FFldSB += u", ", FFldParamSB += u", ";
    FFldSB += QuoteField(*f);
    FFldParamSB += ParamMarker(*f, false);
  }
  FHeaderSB = u"INSERT INTO " + QuotedTable();
  FHeaderSB += FFldSB.empty() ? String(u" DEFAULT VALUES")
                              : u"\n  (" + FFldSB + u")\nVALUES\n  (" + FFldParamSB + u")";
}

void TYKSQLGenerator::GenerateUpdateSQL() {
  for (TField* f : UpdatableFields()) {
    if (!FieldIsChanged(*f, stUpdate)) continue;
    if (!FFldSB.empty()) FFldSB += u", ";
    FFldSB += QuoteField(*f) + u" = " + ParamMarker(*f, false);
  }
  if (FFldSB.empty()) return;  // nothing changed: no statement
  GenerateConditions(FCondSB, stUpdate);
  FHeaderSB = u"UPDATE " + QuotedTable() + u"\nSET\n  " + FFldSB + u"\nWHERE\n  " + FCondSB;
}

void TYKSQLGenerator::GenerateDeleteSQL() {
  GenerateConditions(FCondSB, stDelete);
  FHeaderSB = u"DELETE FROM " + QuotedTable() + u"\nWHERE\n  " + FCondSB;
}

void TYKSQLGenerator::GenerateLockSQL() {
  GenerateConditions(FCondSB, stLock);
  FHeaderSB = u"SELECT * FROM " + QuotedTable() + u"\nWHERE\n  " + FCondSB;
}

String TYKSQLGenerator::GenerateRefreshSQLSelectPart() {
  String list;
  TCustomYKDataSet& ds = FService.DataSet();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (f->FieldKind() != fkData || !d || d->Hidden) continue;
    if (ds.UpdatingTableInfo() && d->TableInfo && d->TableInfo != ds.UpdatingTableInfo()) continue;
    if (!list.empty()) list += u", ";
    list += QuoteField(*f);
  }
  return list;
}

void TYKSQLGenerator::GenerateRefreshSQL() {
  GenerateConditions(FCondSB, stRefresh);
  FHeaderSB = u"SELECT " + GenerateRefreshSQLSelectPart() + u" FROM " + QuotedTable() + u"\nWHERE\n  " + FCondSB;
}

String TYKSQLGenerator::GenerateRecCountSQL(bool /*useBaseSQL*/) {
  Clear();
  FHeaderSB = u"SELECT COUNT(*) FROM (" + FService.DataSet().SQLText() + u") q";
  return FHeaderSB;
}

namespace {
// "a, b DESC; c" -> "[a], [b] DESC, [c]": each name quoted, ASC/DESC kept.
String QuotedOrderList(const TSQLInfo& info, const String& list) {
  String out;
  String names = list;
  for (char16_t& c : names)
    if (c == u';') c = u',';
  for (const String& piece : SplitList(names, u',')) {
    String item = Trim(piece), suffix;
    for (const char16_t* dir : {u" DESC", u" ASC"}) {
      const String d = dir;
      if (item.size() > d.size() && SameText(item.substr(item.size() - d.size()), d)) {
        suffix = d;
        item = Trim(item.substr(0, item.size() - d.size()));
        break;
      }
    }
    if (item.empty()) continue;
    if (!out.empty()) out += u", ";
    out += info.NormalizeName(item, true) + suffix;
  }
  return out;
}
}  // namespace

String TYKSQLGenerator::GenerateTableSQL(const String& tableName, const String& orderFields) {
  const TSQLInfo& info = FService.SQLInfo();
  String sql = u"SELECT * FROM " + info.NormalizeName(Trim(tableName), true);
  const String order = QuotedOrderList(info, orderFields);
  if (!order.empty()) sql += u"\nORDER BY " + order;
  return sql;
}

String TYKSQLGenerator::GenerateEmptyTableSQL(const String& tableName) {
  return u"DELETE FROM " + FService.SQLInfo().NormalizeName(Trim(tableName), true);
}

// ---------------------------------------------------------------- updater

TYKDataSetUpdater::TYKDataSetUpdater(TYKDataSetService& service) : FService(service) {}
TYKDataSetUpdater::~TYKDataSetUpdater() = default;

Variant TYKDataSetUpdater::MarkerValue(const String& name, TFieldType& type, bool rowValues) const {
  TCustomYKDataSet& ds = FService.DataSet();
  auto fieldValue = [&type](const TField& f, bool old) {
    type = f.DataType();
    return old ? f.OldValue() : f.Value();
  };
  for (const TYKGenParam& p : FService.SQLGenerator().Params()) {
    if (!SameText(p.Name, name)) continue;
    if (p.Field) return fieldValue(*p.Field, p.Old);
    type = ftLargeint;  // an output of the statement itself
    return Null();
  }
  if (rowValues) {
    if (const TField* f = ds.FindField(name)) return fieldValue(*f, false);
    if (name.size() > kOldPrefix.size() && SameText(name.substr(0, kOldPrefix.size()), kOldPrefix))
      if (const TField* f = ds.FindField(name.substr(kOldPrefix.size()))) return fieldValue(*f, true);
  }
  if (const TYKParam* p = ds.FindParam(name)) {
    type = p->DataType();
    return p->Value();
  }
  type = ftUnknown;
  return Null();
}

void TYKDataSetUpdater::SetDefaultParamType(TKXParam& param) const {
  for (const TYKGenParam& p : FService.SQLGenerator().Params())
    if (SameText(p.Name, param.Name) && p.ParamType != ptInput) param.Direction = pdInputOutput;
}

std::unique_ptr<TKXCommand> TYKDataSetUpdater::MakeCommand(const String& text, bool rowValues) {
  TCustomYKDataSet& ds = FService.DataSet();
  TCustomYKConnection* c = ds.Connection();
  RTL_ASSERT(c != nullptr && c->IConnection() != nullptr, kUnit);
  std::unique_ptr<TKXCommand> cmd = c->GetICommandClass()();
  BindMarkers(*cmd, text, *c, [this, rowValues](TKXParam& p) {
    TFieldType type = ftUnknown;
    p.SetValue(MarkerValue(p.Name, type, rowValues));
    p.DataType = MarkerDataType(type, p.Value());
    SetDefaultParamType(p);
  });
  return cmd;
}

void TYKDataSetUpdater::WriteBack(const TKXCommand& command) {
  TCustomYKDataSet& ds = FService.DataSet();
  for (const TYKGenParam& g : FService.SQLGenerator().Params()) {
    if (!g.Field || g.ParamType == ptInput || g.Old) continue;
    if (const TKXParam* p = command.FindParam(g.Name)) ds.WriteField(*g.Field, p->Value());
  }
}

bool TYKDataSetUpdater::GetIdentityFieldValue(const TKXCommand& /*command*/, Variant& /*value*/) { return false; }

int64_t TYKDataSetUpdater::PerformStatement(const String& userText, TStatementType kind) {
  TYKSQLGenerator& gen = FService.SQLGenerator();
  gen.Clear();
  const String text = userText.empty() ? gen.GenerateSQL(kind) : userText;
  rowsAffected_ = 0;
  if (text.empty()) return 0;
  std::unique_ptr<TKXCommand> cmd = MakeCommand(text);
  TCustomYKDataSet& ds = FService.DataSet();
  ds.DoBeforeUpdateExecute(StatementKinds(kind), *cmd);
  cmd->Execute();
  ds.DoAfterUpdateExecute(StatementKinds(kind), *cmd);
  Variant rows;
  if (cmd->GetProp(prRowsProcessed, rows)) rowsAffected_ = rows.AsInt64();
  if (userText.empty()) WriteBack(*cmd);
  return rowsAffected_;
}

void TYKDataSetUpdater::PerformSQL(TStatementType kind) {
  TCustomYKDataSet& ds = FService.DataSet();
  const String user = ds.UserSQL(kind);
  const int64_t rows = PerformStatement(user, kind);
  const bool ran = !user.empty() || !FService.SQLGenerator().Params().empty() || kind == stInsert;
  if (ran && (kind == stUpdate || kind == stDelete) && ds.Options().StrictUpdate() && rows != 1)
    DatabaseError(Format(u"Update failed. Found %d records", {static_cast<int>(rows)}), &ds);
}

std::unique_ptr<TKXRecordSet> TYKDataSetUpdater::OpenQuery(const String& text, bool rowValues) {
  TCustomYKDataSet& ds = FService.DataSet();
  TCustomYKConnection* c = ds.Connection();
  RTL_ASSERT(c != nullptr && c->IConnection() != nullptr, kUnit);
  std::unique_ptr<TKXRecordSet> rs = c->GetIRecordSetClass()();
  rs->SetCommand(MakeCommand(text, rowValues));
  rs->SetFetchAllSwitch(true);
  rs->Open();
  return rs;
}

bool TYKDataSetUpdater::PerformRefreshRecord() {
  TCustomYKDataSet& ds = FService.DataSet();
  TYKSQLGenerator& gen = FService.SQLGenerator();
  String text = ds.UserSQL(stRefresh);
  if (text.empty()) text = gen.GenerateSQL(stRefresh);
  std::unique_ptr<TKXRecordSet> rs = OpenQuery(text);
  TKXRecordBuffer& data = rs->Data();
  rowsAffected_ = data.RecordCount();
  if (data.RecordCount() == 0) return false;
  const uint8_t* rec = data.Record(0);
  for (int i = 0; i < data.Fields().Count(); ++i) {
    const TKXFieldDesc& d = *data.Fields().Items(i);
    if (d.Hidden) continue;
    if (TField* f = ds.FindField(d.Name); f && ds.DescOf(*f)) ds.WriteField(*f, data.GetFieldValue(rec, d));
  }
  rs->Close();
  return true;
}

void TYKDataSetUpdater::PerformLock() {
  TCustomYKDataSet& ds = FService.DataSet();
  String text = ds.UserSQL(stLock);
  if (text.empty()) text = FService.SQLGenerator().GenerateSQL(stLock);
  OpenQuery(text)->Close();
}

// ---------------------------------------------------------------- service

TYKDataSetService::TYKDataSetService(TCustomYKDataSet& dataSet) : FDataSet(dataSet) {}
TYKDataSetService::~TYKDataSetService() = default;

void TYKDataSetService::Init() {
  generator_ = CreateSQLGenerator();
  updater_ = CreateDataSetUpdater();
}

std::unique_ptr<TYKSQLGenerator> TYKDataSetService::CreateSQLGenerator() {
  return std::make_unique<TYKSQLGenerator>(*this);
}
std::unique_ptr<TYKDataSetUpdater> TYKDataSetService::CreateDataSetUpdater() {
  return std::make_unique<TYKDataSetUpdater>(*this);
}

bool TYKDataSetService::SetProp(int /*prop*/, const Variant& /*value*/) { return false; }
const TSQLInfo& TYKDataSetService::SQLInfo() const { return DefaultSQLInfo(); }

String TYKDataSetService::UpdatingTableName() const {
  if (!FDataSet.UpdatingTable().empty()) return SQLInfo().NormalizeName(Trim(FDataSet.UpdatingTable()), true);
  if (const TKXTableInfo* t = FDataSet.UpdatingTableInfo()) return SQLInfo().NormalizeName(t->TableName, true);
  return String();
}

int TYKDataSetService::GetRecCount() {
  String text = FDataSet.UpdateSQLText(stRecCount);
  if (text.empty())
    text = SQLGenerator().GenerateRecCountSQL(false);
  else
    SQLGenerator().Clear();
  return RunRecCount(text);
}

int TYKDataSetService::RunRecCount(const String& text) {
  std::unique_ptr<TKXRecordSet> rs = Updater().OpenQuery(text, false);
  TKXRecordBuffer& data = rs->Data();
  int count = 0;
  if (data.RecordCount() > 0 && data.Fields().Count() > 0)
    count = data.GetFieldValue(data.Record(0), *data.Fields().Items(0)).AsInteger();
  rs->Close();
  return count;
}

void TYKDataSetService::InitMasterParams(TYKParams& params) {
  const TDataSet* master = FDataSet.MasterSource();
  if (!master || master->Active() || FDataSet.MasterFields().empty() || FDataSet.DetailFields().empty() ||
      FDataSet.Options().LocalMasterDetail())
    return;
  for (const String& name : SplitList(FDataSet.MasterFields(), u';')) {
    if (Trim(name).empty()) break;
    if (TYKParam* p = params.FindParam(Trim(name)); p && p->DataType() == ftUnknown) p->SetDataType(ftString);
  }
}

void TYKDataSetService::SetNumberRange(TField& /*field*/, const TKXFieldDesc& /*desc*/) {}

bool TYKDataSetService::DetectCanModify() {
  if (FDataSet.ReadOnly()) return false;
  if (!UpdatingTableName().empty()) return true;
  for (TStatementType k : {stInsert, stUpdate, stDelete})
    if (!FDataSet.UserSQL(k).empty()) return true;
  return false;
}
