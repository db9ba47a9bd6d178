/*
 * Implements the SQL Server dataset: table-driven options, server-cursor changes, locks, query
 * notifications and timed refresh. An option setter stores its value and pushes it to the record
 * set, the command or the service; SetIRecordSet and OpenCursor push the stored values again, so
 * settings made before those objects were ready still arrive. A notification is registered before
 * the cursor opens and started afterwards. Its data events lead to Refresh or RefreshQuick, or
 * wait in FNotifyRefreshPending until Post or Cancel; the timer chooses between the same two
 * refreshes.
 */
#include "sqlserver/MSDataSet.h"
#include "sqlserver/MSChangeNotification.h"

#include "sqlserver/MSAccess.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSSQL.h"
#include "sqlserver/Tds7Classes.h"
#include "tds/SqlClasses.h"

namespace {

constexpr const char16_t* kUnit = u"MSDataSet";

const TEnumInfo& LastIdentityValueFunctionInfo() {
  static const TEnumInfo info(u"TMSLastIdentityValueFunction", {u"vfScopeIdentity", u"vfIdentCurrent", u"vfIdentity"});
  return info;
}

}  // namespace

// ---------------------------------------------------------------- options

const std::vector<TYKDataSetOption>& TMSDataSetOptions::OptionRows() {
  using O = TMSDataSetOptions;
  // The record-set and command rows in the order a new record set receives them.
  static const std::vector<TYKDataSetOption> rows = {
      {.Prop = BoolProp(u"UniqueRecords", &O::UniqueRecords, &O::SetUniqueRecords, true),
       .Target = otRecordSet, .Id = propUniqueRecords, .AcceptedOnly = true},
      {.Prop = BoolProp(u"HideSystemUniqueFields", &O::HideSystemUniqueFields, &O::SetHideSystemUniqueFields, true),
       .Target = otRecordSet, .Id = propHideSystemUniqueFields, .AcceptedOnly = true},
      {.Prop = BoolProp(u"DisableMultipleResults", &O::DisableMultipleResults, &O::SetDisableMultipleResults, false),
       .Target = otRecordSet, .Id = propDisableMultipleResults, .AcceptedOnly = true},
      {.Prop = BoolProp(u"CursorUpdate", &O::CursorUpdate, &O::SetCursorUpdate, true),
       .Target = otRecordSet, .Id = prCursorUpdate},
      {.Prop = BoolProp(u"DescribeParams", &O::DescribeParams, &O::SetDescribeParams, false),
       .Target = otCommand, .Id = prUseDescribeParams},
      // The dataset's own NonBlocking.
      {.Prop = BoolProp(u"NonBlocking", &O::NonBlocking, &O::SetNonBlocking, false),
       .NeedsInactive = true, .Target = otCommand, .Id = prNonBlocking, .Assigned = false},
      {.Prop = BoolProp(u"QueryIdentity", &O::QueryIdentity, &O::SetQueryIdentity, true),
       .Target = otService, .Id = prQueryIdentity, .PushUnchanged = true, .Assigned = false},
      {.Prop = EnumProp(u"LastIdentityValueFunction", LastIdentityValueFunctionInfo(), &O::LastIdentityValueFunction,
                        &O::SetLastIdentityValueFunction, vfScopeIdentity),
       .Target = otService, .Id = prLastIdentityValueFunction, .PushUnchanged = true, .Assigned = false},
      {.Prop = BoolProp(u"CheckRowVersion", &O::CheckRowVersion, &O::SetCheckRowVersion, false),
       .Target = otService, .Id = prCheckRowVersion, .PushUnchanged = true, .Assigned = false},
      // The dataset's own DMLRefresh.
      {.Prop = BoolProp(u"DMLRefresh", &O::DMLRefresh, &O::SetDMLRefresh, false), .Target = otOwn},
      // The auto-refresh timer's switch (not while designing) and interval in seconds.
      {.Prop = BoolProp(u"AutoRefresh", &O::AutoRefresh, &O::SetAutoRefresh, false), .Target = otOwn},
      {.Prop = IntProp(u"AutoRefreshInterval", &O::AutoRefreshInterval, &O::SetAutoRefreshInterval, 60),
       .Target = otOwn},
      {.Prop = BoolProp(u"ReflectChangeNotify", &O::ReflectChangeNotify, &O::SetReflectChangeNotify, false)},
      // SetFieldsReadOnly the other way round: published for the designers, never stored.
      {.Prop = StoredWhen(BoolProp(u"AllFieldsEditable", &O::AllFieldsEditable, &O::SetAllFieldsEditable, false),
                          [](const TObject*) { return false; })},
  };
  return rows;
}

const std::vector<const TYKDataSetOption*>& TMSDataSetOptions::AllOptionRows() {
  // Base rows come first, then the rows of this class. The stored pointers stay valid because both
  // source tables are static and built once.
  static const std::vector<const TYKDataSetOption*> rows = [] {
    std::vector<const TYKDataSetOption*> all;
    for (const auto* table : {&TYKDataSetOptions::OptionRows(), &OptionRows()})
      for (const TYKDataSetOption& row : *table) all.push_back(&row);
    return all;
  }();
  return rows;
}

const TYKDataSetOption* TMSDataSetOptions::FindOption(int id) {
  // Searches this class's rows and not the base ones, so a base option's id gives null unless a
  // row here uses it too.
  for (const TYKDataSetOption& row : OptionRows())
    if (row.Id == id) return &row;
  return nullptr;
}

RTL_DEFINE_CLASS_FROM(TMSDataSetOptions, TYKDataSetOptions, nullptr, PublishedOptions(OptionRows()))

TMSDataSetOptions::TMSDataSetOptions(TCustomMSDataSet* owner) : TYKDataSetOptions(owner) {
  // Defaults go through the published setters, so each property starts from the same value that
  // its row declares.
  for (const TYKDataSetOption& row : OptionRows()) row.Prop.SetOrd(this, *row.Prop.Default);
  // Set last on purpose: until then Push returns at once, so applying the defaults does not touch
  // a record set or service of an owner still under construction.
  FConstructed = true;
}

TCustomMSDataSet& TMSDataSetOptions::MSOwner() const { return static_cast<TCustomMSDataSet&>(*Owner()); }

template <class T>
void TMSDataSetOptions::Change(T& field, T value, int id) {
  const TYKDataSetOption* row = FindOption(id);
  RTL_ASSERT(row != nullptr, kUnit);
  // Rows marked PushUnchanged go on even when the value is the same. The three service options are
  // marked so, which lets a repeated assignment restore the service's setting.
  if (field == value && !row->PushUnchanged) return;
  // Runs before the field is written, so a refusal on an open dataset leaves the old value in
  // place.
  Guard(*row);
  field = value;
  Push(*row);
}
// The header's inline setters call Change: one instance for each field type they use.
template void TMSDataSetOptions::Change(bool&, bool, int);
template void TMSDataSetOptions::Change(TMSLastIdentityValueFunction&, TMSLastIdentityValueFunction, int);

void TMSDataSetOptions::Guard(const TYKDataSetOption& row) const {
  if (row.NeedsInactive) MSOwner().CheckInactive();
}

void TMSDataSetOptions::Push(const TYKDataSetOption& row) const {
  if (!FConstructed) return;
  // May be null before a record set is created. The value then stays in the field until
  // PushToRecordSet delivers it.
  TKXRecordSet* rs = MSOwner().IRecordSet();
  switch (row.Target) {
    case otRecordSet:
      if (rs) rs->SetProp(row.Id, OptionValue(*this, row));
      return;
    case otCommand:
      // The command is reached through the record set, so either one being absent skips the push.
      if (TKXCommand* c = rs ? rs->GetCommand() : nullptr) c->SetProp(row.Id, OptionValue(*this, row));
      return;
    case otService: MSOwner().DataSetService().SetProp(row.Id, OptionValue(*this, row)); return;
    // Options with another target are carried out by the dataset itself and have nowhere to be
    // sent.
    default: return;
  }
}

void TMSDataSetOptions::SetAutoRefresh(bool v) {
  FAutoRefresh = v;
  // At design time the value is just stored, so no timer runs in the designer.
  if (!(MSOwner().ComponentState() & csDesigning)) MSOwner().CheckAutoRefreshProcessor(v);
}
void TMSDataSetOptions::SetAutoRefreshInterval(int32_t v) {
  FAutoRefreshInterval = v;
  // Seconds become milliseconds, so 60 gives 60000, and a negative interval counts as 0. With no
  // timer the stored value is picked up when CheckAutoRefreshProcessor creates one.
  if (MSOwner().FAutoRefreshTimer) MSOwner().FAutoRefreshTimer->SetInterval(uint32_t(std::max(v, 0)) * 1000u);
}
bool TMSDataSetOptions::DMLRefresh() const { return MSOwner().DMLRefresh(); }
void TMSDataSetOptions::SetDMLRefresh(bool v) { MSOwner().SetDMLRefresh(v); }
bool TMSDataSetOptions::NonBlocking() const { return MSOwner().NonBlocking(); }
void TMSDataSetOptions::SetNonBlocking(bool v) {
  // The dataset holds this value, so Change, which needs a field of its own, cannot be used. Its
  // steps are repeated here in the same order: compare, guard, store, push.
  if (v == MSOwner().NonBlocking()) return;
  const TYKDataSetOption* row = FindOption(prNonBlocking);
  RTL_ASSERT(row != nullptr, kUnit);
  Guard(*row);
  MSOwner().SetNonBlocking(v);
  Push(*row);  // the dataset's resulting value
}

void TMSDataSetOptions::PushToRecordSet(TKXRecordSet& rs) const {
  // A record set without a command still receives its own rows; the command rows are skipped.
  TKXCommand* c = rs.GetCommand();
  for (const TYKDataSetOption& row : OptionRows()) {
    if (row.Target == otRecordSet) rs.SetProp(row.Id, OptionValue(*this, row));
    if (row.Target == otCommand && c) c->SetProp(row.Id, OptionValue(*this, row));
  }
}

void TMSDataSetOptions::PushToService(TYKDataSetService& service) const {
  for (const TYKDataSetOption& row : OptionRows())
    if (row.Target == otService) service.SetProp(row.Id, OptionValue(*this, row));
}

void TMSDataSetOptions::AssignTo(TPersistent* dest) const {
  TYKDataSetOptions::AssignTo(dest);
  auto* d = dynamic_cast<TMSDataSetOptions*>(dest);
  if (!d) return;
  // Rows with Assigned set to false are left out: NonBlocking and the three service options keep
  // the destination's values.
  for (const TYKDataSetOption& row : OptionRows())
    if (row.Assigned) SetOptionValue(*d, row, OptionValue(*this, row));
}

// ---------------------------------------------------------------- dataset

TCustomMSDataSet::TCustomMSDataSet(TComponent* owner) : TCustomYKDataSet(owner) {
  InitService();
  SetFetchAll(true);
  Macros().SetParserClass(CreateParser<TMSParser>);
}

TCustomMSDataSet::~TCustomMSDataSet() {
  // The timer goes first, so no tick can start a refresh on a dataset that is being torn down.
  CheckAutoRefreshProcessor(false);
  try {
    // Closing comes before the unsubscription because CloseCursor still needs FChangeNotification
    // to remove this dataset as a notificator.
    if (Active()) CloseQuietly();
    SetChangeNotification(nullptr);  // query notifications: unsubscribe while the dataset is whole
  } catch (...) {
    // Nothing may leave a destructor (a failed drop of the server objects included).
  }
}

void TCustomMSDataSet::Post() {
  TCustomYKDataSet::Post();
  // Catches up on a data change that ReflectChanges put off during the edit. The flag is cleared
  // before Refresh, so a notification deferred while refreshing sets it again and earns another
  // pass. If the post raises, the flag survives for the next Post or Cancel.
  while (FNotifyRefreshPending) {
    FNotifyRefreshPending = false;
    Refresh();
  }
}

void TCustomMSDataSet::Cancel() {
  TCustomYKDataSet::Cancel();
  // Same catch-up as in Post, since cancelling also ends the edit that held the refresh back.
  while (FNotifyRefreshPending) {
    FNotifyRefreshPending = false;
    Refresh();
  }
}

void TCustomMSDataSet::AssignTo(TPersistent* dest) const {
  TCustomYKDataSet::AssignTo(dest);
  auto* d = dynamic_cast<TCustomMSDataSet*>(dest);
  if (!d || d == this) return;
  // The accessors used below are not const, hence the cast; this dataset is only the source of the
  // copies.
  auto& self = const_cast<TCustomMSDataSet&>(*this);
  for (TStatementType kind : {stInsert, stDelete, stUpdate, stRefresh, stLock})
    d->UpdateSQL(kind).Assign(&self.UpdateSQL(kind));
  // SetCursorType raises for a cursor the destination does not allow, so such a type is replaced
  // with ctDefaultResultSet first. A base-table cursor copied to a dataset that refuses it ends up
  // that way.
  d->SetCursorType(d->AllowedCursor(FCursorType) ? FCursorType : ctDefaultResultSet);
  d->Params().Assign(&self.Params());
}

std::unique_ptr<TYKDataSetService> TCustomMSDataSet::CreateDataSetService() {
  auto s = std::make_unique<TMSDataSetService>(*this);
  return s;
}
std::unique_ptr<TYKDataSetOptions> TCustomMSDataSet::CreateOptions() { return std::make_unique<TMSDataSetOptions>(this); }
std::unique_ptr<TYKEncryption> TCustomMSDataSet::CreateEncryption() { return std::make_unique<TMSEncryption>(this); }

TCustomMSConnection* TCustomMSDataSet::Connection() const {
  return static_cast<TCustomMSConnection*>(TCustomYKDataSet::Connection());
}
void TCustomMSDataSet::SetConnection(TCustomMSConnection* c) { TCustomYKDataSet::SetConnection(c); }

void TCustomMSDataSet::PushCursorSettings() const {
  TKXRecordSet* rs = IRecordSet();
  // Nothing is lost without a record set: SetIRecordSet calls this again for each new one.
  if (!rs) return;
  rs->SetProp(TTDS7RecordSet::prCursorType, int(FCursorType));
  rs->SetProp(prCommandTimeout, FCommandTimeout);
}

void TCustomMSDataSet::SetIRecordSet(std::unique_ptr<TKXRecordSet> recordSet) {
  TCustomYKDataSet::SetIRecordSet(std::move(recordSet));
  // A new record set knows none of the dataset's settings, so options, cursor type, timeout and
  // subscription are sent once the base has stored it. Passing null skips all of them.
  if (TKXRecordSet* rs = IRecordSet()) {
    Options().PushToRecordSet(*rs);
    PushCursorSettings();
    if (FChangeNotification) FChangeNotification->PushSubscription(this);  // query notifications
  }
}

void TCustomMSDataSet::SetCursorType(TMSCursorType v) {
  if (v == FCursorType) return;
  if (!AllowedCursor(v)) throw Exception(u"BaseTable cursor is allowed only for TMSTable");
  // Checked before the field changes, so a refused change on an open dataset leaves the cursor
  // type as it was.
  CheckInactive();
  FCursorType = v;
  PushCursorSettings();
}

void TCustomMSDataSet::SetCommandTimeout(int32_t v) {
  // There is no inactivity check here, unlike for the cursor type, so the new timeout reaches the
  // current record set at once.
  FCommandTimeout = v;
  PushCursorSettings();
}

void TCustomMSDataSet::PerformChange(TStatementType kind) {
  auto* rs = dynamic_cast<TSqlRecordSet*>(IRecordSet());
  // Other record sets, client-side cursors and statement kinds such as refresh or lock take the
  // ordinary statement route.
  if (!rs || !rs->IsServerCursor() || (kind != stInsert && kind != stUpdate && kind != stDelete))
    return TCustomYKDataSet::PerformChange(kind);
  const bool throughCursor = Options().CursorUpdate();
  // With CursorUpdate off the generated statement runs first. An update is then finished, while
  // inserts and deletes go on to the record set below as well.
  if (!throughCursor) TCustomYKDataSet::PerformChange(kind);
  switch (kind) {
    case stUpdate:
      if (throughCursor) rs->InternalUpdate(PostingRecord());
      break;
    case stInsert:
      rs->InsertRecord(PostingRecord());
      FCursorWrote = true;
      break;
    default:
      rs->DeleteRecord();
      FCursorWrote = true;
      break;
  }
}

bool TCustomMSDataSet::ServerCursorUsed() const {
  // A base-table cursor counts as a server cursor only when changes may go through it: turning
  // CursorUpdate off or making the dataset read-only makes this false.
  return IsServerCursorType(FCursorType) || (FCursorType == ctBaseTable && Options().CursorUpdate() && !ReadOnly());
}

TYKParam* TCustomMSDataSet::FindParam(const String& name) const {
  // Both lookups pass the name through the same conversion, so FindParam and ParamByName accept
  // the same spellings.
  return TCustomYKDataSet::FindParam(GetParamNameWODog(name));
}
TYKParam* TCustomMSDataSet::ParamByName(const String& name) const {
  return TCustomYKDataSet::ParamByName(GetParamNameWODog(name));
}

void TCustomMSDataSet::OpenCursor() {
  CheckConnection();
  // Both conflicts are tested before the service is configured or the cursor opened, so a refusal
  // leaves nothing half started.
  if (ServerCursorUsed() && CachedUpdates()) DatabaseError(u"CachedUpdates not allowed for server cursors");
  if (ServerCursorUsed() && SmartFetch().Enabled()) DatabaseError(u"The SmartFetch mode not allowed for server cursors");
  // The service must have the current options before the base opens the cursor.
  Options().PushToService(DataSetService());
  // ---- query notifications: the subscription travels with the dataset's own request
  if (NotificationActive()) {
    TInternalConnection hold(*Connection());
    // Order matters: the dataset is registered before its request is sent, and notification starts
    // only after the cursor has opened. If opening raises, StartNotification is not reached.
    FChangeNotification->AddNotificator(this);
    TCustomYKDataSet::OpenCursor();
    FChangeNotification->StartNotification(this);
    return;
  }
  // ----
  TCustomYKDataSet::OpenCursor();
}

// ---------------------------------------------------------------- query notifications

bool TCustomMSDataSet::NotificationActive() const { return FChangeNotification && FChangeNotification->Enabled(); }

void TCustomMSDataSet::CloseCursor() {
  // The cursor closes first and the registration is dropped afterwards, the reverse of OpenCursor.
  TCustomYKDataSet::CloseCursor();
  if (NotificationActive()) FChangeNotification->RemoveNotificator(this);
}

void TCustomMSDataSet::SetChangeNotification(TMSChangeNotification* value) {
  // Setting the same object again must not unsubscribe and resubscribe.
  if (value == FChangeNotification) return;
  if (FChangeNotification) FChangeNotification->RemoveDataSet(this);
  FChangeNotification = value;
  if (value) value->AddDataSet(this);
  // SetIRecordSet pushes the subscription too, so the notification object and the record set may
  // be assigned in either order.
  if (value) value->PushSubscription(this);
}

void TCustomMSDataSet::ReflectChanges(TMSNotificationInfo info, TMSNotificationSource source, TMSNotificationType) {
  switch (source) {
    case nsData:
      if (info != niInsert && info != niUpdate && info != niDelete && info != niTruncate) return;
      // A refresh now would disturb the record being edited, so it is left for Post or Cancel.
      if (State() == dsEdit || State() == dsInsert) {
        FNotifyRefreshPending = true;
        return;
      }
      FNotifyRefreshPending = false;
      // A truncation, or a table without a timestamp field, needs the full reread. Otherwise the
      // quick refresh will do, looking for deleted rows only when the event was a delete: niUpdate
      // gives RefreshQuick(false), niDelete gives RefreshQuick(true).
      if (info == niTruncate || !MSService().MSGenerator().TimestampField())
        Refresh();
      else
        RefreshQuick(info == niDelete);
      return;
    case nsObject:
      if (info == niAlter) DatabaseError(u"One of the underlying objects used by the query was modified", nullptr);
      if (info == niDrop) DatabaseError(u"One of the underlying objects used by the query was dropped", nullptr);
      return;
    case nsStatement:
      // The cases have no break because DatabaseError raises, so control does not fall into the
      // next one.
      switch (info) {
        case niInvalid: DatabaseError(u"Statement does not support notifications", nullptr);
        case niIsolation: DatabaseError(u"The isolation level is not valid for query notification", nullptr);
        case niOptions:
          DatabaseError(u"The connection options were not set appropriately when the command was submitted", nullptr);
        case niPreviousFire:
          DatabaseError(
              u"A previous command in the transaction contained a statement that does not support notifications.",
              nullptr);
        case niQuery: DatabaseError(u"SELECT statement does not meet the requirements for query notification", nullptr);
        case niTemplateLimit:
          DatabaseError(u"A table specified in the query has reached the maximum number of internal templates", nullptr);
        default: return;
      }
    case nsSystem:
      if (info == niError) DatabaseError(u"An internal error occurred in SQL Server", nullptr);
      if (info == niResource)
        DatabaseError(u"The notification subscription was removed due to the state of SQL Server", nullptr);
      return;
    case nsTimeout: DatabaseError(u"The subscription timeout expired", nullptr);
    default: return;
  }
}

void TCustomMSDataSet::GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const {
  // The base mapping goes first and the tests below override it; the XML test is last and
  // therefore wins if both apply.
  TCustomYKDataSet::GetFieldType(desc, def);
  if (desc.SubDataType == 101) def.DataType = ftUDT;
  if (desc.DataType == dtXML) def.DataType = ftXML;
}

TFieldClass TCustomMSDataSet::GetFieldClass(TFieldType type) const {
  if (type == ftXML) return &NewField<TMSXMLField>;
  return TCustomYKDataSet::GetFieldClass(type);
}

void TCustomMSDataSet::CheckLockable() const {
  CheckActive();
  // SQL Server releases such locks at the latest when the transaction ends, so without one the
  // lock would not outlast its own statement. A missing connection gives the same error.
  if (!Connection() || !Connection()->InTransaction()) DatabaseError(u"Transaction must be active to perform lock", this);
}

void TCustomMSDataSet::Lock(TMSLockType type) {
  CheckLockable();
  // Object and type are handed over as service properties before the lock statement is run. The
  // object is set on each call because an earlier LockTable leaves iloTable in the service.
  DataSetService().SetProp(prLockObject, int(iloRow));
  DataSetService().SetProp(prLockType, int(type));
  TCustomYKDataSet::Lock();
}

void TCustomMSDataSet::LockTable(TMSLockType type) {
  CheckLockable();
  DataSetService().SetProp(prLockObject, int(iloTable));
  DataSetService().SetProp(prLockType, int(type));
  PerformLockSQL();
}

bool TCustomMSDataSet::PerformLockSQL() {
  // The table lock selects no row ("1 = 0"): no row count to insist on.
  const bool strict = Options().StrictUpdate();
  // StrictUpdate is switched off for this one statement and put back on both ways out, so a failed
  // lock does not leave the dataset accepting updates that touch no row.
  Options().SetStrictUpdate(false);
  bool locked = false;
  try {
    CheckConnection();
    TInternalConnection hold(*Connection());
    locked = DataSetService().Updater().PerformLock();
  } catch (...) {
    Options().SetStrictUpdate(strict);
    throw;
  }
  Options().SetStrictUpdate(strict);
  return locked;
}

String TCustomMSDataSet::GetSQL(const String& prefix) const {
  // Only the markers the parser finds: text in literals and comments stays as it is.
  const String sql = FinalSQL();
  TMSParser parser(sql);
  // Blanks and comments are returned as lexemes of their own, so a blank after a colon is read as
  // the next lexeme and not skipped on the way to a name.
  parser.SetOmitBlank(false);
  parser.SetOmitComment(false);
  String out, lexem;
  // Marks the start of the text not yet copied; each replacement moves it past the marker.
  size_t at = 0;
  for (int code; (code = parser.GetNext(lexem)) != lcEnd;) {
    if (code != SymbolCode(u':')) continue;
    const size_t start = parser.PrevPos();
    if (parser.GetNext(lexem) == lcEnd) break;
    // Calls the base lookup directly because the lexeme is already the bare name.
    const TYKParam* p = TCustomYKDataSet::FindParam(lexem);
    if (!p) {
      // The lexeme is handed back, as it may itself be a colon that starts a real marker.
      parser.Back();
      continue;
    }
    // With the prefix OLD_ and the text "id=:id", the colon is at 3: "id=" is copied, ":OLD_id"
    // follows and at moves to 6. The name comes from the parameter, so its own spelling replaces
    // the one in the text.
    out += sql.substr(at, start - at) + Format(u":%s%s", {prefix, p->Name()});
    at = parser.CurrPos();
  }
  // Copies the tail after the last marker, or the whole text when no marker was replaced.
  return out + sql.substr(at);
}

bool TCustomMSDataSet::HasNextResultSet() const {
  TKXRecordSet* rs = IRecordSet();
  return rs && rs->HasNextResult();
}

void TCustomMSDataSet::RefreshQuick(bool checkDeleted) {
  CheckBrowseMode();
  CheckConnection();
  // Changed rows are recognised by the timestamp, so without that field there is nothing to
  // compare and the caller has to use Refresh.
  if (!MSService().MSGenerator().TimestampField()) DatabaseError(u"Timestamp field required", this);
  TInternalConnection hold(*Connection());
  FetchAllRows();  // the rows merged into are the whole result
  MSService().Updater().PerformRefreshQuick(checkDeleted);
  // The merge altered rows beneath the current position, so the dataset's buffers are brought back
  // in line last.
  Resync();
}

void TCustomMSDataSet::CheckAutoRefreshProcessor(bool on) {
  if (!on) {
    // Switching off destroys the timer, and the null pointer is how the other methods see that
    // auto-refresh is off.
    FAutoRefreshTimer.reset();
    return;
  }
  if (!FAutoRefreshTimer) {
    FAutoRefreshTimer = std::make_unique<TKXIntervalProcessor>();
    FAutoRefreshTimer->OnTimer = [this](TKXIntervalProcessor*) { AutoRefreshProcessor(); };
  }
  // An existing timer is reused but still gets the current interval, so calling this again applies
  // a changed setting.
  FAutoRefreshTimer->SetInterval(uint32_t(std::max(Options().AutoRefreshInterval(), 0)) * 1000u);
  FAutoRefreshTimer->SetEnabled(true);
}

void TCustomMSDataSet::AutoRefreshProcessor() {
  // A tick that finds the dataset closed or being edited is skipped, not queued; the next one
  // tries again.
  if (State() != dsBrowse) return;
  // Refreshing the master can make its details reread, which would disturb a row being entered or
  // a key being set there.
  for (const TCustomYKDataSet* d : GetDetailDataSets())
    if (d->State() == dsEdit || d->State() == dsInsert || d->State() == dsSetKey) return;
  // Deletions are checked here because a tick, unlike a notification, does not say what kind of
  // change took place.
  if (static_cast<TCustomMSSQLGenerator&>(DataSetService().SQLGenerator()).TimestampField())
    RefreshQuick(true);
  else
    Refresh();
  // The next tick a full interval after this refresh.
  if (FAutoRefreshTimer) {
    FAutoRefreshTimer->SetEnabled(false);
    FAutoRefreshTimer->SetEnabled(true);
  }
}

void TCustomMSDataSet::EmptyTable(const String& tableName) {
  CheckConnection();
  // The statement runs on the connection, not through this dataset's cursor, and nothing here
  // rereads rows already fetched.
  Connection()->ExecSQL(DataSetService().SQLGenerator().GenerateEmptyTableSQL(tableName));
}

void TCustomMSDataSet::UpdateExecuteEvent(const TMSUpdateExecuteEvent& event, TStatementTypes kinds,
                                          TYKParams& params, bool writeBack) {
  if (!event) return;
  // Handlers expect TMSParams. When the collection already is one it is passed as it stands, so a
  // handler's edits apply directly and writeBack plays no part.
  if (auto* ms = dynamic_cast<TMSParams*>(&params)) return event(this, kinds, *ms);
  TMSParams copy;
  copy.Assign(&params);
  event(this, kinds, copy);
  if (!writeBack) return;
  // Values return by name rather than by position, so a handler that reorders or removes entries
  // in the copy cannot shift values onto the wrong parameter.
  for (int i = 0; i < params.Count(); ++i)
    if (const TMSParam* mp = copy.FindParam(params[i]->Name())) params[i]->SetValue(mp->Value());
}

void TCustomMSDataSet::DoBeforeUpdateExecute(TStatementTypes kinds, TYKParams& params) {
  // Written back, because what the handler sets must reach the statement about to run.
  UpdateExecuteEvent(BeforeUpdateExecute, kinds, params, true);
}
void TCustomMSDataSet::DoAfterUpdateExecute(TStatementTypes kinds, TYKParams& params) {
  // The statement has already run, so changes made to a copy are dropped.
  UpdateExecuteEvent(AfterUpdateExecute, kinds, params, false);
}
