/*
 * Builds the SQL Server statements that insert, update, lock, refresh and count a dataset's rows,
 * runs them, and fits field properties to what the server describes. The service is the hub: it
 * creates the generator and the updater, answers their questions about provider, server version
 * and cursor type, and stores option changes in the generator through SetProp. The generator
 * leaves behind its text and two flags, FUseParamType and FCountIsParam, which the updater and the
 * service read to learn whether values come back through parameters. Clear resets both flags, so
 * they must be read before the next statement is generated. Questions about the cursor type go to
 * the dataset's record set, which must exist by then.
 */
#include "sqlserver/MSServices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/YKDataSet.h"
#include "base/YKMetaData.h"
#include "rtl/RtlDateTime.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSProviderNames.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/MSTables.h"
#include "tds/SqlClasses.h"

namespace {

constexpr const char16_t* kUnit = u"MSServices";
const String SUnsupportedIsolationLevel = u"Unsupported isolation level";
const String STimestampFieldRequired = u"Timestamp field required";
const String SFieldNameNotDefined = u"Field name must be defined";
const String SBadTableInfoName = u"Updating table is not defined";
const String SWrongBlob = u"Blob field %s is empty";
const String SEmptyFSTransactionContext = u"Cannot get FILESTREAM transaction context";
// The decimal separator of the client's number texts.
constexpr char16_t kDecimalSeparator = u'.';
// Record-set ids the updater's own queries are set up with.
constexpr int prUpdateQueryOn1 = 12, prUpdateQueryOn2 = 30, prUpdateQueryOff = 1010;

// A null description gives false, because dynamic_cast of a null pointer yields null.
// TimestampField relies on this: it passes the result of DescOf unchecked and reads the
// description only after this test.
bool IsTimestampDesc(const TKXFieldDesc* d) {
  auto* sql = dynamic_cast<const TSqlFieldDesc*>(d);
  return sql && sql->IsTimestamp;
}

// Top-level positions of the dataset query that the count forms are cut from.
struct TCountScan {
  // String::npos marks a keyword not found yet. SelectEnd lies just behind the SELECT keyword, and
  // EndPos is the first top-level semicolon or else the length of the text.
  size_t SelectStart = String::npos, SelectEnd = 0, FromPos = String::npos, EndPos = 0;
  // Subquery means the column list cannot simply be replaced by COUNT(*), so the whole SELECT has
  // to be wrapped.
  bool With = false, Subquery = false;
};

// Walks the tokens once and records positions outside parentheses only. For "SELECT a FROM t WHERE
// b IN (SELECT c FROM u)" it finds SelectStart 0, SelectEnd 6 and FromPos 9; the inner SELECT and
// FROM are passed over at depth 1.
TCountScan ScanForCount(const String& sql) {
  TCountScan s;
  s.EndPos = sql.size();
  TMSParser p(sql);
  int depth = 0;
  for (int code; (code = p.GetNext()) != lcEnd;) {
    if (code == SymbolCode(u'(')) { ++depth; continue; }
    if (code == SymbolCode(u')')) { --depth; continue; }
    // Without this skip, a FROM inside a subquery in the column list would be taken for the
    // statement's own, and the text would be cut in the middle of an expression.
    if (depth != 0) continue;
    // A WITH ahead of the first SELECT opens a common table expression. One that comes later is a
    // table hint, as in FROM t WITH (NOLOCK), and must not set the flag.
    if (code == lxWITH && s.SelectStart == String::npos) s.With = true;
    else if (code == lxSELECT && s.FromPos == String::npos) {
      if (s.SelectStart != String::npos) s.Subquery = true;  // a second SELECT (set operators)
      if (s.SelectStart == String::npos) s.SelectStart = p.PrevPos(), s.SelectEnd = p.CurrPos();
    } else if (s.SelectStart != String::npos && s.FromPos == String::npos &&
               (code == lxDISTINCT || code == lxTOP || code == lxALL)) {
      // These words change how many rows come out, so they have to survive in the counted text:
      // TOP 10 over 50 rows must count 10, not 50.
      s.Subquery = true;
    } else if (code == lxFROM && s.SelectStart != String::npos && s.FromPos == String::npos) {
      s.FromPos = p.PrevPos();
    } else if (code == lxUNION || code == lxGROUP || code == lxINTERSECT || code == lxEXCEPT || code == lxHAVING) {
      // COUNT(*) placed directly in a grouped SELECT would return one number per group instead of
      // the number of groups, and in a set operation it would count one branch only.
      s.Subquery = true;
    } else if (code == SymbolCode(u';')) {
      // Scanning stops here, so later statements of a batch are neither examined nor copied into
      // the count.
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

// A level for which MSIsolationLevelSQL throws an Exception and one for which it returns an empty
// text both end in the same error, so the caller gets either a usable statement or
// SUnsupportedIsolationLevel.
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

// Both flags describe a single statement. If FCountIsParam stayed set from an earlier count,
// RunRecCount would look for a PCOUNT parameter in a statement that has none.
void TCustomMSSQLGenerator::Clear() {
  TYKSQLGenerator::Clear();
  FUseParamType = false;
  FCountIsParam = false;
}

// True for the two cursor types whose generated INSERT and UPDATE may carry extra statements
// behind them and whose conditions may check the row version. Other cursors get the plain
// inherited text.
bool TCustomMSSQLGenerator::DefaultCursor() const {
  const TMSCursorType t = MSService().GetCursorType();
  return t == ctDefaultResultSet || t == ctBaseTable;
}

// Returns the first visible data field the server numbers itself, or null. In a join, an identity
// column known to belong to a table other than the updating one is passed over; a column with no
// table information is accepted, since nothing ties it elsewhere.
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

// Follows the same table rule as IdentityField, but looks for the row version column and leaves
// out descriptions that have a parent. Null means that row version checks need another way and
// that quick refresh is impossible.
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

// SCOPE_IDENTITY and IDENT_CURRENT do not exist before major version 8, hence the early return.
// The choices differ in reach: @@Identity also sees inserts made by triggers, while IDENT_CURRENT
// follows the one table across all sessions.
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

// The client does not know a new row's identity while the INSERT is being built, so the row is
// found through the server's own expression, for example ID = SCOPE_IDENTITY(). Other fields and
// other statement kinds take the inherited comparison.
void TCustomMSSQLGenerator::AddFieldToCondition(String& condition, const TField& field, TStatementType kind) {
  if (kind == stInsert && &field == IdentityField()) {
    if (!condition.empty()) condition += u" AND ";
    condition += QuoteField(field) + u" = " + IdentityExpression();
    return;
  }
  TYKSQLGenerator::AddFieldToCondition(condition, field, kind);
}

// Builds a list that assigns columns to output parameters, so the SELECT around it fills
// parameters and returns no row set. An empty result tells the callers to append no SELECT at all.
String TCustomMSSQLGenerator::RefreshAssignments() {
  String list;
  TCustomYKDataSet& ds = FService.DataSet();
  const TKXTableInfo* table = ds.UpdatingTableInfo();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    // The identity is left out because the insert footer fetches it with an assignment of its own.
    if (f->FieldKind() != fkData || !d || d->Hidden || d->ReadOnly || d->IsAutoIncrement || d->IsBlob()) continue;
    // The SELECT reads from the updating table alone, so a column of another joined table would
    // make the whole batch fail.
    if (table && d->TableInfo && d->TableInfo != table) continue;
    if (!list.empty()) list += u", ";
    list += ParamMarker(*f, false, ptOutput) + u" = " + QuoteField(*f);
  }
  return list;
}

// Extends the inherited INSERT in the same batch: first the new identity goes to an output
// parameter, then the stored row is read back. Each part sets FUseParamType, since without
// parameter directions the outputs would not return.
void TCustomMSSQLGenerator::GenerateInsertSQL() {
  TYKSQLGenerator::GenerateInsertSQL();
  const bool compact = IsCompactEdition(MSService().ServerMajorVer());
  // With no field listed, the compact edition gets an explicit list instead: for fields A and B it
  // reads INSERT INTO T (A, B) VALUES (DEFAULT, DEFAULT). If there are no updatable fields either,
  // the inherited text stays.
  if (FFldSB.empty() && compact) {
    for (TField* f : UpdatableFields()) {
      // The comma operator keeps both appends under the one if, so the column list and the value
      // list stay in step.
      if (!FFldSB.empty()) FFldSB += u", ", FFldParamSB += u", ";
      FFldSB += QuoteField(*f);
      FFldParamSB += u"DEFAULT";
    }
    if (!FFldSB.empty())
      FHeaderSB = u"INSERT INTO " + QuotedTable() + u"\n  (" + FFldSB + u")\nVALUES\n  (" + FFldParamSB + u")";
  }
  if (!DefaultCursor()) return;
  TField* identity = IdentityField();
  // GetIdentityFieldValue later picks up this output. The compact edition is left out here because
  // its identity is fetched there by a separate query.
  if (FQueryIdentity && !compact && identity) {
    FFooterSB += u"\r\nSET " + ParamMarker(*identity, false, ptOutput) + u" = " + IdentityExpression();
    FUseParamType = true;
  }
  if (DMLRefresh()) {
    const String list = RefreshAssignments();
    if (!list.empty()) {
      String cond;
      // Passing stInsert makes AddFieldToCondition match the identity column against the server's
      // expression rather than the field's value.
      GenerateConditions(cond, stInsert);
      FFooterSB += u"\nSELECT " + list + u" FROM " + QuotedTable() + u"\nWHERE\n  " + cond;
      FUseParamType = true;
    }
  }
}

void TCustomMSSQLGenerator::GenerateUpdateSQL() {
  TYKSQLGenerator::GenerateUpdateSQL();
  // An empty header means there is nothing to update, so no refresh is appended that would
  // otherwise stand alone as a statement.
  if (FHeaderSB.empty() || !DefaultCursor() || !DMLRefresh()) return;
  const String list = RefreshAssignments();
  if (list.empty()) return;
  String cond;
  // The kind is stRefresh, not stUpdate, so that the row version check stays out. The UPDATE has
  // just changed the row version, and a condition on the old one would find no row.
  GenerateConditions(cond, stRefresh);
  FFooterSB += u"\nSELECT " + list + u" FROM " + QuotedTable() + u"\nWHERE\n  " + cond;
  FUseParamType = true;
}

// Locks by selecting with table hints, one row or the whole table. The hint is picked by lock type
// first and locked object second: type 1 on a row gives WITH (ROWLOCK, XLOCK). Both indexes must
// be 0 or 1, which SetProp ensures by turning any non-zero value into 1.
void TCustomMSSQLGenerator::GenerateLockSQL() {
  const bool table = FLockObject == iloTable;
  static const char16_t* const hints[2][2] = {
      {u"WITH (UPDLOCK, ROWLOCK, HOLDLOCK)", u"WITH (UPDLOCK, TABLOCK, HOLDLOCK)"},
      {u"WITH (ROWLOCK, XLOCK)", u"WITH (TABLOCKX, HOLDLOCK)"},
  };
  // A table lock needs no row data, so the condition lets none through and key values are not
  // required.
  if (table)
    FCondSB = u"1 = 0";
  else
    GenerateConditions(FCondSB, stLock);
  FHeaderSB = u"SELECT * FROM " + QuotedTable() + u"\n" + hints[FLockType][table] + u"\nWHERE\n  " + FCondSB;
}

// Adds the row version column when the list lacks it, so a refreshed row brings its current
// version along for later checks: "A, B" becomes "A, B, TS".
String TCustomMSSQLGenerator::GenerateRefreshSQLSelectPart() {
  String list = TYKSQLGenerator::GenerateRefreshSQLSelectPart();
  if (TField* ts = TimestampField(); ts && list.find(QuoteField(*ts)) == String::npos)
    list += (list.empty() ? u"" : u", ") + QuoteField(*ts);
  return list;
}

// Chooses among four conditions: newer than the highest row version seen for a quick refresh, the
// row version alone, all values read, or the inherited condition when no check applies.
void TCustomMSSQLGenerator::GenerateConditions(String& condition, TStatementType kind) {
  if (kind == stRefreshQuick) {
    TField* ts = TimestampField();
    if (!ts) DatabaseError(STimestampFieldRequired, &FService.DataSet());
    const auto* table = dynamic_cast<const TSqlTableInfo*>(DescOf(*ts)->TableInfo);
    if (!condition.empty()) condition += u" AND ";
    char hex[17];
    // Sixteen digits plus the terminator fill the buffer, and the padding makes an eight-byte
    // literal like the column itself: 2001 becomes 0x00000000000007D1. Where the table keeps no
    // maximum, zero is used.
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(table ? table->MaxTimestamp() : 0));
    condition += QuoteField(*ts) + u" > 0x" + Utf8ToString(hex);
    return;
  }
  // Only UPDATE and DELETE can overwrite someone else's change, so other kinds skip the check even
  // when it is switched on.
  const bool check = FCheckRowVersion && MSService().CheckRowVersionEnabled() && DefaultCursor() &&
                     (kind == stUpdate || kind == stDelete);
  if (!check) return TYKSQLGenerator::GenerateConditions(condition, kind);
  // The row version can stand alone here: the server changes it whenever the row is written, so a
  // row altered since it was read no longer matches and no row is affected.
  if (TField* ts = TimestampField()) return AddFieldToCondition(condition, *ts, kind);
  // No row-version column: the row must still hold every value read.
  const std::vector<TField*> keys = KeyFields();
  for (TField* f : keys) AddFieldToCondition(condition, *f, kind);
  bool data = false;
  for (TField* f : UpdatableFields()) {
    const TKXFieldDesc* d = DescOf(*f);
    // Keys are in the condition already, and old large types such as text and image cannot be
    // compared with an equals sign.
    if (std::find(keys.begin(), keys.end(), f) != keys.end() || d->IsBlob()) continue;
    AddFieldToCondition(condition, *f, kind);
    data = true;
  }
  // With neither a key nor a comparable value the condition would be empty, and the statement
  // would reach every row of the table.
  if (!data && keys.empty()) DatabaseError(u"No key fields", &FService.DataSet());
}

// Selects the blob's path as the first column and the transaction context as the second;
// GetFilestreamContext reads them by position, so their order must stay. The row is chosen by the
// stCustom condition, whose parameters that caller fills in.
String TCustomMSSQLGenerator::GenerateSelectFilestreamContextSQL(const String& fieldName) {
  TCustomYKDataSet& ds = FService.DataSet();
  RTL_ASSERT(ds.IRecordSet() != nullptr, kUnit);
  if (!ds.UpdatingTableInfo() && ds.UpdatingTable().empty()) DatabaseError(SBadTableInfoName, &ds);
  if (Trim(fieldName).empty()) DatabaseError(SFieldNameNotDefined, &ds);
  Clear();
  GenerateConditions(FCondSB, stCustom);
  FHeaderSB = u"SELECT " + FService.SQLInfo().NormalizeName(Trim(fieldName), true) +
              u".PathName(), GET_FILESTREAM_TRANSACTION_CONTEXT()\nFROM " + QuotedTable() + u"\nWHERE " + FCondSB;
  return FHeaderSB;
}

// TRUNCATE removes all rows without firing delete triggers, and the server refuses it for a table
// that foreign keys refer to.
String TCustomMSSQLGenerator::GenerateEmptyTableSQL(const String& tableName) {
  return u"TRUNCATE TABLE " + NormalizeName(tableName);
}

// Produces one of three forms. DISTINCT, grouping and the like are wrapped: SELECT COUNT(*) AS
// FCOUNT FROM (SELECT DISTINCT a FROM t) q. A statement with a common table expression, or any
// plain one on the compact provider, has its column list replaced. The rest assign the count to
// the output parameter PCOUNT, so no row set has to be opened.
String TCustomMSSQLGenerator::GenerateRecCountSQL(bool /*useBaseSQL*/) {
  Clear();
  // What the dataset runs (macros expanded, FilterSQL in its WHERE) is what it counts.
  const String sql = RemoveOrderBy(FService.DataSet().FinalSQLText(), CreateParser<TMSParser>);
  const TCountScan s = ScanForCount(sql);
  // A statement without a SELECT outside parentheses, such as a procedure call, ends here.
  if (s.SelectStart == String::npos) DatabaseError(u"Cannot count the rows of this statement", &FService.DataSet());
  // Everything up to and including SELECT is kept, so a common table expression still stands in
  // front of the statement when the rest is wrapped.
  const String head = sql.substr(0, s.SelectEnd);
  const String rest = Trim(sql.substr(s.SelectEnd, s.EndPos - s.SelectEnd));
  if (s.Subquery || s.FromPos == String::npos) {
    // A derived table needs a name for each column. Without a FROM the alias f supplies it: SELECT
    // 1 becomes SELECT COUNT(*) AS FCOUNT FROM (SELECT 1 f) q.
    FHeaderSB = head + u" COUNT(*) AS FCOUNT FROM (SELECT " + rest + (s.FromPos == String::npos ? u" f) q" : u") q");
  } else {
    const String from = TrimRight(sql.substr(s.FromPos, s.EndPos - s.FromPos));
    // A common table expression cannot precede SET or sit inside the parentheses of the
    // assignment, so it takes the form that returns a row.
    if (MSService().GetMSProvider() == prCompact || s.With) {
      FHeaderSB = head + u" COUNT(*) AS FCOUNT " + from;
    } else {
      FHeaderSB = sql.substr(0, s.SelectStart) + u"SET " + AddParamMarker(u"PCOUNT", nullptr, false, ptOutput) +
                  u" = (SELECT COUNT(*) " + from + u")";
      // Tells RunRecCount to execute the text and read the parameter instead of fetching a row.
      FCountIsParam = true;
    }
  }
  return FHeaderSB;
}

// ---------------------------------------------------------------- updater

TCustomMSDataSetUpdater::TCustomMSDataSetUpdater(TCustomMSDataSetService& service)
    : TYKDataSetUpdater(service), FDataSetService(service) {}

// Does nothing while the update query has no record set, because the settings are stored there.
void TCustomMSDataSetUpdater::SetUpdateQueryOptions(TStatementType /*kind*/) {
  auto* q = UpdateDataSetQuery();
  TKXRecordSet* rs = q ? q->IRecordSet() : nullptr;
  if (!rs) return;
  rs->SetProp(prUpdateQueryOn1, true);
  rs->SetProp(prUpdateQueryOn2, true);
  rs->SetProp(TTDS7RecordSet::prUniqueRecords, false);
  rs->SetProp(prUpdateQueryOff, false);
}

// Directions matter when the generated batch fills output parameters, or when this parameter is a
// procedure's return value; otherwise the answer is false.
bool TCustomMSDataSetUpdater::UseParamType(const TYKParam& param) const {
  return FDataSetService.MSGenerator().FUseParamType || param.ParamType() == ptResult;
}

// Only an undecided direction is filled in. Blobs are tested before names, so a blob parameter is
// input whatever it is called. Names are compared in upper case: NewIdentity becomes input and
// output, return_value becomes the result.
void TCustomMSDataSetUpdater::SetDefaultParamType(TYKParam& param) const {
  if (param.ParamType() != ptUnknown) return;
  if (param.IsBlobDataType(param.DataType())) return param.SetParamType(ptInput);
  const String name = UpperCase(param.Name());
  if (name.find(u"IDENTITY") != String::npos)
    param.SetParamType(ptInputOutput);
  else if (name == u"RETURN_VALUE")
    param.SetParamType(ptResult);
  else
    param.SetParamType(ptInput);
}

bool TCustomMSDataSetUpdater::SavepointAllowed() const { return FDataSetService.GetMSProvider() != prCompact; }

void TCustomMSDataSetUpdater::PrepareUpdate() {
  TYKDataSetUpdater::PrepareUpdate();
  TCustomYKDataSet& ds = FService.DataSet();
  if ((ds.RefreshOptions() & roBeforeEdit) && IsServerCursorType(FDataSetService.GetCursorType())) ds.ResyncCurrent();
}

// Gives two answers. The return value says whether the server cursor could be used at all; found
// says whether the row is still there. On false, found is left untouched and the caller falls back
// to a SELECT.
bool TCustomMSDataSetUpdater::RefreshFromCursor(bool& found) {
  auto* rs = dynamic_cast<TTDS7RecordSet*>(FService.DataSet().IRecordSet());
  if (!rs || !rs->Active() || !rs->IsServerCursor() || !rs->Command7().CursorOpened()) return false;
  // The row's identity: the dataset's key fields, else the key and identity columns.
  TCustomYKDataSet& ds = FService.DataSet();
  std::vector<const TKXFieldDesc*> keys;
  if (!ds.KeyFields().empty()) {
    // Key names are separated by semicolons, and empty parts, as in "ID;;Line", are skipped.
    for (const String& name : SplitList(ds.KeyFields(), u';'))
      if (!name.empty())
        if (const TKXFieldDesc* d = ds.DescOf(*ds.FieldByName(name))) keys.push_back(d);
  } else {
    for (int i = 0; i < rs->Data().Fields().Count(); ++i)
      if (const TKXFieldDesc* d = rs->Data().Fields().Items(i); d->IsKey || d->IsAutoIncrement) keys.push_back(d);
  }
  found = rs->RefreshCurrentFromCursor(keys);
  // No separate statement reports a count here, so it is set by hand.
  SetRowsAffected(found ? 1 : 0);
  return true;
}

// Server cursors refresh through the cursor when it is open, and a base table cursor does so only
// if both it and the dataset allow changes. Once the cursor has been used its answer is final: a
// row it cannot find is not searched for again by statement.
bool TCustomMSDataSetUpdater::PerformRefreshRecord() {
  TCustomYKDataSet& ds = FService.DataSet();
  bool found = false;
  switch (FDataSetService.GetCursorType()) {
    case ctStatic:
    case ctKeyset:
    case ctDynamic:
      if (RefreshFromCursor(found)) return found;
      break;
    case ctBaseTable:
      if (FDataSetService.GetCursorUpdate() && !ds.ReadOnly() && RefreshFromCursor(found)) return found;
      break;
    case ctDefaultResultSet: break;
  }
  return TYKDataSetUpdater::PerformRefreshRecord();
}

namespace {
bool IsDateTimeValue(const Variant& v) {
  // Deref looks through a variant that refers to another. Null has a type of its own and fails the
  // test, which keeps LockCompare from decoding it as a date.
  const TVarType t = v.Deref().VarType();
  return t == varDate || t == varSQLTimeStamp;
}
}  // namespace

// Accepts date values that differ only by the server's rounding, since a datetime column keeps
// steps of about three milliseconds and would otherwise look changed. The parts down to the minute
// must be equal. 10:00:05.000 and 10:00:05.997 differ by 997 and match; 10:00:05.000 and
// 10:00:06.000 differ by 1000 and do not.
bool TCustomMSDataSetUpdater::LockCompare(const Variant& a, const Variant& b) const {
  if (TYKDataSetUpdater::LockCompare(a, b)) return true;
  if (!IsDateTimeValue(a) || !IsDateTimeValue(b)) return false;
  const TDateTimeParts x = DecodeDateTime(a.AsDateTime()), y = DecodeDateTime(b.AsDateTime());
  if (x.Year != y.Year || x.Month != y.Month || x.Day != y.Day || x.Hour != y.Hour || x.Minute != y.Minute)
    return false;
  constexpr int kMsPerSecond = 1000, kTolerance = 999;
  return std::abs((x.Second * kMsPerSecond + x.MSec) - (y.Second * kMsPerSecond + y.MSec)) <= kTolerance;
}

bool TCustomMSDataSetUpdater::IsRefreshQuickField(const TKXFieldDesc& desc) const { return IsTimestampDesc(&desc); }

// Remembers the highest row version seen, on the table information where the quick refresh
// condition reads it. The column is looked up again by name so that the value lands on the
// dataset's own record set and not on the one that delivered it.
void TCustomMSDataSetUpdater::SaveMaxRefreshQuickValue(const TKXFieldDesc& desc, const Variant& value) {
  TKXRecordSet* rs = FService.DataSet().IRecordSet();
  const TKXFieldDesc* own = rs ? rs->Data().FindField(desc.Name) : nullptr;
  auto* table = own && IsTimestampDesc(own) ? dynamic_cast<TSqlTableInfo*>(own->TableInfo) : nullptr;
  if (!table || value.IsNull() || value.IsEmpty()) return;
  const TBytes bytes = VariantToBytes(value);
  constexpr size_t kRowVersionSize = 8;
  if (bytes.size() != kRowVersionSize) return;
  uint64_t stamp = 0;
  // Each step shifts the earlier bytes up by eight bits: a value ending in 07 D1 passes through 7
  // and then becomes 7 * 256 + 209 = 2001.
  for (uint8_t b : bytes) stamp = stamp << 8 | b;  // the server sends it big-endian
  // Rows arrive in no particular order, so the maximum may only grow; lowering it would fetch
  // known rows again at the next quick refresh.
  if (stamp > table->MaxTimestamp()) table->SetMaxTimestamp(stamp);
}

bool TCustomMSDataSetUpdater::GetDefaultExpressionValue(const String& expression, Variant& value) {
  // The server allows this function only in a column default, so it cannot be evaluated by a
  // query. Returning true with Null reports it as handled and keeps the inherited evaluation from
  // running.
  if (UpperCase(Trim(expression)) == u"(NEWSEQUENTIALID())") {
    value = Null();
    return true;
  }
  return TYKDataSetUpdater::GetDefaultExpressionValue(expression, value);
}

// Returns true with the new identity, or false when none is to be had from here. The tests repeat
// the conditions under which GenerateInsertSQL writes the identity assignment, and have to change
// together with it.
bool TCustomMSDataSetUpdater::GetIdentityFieldValue(Variant& value) {
  TCustomYKDataSet& ds = FService.DataSet();
  TCustomMSSQLGenerator& gen = FDataSetService.MSGenerator();
  // The connection is held for the whole call. @@IDENTITY belongs to a session, so the compact
  // query below must run on the one that did the insert.
  TInternalConnection hold(*ds.Connection());
  if (!ds.UserSQL(stInsert).empty()) return false;  // the user's statement says what comes back
  const TKXRecordSet* rs = ds.IRecordSet();
  const TKXFieldDesc* identity = rs ? rs->IdentityField() : nullptr;
  const TMSCursorType type = FDataSetService.GetCursorType();
  if (!gen.FQueryIdentity || !identity || (type != ctDefaultResultSet && type != ctBaseTable)) return false;
  if (ds.Options().ReturnParams()) return false;  // the outputs went back already
  if (IsCompactEdition(FDataSetService.ServerMajorVer())) {
    TCustomYKDataSet* q = UpdateDataSetQuery();
    RTL_ASSERT(q != nullptr, kUnit);
    q->SetSQLText(u"SELECT @@IDENTITY");
    q->Open();
    value = q->Fields().Fields(0)->Value();
    q->Close();
    return true;
  }
  // The output the generated identity assignment filled: found by its field, since
  // the refreshed fields' outputs may follow it.
  const TYKParams& params = UpdateQueryParams();
  RTL_ASSERT(params.Count() > 0, kUnit);
  const TField* field = ds.FindField(identity->Name);
  for (const TYKGenParam& g : gen.Params())
    if (g.Field == field && !g.Old && g.ParamType != ptInput)
      if (const TYKParam* p = params.FindParam(g.Name)) {
        value = p->Value();
        return true;
      }
  return false;
}

// Chooses what runs a statement. A light TMSSQL is enough when no rows come back; refreshing and
// locking need a dataset. An existing TMSSQL is reused and only has its blob compression brought
// up to date.
void TMSDataSetUpdater::CheckUpdateQuery(TStatementType kind) {
  TCustomYKDataSet& ds = FService.DataSet();
  const int compress = ds.Options().CompressBlobMode();
  if (auto* sql = dynamic_cast<TMSSQL*>(UpdateQueryOf(kind))) {
    sql->SetCompressBlobMode(compress);
  } else if (!UpdateQueryOf(kind)) {
    bool useSQL = UseUpdateOptimization &&
                  ((kind == stInsert || kind == stUpdate) ? !ds.DMLRefresh() : kind == stDelete);
    const TKXRecordSet* rs = ds.IRecordSet();
    // On the compact provider GetIdentityFieldValue opens the update query as a dataset and
    // asserts that it exists, so a TMSSQL must not take its place.
    if (useSQL && FDataSetService.GetMSProvider() == prCompact && FDataSetService.MSGenerator().FQueryIdentity &&
        rs && rs->IdentityField())
      useSQL = false;
    if (useSQL) {
      auto* c = dynamic_cast<TCustomMSConnection*>(ds.Connection());
      RTL_ASSERT(c != nullptr, kUnit);
      auto sql = std::make_unique<TMSSQL>();
      sql->SetConnection(c);
      sql->SetCompressBlobMode(compress);
      // Ownership passes to the updater. The inherited call below comes last so that it meets the
      // query set here.
      SetUpdateQuery(kind, std::move(sql));
    }
  }
  TCustomMSDataSetUpdater::CheckUpdateQuery(kind);
}

void TMSDataSetUpdater::SetUpdateQueryOptions(TStatementType /*kind*/) {
  // A TMSSQL fails this cast and is left as it is, since these options belong to datasets. The
  // cast of the owning dataset below is unchecked, so this updater must serve a TCustomMSDataSet.
  auto* q = dynamic_cast<TCustomMSDataSet*>(UpdateQuery());
  if (!q) return;
  auto& ds = static_cast<TCustomMSDataSet&>(FService.DataSet());
  q->Options().SetQuoteNames(false);
  q->Options().SetDescribeParams(ds.Options().DescribeParams());
}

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
      // 1 selects IDENT_CURRENT and 2 selects @@Identity; any other number, 0 included, means
      // SCOPE_IDENTITY.
      g.FLastIdentityValueFunction = v == 1 ? vfIdentCurrent : v == 2 ? vfIdentity : vfScopeIdentity;
      return true;
    }
    default: return TYKDataSetService::SetProp(prop, value);
  }
}

bool TCustomMSDataSetService::CheckRowVersionEnabled() const { return true; }

// Asserts both that the dataset has a connection and that it is a SQL Server one, so the methods
// that ask for provider, version or database need a connection with its internal part in place.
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

// Asserts that a record set exists, so callers that may run earlier have to test for one first, as
// DetectCanModify does. A property left unanswered counts as the default result set.
TMSCursorType TCustomMSDataSetService::GetCursorType() const {
  TKXRecordSet* rs = DataSet().IRecordSet();
  RTL_ASSERT(rs != nullptr, kUnit);
  Variant v;
  return rs->GetProp(TTDS7RecordSet::prCursorType, v) ? TMSCursorType(v.AsInteger()) : ctDefaultResultSet;
}

int TCustomMSDataSetService::ServerMajorVer() const { return GetIConnection()->ServerMajorVer(); }

int TCustomMSDataSetService::GetRecCount() {
  TCustomYKDataSet& ds = DataSet();
  // A result parameter in first place marks a procedure call, which cannot be wrapped in a count,
  // so the number comes from the in-memory record count.
  if (ds.Params().Count() > 0 && ds.Params()[0]->ParamType() == ptResult) return ds.TMemDataSet::RecordCount();
  return TYKDataSetService::GetRecCount();
}

// Relies on FCountIsParam from the text generated just before. The assignment form returns no
// rows, so the command is executed and PCOUNT read back, with Null counted as zero.
int TCustomMSDataSetService::RunRecCount(const String& text) {
  if (!MSGenerator().FCountIsParam) return TYKDataSetService::RunRecCount(text);
  std::unique_ptr<TKXCommand> cmd = Updater().MakeCommand(text, false);
  cmd->Execute();
  const TKXParam* p = cmd->FindParam(u"PCOUNT");
  RTL_ASSERT(p != nullptr, kUnit);
  return p->Value().IsNull() ? 0 : p->Value().AsInteger();
}

// Sets the limits a field checks its input against. The helpers act only on a matching field
// class, so a field the application created with another class keeps its own limits.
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
      // Without a usable length and scale no decimal bound can be worked out, so the limits of the
      // floating type apply; length 7 stands for single precision.
      if (desc.Scale == 255 || desc.Scale == 0 || desc.Length == 0)
        return desc.Length == 7 ? floats(-3.4e38, 3.4e38) : floats(-1.79e308, 1.79e308);
      // The largest number with the given digits: length 5 and scale 2 give 10^3 - 10^-2 = 999.99.
      const double hi = std::pow(10.0, desc.Length - desc.Scale) - std::pow(10.0, -desc.Scale);
      if (auto* f = dynamic_cast<TFloatField*>(&field)) f->SetPrecision(desc.Length);
      return floats(-hi, hi);
    }
    case dtCurrency: {
      // Money is a 64-bit integer counted in ten-thousandths, so its limit is 9223372036854775807
      // / 10000. Length 10 is the 32-bit kind with the same four decimals.
      if (IsCompactEdition(ServerMajorVer()) || desc.Length == 19)
        return floats(-922337203685477.5808, 922337203685477.5807);
      if (desc.Length == 10) return floats(-214748.3648, 214748.3647);
      return;
    }
    default: return;  // unsigned 64-bit: the host's largeint field holds what it can
  }
}

bool TMSDataSetService::DetectCanModify() {
  // Rows of a static cursor cannot be changed. The record set is tested first because
  // GetCursorType asserts that there is one.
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
  // User-defined types travel as their raw bytes. This mapping goes one way, as GetFieldType in
  // this class adds only XML.
  if (fieldType == ftUDT) return dtBlob;
  return TCustomMSFieldTypeMap::GetDataType(fieldType, subDataType);
}

// ---------------------------------------------------------------- cursor setup

bool TCustomMSDataSetService::GetCursorUpdate() const {
  TKXRecordSet* rs = DataSet().IRecordSet();
  Variant v;
  // A missing record set or property counts as not updatable, which sends a base table refresh to
  // the SELECT.
  return rs && rs->GetProp(prCursorUpdate, v) && v.AsBoolean();
}

String TCustomMSDataSetService::GetDatabase() const {
  Variant v;
  return GetIConnection()->GetProp(propDatabase, v) ? v.AsString() : String();
}

// Runs after the inherited setup and replaces the precision only while it is still 15, so a value
// chosen by the application survives unless it is that number. A decimal column of length 9 goes
// from 15 to 9.
void TCustomMSDataSetService::InitCursor() {
  TYKDataSetService::InitCursor();
  TCustomYKDataSet& ds = DataSet();
  constexpr int kDefaultFloatPrecision = 15;
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    auto* f = dynamic_cast<TFloatField*>(ds.Fields().Fields(i));
    const TKXFieldDesc* d = f && f->FieldKind() == fkData ? ds.DescOf(*f) : nullptr;
    if (d && f->Precision() == kDefaultFloatPrecision && (d->DataType == dtFloat || d->DataType == dtCurrency) &&
        d->Length > 0)
      f->SetPrecision(d->Length);
  }
}

void TMSDataSetService::InitCursor() {
  TCustomMSDataSetService::InitCursor();
  TCustomYKDataSet& ds = DataSet();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    if (f->FieldKind() != fkData || f->DataType() != ftXML) continue;
    auto* xml = dynamic_cast<TMSXMLField*>(f);
    // Every data field of type ftXML must be a TMSXMLField here, or the schema collection has
    // nowhere to go.
    RTL_ASSERT(xml != nullptr, kUnit);
    if (const auto* d = dynamic_cast<const TSqlFieldDesc*>(ds.DescOf(*xml)))
      xml->SetSchemaCollection(d->XMLSchemaCollectionName, d->XMLSchemaCollectionCatalogName,
                               d->XMLSchemaCollectionSchemaName);
  }
}

namespace {
// The alias of the field's table and a ".", when it has one.
String AliasPrefix(const TKXFieldDesc& desc) {
  return desc.TableInfo && !desc.TableInfo->TableAlias.empty() ? desc.TableInfo->TableAlias + u"." : String();
}
}  // namespace

// Mode 0 writes nothing, 2 puts the base table in front, 3 puts the alias in front, and other
// modes give the column alone. With alias o, a column ID becomes o.ID in mode 3. An expression
// without a base table keeps the bare column name.
void TCustomMSDataSetService::SetFieldOrigin(TField& field, const TKXFieldDesc& desc) {
  const int mode = DataSet().Options().FieldOrigins();
  if (field.FieldKind() != fkData || mode == 0) return;
  String origin = MSSQLInfo.NormalizeName(desc.ActualName.empty() ? desc.Name : desc.ActualName, false);
  if (mode == 2) {
    const auto* sql = dynamic_cast<const TSqlFieldDesc*>(&desc);
    const String table = sql ? TSqlRecordSet::GenerateTableName(sql->BaseCatalogName, sql->BaseSchemaName,
                                                                sql->BaseTableName, GetDatabase())
                             : String();
    if (!table.empty()) origin = table + u"." + origin;
  } else if (mode == 3) {
    origin = AliasPrefix(desc) + origin;
  }
  field.SetOrigin(origin);
}

void TMSDataSetService::SetFieldOrigin(TField& field, const TKXFieldDesc& desc) {
  auto* table = dynamic_cast<TCustomMSTable*>(&DataSet());
  const int mode = DataSet().Options().FieldOrigins();
  // Only table components take the short way below, which uses the component's own table name
  // instead of the server's description. With table Orders, field ID and mode 2 the origin is
  // Orders.ID.
  if (!table || field.FieldKind() != fkData || mode == 0) return TCustomMSDataSetService::SetFieldOrigin(field, desc);
  String origin = field.FieldName();
  if (mode == 2 && !table->TableName().empty()) origin = table->TableName() + u"." + origin;
  if (mode == 3) origin = AliasPrefix(desc) + origin;
  field.SetOrigin(origin);
}

// Reads the column defaults from the server's metadata and stores them as text in the matching
// fields. Nothing happens unless the option is on and both an updating table and a connection are
// known.
void TCustomMSDataSetService::FillFieldsDefaultValues() {
  TCustomYKDataSet& ds = DataSet();
  const TKXTableInfo* updating = ds.UpdatingTableInfo();
  if (!ds.Options().DefaultValues() || !updating || !ds.Connection()) return;
  TYKMetaData meta;
  meta.SetConnection(ds.Connection());
  meta.SetMetaDataKind(u"columns");
  // Name parts are counted from the end, since leading ones may be missing: Sales.dbo.[Orders]
  // gives database Sales, schema dbo and table Orders, while Orders alone gets schema dbo. Quotes
  // are removed because the metadata holds bare names.
  std::vector<String> parts = MSSQLInfo.SplitNameParts(updating->TableName);
  for (String& p : parts) p = MSSQLInfo.UnQuote(p);
  const String table = parts.empty() ? String() : parts.back();
  String schema = parts.size() >= 2 ? parts[parts.size() - 2] : String();
  const String database = parts.size() >= 3 ? parts[parts.size() - 3] : String();
  if (schema.empty()) schema = u"dbo";
  TStringList restrictions;
  restrictions.Add(u"TABLE_CATALOG=" + database);
  restrictions.Add(u"TABLE_SCHEMA=" + schema);
  restrictions.Add(u"TABLE_NAME=" + table);
  meta.SetRestrictions(restrictions);
  meta.Open();
  const String decimal(1, kDecimalSeparator);
  for (meta.First(); !meta.Eof(); meta.Next()) {
    const TField* def = meta.FieldByName(u"DEFAULT_VALUE");
    if (def->IsNull()) continue;
    const String column = meta.FieldByName(u"COLUMN_NAME")->AsString();
    TField* f = ds.FindField(column);
    // The metadata lists the whole table, so columns the dataset did not select are skipped.
    if (!f || !ds.DescOf(*f)) continue;
    String text = def->AsString();
    // Adds the braces of the client's GUID text: ('ABC') becomes ('{ABC}'). A call such as
    // (newid()) contains no quotes and passes unchanged.
    if (f->DataType() == ftGuid && text.find(u'{') == String::npos)
      text = StringReplaceAll(StringReplaceAll(text, u"('", u"('{"), u"')", u"}')");
    // The older behaviour wants plain values instead of server expressions: a boolean default of 0
    // or ((0)) turns into False and any other text into True.
    if (DefaultExpressionOldBehavior) {
      if (f->DataType() == ftBoolean)
        text = text == u"0" || text == u"((0))" ? u"False" : u"True";
      else if (f->DataType() == ftFloat || f->DataType() == ftBCD || f->DataType() == ftFMTBcd)
        text = StringReplaceAll(text, u".", decimal);
    }
    f->SetDefaultExpression(text);
  }
  meta.Close();
}

// Fetches what a client needs to open a FILESTREAM blob. The statement is generated first because
// its parameter list is used to fill the query, and the results are copied out before the query
// closes.
void TCustomMSDataSetService::GetFilestreamContext(const String& fieldName, String& pathName, Variant& context) {
  TCustomYKDataSet& ds = DataSet();
  TYKDataSetUpdater& u = Updater();
  const String sql = MSGenerator().GenerateSelectFilestreamContextSQL(fieldName);
  u.CheckUpdateQuery(stCustom);
  auto* q = dynamic_cast<TCustomYKDataSet*>(u.UpdateQuery());
  RTL_ASSERT(q != nullptr, kUnit);
  TInternalConnection hold(*ds.Connection());
  q->SetSQLText(sql);
  for (int i = 0; i < q->Params().Count(); ++i) {
    TYKParam& p = *q->Params()[i];
    for (const TYKGenParam& g : MSGenerator().Params())
      if (SameText(g.Name, p.Name()) && g.Field) {
        // Auto-increment describes a field, not a value to send, so the parameter is typed as a
        // plain integer.
        p.SetDataType(g.Field->DataType() == ftAutoInc ? ftInteger : g.Field->DataType());
        // Where the condition asks for the row as it was read, the old value is sent, so an edited
        // key still finds its row.
        p.SetValue(g.Old ? g.Field->OldValue() : g.Field->Value());
      }
  }
  q->Open();
  // Closes the query on each way out, including the exceptions below. Errors from Close are
  // swallowed because an exception leaving a destructor would end the program.
  struct TCloser {
    TCustomYKDataSet* Q;
    ~TCloser() {
      try {
        Q->Close();
      } catch (...) {
      }
    }
  } closer{q};
  // IsEmpty must come first, as there is no row to read otherwise. A missing row and a blob that
  // is Null are reported alike.
  if (q->IsEmpty() || q->Fields().Fields(0)->IsNull()) throw Exception(Format(SWrongBlob, {fieldName}));
  // The server returns Null here when no transaction is open, so the caller must have started one.
  if (q->Fields().Fields(1)->IsNull()) throw Exception(SEmptyFSTransactionContext);
  pathName = q->Fields().Fields(0)->AsString();
  context = q->Fields().Fields(1)->Value();
}

// ---------------------------------------------------------------- XML export

void TCustomMSDataSetService::WriteFieldXMLAttributeType(const TField& field, const TKXFieldDesc* desc,
                                                         TXMLAttributes& attrs) {
  TYKDataSetService::WriteFieldXMLAttributeType(field, desc, attrs);
  const auto* d = dynamic_cast<const TSqlFieldDesc*>(desc);
  // A description that is not a TSqlFieldDesc has no catalog, schema or row version to add, so the
  // inherited attributes stand alone.
  if (!d) return;
  if (!d->BaseCatalogName.empty()) attrs.emplace_back(u"rs:basecatalog", d->BaseCatalogName);
  if (!d->BaseSchemaName.empty()) attrs.emplace_back(u"rs:baseschema", d->BaseSchemaName);
  if (d->IsTimestamp) attrs.emplace_back(u"rs:rowver", u"true");
}

void TCustomMSDataSetService::WriteFieldXMLDataType(const TField& field, const TKXFieldDesc* desc,
                                                    TXMLAttributes& attrs) {
  TYKDataSetService::WriteFieldXMLDataType(field, desc, attrs);
  // XML forbids the same attribute twice on an element, so the list is searched before
  // rs:maybenull is added. Only identity columns get it here, as the server does not allow Null in
  // them.
  const bool said = std::any_of(attrs.begin(), attrs.end(), [](const auto& a) { return a.first == u"rs:maybenull"; });
  if (!said && desc && desc->IsAutoIncrement && (!field.Required() || field.ReadOnly()))
    attrs.emplace_back(u"rs:maybenull", u"false");
}
