#include "sqlserver/MSServices.h"

#include <cmath>

#include "base/YKDataSet.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSProviderNames.h"
#include "sqlserver/Tds7Classes.h"
#include "tds/SqlClasses.h"

namespace {

constexpr const char16_t* kUnit = u"MSServices";
const String SUnsupportedIsolationLevel = u"Unsupported isolation level";
const String STimestampFieldRequired = u"Timestamp field required";

bool IsTimestampDesc(const TKXFieldDesc* d) {
  auto* sql = dynamic_cast<const TSqlFieldDesc*>(d);
  return sql && sql->IsTimestamp;
}

// Top-level positions of the dataset query that the count forms are cut from.
struct TCountScan {
  size_t SelectStart = String::npos, SelectEnd = 0, FromPos = String::npos, EndPos = 0;
  bool With = false, Subquery = false;
};

// Cuts the top-level ORDER BY clause (up to a ";" or the end) out of the text.
String WithoutOrderBy(const String& sql) {
  TMSParser p(sql);
  int depth = 0;
  size_t orderAt = String::npos;
  for (int code; (code = p.GetNext()) != lcEnd;) {
    if (code == SymbolCode(u'(')) ++depth;
    else if (code == SymbolCode(u')')) --depth;
    else if (depth == 0 && code == lxORDER) orderAt = p.PrevPos();
    else if (depth == 0 && code == SymbolCode(u';') && orderAt != String::npos)
      return TrimRight(sql.substr(0, orderAt)) + sql.substr(p.PrevPos());
  }
  return orderAt == String::npos ? sql : TrimRight(sql.substr(0, orderAt));
}

TCountScan ScanForCount(const String& sql) {
  TCountScan s;
  s.EndPos = sql.size();
  TMSParser p(sql);
  int depth = 0;
  for (int code; (code = p.GetNext()) != lcEnd;) {
    if (code == SymbolCode(u'(')) { ++depth; continue; }
    if (code == SymbolCode(u')')) { --depth; continue; }
    if (depth != 0) continue;
    if (code == lxWITH && s.SelectStart == String::npos) s.With = true;
    else if (code == lxSELECT && s.FromPos == String::npos) {
      if (s.SelectStart != String::npos) s.Subquery = true;  // a second SELECT (set operators)
      if (s.SelectStart == String::npos) s.SelectStart = p.PrevPos(), s.SelectEnd = p.CurrPos();
    } else if (s.SelectStart != String::npos && s.FromPos == String::npos &&
               (code == lxDISTINCT || code == lxTOP || code == lxALL)) {
      s.Subquery = true;
    } else if (code == lxFROM && s.SelectStart != String::npos && s.FromPos == String::npos) {
      s.FromPos = p.PrevPos();
    } else if (code == lxUNION || code == lxGROUP || code == lxINTERSECT || code == lxEXCEPT || code == lxHAVING) {
      s.Subquery = true;
    } else if (code == SymbolCode(u';')) {
      s.EndPos = p.PrevPos();
      break;
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- generator

TCustomMSSQLGenerator::TCustomMSSQLGenerator(TCustomMSDataSetService& service) : TYKSQLGenerator(service) {}

String TCustomMSSQLGenerator::GenerateQuotedIdentifierSQL(bool on) {
  return on ? u"SET QUOTED_IDENTIFIER ON" : u"SET QUOTED_IDENTIFIER OFF";
}

String TCustomMSSQLGenerator::GenerateLockTimeoutSQL(int milliseconds) {
  return u"SET LOCK_TIMEOUT " + IntToStr(milliseconds);
}

String TCustomMSSQLGenerator::GenerateIsolationLevelSQL(int level) {
  if (level == ilReadCommitted) return u"SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
  String sql;
  try {
    sql = MSIsolationLevelSQL(level);
  } catch (const Exception&) {
  }
  if (sql.empty()) throw Exception(SUnsupportedIsolationLevel);
  return sql;
}

TCustomMSDataSetService& TCustomMSSQLGenerator::MSService() const {
  return static_cast<TCustomMSDataSetService&>(FService);
}

void TCustomMSSQLGenerator::Clear() {
  TYKSQLGenerator::Clear();
  FUseParamType = false;
  FCountIsParam = false;
}

bool TCustomMSSQLGenerator::DefaultCursor() const {
  const TMSCursorType t = MSService().GetCursorType();
  return t == ctDefaultResultSet || t == ctBaseTable;
}

TField* TCustomMSSQLGenerator::IdentityField() const {
  TCustomYKDataSet& ds = FService.DataSet();
  const TKXTableInfo* table = ds.UpdatingTableInfo();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (f->FieldKind() == fkData && d && d->IsAutoIncrement && !d->Hidden && (!table || d->TableInfo == table ||
                                                                              !d->TableInfo))
      return f;
  }
  return nullptr;
}

TField* TCustomMSSQLGenerator::TimestampField() const {
  TCustomYKDataSet& ds = FService.DataSet();
  const TKXTableInfo* table = ds.UpdatingTableInfo();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (f->FieldKind() == fkData && IsTimestampDesc(d) && !d->HasParent && (!table || d->TableInfo == table ||
                                                                           !d->TableInfo))
      return f;
  }
  return nullptr;
}

String TCustomMSSQLGenerator::IdentityExpression() const {
  if (MSService().ServerMajorVer() < 8) return u"@@Identity";
  switch (FLastIdentityValueFunction) {
    case vfScopeIdentity: return u"SCOPE_IDENTITY()";
    // The table's name as a literal: its apostrophes doubled.
    case vfIdentCurrent: return u"IDENT_CURRENT(" + MSQuotedLiteral(QuotedTable()) + u")";
    case vfIdentity: break;
  }
  return u"@@Identity";
}

void TCustomMSSQLGenerator::AddFieldToCondition(String& condition, const TField& field, TStatementType kind) {
  if (kind == stInsert && &field == IdentityField()) {
    if (!condition.empty()) condition += u" AND ";
    condition += QuoteField(field) + u" = " + IdentityExpression();
    return;
  }
  TYKSQLGenerator::AddFieldToCondition(condition, field, kind);
}

String TCustomMSSQLGenerator::RefreshAssignments() {
  String list;
  TCustomYKDataSet& ds = FService.DataSet();
  const TKXTableInfo* table = ds.UpdatingTableInfo();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (f->FieldKind() != fkData || !d || d->Hidden || d->ReadOnly || d->IsAutoIncrement || d->IsBlob()) continue;
    if (table && d->TableInfo && d->TableInfo != table) continue;
    if (!list.empty()) list += u", ";
    list += ParamMarker(*f, false, ptOutput) + u" = " + QuoteField(*f);
  }
  return list;
}

void TCustomMSSQLGenerator::GenerateInsertSQL() {
  TYKSQLGenerator::GenerateInsertSQL();
  const bool compact = IsCompactEdition(MSService().ServerMajorVer());
  if (FFldSB.empty() && compact) {
    for (TField* f : UpdatableFields()) {
      if (!FFldSB.empty()) FFldSB += u", ", FFldParamSB += u", ";
      FFldSB += QuoteField(*f);
      FFldParamSB += u"DEFAULT";
    }
    if (!FFldSB.empty())
      FHeaderSB = u"INSERT INTO " + QuotedTable() + u"\n  (" + FFldSB + u")\nVALUES\n  (" + FFldParamSB + u")";
  }
  if (!DefaultCursor()) return;
  TField* identity = IdentityField();
  if (FQueryIdentity && !compact && identity) {
    FFooterSB += u"\r\nSET " + ParamMarker(*identity, false, ptOutput) + u" = " + IdentityExpression();
    FUseParamType = true;
  }
  if (DMLRefresh()) {
    const String list = RefreshAssignments();
    if (!list.empty()) {
      String cond;
      GenerateConditions(cond, stInsert);
      FFooterSB += u"\nSELECT " + list + u" FROM " + QuotedTable() + u"\nWHERE\n  " + cond;
      FUseParamType = true;
    }
  }
}

void TCustomMSSQLGenerator::GenerateUpdateSQL() {
  TYKSQLGenerator::GenerateUpdateSQL();
  if (FHeaderSB.empty() || !DefaultCursor() || !DMLRefresh()) return;
  const String list = RefreshAssignments();
  if (list.empty()) return;
  String cond;
  GenerateConditions(cond, stRefresh);
  FFooterSB += u"\nSELECT " + list + u" FROM " + QuotedTable() + u"\nWHERE\n  " + cond;
  FUseParamType = true;
}

void TCustomMSSQLGenerator::GenerateLockSQL() {
  const bool table = FLockObject == iloTable;
  static const char16_t* const hints[2][2] = {
      {u"WITH (UPDLOCK, ROWLOCK, HOLDLOCK)", u"WITH (UPDLOCK, TABLOCK, HOLDLOCK)"},
      {u"WITH (ROWLOCK, XLOCK)", u"WITH (TABLOCKX, HOLDLOCK)"},
  };
  if (table)
    FCondSB = u"1 = 0";
  else
    GenerateConditions(FCondSB, stLock);
  FHeaderSB = u"SELECT * FROM " + QuotedTable() + u"\n" + hints[FLockType][table] + u"\nWHERE\n  " + FCondSB;
}

String TCustomMSSQLGenerator::GenerateRefreshSQLSelectPart() {
  String list = TYKSQLGenerator::GenerateRefreshSQLSelectPart();
  if (TField* ts = TimestampField(); ts && list.find(QuoteField(*ts)) == String::npos)
    list += (list.empty() ? u"" : u", ") + QuoteField(*ts);
  return list;
}

void TCustomMSSQLGenerator::GenerateConditions(String& condition, TStatementType kind) {
  const bool check = FCheckRowVersion && MSService().CheckRowVersionEnabled() && DefaultCursor() &&
                     (kind == stUpdate || kind == stDelete);
  if (!check) return TYKSQLGenerator::GenerateConditions(condition, kind);
  if (TField* ts = TimestampField()) return AddFieldToCondition(condition, *ts, kind);
  // No row-version column: the row must still hold every value read.
  const std::vector<TField*> keys = KeyFields();
  for (TField* f : keys) AddFieldToCondition(condition, *f, kind);
  bool data = false;
  for (TField* f : UpdatableFields()) {
    const TKXFieldDesc* d = DescOf(*f);
    if (std::find(keys.begin(), keys.end(), f) != keys.end() || d->IsBlob()) continue;
    AddFieldToCondition(condition, *f, kind);
    data = true;
  }
  if (!data && keys.empty()) DatabaseError(u"No key fields", &FService.DataSet());
}

String TCustomMSSQLGenerator::GenerateEmptyTableSQL(const String& tableName) {
  return u"TRUNCATE TABLE " + FService.SQLInfo().NormalizeName(Trim(tableName), true);
}

String TCustomMSSQLGenerator::GenerateRecCountSQL(bool /*useBaseSQL*/) {
  Clear();
  const String sql = WithoutOrderBy(FService.DataSet().SQLText());
  const TCountScan s = ScanForCount(sql);
  if (s.SelectStart == String::npos) DatabaseError(u"Cannot count the rows of this statement", &FService.DataSet());
  const String head = sql.substr(0, s.SelectEnd);
  const String rest = Trim(sql.substr(s.SelectEnd, s.EndPos - s.SelectEnd));
  if (s.Subquery || s.FromPos == String::npos) {
    FHeaderSB = head + u" COUNT(*) AS FCOUNT FROM (SELECT " + rest + (s.FromPos == String::npos ? u" f) q" : u") q");
  } else {
    const String from = TrimRight(sql.substr(s.FromPos, s.EndPos - s.FromPos));
    if (MSService().GetMSProvider() == prCompact || s.With) {
      FHeaderSB = head + u" COUNT(*) AS FCOUNT " + from;
    } else {
      FHeaderSB = sql.substr(0, s.SelectStart) + u"SET " + AddParamMarker(u"PCOUNT", nullptr, false, ptOutput) +
                  u" = (SELECT COUNT(*) " + from + u")";
      FCountIsParam = true;
    }
  }
  return FHeaderSB;
}

// ---------------------------------------------------------------- updater

TCustomMSDataSetUpdater::TCustomMSDataSetUpdater(TCustomMSDataSetService& service)
    : TYKDataSetUpdater(service), FDataSetService(service) {}

// ---------------------------------------------------------------- service

std::unique_ptr<TYKSQLGenerator> TCustomMSDataSetService::CreateSQLGenerator() {
  return std::make_unique<TCustomMSSQLGenerator>(*this);
}
std::unique_ptr<TYKDataSetUpdater> TCustomMSDataSetService::CreateDataSetUpdater() {
  return std::make_unique<TCustomMSDataSetUpdater>(*this);
}
std::unique_ptr<TYKDataSetUpdater> TMSDataSetService::CreateDataSetUpdater() {
  return std::make_unique<TMSDataSetUpdater>(*this);
}

bool TCustomMSDataSetService::SetProp(int prop, const Variant& value) {
  TCustomMSSQLGenerator& g = MSGenerator();
  switch (prop) {
    case prQueryIdentity: g.FQueryIdentity = value.AsBoolean(); return true;
    case prCheckRowVersion: g.FCheckRowVersion = value.AsBoolean(); return true;
    case prLockType: g.FLockType = TMSLockTypeI(value.AsInteger() != 0); return true;
    case prLockObject: g.FLockObject = TMSLockObjectI(value.AsInteger() != 0); return true;
    case prLastIdentityValueFunction: {
      const int v = value.AsInteger();
      g.FLastIdentityValueFunction = v == 1 ? vfIdentCurrent : v == 2 ? vfIdentity : vfScopeIdentity;
      return true;
    }
    default: return TYKDataSetService::SetProp(prop, value);
  }
}

bool TCustomMSDataSetService::CheckRowVersionEnabled() const { return true; }

TMSSQLConnection* TCustomMSDataSetService::GetIConnection() const {
  TCustomYKConnection* c = DataSet().Connection();
  auto* ms = c ? dynamic_cast<TMSSQLConnection*>(c->IConnection()) : nullptr;
  RTL_ASSERT(ms != nullptr, kUnit);
  return ms;
}

TMSProvider TCustomMSDataSetService::GetMSProvider() const {
  Variant v;
  return GetIConnection()->GetProp(propProvider, v) ? TMSProvider(v.AsInteger()) : prAuto;
}

TMSCursorType TCustomMSDataSetService::GetCursorType() const {
  TKXRecordSet* rs = DataSet().IRecordSet();
  RTL_ASSERT(rs != nullptr, kUnit);
  Variant v;
  return rs->GetProp(TTDS7RecordSet::prCursorType, v) ? TMSCursorType(v.AsInteger()) : ctDefaultResultSet;
}

int TCustomMSDataSetService::ServerMajorVer() const { return GetIConnection()->ServerMajorVer(); }

int TCustomMSDataSetService::GetRecCount() {
  TCustomYKDataSet& ds = DataSet();
  if (ds.Params().Count() > 0 && ds.Params()[0]->ParamType() == ptResult) return ds.TMemDataSet::RecordCount();
  return TYKDataSetService::GetRecCount();
}

int TCustomMSDataSetService::RunRecCount(const String& text) {
  if (!MSGenerator().FCountIsParam) return TYKDataSetService::RunRecCount(text);
  std::unique_ptr<TKXCommand> cmd = Updater().MakeCommand(text, false);
  cmd->Execute();
  const TKXParam* p = cmd->FindParam(u"PCOUNT");
  RTL_ASSERT(p != nullptr, kUnit);
  return p->Value().IsNull() ? 0 : p->Value().AsInteger();
}

void TCustomMSDataSetService::SetNumberRange(TField& field, const TKXFieldDesc& desc) {
  auto ints = [&field](int64_t lo, int64_t hi) {
    if (auto* f = dynamic_cast<TIntegerField*>(&field)) f->SetMinValue(lo), f->SetMaxValue(hi);
  };
  auto floats = [&field](double lo, double hi) {
    if (auto* f = dynamic_cast<TFloatField*>(&field)) f->SetMinValue(lo), f->SetMaxValue(hi);
  };
  switch (desc.DataType) {
    case dtInt8: return ints(INT8_MIN, INT8_MAX);
    case dtInt16: return ints(INT16_MIN, INT16_MAX);
    case dtInt32: return ints(INT32_MIN, INT32_MAX);
    case dtInt64: return ints(INT64_MIN, INT64_MAX);
    case dtUInt8: return ints(0, UINT8_MAX);
    case dtUInt16: return ints(0, UINT16_MAX);
    case dtUInt32: return ints(0, UINT32_MAX);
    case dtSingle: return floats(-3.4e38, 3.4e38);
    case dtFloat: {
      if (desc.Scale == 255 || desc.Scale == 0 || desc.Length == 0)
        return desc.Length == 7 ? floats(-3.4e38, 3.4e38) : floats(-1.79e308, 1.79e308);
      const double hi = std::pow(10.0, desc.Length - desc.Scale) - std::pow(10.0, -desc.Scale);
      if (auto* f = dynamic_cast<TFloatField*>(&field)) f->SetPrecision(desc.Length);
      return floats(-hi, hi);
    }
    case dtCurrency: {
      if (IsCompactEdition(ServerMajorVer()) || desc.Length == 19)
        return floats(-922337203685477.5808, 922337203685477.5807);
      if (desc.Length == 10) return floats(-214748.3648, 214748.3647);
      return;
    }
    default: return;  // unsigned 64-bit: the host's largeint field holds what it can
  }
}

bool TMSDataSetService::DetectCanModify() {
  if (DataSet().IRecordSet() && DataSet().IRecordSet()->Active() && GetCursorType() == ctStatic) return false;
  return TCustomMSDataSetService::DetectCanModify();
}

// ---------------------------------------------------------------- field type map

TFieldType TCustomMSFieldTypeMap::GetFieldType(int dataType) const {
  return dataType == dtXML ? ftWideMemo : TYKFieldTypeMap::GetFieldType(dataType);
}
int TCustomMSFieldTypeMap::GetDataType(TFieldType fieldType, int subDataType) const {
  return fieldType == ftFmtMemo ? dtString : TYKFieldTypeMap::GetDataType(fieldType, subDataType);
}
TFieldType TMSFieldTypeMap::GetFieldType(int dataType) const {
  return dataType == dtXML ? ftXML : TCustomMSFieldTypeMap::GetFieldType(dataType);
}
int TMSFieldTypeMap::GetDataType(TFieldType fieldType, int subDataType) const {
  if (fieldType == ftXML) return dtXML;
  if (fieldType == ftUDT) return dtBlob;
  return TCustomMSFieldTypeMap::GetDataType(fieldType, subDataType);
}
