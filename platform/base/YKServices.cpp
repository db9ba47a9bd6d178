/*
 * Turns the edits of a dataset into SQL, runs it and brings the results back into the current
 * record; it also counts rows, refreshes them and exports the dataset as ADO rowset XML. The
 * service holds a generator and an updater, which Init creates before either can be used. The
 * generator writes text with :name markers and notes in params_ which field, old or current, each
 * marker stands for. The updater asks for that text, or takes the user's own, and fills the
 * markers by name. The generator's list is shared state that lasts until its next Clear, so text
 * must be bound before other text is generated.
 */
#include "base/YKServices.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <set>
#include <string>

#include "base/YKDataSet.h"

namespace {

constexpr const char16_t* kUnit = u"YKServices";
// Stands before a marker name when the value bound is the field's old one. MarkerValue also looks
// for it in user SQL, so both sides depend on the same spelling.
const String kOldPrefix = u"Old_";

// Only ASCII letters and the underscore count, so a name that starts with an accented letter is
// not a valid marker name.
bool IsMarkerStart(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool IsMarkerChar(char16_t c) {
  return IsMarkerStart(c) || (c >= u'0' && c <= u'9') || c == u'@' || c == u'#' || c == u'$';
}

// The name a field's value travels under.
String MarkerNameOf(const TField& field) {
  // A name that cannot stand as a marker gives way to the field number: a field "Order No" with
  // number 3 travels as P3. MarkerValue can resolve P3 only through the generator's list, as no
  // field has to bear that name.
  return IsValidMarkerName(field.FieldName()) ? field.FieldName() : u"P" + IntToStr(field.FieldNo());
}

const TSQLInfo& DefaultSQLInfo() {
  // Built on first use and kept until the program ends, so the reference handed out stays valid.
  static const TSQLInfo info;
  return info;
}

}  // namespace

bool IsValidMarkerName(const String& name) {
  // The empty test has to come first, since name[0] is read right after it.
  if (name.empty() || !IsMarkerStart(name[0])) return false;
  for (char16_t c : name)
    if (!IsMarkerChar(c)) return false;
  return true;
}

// Cuts at each separator and trims the pieces. Empty pieces are kept: "a; b;" gives "a", "b" and
// "", and an empty list gives one empty piece, so callers have to deal with empty names
// themselves.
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
  // The command gets its connection and the text first, because ParamsInfo, read below, describes
  // the markers found in that text.
  command.SetConnection(connection.IConnection());
  command.SetSQL(text);
  String sql;
  size_t at = 0;
  for (const TKXParamInfo& info : command.ParamsInfo()) {
    // Copies the text between two markers and puts the connection's own marker in place of each.
    // The positions index the text passed in, not sql, so the copying must go on from text even
    // when the new markers differ in length.
    sql += text.substr(at, info.StartPosition - at) + connection.ParamMarker(info.ParamName);
    at = info.EndPosition;
  }
  sql += text.substr(at);
  // The SQL is set again only if a marker really changed. Binding waits until after this, so that
  // bind sees the parameters of the final text.
  if (sql != text) command.SetSQL(sql);
  for (const auto& p : command.Params()) bind(*p);
}

int MarkerDataType(TFieldType type, const Variant& value) {
  // A known field type wins. Without one the type is taken from the value itself, and a Null or
  // empty value leaves it unknown because there is nothing to derive it from.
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

// Starts from empty buffers and an empty parameter list, so after the call Params() describes this
// statement alone. An empty result means there is nothing to execute, as for an update without
// changed fields.
String TYKSQLGenerator::GenerateSQL(TStatementType kind) {
  Clear();
  switch (kind) {
    case stInsert: GenerateInsertSQL(); break;
    case stUpdate: GenerateUpdateSQL(); break;
    case stDelete: GenerateDeleteSQL(); break;
    case stLock: GenerateLockSQL(); break;
    case stRefresh:
      // With FullRefresh the dataset's own query is run again, narrowed to one row; otherwise only
      // columns of the updating table are selected.
      FService.DataSet().Options().FullRefresh() ? GenerateFullRefreshSQL() : GenerateRefreshSQL();
      break;
    case stRefreshQuick: GenerateRefreshQuickSQL(); break;
    case stRefreshCheckDeleted: GenerateCheckDeletedSQL(); break;
    default: RTL_ASSERT(false, kUnit);
  }
  // The header decides whether there is a statement at all; a footer without a header is not
  // returned.
  return FHeaderSB.empty() ? String() : FHeaderSB + FFooterSB;
}

const TKXFieldDesc* TYKSQLGenerator::DescOf(const TField& field) const { return FService.DataSet().DescOf(field); }

String TYKSQLGenerator::QuoteField(const TField& field) const {
  const TKXFieldDesc* d = DescOf(field);
  // The column's name in the table goes before the name it has in the result, because an alias
  // from the SELECT list is unknown to an INSERT or UPDATE on the table.
  return QuoteName(d && !d->ActualName.empty() ? d->ActualName : field.FieldName());
}

bool TYKSQLGenerator::QuoteNames() const { return FService.DataSet().Options().QuoteNames(); }

String TYKSQLGenerator::QuoteName(const String& plain) const {
  return FService.SQLInfo().QuoteIfNeed(plain, QuoteNames());
}

String TYKSQLGenerator::NormalizeName(const String& name) const {
  return FService.SQLInfo().NormalizeName(Trim(name), QuoteNames());
}

// The name comes from UpdatingTableName already normalized, so it must not be quoted again.
// Statements that need a table stop here with an error if none is known.
String TYKSQLGenerator::QuotedTable() const {
  String t = FService.UpdatingTableName();
  if (t.empty()) DatabaseError(u"Updating table is not defined", &FService.DataSet());
  return t;
}

String TYKSQLGenerator::ParamMarker(const TField& field, bool old, TParamType type) {
  // The prefix keeps the two values of one field apart: a changed key gives SET ID = :ID together
  // with WHERE ID = :Old_ID, and each marker binds its own value.
  return AddParamMarker(old ? kOldPrefix + MarkerNameOf(field) : MarkerNameOf(field), &field, old, type);
}

// Registers a marker once per name, ignoring case, and returns its text. A second use shares the
// first entry with its field and old flag; if the second use asks for another direction, the entry
// becomes ptInputOutput, so that one parameter serves both.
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
    // A field is left out only if it is known to belong to another table. One without table
    // information stays in, as do all the others when no updating table is known.
    if (table && d->TableInfo && d->TableInfo != table) continue;
    out.push_back(f);
  }
  return out;
}

// Finds the fields that identify a row, in three steps: the list set on the dataset, then columns
// marked as key or identity, then all comparable ones. The order of the result matters, since
// PerformRefreshQuick matches key values by position.
std::vector<TField*> TYKSQLGenerator::KeyFields() const {
  TCustomYKDataSet& ds = FService.DataSet();
  std::vector<TField*> out;
  if (!ds.KeyFields().empty()) {
    for (const String& name : SplitList(ds.KeyFields(), u';')) {
      String n = Trim(name);
      // Skips the empty pieces SplitList returns, as for the end of "ID;".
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
    // Blobs are left out because the condition compares with "=", which many servers do not accept
    // for long data.
    if (f->FieldKind() != fkData || !d || d->Hidden || d->IsBlob()) continue;
    if (table && d->TableInfo && d->TableInfo != table) continue;
    out.push_back(f);
  }
  return out;
}

// Decides whether a field goes into the statement. For an insert that depends on its having a
// value, for an update on the current value differing from the old one, unless UpdateAllFields
// takes in unchanged fields too.
bool TYKSQLGenerator::FieldIsChanged(const TField& field, TStatementType kind) const {
  TCustomYKDataSet& ds = FService.DataSet();
  // InsertAllSetFields: a field set to Null goes in as NULL rather than as the default.
  if (kind == stInsert)
    return !field.IsNull() || (ds.Options().InsertAllSetFields() && !ds.CachedUpdates() && ds.FieldAssigned(field));
  return ds.Options().UpdateAllFields() || !VarSameContent(field.Value(), field.OldValue());
}

void TYKSQLGenerator::AddFieldToCondition(String& condition, const TField& field, TStatementType kind) {
  if (!condition.empty()) condition += u" AND ";
  // Posting compares the row as it was read; inserting and refreshing the row as it is.
  const bool old = kind != stInsert && kind != stRefresh;
  const Variant v = old ? field.OldValue() : field.Value();
  // In SQL a comparison "= NULL" is never true, so a null value is written as IS NULL. It then
  // gets no marker and no entry in params_.
  condition += QuoteField(field) + (v.IsNull() || v.IsEmpty() ? u" IS NULL" : u" = " + ParamMarker(field, old));
}

// Joins one comparison per key field with AND. It raises an error rather than leave the condition
// empty, since an UPDATE or DELETE without one would touch the whole table. The kind
// stRefreshQuick is refused here before any key is looked at.
void TYKSQLGenerator::GenerateConditions(String& condition, TStatementType kind) {
  if (kind == stRefreshQuick) DatabaseError(u"Timestamp field required", &FService.DataSet());
  const std::vector<TField*> keys = KeyFields();
  if (keys.empty()) DatabaseError(u"No key fields", &FService.DataSet());
  for (TField* f : keys) AddFieldToCondition(condition, *f, kind);
}

void TYKSQLGenerator::GenerateInsertSQL() {
  for (TField* f : UpdatableFields()) {
    if (!FieldIsChanged(*f, stInsert)) continue;
    // Both lists grow in the same pass, so the n-th column and the n-th marker belong to the same
    // field.
    if (!FFldSB.empty()) FFldSB += u", ", FFldParamSB += u", ";
    FFldSB += QuoteField(*f);
    FFldParamSB += ParamMarker(*f, false);
  }
  FHeaderSB = u"INSERT INTO " + QuotedTable();
  // With Name set and Qty null the text becomes (Name) VALUES (:Name), leaving Qty to its server
  // default. If no field has a value, DEFAULT VALUES still inserts a row, as an empty column list
  // would not be valid SQL.
  FHeaderSB += FFldSB.empty() ? String(u" DEFAULT VALUES")
                              : u"\n  (" + FFldSB + u")\nVALUES\n  (" + FFldParamSB + u")";
}

void TYKSQLGenerator::GenerateUpdateSQL() {
  for (TField* f : UpdatableFields()) {
    if (!FieldIsChanged(*f, stUpdate)) continue;
    if (!FFldSB.empty()) FFldSB += u", ";
    FFldSB += QuoteField(*f) + u" = " + ParamMarker(*f, false);
  }
  // Leaving before GenerateConditions also keeps params_ empty. PerformSQL takes that as a sign
  // that nothing ran and does not raise the strict update error for zero rows.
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
  // Reads the whole row found by its old key values, which PerformLock then compares with the old
  // values of the record.
  FHeaderSB = u"SELECT * FROM " + QuotedTable() + u"\nWHERE\n  " + FCondSB;
}

String TYKSQLGenerator::GenerateRefreshSQLSelectPart() {
  String list;
  TCustomYKDataSet& ds = FService.DataSet();
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (f->FieldKind() != fkData || !d || d->Hidden) continue;
    // Follows the same rule as UpdatableFields, but read-only and identity columns are included,
    // since the server may have set them.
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

void TYKSQLGenerator::GenerateFullRefreshSQL() {
  TCustomYKDataSet& ds = FService.DataSet();
  GenerateConditions(FCondSB, stRefresh);
  // Puts the key condition into the dataset's own query, so columns from joined tables and
  // expressions are refreshed as well.
  FHeaderSB = AddWhereCondition(ds.FinalSQLText(), FCondSB, ds.Macros().ParserClass());
}

void TYKSQLGenerator::GenerateRefreshQuickSQL() {
  TCustomYKDataSet& ds = FService.DataSet();
  GenerateConditions(FCondSB, stRefreshQuick);
  FHeaderSB = AddWhereCondition(ds.FinalSQLText(), FCondSB, ds.Macros().ParserClass());
}

void TYKSQLGenerator::GenerateCheckDeletedSQL() {
  // The result's own column names: the key values as the dataset's rows hold them.
  TCustomYKDataSet& ds = FService.DataSet();
  String list;
  // PerformRefreshQuick reads the answer by column position, so this list has to keep the order of
  // KeyFields.
  for (TField* f : KeyFields()) list += (list.empty() ? u"" : u", ") + QuoteName(f->FieldName());
  if (list.empty()) DatabaseError(u"No key fields", &ds);
  // The query becomes a derived table. Its ORDER BY is removed because servers such as SQL Server
  // reject one there, and order has no use in a test for presence.
  FHeaderSB = u"SELECT " + list + u" FROM (" + RemoveOrderBy(ds.FinalSQLText(), ds.Macros().ParserClass()) + u") q";
}

String TYKSQLGenerator::GenerateRecCountSQL(bool /*useBaseSQL*/) {
  // Also drops markers of an earlier statement, which MarkerValue would otherwise find before the
  // dataset's own parameters of the same name.
  Clear();
  FHeaderSB = u"SELECT COUNT(*) FROM (" + FService.DataSet().FinalSQLText() + u") q";
  return FHeaderSB;
}

namespace {
// "a, b DESC; c" -> "[a], [b] DESC, [c]": each name quoted, ASC/DESC kept.
String QuotedOrderList(const TSQLInfo& info, const String& list, bool quoteNames) {
  String out;
  String names = list;
  // Semicolons and commas both separate names, so they are made the same before the list is split.
  for (char16_t& c : names)
    if (c == u';') c = u',';
  for (const String& piece : SplitList(names, u',')) {
    String item = Trim(piece), suffix;
    for (const char16_t* dir : {u" DESC", u" ASC"}) {
      const String d = dir;
      // The comparison includes the blank before the word. "Name desc" ends in " desc" and becomes
      // Name with the suffix " DESC", while a column called just "desc" is shorter than the suffix
      // and stays a name.
      if (item.size() > d.size() && SameText(item.substr(item.size() - d.size()), d)) {
        suffix = d;
        item = Trim(item.substr(0, item.size() - d.size()));
        break;
      }
    }
    if (item.empty()) continue;
    if (!out.empty()) out += u", ";
    out += info.NormalizeName(item, quoteNames) + suffix;
  }
  return out;
}
}  // namespace

String TYKSQLGenerator::GenerateTableSQL(const String& tableName, const String& orderFields) {
  const TSQLInfo& info = FService.SQLInfo();
  String sql = u"SELECT * FROM " + NormalizeName(tableName);
  const String order = QuotedOrderList(info, orderFields, QuoteNames());
  if (!order.empty()) sql += u"\nORDER BY " + order;
  return sql;
}

String TYKSQLGenerator::GenerateEmptyTableSQL(const String& tableName) {
  // Removes the rows with DELETE and no condition; the table itself remains.
  return u"DELETE FROM " + NormalizeName(tableName);
}

// ---------------------------------------------------------------- updater

namespace {

// The text a row's key values make, one piece per value (null apart from any text).
String KeyText(const std::vector<Variant>& values) {
  // Each text is enclosed by two control characters so that neighbours cannot run together:
  // "ab","c" and "a","bc" give different keys. A null has a mark of its own and so differs from an
  // empty string.
  String key;
  for (const Variant& v : values) key += v.IsNull() || v.IsEmpty() ? String(u"\x01") : u"\x02" + v.AsString() + u'\x03';
  return key;
}

// Accepts an optional sign, digits and at most one point: "-1.5" and ".5" pass, "-", "1e5" and an
// empty text do not.
bool IsDigitText(const String& s) {
  if (s.empty()) return false;
  size_t i = s[0] == u'-' || s[0] == u'+' ? 1 : 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= u'0' && s[i] <= u'9') digits = true;
    else if (s[i] == u'.' && !point) point = true;
    else return false;
  }
  return digits;
}

}  // namespace

TYKDataSetUpdater::TYKDataSetUpdater(TYKDataSetService& service) : FService(service) {}
TYKDataSetUpdater::~TYKDataSetUpdater() = default;

// Finds the value for a marker by name and reports its type. Generated markers come first, as only
// their entries tell old from current; then come fields of the current row, then the dataset's
// parameters. With rowValues false the fields are skipped, which suits queries over the whole
// dataset. An unknown name yields Null with ftUnknown.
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
    // A field whose full name is "Old_ID" has been tried by now. Only then is the prefix cut off
    // and the old value of ID used. The size test leaves out a bare prefix, which would name no
    // field.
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

void TYKDataSetUpdater::SetDefaultParamType(TYKParam& param) const {
  if (param.ParamType() == ptUnknown) param.SetParamType(ptInput);
}

bool TYKDataSetUpdater::LockCompare(const Variant& a, const Variant& b) const {
  try {
    return VarSameContent(a, b);
  } catch (const EVariantError&) {
    return false;  // values of kinds that do not compare are not the same
  }
}

// Turns a column default as the server writes it into a value, if it is a plain literal. "((5))"
// loses its parentheses and gives 5, and "(N'it''s')" gives the text it's. Anything else, such as
// "getdate()", returns false and leaves value untouched.
bool TYKDataSetUpdater::GetDefaultExpressionValue(const String& expression, Variant& value) {
  String e = Trim(expression);
  while (e.size() >= 2 && e.front() == u'(' && e.back() == u')') e = Trim(e.substr(1, e.size() - 2));
  if (e.size() >= 3 && (e[0] == u'N' || e[0] == u'n') && e[1] == u'\'') e = e.substr(1);
  if (e.size() >= 2 && e.front() == u'\'' && e.back() == u'\'') {
    String text;
    for (size_t i = 1; i + 1 < e.size(); ++i) {
      text += e[i];
      // The test against the size keeps the closing quote out of a pair: a quote just before it is
      // taken as a character by itself.
      if (e[i] == u'\'' && i + 2 < e.size() && e[i + 1] == u'\'') ++i;  // '' stands for '
    }
    value = Variant(text);
    return true;
  }
  if (!IsDigitText(e)) return false;
  // At most 18 characters are read as an integer. An int64 holds any 18-digit number, so stoll
  // cannot overflow; longer numbers and those with a point go through double.
  if (e.find(u'.') == String::npos && e.size() < 19) {
    value = Variant(int64_t(std::stoll(StringToUtf8(e))));
    return true;
  }
  value = Variant(std::strtod(StringToUtf8(e).c_str(), nullptr));
  return true;
}

// Builds a command for the record set classes, apart from the cached update queries. Values are
// looked up while binding, so the generator must still hold the list that belongs to this text.
std::unique_ptr<TKXCommand> TYKDataSetUpdater::MakeCommand(const String& text, bool rowValues) {
  TCustomYKDataSet& ds = FService.DataSet();
  TCustomYKConnection* c = ds.Connection();
  RTL_ASSERT(c != nullptr && c->IConnection() != nullptr, kUnit);
  std::unique_ptr<TKXCommand> cmd = c->GetICommandClass()();
  BindMarkers(*cmd, text, *c, [this, rowValues](TKXParam& p) {
    TFieldType type = ftUnknown;
    p.SetValue(MarkerValue(p.Name, type, rowValues));
    p.DataType = MarkerDataType(type, p.Value());
    for (const TYKGenParam& g : FService.SQLGenerator().Params())
      if (SameText(g.Name, p.Name) && g.ParamType != ptInput) p.Direction = pdInputOutput;
  });
  return cmd;
}

// ---- update queries ----

void TYKDataSetUpdater::CheckUpdateQuery(TStatementType kind) {
  // One query per statement kind is created on first need and then kept. Fetching everything lets
  // RecordCount give the full number of rows once the query is open.
  if (!queries_[kind]) {
    TCustomYKConnection* c = FService.DataSet().Connection();
    RTL_ASSERT(c != nullptr, kUnit);
    std::unique_ptr<TCustomYKDataSet> q = c->CreateDataSet();
    RTL_ASSERT(q != nullptr, kUnit);
    q->SetFetchAll(true);
    queries_[kind] = std::move(q);
  }
  // The helpers below work on updateQuery_, so this has to run before text, parameters or
  // execution are touched.
  updateQuery_ = queries_[kind].get();
}

void TYKDataSetUpdater::SetUpdateQuery(TStatementType kind, std::unique_ptr<TComponent> query) {
  // Takes ownership and replaces the query held for this kind. CheckUpdateQuery finds it there
  // later and creates none of its own; a null pointer makes it create one again.
  queries_[kind] = std::move(query);
  updateQuery_ = queries_[kind].get();
}

TCustomYKSQL* TYKDataSetUpdater::UpdateSQLQuery() const { return dynamic_cast<TCustomYKSQL*>(updateQuery_); }
TCustomYKDataSet* TYKDataSetUpdater::UpdateDataSetQuery() const {
  return dynamic_cast<TCustomYKDataSet*>(updateQuery_);
}

TYKParams& TYKDataSetUpdater::UpdateQueryParams() const {
  if (TCustomYKSQL* sql = UpdateSQLQuery()) return sql->Params();
  TCustomYKDataSet* q = UpdateDataSetQuery();
  RTL_ASSERT(q != nullptr, kUnit);
  return q->Params();
}

namespace {
void SetQueryText(TComponent* query, const String& text) {
  if (auto* sql = dynamic_cast<TCustomYKSQL*>(query)) return sql->SQL().SetText(text);
  auto* q = dynamic_cast<TCustomYKDataSet*>(query);
  RTL_ASSERT(q != nullptr, kUnit);
  // The open result belongs to the old text, so it is closed before the new text goes in.
  if (q->Active()) q->Close();
  q->SetSQLText(text);
}
}  // namespace

// Gives each parameter of the update query its direction, type and value. Direction comes from the
// generator's list and stays ptUnknown for markers in user SQL, since the list is then empty.
void TYKDataSetUpdater::FillUpdateQueryParams(TYKParams& params, bool rowValues) {
  const std::vector<TYKGenParam>& generated = FService.SQLGenerator().Params();
  for (int i = 0; i < params.Count(); ++i) {
    TYKParam& p = *params[i];
    TFieldType type = ftUnknown;
    const Variant value = MarkerValue(p.Name(), type, rowValues);
    TParamType given = ptUnknown;
    for (const TYKGenParam& g : generated)
      if (SameText(g.Name, p.Name())) given = g.ParamType;
    p.SetParamType(given);
    // If the direction is not to be used as it is, it is reset to unknown so that
    // SetDefaultParamType can choose; that method changes nothing but ptUnknown.
    if (!UseParamType(p)) {
      p.SetParamType(ptUnknown);
      SetDefaultParamType(p);
    }
    if (type == ftUnknown && !value.IsNull() && !value.IsEmpty()) type = VarTypeToDataType(value.Deref().VarType());
    if (type == ftUnknown || ParamDataTypeOf(type) == dtUnknown) type = ftString;  // a Null of no known type
    p.SetDataType(type);
    p.SetValue(value);
  }
}

// Runs the current update query and sets rowsAffected_. Opening counts the rows returned,
// executing the rows changed, where a negative count becomes 0. A TCustomYKSQL has no result to
// open and is executed in both cases.
void TYKDataSetUpdater::ExecuteUpdateQuery(bool open) {
  if (TCustomYKSQL* sql = UpdateSQLQuery()) {
    sql->Execute();
    rowsAffected_ = std::max<int64_t>(sql->RowsAffected(), 0);
    return;
  }
  TCustomYKDataSet* q = UpdateDataSetQuery();
  RTL_ASSERT(q != nullptr, kUnit);
  if (open) {
    if (q->Active()) q->Close();
    q->Open();
    rowsAffected_ = q->RecordCount();
  } else {
    q->Execute();
    rowsAffected_ = std::max<int64_t>(q->RowsAffected(), 0);
  }
}

void TYKDataSetUpdater::WriteBackParams(const TYKParams& params, bool generated) {
  TCustomYKDataSet& ds = FService.DataSet();
  if (generated) {
    for (const TYKGenParam& g : FService.SQLGenerator().Params()) {
      // Pure inputs have nothing to bring back, and an old value must not land in the field as its
      // current one.
      if (!g.Field || g.ParamType == ptInput || g.Old) continue;
      if (const TYKParam* p = params.FindParam(g.Name)) ds.WriteField(*g.Field, p->Value());
    }
    return;
  }
  // For user SQL the link is by name alone: an output parameter goes to the field of the same
  // name, and only if the ReturnParams option asks for it.
  if (!ds.Options().ReturnParams()) return;
  for (int i = 0; i < params.Count(); ++i) {
    const TYKParam& p = *params[i];
    if (p.ParamType() != ptOutput && p.ParamType() != ptInputOutput) continue;
    if (const TField* f = ds.FindField(p.Name()); f && ds.DescOf(*f)) ds.WriteField(*f, p.Value());
  }
}

void TYKDataSetUpdater::ReadRowIntoRecord(TCustomYKDataSet& query) {
  TCustomYKDataSet& ds = FService.DataSet();
  for (int i = 0; i < query.Fields().Count(); ++i) {
    const TField* qf = query.Fields().Fields(i);
    if (qf->FieldKind() != fkData) continue;
    // Columns are matched by name. One without a counterpart, or whose field has no description in
    // the result, is passed over and the record keeps its value.
    if (TField* f = ds.FindField(qf->FieldName()); f && ds.DescOf(*f)) ds.WriteField(*f, qf->Value());
  }
}

int64_t TYKDataSetUpdater::PerformStatement(const String& userText, TStatementType kind) {
  TYKSQLGenerator& gen = FService.SQLGenerator();
  // Cleared even when the user's text is used, so that markers of the previous statement cannot
  // supply values for it.
  gen.Clear();
  const String text = userText.empty() ? gen.GenerateSQL(kind) : userText;
  // Reset ahead of the early return, so an empty statement does not leave the count of an earlier
  // one behind.
  rowsAffected_ = 0;
  if (text.empty()) return 0;
  CheckUpdateQuery(kind);
  SetUpdateQueryOptions(kind);
  SetQueryText(updateQuery_, text);
  TYKParams& params = UpdateQueryParams();
  FillUpdateQueryParams(params, true);
  TCustomYKDataSet& ds = FService.DataSet();
  // The handler gets the parameters once they are filled and before they are sent. Calling it
  // earlier would let FillUpdateQueryParams overwrite what it sees.
  ds.DoBeforeUpdateExecute(StatementKinds(kind), params);
  ExecuteUpdateQuery(false);
  ds.DoAfterUpdateExecute(StatementKinds(kind), params);
  WriteBackParams(params, userText.empty());
  return rowsAffected_;
}

void TYKDataSetUpdater::PerformSQL(TStatementType kind) {
  TCustomYKDataSet& ds = FService.DataSet();
  // The stored row is checked before it is written. PerformLock generates its own SELECT with its
  // own markers, so it has to finish before PerformStatement starts.
  if ((kind == stUpdate || kind == stDelete) && ds.LockMode() == lmOptimistic) PerformLock();
  const String user = ds.UserSQL(kind);
  const int64_t rows = PerformStatement(user, kind);
  // Tells an update that produced no statement from one that hit no rows. In the first case the
  // strict check and the refresh below are skipped.
  const bool ran = !user.empty() || !FService.SQLGenerator().Params().empty() || kind == stInsert;
  if (ran && (kind == stUpdate || kind == stDelete) && ds.Options().StrictUpdate() && rows != 1)
    DatabaseError(Format(u"Update failed. Found %d records", {static_cast<int>(rows)}), &ds);
  if (kind == stInsert) {
    Variant identity;
    const TKXRecordSet* rs = ds.IRecordSet();
    const TKXFieldDesc* d = rs ? rs->IdentityField() : nullptr;
    // The new identity must be in the record before the refresh below, whose condition uses the
    // current key values and could not find the new row without it.
    if (d && GetIdentityFieldValue(identity))
      if (TField* f = ds.FindField(d->Name); f && ds.DescOf(*f)) ds.WriteField(*f, identity);
  }
  if (ran && ((kind == stInsert && (ds.RefreshOptions() & roAfterInsert)) ||
              (kind == stUpdate && (ds.RefreshOptions() & roAfterUpdate))))
    PerformRefreshRecord();
}

// Runs text and returns an opened record set that the caller owns. All rows are fetched at once,
// so callers can go through them by index.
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

// Opens the row query for a lock or a refresh and returns it. The dataset stays owned by queries_
// and is reused, so callers close it when done but do not delete it.
TCustomYKDataSet& TYKDataSetUpdater::OpenUpdateQuery(TStatementType kind) {
  TCustomYKDataSet& ds = FService.DataSet();
  TYKSQLGenerator& gen = FService.SQLGenerator();
  gen.Clear();
  String text = ds.UserSQL(kind);
  if (text.empty()) text = gen.GenerateSQL(kind);
  CheckUpdateQuery(kind);
  SetUpdateQueryOptions(kind);
  TCustomYKDataSet* q = UpdateDataSetQuery();
  RTL_ASSERT(q != nullptr, kUnit);
  SetQueryText(q, text);
  FillUpdateQueryParams(q->Params(), true);
  ExecuteUpdateQuery(true);
  return *q;
}

bool TYKDataSetUpdater::PerformRefreshRecord() {
  TCustomYKDataSet& q = OpenUpdateQuery(stRefresh);
  const bool found = !q.IsEmpty();
  if (found) ReadRowIntoRecord(q);
  q.Close();
  return found;
}

// Reads the row again by its old key and compares it with what the record held when read. Returns
// false only if the row is gone and StrictUpdate is off; with it on, that is an error.
bool TYKDataSetUpdater::PerformLock() {
  TCustomYKDataSet& ds = FService.DataSet();
  TCustomYKDataSet* q = &OpenUpdateQuery(stLock);
  if (q->IsEmpty()) {
    q->Close();
    if (ds.Options().StrictUpdate()) DatabaseError(Format(u"Lock failed. Found %d records", {0}), &ds);
    return false;
  }
  bool same = true;
  // Stops at the first difference. Blobs, hidden columns and columns the dataset does not have
  // take no part in the comparison.
  for (int i = 0; i < q->Fields().Count() && same; ++i) {
    const TField* qf = q->Fields().Fields(i);
    const TField* f = qf->FieldKind() == fkData ? ds.FindField(qf->FieldName()) : nullptr;
    const TKXFieldDesc* d = f ? ds.DescOf(*f) : nullptr;
    if (!d || d->Hidden || d->IsBlob()) continue;
    same = LockCompare(qf->Value(), f->OldValue());
  }
  // With cmNone a difference is accepted silently. Otherwise it raises an error if the mode is
  // cmException or the record is being edited or inserted, and in other states the stored values
  // replace those in the record.
  if (!same && ds.CheckMode() != cmNone) {
    // A record being posted keeps the user's values: the change cannot be taken over.
    if (ds.CheckMode() == cmException || ds.State() == dsEdit || ds.State() == dsInsert) {
      // Closed by hand because DatabaseError leaves the method by exception and the query lives on
      // in queries_.
      q->Close();
      DatabaseError(u"Record was changed by another user", &ds);
    }
    ReadRowIntoRecord(*q);
  }
  q->Close();
  return true;
}

// Prepares a record for editing. A refresh asked for must find the row. Pessimistic mode then
// checks the row at once, whereas optimistic mode leaves that to PerformSQL when the change is
// posted.
void TYKDataSetUpdater::PrepareUpdate() {
  TCustomYKDataSet& ds = FService.DataSet();
  if ((ds.RefreshOptions() & roBeforeEdit) && !PerformRefreshRecord())
    DatabaseError(u"Refresh failed. Found 0 records", &ds);
  if (ds.LockMode() == lmPessimistic) PerformLock();
}

// Merges changed rows into the local data without reopening the dataset, and on request removes
// rows that are gone from the server. Rows are matched by the text of their key values, and the
// current row is restored at the end if it still exists.
void TYKDataSetUpdater::PerformRefreshQuick(bool checkDeleted) {
  TCustomYKDataSet& ds = FService.DataSet();
  TYKSQLGenerator& gen = FService.SQLGenerator();
  TKXRecordBuffer& data = ds.Data();
  gen.Clear();
  const String text = gen.GenerateSQL(stRefreshQuick);
  const std::vector<TField*> keys = gen.KeyFields();
  if (keys.empty()) DatabaseError(u"No key fields", &ds);
  std::vector<const TKXFieldDesc*> keyDescs;
  for (const TField* k : keys) keyDescs.push_back(ds.DescOf(*k));
  auto localKey = [&](const uint8_t* rec) {
    std::vector<Variant> v;
    // A key field without a description counts as Null, so the number of pieces in the key stays
    // the same on both sides.
    for (const TKXFieldDesc* d : keyDescs) v.push_back(d ? data.GetFieldValue(rec, *d) : Null());
    return KeyText(v);
  };
  std::map<String, int64_t> byKey;  // bookmark of each row the dataset holds
  for (int i = 0; i < data.RecordCount(); ++i) byKey[localKey(data.Record(i))] = data.Bookmark(i);
  // The position will move during the merge, so the current row is remembered by bookmark; 0
  // stands for no current row.
  const int64_t current = data.CurrentRecord() ? data.Bookmark(data.CurrentPosition()) : 0;

  // No row values are wanted here: a marker named like a field must not pick up the value of
  // whichever row happens to be current.
  std::unique_ptr<TKXRecordSet> rs = OpenQuery(text, false);
  TKXRecordBuffer& got = rs->Data();
  std::vector<std::pair<const TKXFieldDesc*, const TKXFieldDesc*>> columns;  // the dataset's, the answer's
  for (int i = 0; i < ds.Fields().Count(); ++i) {
    const TField* f = ds.Fields().Fields(i);
    const TKXFieldDesc* d = f->FieldKind() == fkData ? ds.DescOf(*f) : nullptr;
    // Only columns present on both sides are paired. The two descriptions differ because each
    // buffer has its own layout.
    if (const TKXFieldDesc* g = d ? got.FindField(f->FieldName()) : nullptr) columns.emplace_back(d, g);
  }
  for (int r = 0; r < got.RecordCount(); ++r) {
    const uint8_t* row = got.Record(r);
    std::vector<Variant> kv;
    for (const TField* k : keys) {
      const TKXFieldDesc* g = got.FindField(k->FieldName());
      kv.push_back(g ? got.GetFieldValue(row, *g) : Null());
    }
    std::unique_ptr<uint8_t[]> rec = data.AllocRecord();
    for (const auto& [d, g] : columns) PutFieldValue(data, rec.get(), *d, got.GetFieldValue(row, *g));
    auto at = byKey.find(KeyText(kv));
    // A known key overwrites its row in place; an unknown one is added after the last row.
    if (at != byKey.end() && data.SetToBookmark(at->second)) {
      data.UpdateItem(rec.get());
    } else {
      data.SetToEnd();
      data.InsertItem(rec.get());
    }
    // The smart pointer frees only the bytes of the record, so what its complex fields hold is
    // released separately and before it.
    data.FreeComplexFields(rec.get());
    for (int i = 0; i < got.Fields().Count(); ++i) {
      const TKXFieldDesc& g = *got.Fields().Items(i);
      // Records the values of the columns that mark a row's last change, for the benefit of the
      // next quick refresh.
      if (IsRefreshQuickField(g)) SaveMaxRefreshQuickValue(g, got.GetFieldValue(row, g));
    }
  }
  rs->Close();

  if (checkDeleted) {
    gen.Clear();
    std::unique_ptr<TKXRecordSet> present = OpenQuery(gen.GenerateSQL(stRefreshCheckDeleted), false);
    TKXRecordBuffer& p = present->Data();
    std::set<String> kept;
    for (int r = 0; r < p.RecordCount(); ++r) {
      std::vector<Variant> kv;
      for (int i = 0; i < p.Fields().Count(); ++i) kv.push_back(p.GetFieldValue(p.Record(r), *p.Fields().Items(i)));
      kept.insert(KeyText(kv));
    }
    present->Close();
    // Runs backwards because deleting row 5 moves the rows after it, and those have been checked
    // already. Going forwards would skip the row that moves into the gap.
    for (int i = data.RecordCount() - 1; i >= 0; --i) {
      if (kept.count(localKey(data.Record(i)))) continue;
      data.SetToBookmark(data.Bookmark(i));
      data.DeleteItem();
    }
  }
  // Rows changed in place or added at the end may break the local order, so a dataset with index
  // fields is sorted again.
  if (!data.IndexFieldNames().empty()) data.SortItems();
  // If there was no current row, or it has just been deleted, the position goes to the first row:
  // SetToBegin stands before it and GetNextRecord steps onto it.
  if (current == 0 || !data.SetToBookmark(current)) {
    data.SetToBegin();
    data.GetNextRecord();
  }
}

// ---------------------------------------------------------------- service

TYKDataSetService::TYKDataSetService(TCustomYKDataSet& dataSet) : FDataSet(dataSet) {}
TYKDataSetService::~TYKDataSetService() = default;

// The constructor leaves both parts unset, so this must run before anything that uses the
// generator or the updater.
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

// The name set on the dataset goes before the table found from the result. An empty answer makes
// QuotedTable raise an error and DetectCanModify look for user SQL.
String TYKDataSetService::UpdatingTableName() const {
  const bool quote = FDataSet.Options().QuoteNames();
  if (!FDataSet.UpdatingTable().empty()) return SQLInfo().NormalizeName(Trim(FDataSet.UpdatingTable()), quote);
  if (const TKXTableInfo* t = FDataSet.UpdatingTableInfo()) return SQLInfo().NormalizeName(t->TableName, quote);
  return String();
}

int TYKDataSetService::GetRecCount() {
  String text = FDataSet.Macros().Expand(FDataSet.UpdateSQLText(stRecCount));
  // User SQL for the count goes first, after its macros are expanded. The generator is cleared in
  // that branch too, so that leftover markers do not take the place of the dataset's parameters.
  if (Trim(text).empty())
    text = SQLGenerator().GenerateRecCountSQL(false);
  else
    SQLGenerator().Clear();
  return RunRecCount(text);
}

int TYKDataSetService::RunRecCount(const String& text) {
  std::unique_ptr<TKXRecordSet> rs = Updater().OpenQuery(text, false);
  TKXRecordBuffer& data = rs->Data();
  int count = 0;
  // The count is the first column of the first row; an answer without rows or columns counts as 0.
  if (data.RecordCount() > 0 && data.Fields().Count() > 0)
    count = data.GetFieldValue(data.Record(0), *data.Fields().Items(0)).AsInteger();
  rs->Close();
  return count;
}

// While the master is closed, detail parameters named after master fields and still without a type
// are made strings. Types already set are kept, and with LocalMasterDetail nothing is changed.
void TYKDataSetService::InitMasterParams(TYKParams& params) {
  const TDataSet* master = FDataSet.MasterDataSet();
  if (!master || master->Active() || FDataSet.MasterFields().empty() || FDataSet.DetailFields().empty() ||
      FDataSet.Options().LocalMasterDetail())
    return;
  for (const String& name : SplitList(FDataSet.MasterFields(), u';')) {
    // Reading stops at the first empty name, so in "a;;b" only a is handled.
    if (Trim(name).empty()) break;
    if (TYKParam* p = params.FindParam(Trim(name)); p && p->DataType() == ftUnknown) p->SetDataType(ftString);
  }
}

void TYKDataSetService::SetNumberRange(TField& /*field*/, const TKXFieldDesc& /*desc*/) {}

void TYKDataSetService::InitCursor() {
  TCustomYKDataSet& ds = FDataSet;
  if (ds.Options().FieldOrigins() != 0)
    for (int i = 0; i < ds.Fields().Count(); ++i) {
      TField* f = ds.Fields().Fields(i);
      if (const TKXFieldDesc* d = f->FieldKind() == fkData ? ds.DescOf(*f) : nullptr) SetFieldOrigin(*f, *d);
    }
  if (ds.Options().DefaultValues()) FillFieldsDefaultValues();
}

// The first call opens the dataset and counts as success whether or not it has rows; later calls
// move on to the next result.
bool TYKDataSetService::OpenNext() {
  if (!FDataSet.Active()) {
    FDataSet.Open();
    return true;
  }
  return FDataSet.OpenNext();
}

// ---- XML export ----

namespace {

String XMLEscape(const String& text) {
  String out;
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      // Attributes writes values between single quotes, so an apostrophe left as it is would end
      // the value early.
      case u'\'': out += u"&apos;"; break;
      case u'"': out += u"&quot;"; break;
      // An XML parser turns a raw line break or tab in an attribute into a blank. Written as
      // character references they survive reading.
      case u'\r': out += u"&#13;"; break;
      case u'\n': out += u"&#10;"; break;
      case u'\t': out += u"&#9;"; break;
      default:
        if (c < 0x20) break;  // no other control character can stand in XML 1.0
        out += c;
    }
  }
  return out;
}

// A field name as an XML name: other characters as _xHHHH_ (the original goes in rs:name).
String XMLName(const String& name) {
  String out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    const bool other = (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
    // "Order No" becomes Order_x0020_No. A digit, hyphen or point may not begin an XML name, so
    // "1st" becomes _x0031_st while "A1" is unchanged.
    out += letter || (i > 0 && other) ? String(1, c) : u"_x" + IntToHex(c, 4) + u"_";
  }
  return out;
}

String Attributes(const TYKDataSetService::TXMLAttributes& attrs) {
  String out;
  for (const auto& [name, value] : attrs) out += u" " + name + u"='" + XMLEscape(value) + u"'";
  return out;
}

// The ADO name of a field type and whether its values are long data.
const char16_t* XMLTypeName(TFieldType t, bool& isLong) {
  // Sets isLong on each path, so the caller's variable need not be initialized.
  isLong = t == ftXML;
  if (isLong) return u"string";
  switch (t) {
    case ftSmallint: return u"i2";
    case ftInteger: case ftAutoInc: return u"int";
    case ftLargeint: return u"i8";
    case ftWord: return u"ui2";
    case ftShortint: return u"i1";
    case ftByte: return u"ui1";
    case ftLongWord: return u"ui4";
    case ftBoolean: return u"boolean";
    case ftFloat: case ftExtended: return u"float";
    case ftSingle: return u"r4";
    case ftCurrency: case ftBCD: case ftFMTBcd: return u"number";
    case ftDate: return u"date";
    case ftTime: return u"time";
    case ftDateTime: case ftTimeStamp: return u"dateTime";
    case ftGuid: return u"uuid";
    case ftBytes: case ftVarBytes: return u"bin.hex";
    case ftBlob: case ftGraphic: isLong = true; return u"bin.hex";
    case ftMemo: case ftWideMemo: case ftFmtMemo: isLong = true; return u"string";
    default: return u"string";
  }
}

String Two(int v) { return (v < 10 ? u"0" : u"") + IntToStr(v); }

// A value as the z:row attribute writes it.
String XMLValue(const TField& f) {
  const Variant v = f.Value();
  switch (f.DataType()) {
    case ftBoolean: return f.AsBoolean() ? u"True" : u"False";
    case ftDate: case ftTime: case ftDateTime: case ftTimeStamp: {
      const TDateTimeParts p = DecodeDateTime(f.AsDateTime());
      const String date = IntToStr(p.Year) + u"-" + Two(p.Month) + u"-" + Two(p.Day);
      String time = Two(p.Hour) + u":" + Two(p.Minute) + u":" + Two(p.Second);
      // Adding 1000 and cutting the first digit pads to three places: 7 gives 1007 and then
      // ".007". Zero milliseconds are left out altogether.
      if (p.MSec) time += u"." + IntToStr(p.MSec + 1000).substr(1);
      if (f.DataType() == ftDate) return date;
      if (f.DataType() == ftTime) return time;
      return date + u"T" + time;
    }
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: {
      String hex;
      // Two hex digits per byte, without separators, to fit the type bin.hex given in the schema.
      for (uint8_t b : VariantToBytes(v)) hex += IntToHex(b, 2);
      return hex;
    }
    default: return f.AsString();
  }
}

}  // namespace

void TYKDataSetService::WriteFieldXMLAttributeType(const TField& field, const TKXFieldDesc* desc,
                                                   TXMLAttributes& attrs) {
  attrs.emplace_back(u"name", XMLName(field.FieldName()));
  // The original name is added only if escaping changed it, so that a reader can restore the field
  // name.
  if (XMLName(field.FieldName()) != field.FieldName()) attrs.emplace_back(u"rs:name", field.FieldName());
  attrs.emplace_back(u"rs:number", IntToStr(field.FieldNo()));
  if (!field.ReadOnly()) attrs.emplace_back(u"rs:writeunknown", u"true");
  if (!desc) return;
  // Only the last part of a qualified table name is written, without quotes: dbo.Orders gives
  // Orders.
  if (desc->TableInfo && !desc->TableInfo->TableName.empty())
    attrs.emplace_back(u"rs:basetable", SQLInfo().UnQuote(SQLInfo().SplitNameParts(desc->TableInfo->TableName).back()));
  if (!desc->ActualName.empty()) attrs.emplace_back(u"rs:basecolumn", desc->ActualName);
  if (desc->IsKey) attrs.emplace_back(u"rs:keycolumn", u"true");
  if (desc->IsAutoIncrement) attrs.emplace_back(u"rs:autoincrement", u"true");
}

void TYKDataSetService::WriteFieldXMLDataType(const TField& field, const TKXFieldDesc* desc, TXMLAttributes& attrs) {
  bool isLong = false;
  const char16_t* type = XMLTypeName(field.DataType(), isLong);
  attrs.emplace_back(u"dt:type", type);
  // Currency and the BCD types share the type "number", and this attribute tells them apart.
  if (field.DataType() == ftCurrency) attrs.emplace_back(u"rs:dbtype", u"currency");
  if (field.DataType() == ftBCD || field.DataType() == ftFMTBcd) attrs.emplace_back(u"rs:dbtype", u"numeric");
  // Long data gets the largest signed 32-bit number as its length; other types state a length only
  // if the field has a size.
  if (isLong)
    attrs.emplace_back(u"dt:maxLength", u"2147483647");
  else if (field.Size() > 0)
    attrs.emplace_back(u"dt:maxLength", IntToStr(field.Size()));
  if (desc && (field.DataType() == ftBCD || field.DataType() == ftFMTBcd)) {
    attrs.emplace_back(u"rs:precision", IntToStr(desc->Length));
    attrs.emplace_back(u"rs:scale", IntToStr(desc->Scale));
  }
  if (desc && desc->Fixed) attrs.emplace_back(u"rs:fixedlength", u"true");
  if (isLong) attrs.emplace_back(u"rs:long", u"true");
  if (field.Required()) attrs.emplace_back(u"rs:maybenull", u"false");
}

// Writes the schema and then one z:row element per record. Both parts use the same list of data
// fields and the same XMLName, since a row's attributes are tied to the schema by name. Walking
// the rows moves the cursor, so controls are disabled meanwhile and the place is kept in a
// bookmark.
String TYKDataSetService::SaveToXML() {
  TCustomYKDataSet& ds = FDataSet;
  ds.CheckActive();
  String out =
      u"<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'"
      u" xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>\n"
      u"<s:Schema id='RowsetSchema'>\n"
      u"<s:ElementType name='row' content='eltOnly'" +
      String(ds.CanModify() ? u" rs:updatable='true'" : u"") + u">\n";
  std::vector<TField*> fields;
  for (int i = 0; i < ds.Fields().Count(); ++i)
    if (ds.Fields().Fields(i)->FieldKind() == fkData) fields.push_back(ds.Fields().Fields(i));
  for (TField* f : fields) {
    TXMLAttributes attrs, type;
    WriteFieldXMLAttributeType(*f, ds.DescOf(*f), attrs);
    WriteFieldXMLDataType(*f, ds.DescOf(*f), type);
    out += u"<s:AttributeType" + Attributes(attrs) + u">\n<s:datatype" + Attributes(type) + u"/>\n</s:AttributeType>\n";
  }
  out += u"<s:extends type='rs:rowbase'/>\n</s:ElementType>\n</s:Schema>\n<rs:data>\n";
  ds.DisableControls();
  const TBookmark mark = ds.GetBookmark();
  try {
    for (ds.First(); !ds.Eof(); ds.Next()) {
      TXMLAttributes values;
      // A null field gets no attribute at all, which sets it apart from an empty string.
      for (TField* f : fields)
        if (!f->IsNull()) values.emplace_back(XMLName(f->FieldName()), XMLValue(*f));
      out += u"<z:row" + Attributes(values) + u"/>\n";
    }
  } catch (...) {
    // The disabling must be undone on the error path too, or bound controls would stay frozen
    // after the exception.
    ds.EnableControls();
    throw;
  }
  if (ds.BookmarkValid(mark)) ds.GotoBookmark(mark);
  ds.EnableControls();
  return out + u"</rs:data>\n</xml>\n";
}

// ReadOnly overrules everything else. Otherwise a known updating table is enough, as statements
// can be generated for it, and without one a single user statement for insert, update or delete
// will do.
bool TYKDataSetService::DetectCanModify() {
  if (FDataSet.ReadOnly()) return false;
  if (!UpdatingTableName().empty()) return true;
  for (TStatementType k : {stInsert, stUpdate, stDelete})
    if (!FDataSet.UserSQL(k).empty()) return true;
  return false;
}
