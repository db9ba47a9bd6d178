/*
 * Turns an SQL text with its macros and parameters into an open cursor on a connection, serves the
 * rows and sends edits back through an updater. Opening reads the parameters, binds them to the
 * record set's command, runs it and attaches its row buffer to the base dataset; fetching,
 * refreshing and applying updates then share that buffer. An open cursor and a prepared statement
 * each keep a hold on the connection, and each hold must be given back once. With smart fetch the
 * open brings keys first, and the other columns of a row are filled in when it is reached. Details
 * register with their master and refresh when its current row changes.
 */
#include "base/YKDataSet.h"

#include "base/KXErrors.h"
#include "rtl/RtlScopeGuard.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace {

constexpr const char16_t* kUnit = u"YKDataSet";
// The record set's smart-fetch state while the option is on.
constexpr int kSmartFetchOn = 1;
const String SEmptySQLStatement = u"No SQL statement provided";
const String SUniDirectional = u"Operation not allowed on a unidirectional dataset";
const String SRowsLostWithSession =
    u"The rows still to come went with the lost connection; refresh or reopen the dataset";
// Longest text a string field holds without LongStrings.
constexpr int kMaxShortString = 255;
// Where ApplyUpdates inside a transaction can go back to.
const String kApplySavepoint = u"KVOR_APPLY_UPDATES";

// A command that only parses: it finds the markers of a text for the parameter list.
class TParseCommand : public TKXCommand {
 public:
  // Fixed answers let the object live without a connection: setting its text is enough to fill
  // ParamsInfo, and Execute sends nothing.
  bool GetPrepared() override { return false; }
  void Execute() override {}
  TCursorState GetCursorState() override { return csInactive; }
  void SetCursorState(TCursorState) override {}
};

}  // namespace

// ---------------------------------------------------------------- options

Variant OptionValue(const TObject& options, const TYKDataSetOption& row) {
  // The type of the row decides the variant: a Boolean option stored as 1 reads as True, while an
  // enumerated or integer option stored as 2 reads as the integer 2.
  const int64_t v = row.Prop.GetOrd(&options);
  return row.Prop.Enum == &BooleanInfo() ? Variant(v != 0) : Variant(int32_t(v));
}

// The conversion follows the row, not the variant, so what OptionValue read from a row goes back
// unchanged through the same row.
void SetOptionValue(TObject& options, const TYKDataSetOption& row, const Variant& value) {
  row.Prop.SetOrd(&options, row.Prop.Enum == &BooleanInfo() ? int64_t(value.AsBoolean()) : int64_t(value.AsInteger()));
}

std::vector<TPropInfo> PublishedOptions(const std::vector<TYKDataSetOption>& rows) {
  std::vector<TPropInfo> props;
  props.reserve(rows.size());
  for (const TYKDataSetOption& row : rows) props.push_back(row.Prop);
  return props;
}

namespace {

const TEnumInfo& CompressBlobModeInfo() {
  static const TEnumInfo info(u"TCompressBlobMode", {u"cbNone", u"cbClient", u"cbServer", u"cbClientServer"});
  return info;
}

const TEnumInfo& FieldOriginsInfo() {
  static const TEnumInfo info(u"TFieldOrigins", {u"foNone", u"foField", u"foTableAndField", u"foAliasAndField"});
  return info;
}

}  // namespace

// One table drives three things: the constructor takes the defaults from it, AssignTo copies by it
// and the class registration publishes its properties. A new option therefore needs a row here.
// The list is built on the first call, so it is ready even when the registration below asks for it
// during static initialization.
const std::vector<TYKDataSetOption>& TYKDataSetOptions::OptionRows() {
  using O = TYKDataSetOptions;
  // Kept by the options; every one copied by AssignTo.
  static const std::vector<TYKDataSetOption> rows = {
      {BoolProp(u"SetFieldsReadOnly", &O::SetFieldsReadOnly, &O::SetSetFieldsReadOnly, true)},
      {BoolProp(u"LongStrings", &O::LongStrings, &O::SetLongStrings, true)},
      {BoolProp(u"RequiredFields", &O::RequiredFields, &O::SetRequiredFields, false)},
      {BoolProp(u"StrictUpdate", &O::StrictUpdate, &O::SetStrictUpdate, true)},
      {BoolProp(u"NumberRange", &O::NumberRange, &O::SetNumberRange, false)},
      {BoolProp(u"ReturnParams", &O::ReturnParams, &O::SetReturnParams, false)},
      {BoolProp(u"TrimFixedChar", &O::TrimFixedChar, &O::SetTrimFixedChar, true)},
      {BoolProp(u"TrimVarChar", &O::TrimVarChar, &O::SetTrimVarChar, false)},
      {BoolProp(u"SetEmptyStrToNull", &O::SetEmptyStrToNull, &O::SetSetEmptyStrToNull, false)},
      {BoolProp(u"QueryRecCount", &O::QueryRecCount, &O::SetQueryRecCount, false)},
      {BoolProp(u"AutoPrepare", &O::AutoPrepare, &O::SetAutoPrepare, false)},
      {BoolProp(u"RemoveOnRefresh", &O::RemoveOnRefresh, &O::SetRemoveOnRefresh, true)},
      {BoolProp(u"FlatBuffers", &O::FlatBuffers, &O::SetFlatBuffers, false)},
      {BoolProp(u"QuoteNames", &O::QuoteNames, &O::SetQuoteNames, false)},
      {IntProp(u"DetailDelay", &O::DetailDelay, &O::SetDetailDelay, 0)},
      {EnumProp(u"CompressBlobMode", CompressBlobModeInfo(), &O::CompressBlobMode, &O::SetCompressBlobMode, 0)},
      {EnumProp(u"FieldOrigins", FieldOriginsInfo(), &O::FieldOrigins, &O::SetFieldOrigins, 0)},
      {BoolProp(u"LocalMasterDetail", &O::LocalMasterDetail, &O::SetLocalMasterDetail, false)},
      {BoolProp(u"CacheCalcFields", &O::CacheCalcFields, &O::SetCacheCalcFields, false)},
      {BoolProp(u"DefaultValues", &O::DefaultValues, &O::SetDefaultValues, false)},
      {IntProp(u"UpdateBatchSize", &O::UpdateBatchSize, &O::SetUpdateBatchSize, 1)},
      {BoolProp(u"UpdateAllFields", &O::UpdateAllFields, &O::SetUpdateAllFields, false)},
      {BoolProp(u"EnableBCD", &O::EnableBCD, &O::SetEnableBCD, false)},
      {BoolProp(u"PrepareUpdateSQL", &O::PrepareUpdateSQL, &O::SetPrepareUpdateSQL, false)},
      {BoolProp(u"MasterFieldsNullable", &O::MasterFieldsNullable, &O::SetMasterFieldsNullable, false)},
      {BoolProp(u"InsertAllSetFields", &O::InsertAllSetFields, &O::SetInsertAllSetFields, false)},
      {BoolProp(u"FullRefresh", &O::FullRefresh, &O::SetFullRefresh, false)},
  };
  return rows;
}

// The defaults go through the property setters, with owner_ already set. The default of a row is
// dereferenced without a test, so each row must carry one.
TYKDataSetOptions::TYKDataSetOptions(TCustomYKDataSet* owner) : owner_(owner) {
  for (const TYKDataSetOption& row : OptionRows()) row.Prop.SetOrd(this, *row.Prop.Default);
}

// A target of another class is left to the base. Values go through the target's setters, and a row
// with Assigned off is passed over.
void TYKDataSetOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TYKDataSetOptions*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  for (const TYKDataSetOption& row : OptionRows())
    if (row.Assigned) SetOptionValue(*d, row, OptionValue(*this, row));
}

RTL_DEFINE_CLASS_FROM(TYKDataSetOptions, TPersistent, nullptr, PublishedOptions(OptionRows()))

// ---------------------------------------------------------------- update statements

TStrings& TYKUpdateStatements::Get(TStatementType kind) {
  // The list for a kind is made on first request. Each list lives behind its own pointer, so a
  // reference handed out earlier stays good when items_ grows.
  for (auto& [k, list] : items_)
    if (k == kind) return *list;
  items_.emplace_back(kind, std::make_unique<TStringList>());
  return *items_.back().second;
}

// Unlike Get, a lookup here creates nothing; null means that the kind was never asked for through
// Get.
const TStrings* TYKUpdateStatements::Find(TStatementType kind) const {
  for (const auto& [k, list] : items_)
    if (k == kind) return list.get();
  return nullptr;
}

// A kind with no list and a kind holding blanks alone both give an empty string, so a caller has
// one case to test.
String TYKUpdateStatements::Text(TStatementType kind) const {
  const TStrings* s = Find(kind);
  return s ? Trim(s->Text()) : String();
}

// ---------------------------------------------------------------- encryption

void TYKEncryption::SetEncryptor(TYKEncryptor* e) {
  // The old encryptor must stop notifying the owner before it is replaced. The notification on the
  // new one lets the dataset's Notification clear the pointer if the encryptor is freed first.
  if (e == encryptor_) return;
  if (encryptor_ && owner_) encryptor_->RemoveFreeNotification(owner_);
  encryptor_ = e;
  if (e && owner_) e->FreeNotification(owner_);
}

void TYKEncryption::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TYKEncryption*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->SetEncryptor(encryptor_);
}

// Open rows may hold their keys alone, so the switch moves only while the dataset is closed.
// Setting the value it already has passes even on an open dataset.
void TSmartFetchOptions::SetEnabled(bool v) {
  if (v == enabled_) return;
  if (owner_) owner_->CheckInactive();
  enabled_ = v;
}

void TSmartFetchOptions::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TSmartFetchOptions*>(dest);
  if (!d) return TPersistent::AssignTo(dest);
  d->SetEnabled(enabled_);
}

RTL_DEFINE_CLASS(TSmartFetchOptions, TPersistent, nullptr, BoolProp(u"Enabled", &Self::Enabled, &Self::SetEnabled))

// ---------------------------------------------------------------- dataset

TCustomYKDataSet::TCustomYKDataSet(TComponent* owner)
    : TMemDataSet(owner), sql_(std::make_unique<TStringList>()), macros_(CreateParser<TSQLParser>), params_(this) {
  InitService();
  // A changed macro alters the expanded text, so the preparation and the parameters are renewed.
  // The macro list is not scanned again here, as the SQL text it comes from has not changed.
  macros_.OnChange = [this] {
    if (Active()) Close();
    UnPrepare();
    ParseParams();
  };
  // Whatever way the text changes (SetSQLText, SQL().SetText, Add ...), the dataset
  // closes, forgets its preparation and reads its parameters again, as the command does.
  sql_->OnChange = [this](TObject*) { SQLChanged(); };
}

TCustomYKDataSet::~TCustomYKDataSet() {
  Destroying();  // details stop following this dataset from here on
  // Nothing may leave a destructor; the server drops the handle with the session.
  try {
    CloseQuietly();
  } catch (...) {
  }
  try {
    UnPrepare();
  } catch (...) {
  }
  SetConnection(nullptr);
  SetMasterSource(nullptr);
  // The details outlive this object, so their pointers back are cleared; otherwise FollowMaster
  // would later call RemoveDetail on a freed master.
  for (TCustomYKDataSet* d : std::vector<TCustomYKDataSet*>(details_)) d->master_ = nullptr;
  details_.clear();
}

std::unique_ptr<TYKDataSetService> TCustomYKDataSet::CreateDataSetService() {
  return std::make_unique<TYKDataSetService>(*this);
}
std::unique_ptr<TYKDataSetOptions> TCustomYKDataSet::CreateOptions() {
  return std::make_unique<TYKDataSetOptions>(this);
}
std::unique_ptr<TYKEncryption> TCustomYKDataSet::CreateEncryption() { return std::make_unique<TYKEncryption>(this); }

// The service comes last, so its Init finds the options, the encryption and the smart-fetch
// settings in place.
void TCustomYKDataSet::InitService() {
  options_ = CreateOptions();
  encryption_ = CreateEncryption();
  smartFetch_ = std::make_unique<TSmartFetchOptions>(this);
  service_ = CreateDataSetService();
  service_->Init();
}

// The old connection is left in a fixed order. UnPrepare needs it to give back the prepared hold,
// and the record set goes because its class is supplied by the connection. Only then is the client
// unregistered and the pointer changed. An open dataset refuses the change, but setting the same
// connection again is accepted.
void TCustomYKDataSet::SetConnection(TCustomYKConnection* c) {
  if (c == connection_) return;
  CheckInactive();
  UnPrepare();
  SetIRecordSet(nullptr);
  if (connection_) {
    TDBAccessUtils::UnRegisterClient(*connection_, this);
    connection_->RemoveFreeNotification(this);
  }
  connection_ = c;
  if (!connection_) return;
  TDBAccessUtils::RegisterClient(*connection_, this, [this](bool connecting) {
    if (!connecting) ConnectionGoing();
  });
  connection_->FreeNotification(this);
}

// Heard before the connection lets its provider connection go (a pooled one may be
// freed or handed to another component): neither an open cursor nor a prepared record
// set may outlive it. The server drops the prepared handles with the session, so the
// record set goes without a word to it.
void TCustomYKDataSet::ConnectionGoing() {
  // An orderly disconnect closes the cursor. Rows are kept in two cases: while ApplyUpdates runs
  // its fail-over loop, or when the session was lost with cached updates still waiting.
  const bool lost = connection_ && TDBAccessUtils::SessionLost(*connection_);
  if (Active() && recordSet_ && (applyingFailOver_ || (lost && UpdatesPending()))) {
    // Cached updates not yet applied stay (for a fail-over's repeat, or for the
    // application to apply on a new session), and so do the rows they belong to; what
    // is still to come of the result goes with the old session (FetchMore refuses it),
    // and the record set goes when the dataset closes.
    sessionCut_ = true;
    recordSet_->GetCommand()->SetConnection(nullptr);
    return;
  }
  // An open that fails with the session ends (or fails over) by itself.
  if (Active() && State() != dsOpening) CloseQuietly();
  // The command loses its connection first because SetIRecordSet closes the record set it
  // replaces. prepareAgain_ then makes the next open or Execute prepare on the new session, and
  // the hold taken by PrepareRecordSet is returned.
  if (!Prepared()) return;
  recordSet_->GetCommand()->SetConnection(nullptr);
  SetIRecordSet(nullptr);
  prepareAgain_ = true;
  ReleasePreparedHold();
}

void TCustomYKDataSet::SetSQLText(const String& text) { sql_->SetText(text); }

// The macros are scanned before the parameters are read, since ParseParams works on the expanded
// text and a macro may bring markers of its own. With paramCheck_ off both lists stay as they are.
void TCustomYKDataSet::SQLChanged() {
  if (Active()) Close();
  UnPrepare();
  if (paramCheck_) macros_.Scan(SQLText());
  ParseParams();
}

// The order matters. The connection and ParamCheck go before the text, because setting the text
// scans macros and parses parameters at once. Macros go before parameters, because a changed macro
// rebuilds the parameter list; the values are copied last of these, when the list has its final
// names.
void TCustomYKDataSet::AssignTo(TPersistent* dest) const {
  auto* d = dynamic_cast<TCustomYKDataSet*>(dest);
  if (!d) return TMemDataSet::AssignTo(dest);
  if (d == this) return;
  d->SetConnection(connection_);
  d->SetParamCheck(paramCheck_);
  d->SQL().Assign(sql_.get());
  d->Macros().Assign(&macros_);
  d->Params().Assign(&params_);
  d->SetFilterSQL(filterSQL_);
  d->Options().Assign(options_.get());
  d->SetFetchRows(fetchRows_);
  d->DataTypeMap().Assign(dataTypeMap_.get());
  d->SetFetchAll(fetchAll_);
  d->SetUniDirectional(uniDirectional_);
  d->SetKeyFields(keyFields_);
  d->SetUpdatingTable(updatingTable_);
  d->SetDMLRefresh(dmlRefresh_);
  d->SetDebug(debug_);
  d->SetLockMode(lockMode_);
  d->SetRefreshOptions(refreshOptions_);
  d->SetCheckMode(checkMode_);
  d->SetReadOnly(ReadOnly());
  d->SetFilterOptions(FilterOptions());
  d->SetFilter(Filter());
  d->SetFiltered(Filtered());
  d->SetIndexFieldNames(IndexFieldNames());
  d->SetUpdateObject(updateObject_);
  // If the target is this dataset's own master, copying the link would make the target follow
  // itself, so the three master settings are left alone.
  if (MasterDataSet() != d) {
    d->SetMasterSource(masterSource_);
    d->SetMasterFields(masterFields_);
    d->SetDetailFields(detailFields_);
  }
}

// The new condition changes the statement sent, so a preparation cannot survive it. A dataset that
// was open is opened again; if that open fails, it stays closed with the new filter in place.
void TCustomYKDataSet::SetFilterSQL(const String& v) {
  if (v == filterSQL_) return;
  const bool active = Active();
  if (active) Close();
  UnPrepare();
  filterSQL_ = v;
  if (active) Open();
}

// Macros are expanded before the filter is added, so that a WHERE or ORDER BY supplied by a macro
// is seen when the place for the condition is chosen.
String TCustomYKDataSet::FinalSQL() const {
  return AddWhereCondition(macros_.Expand(SQLText()), filterSQL_, macros_.ParserClass());
}

// Rows held with keys alone are filled first, then the rest comes block by block through
// FetchMore, so the fetch events fire. The loop stops when a block adds no row, which guards
// against a cursor that never reports its end. A unidirectional dataset is left out, for it does
// not keep its rows.
void TCustomYKDataSet::FetchAllRows() {
  if (uniDirectional_ || !recordSet_ || !Active()) return;
  FillAllRows();
  while (!Fetched() && !fetchCancelled_) {
    const int before = Data().RecordCount();
    FetchMore();
    if (Data().RecordCount() == before) break;
  }
}

// Places the condition by two offsets: where, just behind the top-level WHERE, and end, just
// before the clause that closes it. "SELECT a FROM t WHERE x=1 ORDER BY a" with "b=2" becomes
// "SELECT a FROM t WHERE (x=1) AND (b=2)", a line break and "ORDER BY a". The brackets keep an OR
// on either side from reaching across the AND. A blank condition returns the text untouched.
String AddWhereCondition(const String& sql, const String& condition, TSQLParserClass parserClass) {
  if (Trim(condition).empty()) return sql;
  std::unique_ptr<TSQLParser> parser = parserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  int depth = 0;
  size_t where = String::npos, end = String::npos, last = 0;
  bool seenSelect = false;
  String lexem;
  for (int code; (code = parser->GetNext(lexem)) != lcEnd;) {
    if (code == SymbolCode(u'(')) {
      ++depth;
    } else if (code == SymbolCode(u')')) {
      --depth;
    } else if (depth == 0) {
      if (code == lxSELECT) seenSelect = true;
      // Words before the first SELECT outside brackets do not count, so the body of a WITH clause,
      // which stands in brackets, is passed over and the condition lands in the main query.
      if (!seenSelect) continue;
      // The first WHERE counts, and only ahead of a closing clause. In a UNION the second part's
      // WHERE comes after end was set, so the condition goes into the first SELECT.
      if (code == lxWHERE && where == String::npos && end == String::npos) {
        where = parser->CurrPos();
      } else if (end == String::npos && (code == lxGROUP || code == lxHAVING || code == lxORDER ||
                                         code == lxFOR || code == lxUNION || code == lxEXCEPT ||
                                         code == lxINTERSECT || code == SymbolCode(u';'))) {
        end = parser->PrevPos();
      }
    }
    // Comments are omitted from the lexems, so last stops behind the final real word. For "SELECT
    // a FROM t -- note" the condition goes after t and the comment moves to the line below it;
    // appended at the very end it would become part of the comment.
    if (code != SymbolCode(u';')) last = parser->CurrPos();
  }
  if (end == String::npos) end = last;
  const String head = sql.substr(0, end), tail = sql.substr(end);
  // With no WHERE to join, the condition stands alone and needs no brackets; a closing clause or a
  // trailing comment follows on a new line.
  if (where == String::npos)
    return TrimRight(head) + u"\nWHERE " + condition + (tail.empty() ? String() : u"\n") + TrimLeft(tail);
  return sql.substr(0, where) + u" (" + Trim(sql.substr(where, end - where)) + u") AND (" + condition + u")" +
         (tail.empty() ? String() : u"\n") + TrimLeft(tail);
}

// Cuts from the last ORDER outside brackets to the end, sparing a semicolon and what follows it:
// "SELECT a FROM t ORDER BY a;" gives "SELECT a FROM t;". An ORDER BY inside a subquery or a
// window's brackets stays, since it can affect the result itself. A text without one comes back
// unchanged.
String RemoveOrderBy(const String& sql, TSQLParserClass parserClass) {
  std::unique_ptr<TSQLParser> p = parserClass(sql);
  p->SetOmitBlank(true);
  p->SetOmitComment(true);
  int depth = 0;
  size_t orderAt = String::npos;
  String lexem;
  for (int code; (code = p->GetNext(lexem)) != lcEnd;) {
    if (code == SymbolCode(u'(')) ++depth;
    else if (code == SymbolCode(u')')) --depth;
    else if (depth == 0 && code == lxORDER) orderAt = p->PrevPos();
    else if (depth == 0 && code == SymbolCode(u';') && orderAt != String::npos)
      return TrimRight(sql.substr(0, orderAt)) + sql.substr(p->PrevPos());
  }
  return orderAt == String::npos ? sql : TrimRight(sql.substr(0, orderAt));
}

// Swaps the columns between SELECT and FROM: "SELECT a, b FROM t WHERE a > 0" with the list "k"
// gives "SELECT k", a line break and "FROM t WHERE a > 0". An empty result means that the
// statement cannot be rewritten, and SmartFetchApplies relies on this as its test. A text that
// does not begin with SELECT, such as one opening with WITH, is refused.
String ReplaceSelectList(const String& sql, const String& list, TSQLParserClass parserClass) {
  std::unique_ptr<TSQLParser> p = parserClass(sql);
  p->SetOmitBlank(true);
  p->SetOmitComment(true);
  String lexem;
  int code = p->GetNext(lexem);
  if (code != lxSELECT) return String();
  const size_t listStart = p->CurrPos();
  code = p->GetNext(lexem);
  // These words stand where the list begins and would be cut away with it. DISTINCT and TOP also
  // decide which rows come, so the rewritten statement would return other rows.
  if (code == lxDISTINCT || SameText(lexem, u"TOP") || SameText(lexem, u"ALL")) return String();
  int depth = 0;
  size_t from = String::npos;
  for (; code != lcEnd; code = p->GetNext(lexem)) {
    if (code == SymbolCode(u'(')) {
      ++depth;
    } else if (code == SymbolCode(u')')) {
      --depth;
    } else if (depth == 0) {
      // The depth test passes over a FROM inside brackets, as in a subquery among the columns. The
      // word already read for the DISTINCT test is the first one this loop looks at.
      if (code == lxFROM && from == String::npos) from = p->PrevPos();
      // A row of the result is no longer one row of its tables.
      if (code == lxINTO || code == lxGROUP || code == lxHAVING || code == lxUNION || code == lxEXCEPT ||
          code == lxINTERSECT || code == lxFOR || code == SymbolCode(u';'))
        return String();
    }
  }
  if (from == String::npos) return String();
  return sql.substr(0, listStart) + u" " + list + u"\n" + sql.substr(from);
}

bool DefaultExpressionOldBehavior = false;

// The record set gets the value at the next open or through OpenRecordSet's settings, while the
// blocks of a smart fetch read it directly. At least one row a block is needed for a fetch to move
// forward.
void TCustomYKDataSet::SetFetchRows(int v) {
  if (v < 1) Error(u"FetchRows must be at least 1");
  fetchRows_ = v;
}

void TCustomYKDataSet::SetFetchAll(bool v) { fetchAll_ = v; }

void TCustomYKDataSet::SetUniDirectional(bool v) {
  if (v != uniDirectional_) CheckInactive();
  uniDirectional_ = v;
}

void TCustomYKDataSet::SetUpdateObject(TCustomYKUpdateSQL* u) {
  if (u == updateObject_) return;
  if (updateObject_) updateObject_->RemoveFreeNotification(this);
  updateObject_ = u;
  if (updateObject_) updateObject_->FreeNotification(this);
}

// An update object replaces the dataset's own statements as a whole: if it has no text for a kind,
// the result is its empty text and statements_ is not consulted.
String TCustomYKDataSet::UserSQL(TStatementType kind) const {
  if (updateObject_) return updateObject_->SQLText(kind);
  return statements_.Text(kind);
}

// The list is built anew in order of first appearance, then an old parameter of the same name is
// copied over the fresh one, so values and types survive a change of text. "a = :x OR b = :x OR c
// = :y" gives x and y once each. Parameters no longer named in the text are dropped.
void TCustomYKDataSet::ParseParams() {
  if (!paramCheck_) return;
  TParseCommand parse;
  parse.SetSQL(macros_.Expand(SQLText()));
  TYKParams fresh;
  for (const TKXParamInfo& info : parse.ParamsInfo()) {
    if (fresh.FindParam(info.ParamName)) continue;
    TParam* p = fresh.Add();
    p->SetName(info.ParamName);
    p->SetParamType(ptInput);
    if (const TYKParam* old = params_.FindParam(info.ParamName)) p->Assign(old);
  }
  params_.Assign(&fresh);
}

// During a smart open the false condition makes the server describe the columns without sending a
// row; StartSmartFetch brings the keys afterwards.
void TCustomYKDataSet::BindParams(TKXCommand& command) {
  BindParams(command, smartOpening_ ? AddWhereCondition(FinalSQL(), u"1 = 0", macros_.ParserClass()) : FinalSQL(),
             nullptr);
}

// Each marker takes its value from the first source that has it: the values passed in, then a
// field of the master, then the dataset's own parameter. A marker found in none is bound as NULL.
// connection_ must be set, for it is dereferenced at once.
void TCustomYKDataSet::BindParams(TKXCommand& command, const String& text,
                                  const std::vector<std::pair<String, Variant>>* values) {
  TDataSet* const master = MasterDataSet();
  const std::vector<String> masterNames = master ? SplitList(masterFields_, u';') : std::vector<String>();
  BindMarkers(command, text, *connection_, [&](TKXParam& p) {
    if (values)
      for (const auto& [name, value] : *values)
        if (SameText(name, p.Name)) {
          p.SetValue(value);
          p.DataType = MarkerDataType(ftUnknown, value);
          return;
        }
    // A marker named in MasterFields follows the master's current row, ahead of a parameter of
    // that name. With the master closed or LocalMasterDetail on, the parameter's own value is
    // used.
    const TField* mf = nullptr;
    if (master && master->Active() && !options_->LocalMasterDetail())
      for (const String& n : masterNames)
        if (!n.empty() && SameText(n, p.Name)) mf = master->FindField(n);
    const TYKParam* own = params_.FindParam(p.Name);
    TFieldType type = mf ? mf->DataType() : own ? own->DataType() : ftUnknown;
    p.SetValue(mf ? mf->Value() : own ? own->Value() : Null());
    p.DataType = MarkerDataType(type, p.Value());
    // Output and result parameters are bound as input-output too, so their value is sent as well;
    // Execute copies back what is not pdInput.
    if (own && own->ParamType() != ptInput && own->ParamType() != ptUnknown) p.Direction = pdInputOutput;
  });
}

void TCustomYKDataSet::CheckConnection() const {
  if (!connection_) DatabaseError(SConnectionNotDefined, this);
}

void TCustomYKDataSet::CreateIRecordSet() {
  if (recordSet_ || !connection_) return;
  SetIRecordSet(connection_->GetIRecordSetClass()());
}

// The old record set is closed before it is dropped, and the new one gets its command at once,
// because callers use GetCommand without testing it. Passing null just lets the old one go.
void TCustomYKDataSet::SetIRecordSet(std::unique_ptr<TKXRecordSet> recordSet) {
  if (recordSet_) recordSet_->Close();
  recordSet_ = std::move(recordSet);
  if (recordSet_) recordSet_->CreateCommand();
}

// A table named by the user is compared by its last name part without quotes, so "dbo.Orders"
// matches Orders in either case of letters. If the result has no such table the answer is null,
// not another table. Without a name the record set's own choice comes first, then the first table.
TKXTableInfo* TCustomYKDataSet::UpdatingTableInfo() const {
  if (!recordSet_) return nullptr;
  TKXTableInfos& tables = recordSet_->TablesInfo();
  if (!updatingTable_.empty()) {
    const String simple = DataSetService().SQLInfo().UnQuote(
        DataSetService().SQLInfo().SplitNameParts(Trim(updatingTable_)).back());
    for (int i = 0; i < tables.Count(); ++i)
      if (SameText(tables.Items(i)->SimpleName(), simple)) return tables.Items(i);
    return nullptr;
  }
  if (TKXTableInfo* t = recordSet_->UpdatingTableInfo()) return t;
  return tables.Count() > 0 ? tables.Items(0) : nullptr;
}

// CheckFailOver may turn the error into EFailOver, which tells the caller to run once more; if it
// returns, the first error goes on. The second run passes repeated as true and so cannot ask for a
// third.
void TCustomYKDataSet::RunFailingOver(bool repeated, const std::function<void()>& run) {
  try {
    run();
  } catch (const EFailOver&) {
    throw;
  } catch (const std::exception& e) {
    if (!repeated && connection_) TDBAccessUtils::CheckFailOver(*connection_, e);
    throw;
  }
}

void TCustomYKDataSet::OpenCursor() {
  // The next result of a response already under way cannot be had by running the statement again,
  // so it goes without fail-over. A missing connection is reported by OpenRecordSet.
  if (openingNext_ || !connection_) return OpenRecordSet();
  // A session lost while opening: with the application's consent the connection comes
  // back and the open runs once more.
  TFailOverOperation operation(*connection_, clOpen);
  try {
    RunFailingOver(false, [this] { OpenRecordSet(); });
  } catch (const EFailOver&) {
    RunFailingOver(true, [this] { OpenRecordSet(); });
  }
}

void TCustomYKDataSet::OpenRecordSet() {
  // OpenNext has already moved the record set to its next result, so only the buffer is attached;
  // nothing is bound or executed.
  if (openingNext_) {
    AttachData(&recordSet_->Data());
    return TMemDataSet::OpenCursor();
  }
  CheckConnection();
  if (Trim(SQLText()).empty()) DatabaseError(SEmptySQLStatement, this);
  ParseParams();
  DataSetService().InitMasterParams(params_);
  TInternalConnection hold(*connection_);
  CreateIRecordSet();
  RTL_ASSERT(recordSet_ != nullptr, kUnit);
  recordSet_->Close();
  recordSet_->GetCommand()->SetConnection(connection_->IConnection());
  // The flag must be set before BindParams, which reads it to choose the text to send.
  smartOpening_ = SmartFetchApplies();
  BindParams(*recordSet_->GetCommand());
  ApplyDataTypeMap();
  // A preparation lost with an earlier session is made again here, after the command has its
  // connection, text and parameters.
  if (prepareAgain_) PrepareRecordSet();
  recordSet_->SetFetchRows(fetchRows_);
  recordSet_->SetFetchAllSwitch(fetchAll_ && !uniDirectional_);  // rows let go cannot all come at once
  recordSet_->SetTrimFixedChar(options_->TrimFixedChar());
  recordSet_->SetTrimVarChar(options_->TrimVarChar());
  recordSet_->SetSetFieldsReadOnly(options_->SetFieldsReadOnly());
  recordSet_->GetCommand()->SetProp(prCompressBlobMode, options_->CompressBlobMode());
  recordSet_->SetSmartFetchState(smartFetch_->Enabled() ? kSmartFetchOn : 0);
  // A fetch cancelled in BeforeFetch stays cancelled until the statement is opened again.
  fetchCancelled_ = false;
  DoBeforeExecute();
  try {
    recordSet_->Open();
  } catch (...) {
    smartOpening_ = false;
    DoAfterExecute(false);
    throw;
  }
  // The flag goes down as soon as the statement has run: BindParams would otherwise add the false
  // condition to whatever is bound next.
  const bool smart = std::exchange(smartOpening_, false);
  DoAfterExecute(true);
  if (AfterFetch) AfterFetch(this);
  rowsDropped_ = false;
  AttachData(&recordSet_->Data());
  try {
    TMemDataSet::OpenCursor();
    if (smart) StartSmartFetch();
  } catch (...) {
    // A failure after the record set opened is undone completely. The buffer is detached before
    // the record set closes, so the dataset does not keep pointing at rows that go with it.
    unfilled_.clear();
    smartFetching_ = false;
    AttachData(nullptr);
    recordSet_->Close();
    throw;
  }
  // The cursor takes its own hold before the local one ends, so the connection is not let go in
  // between. ReleaseRecordSet gives this hold back.
  connectionHeld_ = true;
  TDBAccessUtils::InternalConnect(*connection_);
}

bool TCustomYKDataSet::OpenNext() {
  CheckActive();
  // The fields of the new result replace the old ones: close and open again over
  // the same record set, which keeps the response and the connection.
  openingNext_ = true;
  bool more = false;
  try {
    Close();
    more = recordSet_->OpenNext();
    if (more) Open();
  } catch (...) {
    // Left on, the flag would make the next Open attach the buffer without running the statement.
    openingNext_ = false;
    ReleaseRecordSet();
    throw;
  }
  openingNext_ = false;
  // Close kept the record set because openingNext_ was on, so with no further result the release
  // it skipped is done here, and the dataset stays closed.
  if (!more) ReleaseRecordSet();
  return more;
}

void TCustomYKDataSet::AttachData(TKXRecordBuffer* data) {
  // The rows change hands while the dataset opens or closes.
  const TDataSetState state = State();
  SetState(dsInactive);
  SetData(data);
  SetState(state);
}

void TCustomYKDataSet::CloseCursor() {
  // The smart-fetch marks go first, so nothing during the close asks the server for missing
  // columns. The base closes while the buffer is still attached, then the buffer is detached, and
  // the record set is released last.
  unfilled_.clear();
  smartFetching_ = false;
  TMemDataSet::CloseCursor();
  AttachData(nullptr);
  if (!openingNext_) ReleaseRecordSet();
}

void TCustomYKDataSet::ReleaseRecordSet() {
  if (recordSet_) recordSet_->Close();
  if (std::exchange(sessionCut_, false)) {
    // Its session is gone: a preparation is made again by the next Open or Execute.
    SetIRecordSet(nullptr);
    // preparedHeld_ is asked rather than Prepared, because the record set is already gone here.
    if (preparedHeld_) prepareAgain_ = true;
    ReleasePreparedHold();
  }
  // NotifyDetails uses 0 for no current row, so -1 differs from that and the next open reaches the
  // details even when it lands on the same bookmark.
  notifiedBookmark_ = -1;
  if (connectionHeld_ && connection_) {
    // Cleared before the call, so a release that comes back here during the disconnect finds
    // nothing left to give back.
    connectionHeld_ = false;
    TDBAccessUtils::InternalDisconnect(*connection_);
  }
}

void TCustomYKDataSet::InternalOpen() {
  TMemDataSet::InternalOpen();
  SetFieldsProperties();
  DataSetService().InitCursor();
  NotifyDetails();
}

// Fields without a server column description are passed over. ReadOnly is only switched on, so one
// set by the application stays; Required is written either way. A read-only column is never marked
// required, as the user could not supply its value.
void TCustomYKDataSet::SetFieldsProperties() {
  for (int i = 0; i < Fields().Count(); ++i) {
    TField* f = Fields().Fields(i);
    const TKXFieldDesc* d = DescOf(*f);
    if (!d) continue;
    if (options_->SetFieldsReadOnly() && d->ReadOnly) f->SetReadOnly(true);
    f->SetRequired(options_->RequiredFields() && d->Required && !d->ReadOnly);
    if (options_->NumberRange()) DataSetService().SetNumberRange(*f, *d);
  }
}

void TCustomYKDataSet::GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const {
  TMemDataSet::GetFieldType(desc, def);
  // Other integer widths keep their type. With LongStrings off, a string of 255 stays a string,
  // while one of 256 becomes a memo with size 0.
  if (desc.IsAutoIncrement && def.DataType == ftInteger) def.DataType = ftAutoInc;
  if (!options_->LongStrings() && def.Size > kMaxShortString) {
    if (def.DataType == ftString || def.DataType == ftFixedChar) def.DataType = ftMemo, def.Size = 0;
    if (def.DataType == ftWideString || def.DataType == ftFixedWideChar) def.DataType = ftWideMemo, def.Size = 0;
  }
}

void TCustomYKDataSet::InternalEdit() {
  // Only a refresh or a lock before the edit needs the server.
  if (connection_ && recordSet_ && ((refreshOptions_ & roBeforeEdit) || lockMode_ == lmPessimistic)) {
    // The refresh or lock comes before the base starts the edit, so if it fails the exception
    // leaves before the edit begins.
    TInternalConnection hold(*connection_);
    DataSetService().Updater().PrepareUpdate();
  }
  TMemDataSet::InternalEdit();
}

void TCustomYKDataSet::InternalInsert(bool append) {
  TMemDataSet::InternalInsert(append);
  // The list starts empty for the new row, then each default goes through SetFieldValue and counts
  // as assigned. A default that gives NULL leaves its field unassigned.
  assigned_.clear();
  for (int i = 0; i < Fields().Count(); ++i) {
    TField* f = Fields().Fields(i);
    if (f->FieldKind() != fkData || Trim(f->DefaultExpression()).empty() || !DescOf(*f)) continue;
    Variant v;
    if (DataSetService().Updater().GetDefaultExpressionValue(f->DefaultExpression(), v) && !v.IsNull())
      SetFieldValue(*f, v);
  }
}

// The base writes first, so a value it refuses is not recorded. Recording the field rather than
// its value lets FieldAssigned tell a field set to NULL from one never touched.
void TCustomYKDataSet::SetFieldValue(const TField& field, const Variant& value) {
  TMemDataSet::SetFieldValue(field, value);
  if (std::find(assigned_.begin(), assigned_.end(), &field) == assigned_.end()) assigned_.push_back(&field);
}

bool TCustomYKDataSet::FieldAssigned(const TField& field) const {
  return std::find(assigned_.begin(), assigned_.end(), &field) != assigned_.end();
}

void TCustomYKDataSet::ApplyUpdates() {
  if (!connection_) return TMemDataSet::ApplyUpdates();
  if (connection_->InTransaction()) {
    // The transaction belongs to the application, so a failed batch goes back to a savepoint
    // instead of ending it. Where savepoints are not allowed, the base applies the changes as they
    // come.
    if (!DataSetService().Updater().SavepointAllowed()) return TMemDataSet::ApplyUpdates();
    TYKTransaction& t = connection_->DefaultTransaction();
    t.Savepoint(kApplySavepoint);
    try {
      TMemDataSet::ApplyUpdates();
    } catch (...) {
      // Back to the savepoint, or the transaction went with the failure (a lost
      // session): either way the server holds none of these changes now.
      try {
        t.RollbackToSavepoint(kApplySavepoint);
      } catch (...) {
      }
      ResetAppliedUpdates();
      throw;
    }
    return;
  }
  if (!connection_->BaseOptions().LocalFailover()) return TMemDataSet::ApplyUpdates();
  // Fail-over may repeat the changes on a new session. They go in one transaction of
  // their own, so that a session lost halfway takes every one of them back, whatever
  // the server did with the statement it was running: the repeat then applies each
  // change once. A session lost while committing is reported instead (the changes
  // stay pending), for the commit may have reached the server.
  TFailOverOperation operation(*connection_, clApply);
  // While this is on, ConnectionGoing keeps the rows and their cached updates for the second pass.
  // The scope guard clears it on each way out, exceptions included.
  applyingFailOver_ = true;
  const auto applied = ScopeExit([this] { applyingFailOver_ = false; });
  for (bool repeated = false;; repeated = true) {
    bool committing = false;
    try {
      ApplyInTransaction(committing);
      return;
    } catch (const std::exception& e) {
      ResetAppliedUpdates();
      // A repeat needs three things: this was the first pass, the commit had not begun, and the
      // error means a lost session. ConnectionLost must then answer something other than rmRaise.
      // The updates were reset to pending just above, so the second pass sends the whole set.
      if (repeated || committing || !TDBAccessUtils::IsConnectionLost(*connection_, e)) throw;
      if (TDBAccessUtils::ConnectionLost(*connection_, clApply) == rmRaise) throw;
    }
  }
}

void TCustomYKDataSet::ApplyInTransaction(bool& committing) {
  TInternalConnection hold(*connection_);
  TYKTransaction& t = connection_->DefaultTransaction();
  t.StartTransaction();
  try {
    TMemDataSet::ApplyUpdates();
    // Set before Commit, so an error from the commit itself reaches ApplyUpdates with the flag on.
    // The same flag prevents a rollback after a commit whose outcome is unknown.
    committing = true;
    t.Commit();
  } catch (...) {
    try {
      if (t.Active() && !committing) t.Rollback();
    } catch (...) {
      // The session is gone, and the transaction with it.
    }
    throw;
  }
}

// No record set, or an inactive one, counts as fetched, so loops that wait for the end stop
// instead of calling Fetch.
bool TCustomYKDataSet::Fetched() const {
  if (!recordSet_ || !recordSet_->Active()) return true;
  TKXCommand* c = recordSet_->GetCommand();
  return !c || c->GetCursorState() == csFetched || c->GetCursorState() == csInactive;
}

void TCustomYKDataSet::FetchMore(bool back) {
  // A backward fetch skips the end test, because a scrolling cursor can still go back after its
  // last row was read. A result already read to its end returns here too, so after a lost session
  // going forward raises nothing.
  if ((!back && Fetched()) || fetchCancelled_) return;
  if (sessionCut_) DatabaseError(SRowsLostWithSession, this);
  if (BeforeFetch) {
    bool cancel = false;
    BeforeFetch(this, cancel);
    if (cancel) {
      fetchCancelled_ = true;
      return;
    }
  }
  recordSet_->Fetch(back);
  if (AfterFetch) AfterFetch(this);
}

// Keeps a unidirectional result to one block in memory. From here on CheckNotDropped refuses a
// move to the first or prior row.
void TCustomYKDataSet::DropPassedRows() {
  if (!uniDirectional_ || Data().RecordCount() == 0) return;
  Data().ClearItems();
  rowsDropped_ = true;
}

void TCustomYKDataSet::CheckNotDropped() const {
  if (rowsDropped_) DatabaseError(SUniDirectional, this);
}

// True for an open cursor that can also fetch backwards. The buffer then holds a window of the
// result, so the methods below ask the record set for places and counts.
bool TCustomYKDataSet::Scrolls() const { return recordSet_ && recordSet_->Active() && recordSet_->CanFetchBack(); }

void TCustomYKDataSet::InternalFirst() {
  CheckNotDropped();
  if (Scrolls()) return recordSet_->SetToBegin();
  TMemDataSet::InternalFirst();
}

bool TCustomYKDataSet::GetRecord(TGetMode mode) {
  bool ok = TMemDataSet::GetRecord(mode);
  if (!ok && mode == gmPrior) CheckNotDropped();
  // Before the first row held: the record set fetches the one before it.
  if (!ok && mode == gmPrior && Scrolls() && !fetchCancelled_) {
    // A growing row count is the sign that a block arrived. Without it the base is not asked
    // again, and the move to the prior row fails.
    const int before = Data().RecordCount();
    FetchMore(true);
    ok = Data().RecordCount() > before && TMemDataSet::GetRecord(mode);
  }
  // One fetch may not be enough: a block can bring rows the base does not return, such as rows a
  // filter hides. The loop goes on until a row is accepted, the cursor ends or a fetch adds
  // nothing.
  while (!ok && mode == gmNext && !Fetched()) {
    DropPassedRows();
    const int before = Data().RecordCount();
    FetchMore();
    if (Data().RecordCount() == before) break;
    ok = TMemDataSet::GetRecord(mode);
  }
  // Missing columns are filled before the details hear of the row, since they bind their markers
  // from its fields. The direction tells which neighbours to fill along with it.
  if (ok) FillCurrent(mode == gmPrior);
  if (ok) NotifyDetails();
  return ok;
}

// With a scrolling cursor a row may be out of the buffer and still reachable, so its bookmark
// counts as valid.
bool TCustomYKDataSet::BookmarkValid(const TBookmark& bookmark) const {
  return TMemDataSet::BookmarkValid(bookmark) ||
         (Active() && recordSet_ && recordSet_->BookmarkMayBeFetched(BookmarkValue(bookmark)));
}

int TCustomYKDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  if (Scrolls()) return recordSet_->CompareBookmarks(BookmarkValue(a), BookmarkValue(b));
  return TMemDataSet::CompareBookmarks(a, b);
}

int TCustomYKDataSet::RecNo() const {
  // A row number of the cursor rather than a place among the rows held.
  if (Scrolls() && State() != dsInsert && Data().CurrentRecord()) {
    const int64_t bookmark = Data().Bookmark(Data().CurrentPosition());
    if (recordSet_->BookmarkMayBeFetched(bookmark)) return int(bookmark);
  }
  return TMemDataSet::RecNo();
}

void TCustomYKDataSet::SetRecNo(int value) {
  // The inverse of RecNo: for such a cursor the row number serves as the bookmark. A pending edit
  // is settled first by CheckBrowseMode.
  if (Scrolls() && recordSet_->BookmarkMayBeFetched(value)) {
    CheckBrowseMode();
    return GotoBookmark(MakeBookmark(value));
  }
  TMemDataSet::SetRecNo(value);
}

bool TCustomYKDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  bool ok;
  // The scrolling path raises when the row is missing, while the base path reports it by returning
  // false.
  if (Scrolls()) {
    ok = recordSet_->SetToBookmark(BookmarkValue(bookmark));
    if (!ok) DatabaseError(u"Record not found", this);
  } else {
    ok = TMemDataSet::InternalGotoBookmark(bookmark);
  }
  if (ok) FillCurrent(false);
  if (ok) NotifyDetails();
  return ok;
}

void TCustomYKDataSet::InternalLast() {
  if (Scrolls()) return recordSet_->SetToEnd();
  // Each block is let go before the next is fetched, so the last block remains at the end. An
  // empty buffer after a fetch means that nothing came, for instance because BeforeFetch
  // cancelled.
  if (uniDirectional_) {
    while (!Fetched()) {
      DropPassedRows();
      FetchMore();
      if (Data().RecordCount() == 0) break;
    }
  } else if (recordSet_ && (BeforeFetch || AfterFetch)) {
    FetchAllRows();
  } else if (recordSet_) {
    recordSet_->FetchAll();
  }
  TMemDataSet::InternalLast();
}

int TCustomYKDataSet::RecordCount() const {
  if (!Active()) return 0;
  if (Scrolls()) {
    // A negative count means that the cursor does not know its size. Then QueryRecCount may ask
    // the server while rows are still to come; otherwise the count is that of the base.
    const int rows = recordSet_->CursorRecordCount();
    if (rows >= 0) return rows;
  }
  if (options_->QueryRecCount() && !Fetched()) return DataSetService().GetRecCount();
  return TMemDataSet::RecordCount();
}

bool TCustomYKDataSet::CanModify() const { return TMemDataSet::CanModify() && DataSetService().DetectCanModify(); }

void TCustomYKDataSet::InternalRefresh() {
  // Running the statement again replaces the rows, and the changes not yet applied would go with
  // them.
  if (UpdatesPending()) Error(u"Cannot refresh while updates are pending");
  CheckConnection();
  if (sessionCut_) {
    // Nothing of the lost session's result can be read: the statement runs anew.
    Close();
    return Open();
  }
  TFailOverOperation operation(*connection_, clRefresh);
  // Read before the refresh, because a fail-over may close the dataset and lose the place.
  const int position = Data().CurrentPosition();
  try {
    RunFailingOver(false, [this] { RefreshRows(); });
  } catch (const EFailOver&) {
    RestoreAfterFailOver(position);
  }
}

void TCustomYKDataSet::RestoreAfterFailOver(int position) {
  // The dataset closed with the lost session: it opens on the new one and goes back to
  // the row it was on (or the last one there is now).
  if (!Active()) {
    Open();
  } else {
    RunFailingOver(true, [this] { RefreshRows(); });
  }
  Data().SetToBegin();
  // The walk starts before the first row, so position 2 takes three steps, to rows 0, 1 and 2.
  // Going through GetRecord fetches further blocks on the way.
  for (int i = 0; i <= position; ++i)
    if (!GetRecord(gmNext)) break;
}

void TCustomYKDataSet::RefreshRows() {
  TInternalConnection hold(*connection_);
  // The record set runs its statement again only from an inactive command: what is
  // left of the last result is read first (a server cursor is opened anew instead).
  if (!Scrolls()) recordSet_->FetchAll();
  recordSet_->GetCommand()->SetCursorState(csInactive);
  // A refresh repeats the way the rows were opened: with smart fetch in use it asks for no rows,
  // then reads the keys again. Old marks are cleared, since they belong to rows about to be
  // replaced.
  const bool smart = std::exchange(smartFetching_, false);
  unfilled_.clear();
  smartOpening_ = smart;
  try {
    // Binding again is what brings in changed parameters and the master's current values; details
    // rely on it when their master moves.
    BindParams(*recordSet_->GetCommand());
  } catch (...) {
    smartOpening_ = false;
    throw;
  }
  smartOpening_ = false;
  recordSet_->Reopen();
  if (smart) StartSmartFetch();
  else if (fetchAll_ && !Scrolls()) recordSet_->FetchAll();
  Data().SetToBegin();
  Data().GetNextRecord();
}

// While a cached update is being applied, its record may not be the current row, so it takes
// precedence. Null means that there is no row to write to.
uint8_t* TCustomYKDataSet::PostingRecord() const {
  if (uint8_t* rec = ApplyingRecord()) return rec;
  return Active() ? Data().CurrentRecord() : nullptr;
}

// Writes straight into the row buffer, past SetFieldValue, so the field is not recorded as
// assigned by the user.
void TCustomYKDataSet::WriteField(const TField& field, const Variant& value) {
  const TKXFieldDesc* d = DescOf(field);
  uint8_t* rec = PostingRecord();
  RTL_ASSERT(d != nullptr && rec != nullptr, kUnit);
  PutFieldValue(Data(), rec, *d, value);
}

void TCustomYKDataSet::PerformChange(TStatementType kind) {
  TYKDataSetUpdater& u = DataSetService().Updater();
  u.PerformSQL(kind);
  rowsAffected_ = u.RowsAffected();
}

void TCustomYKDataSet::ApplyRecord(TUpdateStatus status) {
  // Both tables are indexed by the status and must keep its order: index 2 gives stInsert and
  // ukInsert, index 3 gives stDelete and ukDelete.
  static const TStatementType kinds[] = {stQuery, stUpdate, stInsert, stDelete};
  static const TUpdateKind updateKinds[] = {ukModify, ukModify, ukInsert, ukDelete};
  const TUpdateKind kind = updateKinds[status];
  if (OnUpdateRecord) {
    // A handler that leaves uaFail lets the dataset make the change itself. uaApplied and uaSkip
    // both end here without a statement.
    TUpdateAction action = uaFail;
    OnUpdateRecord(this, kind, action);
    if (action == uaApplied) return;
    if (action == uaSkip) return;
    if (action == uaAbort) throw EAbort(u"Operation aborted");
  }
  // The loop comes round only for uaRetry, with the connection checked and held anew. Without a
  // handler, or when it leaves uaFail, the same error goes on to the caller.
  for (;;) {
    try {
      CheckConnection();
      TInternalConnection hold(*connection_);
      PerformChange(kinds[status]);
      return;
    } catch (EDatabaseError& e) {
      if (!OnUpdateError) throw;
      TUpdateAction action = uaFail;
      OnUpdateError(this, e, kind, action);
      if (action == uaRetry) continue;
      if (action == uaSkip) return;
      if (action == uaAbort) throw EAbort(u"Operation aborted");
      if (action == uaApplied) return;
      throw;
    }
  }
}

void TCustomYKDataSet::RefreshRecord() {
  CheckActive();
  CheckBrowseMode();
  if (IsEmpty()) return;
  CheckConnection();
  TInternalConnection hold(*connection_);
  // False means that the server no longer has the row. With RemoveOnRefresh it is taken out of the
  // buffer alone and nothing is deleted on the server; otherwise the refresh raises.
  if (!DataSetService().Updater().PerformRefreshRecord()) {
    if (!options_->RemoveOnRefresh()) Error(u"Refresh failed. Found 0 records");
    Data().DeleteItem();
  }
  Resync();
}

void TCustomYKDataSet::Lock() {
  CheckActive();
  CheckConnection();
  TInternalConnection hold(*connection_);
  DataSetService().Updater().PerformLock();
  // A lock can also be taken during an edit; the resync is then left out, so the edited row is not
  // disturbed.
  if (State() == dsBrowse) Resync();
}

// The command gets its connection, text, parameters and type rules before it is prepared. The
// record set is kept, and the next open runs on it instead of creating another.
void TCustomYKDataSet::Prepare() {
  CheckConnection();
  CheckInactive();
  ParseParams();
  TInternalConnection hold(*connection_);
  CreateIRecordSet();
  recordSet_->GetCommand()->SetConnection(connection_->IConnection());
  BindParams(*recordSet_->GetCommand());
  ApplyDataTypeMap();
  PrepareRecordSet();
}

void TCustomYKDataSet::ApplyDataTypeMap() {
  // Works on a copy, so neither list is changed: the dataset's own rules stand first and the
  // connection's follow.
  std::vector<TKXMapRule> rules = dataTypeMap_->Rules();
  if (connection_) {
    const std::vector<TKXMapRule>& more = connection_->DataTypeMap().Rules();
    rules.insert(rules.end(), more.begin(), more.end());
  }
  recordSet_->SetMapRules(std::move(rules));
}

void TCustomYKDataSet::PrepareRecordSet() {
  // One hold stands for the preparation however often it is renewed. A failure gives back only a
  // hold taken by this call, not one that was there before.
  const bool hold = !preparedHeld_;
  if (hold) TDBAccessUtils::InternalConnect(*connection_);
  try {
    recordSet_->Prepare();
  } catch (...) {
    if (hold) TDBAccessUtils::InternalDisconnect(*connection_);
    throw;
  }
  preparedHeld_ = true;
  prepareAgain_ = false;
}

void TCustomYKDataSet::UnPrepare() {
  // Cleared even when nothing is prepared, so an explicit unprepare also cancels a preparation
  // waiting for a new session.
  prepareAgain_ = false;
  if (!Prepared()) return;
  if (Active()) Close();
  std::exception_ptr failure;
  try {
    recordSet_->Unprepare();
  } catch (...) {
    // The error is kept until the hold has been given back, then raised; thrown at once it would
    // leave the connection held.
    failure = std::current_exception();
  }
  ReleasePreparedHold();
  if (failure) std::rethrow_exception(failure);
}

void TCustomYKDataSet::ReleasePreparedHold() {
  if (std::exchange(preparedHeld_, false) && connection_) TDBAccessUtils::InternalDisconnect(*connection_);
}

bool TCustomYKDataSet::Prepared() const { return recordSet_ && recordSet_->Prepared(); }

void TCustomYKDataSet::Execute() {
  CheckConnection();
  if (Active()) Close();
  if (prepareAgain_) Prepare();
  ParseParams();
  TInternalConnection hold(*connection_);
  // The statement runs on a command of its own, not on the one in the record set, and that command
  // goes at the end of this method. The outcome must therefore be copied out: the row count, 0 if
  // the provider gives none, and the values of parameters that are not pure input.
  std::unique_ptr<TKXCommand> cmd = connection_->GetICommandClass()();
  BindParams(*cmd);
  DoBeforeExecute();
  try {
    cmd->Execute();
  } catch (...) {
    DoAfterExecute(false);
    throw;
  }
  DoAfterExecute(true);
  Variant rows;
  rowsAffected_ = cmd->GetProp(prRowsProcessed, rows) ? rows.AsInt64() : 0;
  for (const auto& p : cmd->Params())
    if (p->Direction != pdInput)
      if (TYKParam* own = params_.FindParam(p->Name)) own->SetValue(p->Value());
}

// ---- smart fetch ----

bool TCustomYKDataSet::SmartFetchApplies() const {
  // Only a plain SELECT of table rows can be asked for its keys, and for rows by key.
  return smartFetch_->Enabled() && !uniDirectional_ && !Prepared() && !prepareAgain_ &&
         !ReplaceSelectList(FinalSQL(), u"1", macros_.ParserClass()).empty();
}

// An empty result means that the field cannot be used to ask for rows. The table's alias goes
// before its name, since a query that gives an alias expects columns to use it: alias o and column
// ID give o.ID if no quotes are needed.
String TCustomYKDataSet::SmartColumn(const TField& field) const {
  const TKXFieldDesc* d = DescOf(field);
  if (!d || d->Hidden || d->IsBlob() || !d->TableInfo || d->ActualName.empty()) return String();
  // Rows are found again by equal values: no approximate numbers.
  if (d->DataType == dtSingle || d->DataType == dtFloat || d->DataType == dtExtended) return String();
  const TSQLInfo& info = DataSetService().SQLInfo();
  const String& table = d->TableInfo->TableAlias.empty() ? d->TableInfo->TableName : d->TableInfo->TableAlias;
  return (table.empty() ? String() : table + u".") + info.QuoteIfNeed(d->ActualName, true);
}

void TCustomYKDataSet::StartSmartFetch() {
  // The key fields, and the ones the local order needs, come first, for every row.
  std::vector<TField*> keys;
  // KeyFields, when given, decides alone. Otherwise the key and auto-increment columns of the
  // updating table are taken; a column that names no table is accepted too.
  if (!keyFields_.empty()) {
    for (const String& name : SplitList(keyFields_, u';'))
      if (!name.empty()) keys.push_back(FieldByName(name));
  } else {
    const TKXTableInfo* table = UpdatingTableInfo();
    for (int i = 0; i < Fields().Count(); ++i) {
      TField* f = Fields().Fields(i);
      const TKXFieldDesc* d = DescOf(*f);
      if (f->FieldKind() == fkData && d && !d->Hidden && (d->IsKey || d->IsAutoIncrement) &&
          (!table || !d->TableInfo || d->TableInfo == table))
        keys.push_back(f);
    }
  }
  std::vector<TField*> first = keys;
  for (const String& piece : SplitList(IndexFieldNames(), u';')) {
    String name = piece;
    // The sort suffix is cut off to find the field: "City:D" gives City.
    if (name.size() > 2 && SameText(name.substr(name.size() - 2), u":D")) name = Trim(name.substr(0, name.size() - 2));
    TField* f = name.empty() ? nullptr : FindField(name);
    if (f && std::find(first.begin(), first.end(), f) == first.end()) first.push_back(f);
  }
  String list;
  size_t columns = 0;
  smartKeys_.clear();
  for (TField* f : first) {
    const String column = SmartColumn(*f);
    // One unusable column ends the loop early, so columns stays below first.size() and the test
    // below falls back to an ordinary fetch.
    if (column.empty()) break;
    ++columns;
    // Each column is given the field's own name, so the rows that come back can be matched by
    // FindField. Fields needed just for sorting are read here but do not enter smartKeys_.
    list += (list.empty() ? u"" : u", ") + column + u" AS " + DataSetService().SQLInfo().QuoteIfNeed(f->FieldName(), true);
    if (std::find(keys.begin(), keys.end(), f) != keys.end()) smartKeys_.emplace_back(f, column);
  }
  if (keys.empty() || columns != first.size()) {
    // No key to ask rows by: the rows come as they would without SmartFetch.
    recordSet_->GetCommand()->SetCursorState(csInactive);
    BindParams(*recordSet_->GetCommand());
    recordSet_->Reopen();
    if (fetchAll_) recordSet_->FetchAll();
    return;
  }
  std::unique_ptr<TKXRecordSet> rs =
      OpenRowsQuery(ReplaceSelectList(FinalSQL(), list, macros_.ParserClass()), nullptr);
  TKXRecordBuffer& data = Data();
  const TKXRecordBuffer& got = rs->Data();
  std::vector<std::pair<const TKXFieldDesc*, const TKXFieldDesc*>> pairs;
  for (TField* f : first)
    if (const TKXFieldDesc* from = got.FindField(f->FieldName())) pairs.emplace_back(DescOf(*f), from);
  data.SetToEnd();
  for (int i = 0; i < got.RecordCount(); ++i) {
    const uint8_t* row = got.Record(i);
    // The record is a scratch copy, freed at the end of each turn along with its complex fields.
    // The row is marked by bookmark, not position, so the sort below does not mix up which rows
    // are still to be filled.
    std::unique_ptr<uint8_t[]> rec = data.AllocRecord();
    for (const auto& [to, from] : pairs) PutFieldValue(data, rec.get(), *to, got.GetFieldValue(row, *from));
    data.SetToEnd();
    data.InsertItem(rec.get());
    data.FreeComplexFields(rec.get());
    unfilled_.insert(data.Bookmark(data.CurrentPosition()));
  }
  if (!data.IndexFieldNames().empty()) data.SortItems();
  data.SetToBegin();
  smartFetching_ = true;
  // A filter looks at every field of every row.
  if (Filtering()) FillAllRows();
}

// A separate record set reads the rows to the end, leaving the main cursor as it is. The caller
// owns the result and must already hold the connection, as an open in progress or an open cursor
// does.
std::unique_ptr<TKXRecordSet> TCustomYKDataSet::OpenRowsQuery(const String& text,
                                                              const std::vector<std::pair<String, Variant>>* values) {
  std::unique_ptr<TKXRecordSet> rs = connection_->GetIRecordSetClass()();
  rs->CreateCommand();
  rs->GetCommand()->SetConnection(connection_->IConnection());
  BindParams(*rs->GetCommand(), text, values);
  rs->SetFetchAllSwitch(true);
  rs->SetTrimFixedChar(options_->TrimFixedChar());
  rs->SetTrimVarChar(options_->TrimVarChar());
  rs->Open();
  rs->FetchAll();
  return rs;
}

void TCustomYKDataSet::FillCurrent(bool back) {
  if (unfilled_.empty() || !Data().CurrentRecord()) return;
  const int position = Data().CurrentPosition();
  // A row already filled costs nothing. One that is not brings its unfilled neighbours along, up
  // to FetchRows of them, in the direction of movement.
  if (unfilled_.count(Data().Bookmark(position))) FillRows(position, back, fetchRows_);
}

void TCustomYKDataSet::FillAllRows() {
  // Larger blocks than the ones scrolling takes: every row is wanted.
  constexpr int kAllRowsBlock = 500;
  for (int i = 0; !unfilled_.empty() && i < Data().RecordCount(); ++i)
    if (unfilled_.count(Data().Bookmark(i))) FillRows(i, false, std::max(fetchRows_, kAllRowsBlock));
}

void TCustomYKDataSet::FillRows(int position, bool back, int rows) {
  TKXRecordBuffer& data = Data();
  // The server takes some 2100 parameters a request: one per key value.
  constexpr int kMaxKeyValues = 2000;
  // Each row costs one parameter per key column. A request for 1000 rows with three key columns is
  // cut to 666, while 25 rows stay 25.
  rows = std::max(1, std::min(rows, kMaxKeyValues / std::max<int>(1, int(smartKeys_.size()))));
  // The block: the rows not yet filled from here on (back: up to here).
  std::vector<int64_t> block;
  std::vector<int> positions;
  // The block is a run of neighbours and ends at the first row already filled. positions runs
  // parallel to block: one finds the record, the other the mark to clear.
  for (int i = position; i >= 0 && i < data.RecordCount() && int(block.size()) < rows; i += back ? -1 : 1) {
    const int64_t bookmark = data.Bookmark(i);
    if (!unfilled_.count(bookmark)) break;
    block.push_back(bookmark);
    positions.push_back(i);
  }
  // Rows asked for by their keys, each value a parameter.
  String condition;
  std::vector<std::pair<String, Variant>> values;
  std::vector<std::vector<Variant>> keys;
  // Two rows with keys 7 and 9 in t.ID give "(t.ID = :SF0_0) OR (t.ID = :SF1_0)", the numbers
  // being the row in the block and the key column. A NULL key becomes IS NULL with no parameter,
  // because an equals sign never matches NULL.
  for (size_t r = 0; r < block.size(); ++r) {
    const uint8_t* rec = data.Record(positions[r]);
    String term;
    keys.emplace_back();
    for (size_t k = 0; k < smartKeys_.size(); ++k) {
      const Variant v = data.GetFieldValue(rec, *DescOf(*smartKeys_[k].first));
      keys.back().push_back(v);
      const String marker = Format(u"SF%d_%d", {int(r), int(k)});
      term += (k ? u" AND " : u"") + smartKeys_[k].second;
      if (v.IsNull() || v.IsEmpty()) {
        term += u" IS NULL";
      } else {
        term += u" = :" + marker;
        values.emplace_back(marker, v);
      }
    }
    condition += (r ? u" OR " : u"") + (u"(" + term + u")");
  }
  std::unique_ptr<TKXRecordSet> rs =
      OpenRowsQuery(AddWhereCondition(FinalSQL(), condition, macros_.ParserClass()), &values);
  const TKXRecordBuffer& got = rs->Data();
  std::vector<std::pair<const TKXFieldDesc*, const TKXFieldDesc*>> pairs;
  for (int i = 0; i < data.Fields().Count(); ++i) {
    const TKXFieldDesc* to = data.Fields().Items(i);
    if (to->Hidden || to->ColumnIndex < 0) continue;
    if (const TKXFieldDesc* from = got.FindField(to->Name)) pairs.emplace_back(to, from);
  }
  std::vector<const TKXFieldDesc*> gotKeys;
  for (const auto& [field, column] : smartKeys_) gotKeys.push_back(got.FindField(field->FieldName()));
  // The server may return the rows in another order or leave some out, so each is matched to its
  // place by comparing key values.
  for (int i = 0; i < got.RecordCount(); ++i) {
    const uint8_t* row = got.Record(i);
    for (size_t r = 0; r < block.size(); ++r) {
      bool same = !keys[r].empty();
      for (size_t k = 0; same && k < gotKeys.size(); ++k) {
        if (!gotKeys[k]) {
          same = false;
          break;
        }
        try {
          // Values of types that cannot be compared count as different, so one odd key does not
          // stop the whole block.
          same = VarSameContent(keys[r][k], got.GetFieldValue(row, *gotKeys[k]));
        } catch (const EVariantError&) {
          same = false;
        }
      }
      // A row filled earlier in this pass is skipped, so two rows of the block with equal keys
      // take two returned rows instead of one taking both.
      if (!same || !unfilled_.count(block[r])) continue;
      uint8_t* rec = data.Record(positions[r]);
      for (const auto& [to, from] : pairs) PutFieldValue(data, rec, *to, got.GetFieldValue(row, *from));
      unfilled_.erase(block[r]);
      break;
    }
  }
  // A row the server no longer has keeps its keys alone.
  for (int64_t bookmark : block) unfilled_.erase(bookmark);
}

// ---- master/detail ----

// The detail's hold on its MasterSource: a dataset set on the source or opened
// through it becomes the master the detail follows.
class TYKMasterLink : public TDataLink {
 public:
  explicit TYKMasterLink(TCustomYKDataSet& detail) : detail_(detail) {}

 protected:
  void ActiveChanged() override { detail_.FollowMaster(); }
  void DataSetChanged() override { detail_.FollowMaster(); }
  void DataSetReplaced() override { detail_.FollowMaster(); }

 private:
  TCustomYKDataSet& detail_;
};

void TCustomYKDataSet::SetMasterSource(TDataSource* source) {
  if (source == masterSource_) return;
  if (source && source->DataSet() == this) Error(u"Circular datalinks are not allowed");
  if (masterSource_) masterSource_->RemoveFreeNotification(this);
  masterSource_ = source;
  if (masterSource_) {
    masterSource_->FreeNotification(this);  // a source freed first is forgotten
    if (!masterLink_) masterLink_ = std::make_unique<TYKMasterLink>(*this);
  }
  // The link may already call FollowMaster while its source is set. The call below is still needed
  // when it does not, and a second one changes nothing.
  if (masterLink_) masterLink_->SetDataSource(masterSource_);
  FollowMaster();
}

void TCustomYKDataSet::FollowMaster() {
  TDataSet* master = MasterDataSet();
  // A source pointed back at its own detail later, or a master being freed: no master.
  if (master == this || (master && (master->ComponentState() & csDestroying))) master = nullptr;
  auto* now = dynamic_cast<TCustomYKDataSet*>(master);
  // Two pointers are kept: master_ is set only for a dataset of this class, which can notify its
  // details, while followed_ holds whatever dataset the source has. Comparing with followed_ makes
  // MasterDataSetChanged run once for a real change, however many link events arrive.
  if (now != master_) {
    if (master_) master_->RemoveDetail(this);
    master_ = now;
    if (master_) master_->AddDetail(this);
  }
  if (master == followed_) return;
  followed_ = master;
  MasterDataSetChanged();
}

void TCustomYKDataSet::Notification(TComponent* component, TOperation operation) {
  TMemDataSet::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == masterSource_) {
    if (masterLink_) masterLink_->SetDataSource(nullptr);
    masterSource_ = nullptr;
    FollowMaster();
  }
  if (component == updateObject_) updateObject_ = nullptr;
  if (component == connection_) {
    // The cursor closes while connection_ is still set, since ReleaseRecordSet returns the
    // cursor's hold through it. The pointer is cleared after the record set is gone.
    CloseQuietly();
    SetIRecordSet(nullptr);
    preparedHeld_ = false;  // the hold went with the connection
    connection_ = nullptr;
  }
  if (encryption_ && component == encryption_->encryptor_) encryption_->encryptor_ = nullptr;
  details_.erase(std::remove_if(details_.begin(), details_.end(),
                                [component](const TComponent* d) { return d == component; }),
                 details_.end());
}

void TCustomYKDataSet::AddDetail(TCustomYKDataSet* detail) { details_.push_back(detail); }
void TCustomYKDataSet::RemoveDetail(TCustomYKDataSet* detail) {
  details_.erase(std::remove(details_.begin(), details_.end(), detail), details_.end());
}

void TCustomYKDataSet::NotifyDetails() {
  if (details_.empty()) return;
  const uint8_t* rec = Data().CurrentRecord();
  const int64_t bm = rec ? Data().Bookmark(Data().CurrentPosition()) : 0;
  // Staying on the same row, for instance after a repeated read, does not refresh the details. A
  // missing current row counts as bookmark 0 and is passed on once.
  if (bm == notifiedBookmark_) return;
  notifiedBookmark_ = bm;
  // A detail whose source has since turned to another dataset is left alone.
  for (TCustomYKDataSet* d : std::vector<TCustomYKDataSet*>(details_))
    if (d->MasterDataSet() == this) d->MasterChanged();
}

void TCustomYKDataSet::MasterChanged() {
  // A closed detail is not opened by its master, and with LocalMasterDetail its markers do not
  // follow the master's fields. Otherwise a pending edit is settled first, then Refresh binds the
  // markers to the master's new row and runs the statement again.
  if (!Active() || options_->LocalMasterDetail()) return;
  CheckBrowseMode();
  Refresh();
  First();
}
