/*
 * Subscribes datasets to SQL Server query notifications and passes the arriving messages back to
 * them. The subscription travels as properties of a dataset's command, while one service broker
 * object per connection, the notificator, listens for the answers. AddNotificator has to run
 * before StartNotification, which asserts that the notificator exists. An arriving message is
 * parsed, matched to datasets by a key computed from SQL text and a tick, and then handed to the
 * dataset and to OnChange. Handlers may remove datasets while this goes on, so the list is not
 * locked during handlers and a notificator in use is freed later.
 */
#include "sqlserver/MSChangeNotification.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "base/KXXml.h"
#include "rtl/RtlDB.h"
#include "rtl/RtlScopeGuard.h"
#include "sqlserver/MSDataSet.h"
#include "sqlserver/Tds7Classes.h"

// The clean-up script in DropUnusedServerObjectsSQL spells this prefix out again, in its LIKE
// pattern and in its list of live names. The two have to be changed together, or leftover services
// are no longer found.
const String SNotificationServicePrefix = u"KVOR_NS_";

namespace {

const char16_t* const kUnit = u"MSChangeNotification";
const String SNotificationTimeoutOutOfRange = u"Specified notification timeout is out of range";
const String SCompactNotSupported = u"SQL Server Compact Edition does not support Query Notifications";
// The attributes a query notification's root carries at least (type, source, info).
constexpr int kNotificationAttributes = 3;

template <class T>
T Lookup(const String& value, std::initializer_list<std::pair<const char16_t*, T>> table, T otherwise) {
  // Only the incoming value is lowered, so the table texts must be in lower case themselves. "Set
  // Options" becomes "set options" and gives niOptions; a text that is not listed gives the
  // fallback.
  const String v = LowerCase(value);
  for (const auto& [text, item] : table)
    if (v == text) return item;
  return otherwise;
}

// The reader reports a self-closing element under a type of its own, so both have to count.
bool IsElement(TXmlNodeType t) { return t == ntElement || t == ntEmptyElement; }

// Without a record set or command there is nothing to set, and the call does nothing. Switching
// off clears only the flag and leaves service, key and timeout as they were. The key goes out as
// decimal text, the same form in which DoOnNotification compares it.
void PushNotification(TCustomMSDataSet& d, bool on, const String& service, uint32_t key, int32_t timeout) {
  TKXRecordSet* rs = d.IRecordSet();
  TKXCommand* c = rs ? rs->GetCommand() : nullptr;
  if (!c) return;
  c->SetProp(TTDS7Command::prNotification, Variant(on));
  if (!on) return;
  c->SetProp(TTDS7Command::prNotificationService, Variant(service));
  c->SetProp(TTDS7Command::prNotificationMessage, Variant(UIntToStr(key)));
  c->SetProp(TTDS7Command::prNotificationTimeout, Variant(timeout));
}

}  // namespace

// ---------------------------------------------------------------- message

void TMSNotificationMessage::Parse(const String& body) {
  // DoOnNotification uses one message object for a whole run of messages, so the fields are reset
  // first. A body rejected below then leaves an empty Message, which matches no dataset because a
  // key always has at least one digit.
  Info = niUnknown;
  Source = nsUnknown;
  NotificationType = ntUnknown;
  Message.clear();
  XmlTextReader r(body);
  if (!r.Read() || !IsElement(r.NodeType()) || LowerCase(r.FullName()) != u"qn:querynotification" ||
      r.AttributeCount() < kNotificationAttributes)
    return;
  Info = Lookup<TMSNotificationInfo>(r.GetAttribute(u"info"),
                                     {{u"alter", niAlter},
                                      {u"delete", niDelete},
                                      {u"drop", niDrop},
                                      {u"error", niError},
                                      {u"insert", niInsert},
                                      {u"invalid", niInvalid},
                                      {u"isolation", niIsolation},
                                      {u"set options", niOptions},
                                      {u"previous invalid", niPreviousFire},
                                      {u"query", niQuery},
                                      {u"resource", niResource},
                                      {u"restart", niRestart},
                                      {u"query template limit", niTemplateLimit},
                                      {u"truncate", niTruncate},
                                      {u"update", niUpdate}},
                                     niUnknown);
  Source = Lookup<TMSNotificationSource>(r.GetAttribute(u"source"),
                                         {{u"client", nsClient},
                                          {u"data", nsData},
                                          {u"database", nsDatabase},
                                          {u"environment", nsEnvironment},
                                          {u"execution", nsExecution},
                                          {u"object", nsObject},
                                          {u"statement", nsStatement},
                                          {u"system", nsSystem},
                                          {u"timeout", nsTimeout}},
                                         nsUnknown);
  NotificationType =
      Lookup<TMSNotificationType>(r.GetAttribute(u"type"), {{u"change", ntChange}, {u"subscribe", ntSubscribe}},
                                  ntUnknown);
  // The second Read steps from the message element to its content, where the subscription key
  // stands. If the next element is a different one, Message stays empty.
  if (r.Read() && IsElement(r.NodeType()) && LowerCase(r.FullName()) == u"qn:message" && r.Read())
    Message = r.Value();
}

// ---------------------------------------------------------------- component

TMSChangeNotification::TMSChangeNotification(TComponent* owner) : TComponent(owner) {}

TMSChangeNotification::~TMSChangeNotification() {
  // A release posted by DoOnNotification may still be waiting with this object as its owner; it
  // has to be cancelled before the members go.
  TKXDispatcher::Cancel(this);
  for (;;) {
    // The lock is given back before RemoveDataSet, which works on the same list. Taking the last
    // entry afresh on each round also avoids holding an iterator while the list shrinks.
    std::vector<TCustomMSDataSet*>& list = FDataSets.LockList();
    TCustomMSDataSet* d = list.empty() ? nullptr : list.back();
    FDataSets.UnlockList();
    if (!d) break;
    try {
      RemoveDataSet(d);
    } catch (...) {
      // The component goes anyway; the dataset is off the list.
      FDataSets.Remove(d);
      d->FChangeNotification = nullptr;
    }
  }
  // RemoveNotificator may have put notificators here during the loop above, so this list is
  // emptied only after it.
  FDeferred.clear();
  // A notificator whose release failed above goes without its server objects.
  FNotificators.clear();
}

void TMSChangeNotification::SetEnabled(bool value) {
  if (value == FEnabled) return;
  // The flag changes only after each notificator has followed. If one throws, FEnabled keeps its
  // old value and setting the property again is not skipped as unchanged.
  for (const auto& b : FNotificators) b->SetAsyncNotification(value);
  FEnabled = value;
}

void TMSChangeNotification::SetTimeOut(int32_t value) {
  // Zero is accepted. A new value reaches a dataset's command with the next PushSubscription and
  // does not alter what was pushed before.
  if (value < 0) DatabaseError(SNotificationTimeoutOutOfRange, nullptr);
  FTimeOut = value;
}

void TMSChangeNotification::AddDataSet(TCustomMSDataSet* dataSet) {
  FDataSets.Add(dataSet);
  // This asks for the Notification call when the dataset is destroyed, so that the list does not
  // keep a dangling pointer.
  FreeNotification(dataSet);
}

void TMSChangeNotification::RemoveDataSet(TCustomMSDataSet* dataSet) {
  FDataSets.Remove(dataSet);
  RemoveFreeNotification(dataSet);
  // RemoveNotificator may throw while dropping server objects. The dataset's back pointer is
  // cleared on that path too.
  const auto detach = ScopeExit([dataSet] { dataSet->FChangeNotification = nullptr; });
  RemoveNotificator(dataSet);
}

void TMSChangeNotification::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove)
    if (auto* d = dynamic_cast<TCustomMSDataSet*>(component)) {
      try {
        RemoveDataSet(d);
      } catch (...) {
        // A dataset being freed cannot take the failure.
      }
    }
  TComponent::Notification(component, operation);
}

// Connections are compared by address, and the first match is the notificator shared by the
// datasets on that connection.
TMSServiceBroker* TMSChangeNotification::FindNotificator(TCustomMSDataSet* dataSet) const {
  for (const auto& b : FNotificators)
    if (b->Connection() == dataSet->Connection()) return b.get();
  return nullptr;
}

// The dataset that is leaving is not counted. With A and B subscribed on one connection, closing A
// finds B's tick and gives null; closing B afterwards gives the notificator. Null also comes back
// when there was none.
TMSServiceBroker* TMSChangeNotification::CheckIfUnusedNotificator(TCustomMSDataSet* dataSet) {
  bool used = false;
  std::vector<TCustomMSDataSet*>& list = FDataSets.LockList();
  // A dataset uses the notificator while it holds a subscription: a closed one does not.
  for (TCustomMSDataSet* d : list)
    if (d != dataSet && d->Connection() == dataSet->Connection() && d->FSubscriptionTick != 0) used = true;
  FDataSets.UnlockList();
  return used ? nullptr : FindNotificator(dataSet);
}

void TMSChangeNotification::CheckDataSet(TCustomMSDataSet* dataSet) const {
  // The cast gives null for a missing connection as well as for one of another class, and both end
  // in the same error as the compact provider.
  auto* c = dynamic_cast<TMSConnection*>(dataSet->Connection());
  if (!c || c->Options().Provider() == prCompact) DatabaseError(SCompactNotSupported, this);
}

uint32_t TMSChangeNotification::GetSubscriptionKey(TCustomMSDataSet* dataSet) {
  const String text = dataSet->SQLText();
  uint32_t sum = 0;
  // Each character adds its position, counted from 1, and its code: "AB" gives 1+65+2+66 = 134,
  // and a tick of 1000 makes the key 1134. The unsigned sum wraps on overflow. Changing the SQL
  // text changes the key in general, so messages for the earlier subscription then stop matching.
  for (size_t i = 0; i < text.size(); ++i) sum += uint32_t(i + 1) + uint32_t(text[i]);
  return sum + dataSet->FSubscriptionTick;
}

void TMSChangeNotification::AddNotificator(TCustomMSDataSet* dataSet) {
  // This check has to come first: the static_cast below relies on the connection being a
  // TMSConnection.
  CheckDataSet(dataSet);
  TMSServiceBroker* broker = FindNotificator(dataSet);
  if (!broker) {
    auto* c = static_cast<TMSConnection*>(dataSet->Connection());
    auto owned = std::make_unique<TMSServiceBroker>();
    owned->SetConnection(c);
    owned->SetOnMessage([this](TObject* sender) { DoOnNotification(sender); });
    // A service named by the user is taken as it is, and nothing is created on the server.
    // Otherwise the name carries the session number, for example KVOR_NS_57 for session 57, and
    // the objects are created for it.
    if (!FService.empty()) {
      owned->SetService(FService);
    } else {
      owned->SetService(SNotificationServicePrefix + IntToStr(c->GetSPID()));
      owned->CreateServerObjects(SQueryNotificationContract);
    }
    broker = owned.get();
    // The notificator joins the list only once it is set up. If an earlier step throws, the
    // unique_ptr frees it and FindNotificator does not come upon a half-made one.
    FNotificators.push_back(std::move(owned));
    TDBAccessUtils::UnRegisterClient(*c, broker);
    RTL_ASSERT(!broker->Queue().empty(), kUnit);
  }
  // An existing tick is kept, so calling this again for the same SQL text gives the same key and
  // messages under way still match.
  if (dataSet->FSubscriptionTick == 0) dataSet->FSubscriptionTick = GetTickCount();
  PushSubscription(dataSet);
}

void TMSChangeNotification::PushSubscription(TCustomMSDataSet* dataSet) const {
  // While notifications are disabled, or before a notificator exists, the command is switched off
  // explicitly, which clears a request left from earlier.
  TMSServiceBroker* broker = FEnabled ? FindNotificator(dataSet) : nullptr;
  if (broker)
    PushNotification(*dataSet, true, broker->Service(), GetSubscriptionKey(dataSet), FTimeOut);
  else
    PushNotification(*dataSet, false, String(), 0, 0);
}

void TMSChangeNotification::StartNotification(TCustomMSDataSet* dataSet) {
  TMSServiceBroker* broker = FindNotificator(dataSet);
  RTL_ASSERT(broker != nullptr, kUnit);
  // The connection is held only while listening is being switched on. The guard gives it back if
  // that throws, and the last line does so otherwise, so each connect has one disconnect.
  TDBAccessUtils::InternalConnect(*broker->Connection());
  {
    const auto failed = ScopeFail([broker] { TDBAccessUtils::InternalDisconnect(*broker->Connection()); });
    // The subscription travelled with the dataset's own request: its statement is not run
    // a second time (side effects twice, and changes between two runs never notified).
    broker->SetAsyncNotification(true);
  }
  TDBAccessUtils::InternalDisconnect(*broker->Connection());
}

void TMSChangeNotification::RemoveNotificator(TCustomMSDataSet* dataSet) {
  // With the tick at zero the dataset no longer counts as a user of the notificator, even if a
  // later step throws.
  dataSet->FSubscriptionTick = 0;
  PushNotification(*dataSet, false, String(), 0, 0);
  TMSServiceBroker* broker = CheckIfUnusedNotificator(dataSet);
  if (!broker) return;
  auto it = std::find_if(FNotificators.begin(), FNotificators.end(),
                         [broker](const std::unique_ptr<TMSServiceBroker>& b) { return b.get() == broker; });
  // Ownership leaves the list before any server work. From here FindNotificator cannot return this
  // notificator, and the loop in DoOnNotification sees it as released.
  std::unique_ptr<TMSServiceBroker> owned = std::move(*it);
  FNotificators.erase(it);
  // The notificator goes whether its server objects could be dropped or not; a failure to
  // drop them is the one reported.
  const auto release = [&] {
    broker->SetAsyncNotification(false);
    if (FNotifying > 0) {
      // Its messages are being handled (this runs from a handler or a refresh): it goes
      // once they are.
      FDeferred.push_back(std::move(owned));
    }
    owned.reset();
  };
  {
    // On an exception the guard runs the release and the call after the block is not reached; on
    // success only that call runs. The release therefore happens once either way.
    const auto failed = ScopeFail(release);
    if (broker->Connection()) DropUnusedServerObjects(broker);
  }
  release();
}

String TMSChangeNotification::DropUnusedServerObjectsSQL(const String& service) {
  // The name goes inside a quoted SQL literal, so single quotes are doubled: a'b becomes a''b.
  const String svc = StringReplaceAll(service, u"'", u"''");
  // The script drops its own service first and the queue after it, as a queue cannot go while a
  // service uses it. It then sweeps prefixed services whose number matches no live session. The
  // brackets in LIKE make the underscores literal. A login that sees only its own process would
  // take all other sessions for dead, so the sweep needs more than one visible process. The null
  // entry marks where the line with the name goes.
  static const char16_t* const lines[] = {
      u"DECLARE @INVALID_SERVICE nvarchar(128);",
      u"DECLARE @DROP_FAILED int;",
      nullptr,  // SET @INVALID_SERVICE
      u"SET @DROP_FAILED = 0;",
      u"BEGIN TRY",
      u"  IF EXISTS (SELECT * FROM sys.services WHERE name = @INVALID_SERVICE) EXECUTE (N'DROP SERVICE ' + "
      u"QUOTENAME(@INVALID_SERVICE));",
      u"END TRY",
      u"BEGIN CATCH",
      u"  SET @DROP_FAILED = @DROP_FAILED + 1;",
      u"END CATCH;",
      u"BEGIN TRY",
      u"  IF EXISTS (SELECT * FROM sys.service_queues WHERE name = @INVALID_SERVICE + N'_QUEUE') EXECUTE (N'DROP "
      u"QUEUE ' + QUOTENAME(@INVALID_SERVICE + N'_QUEUE'));",
      u"END TRY",
      u"BEGIN CATCH",
      u"  SET @DROP_FAILED = @DROP_FAILED + 1;",
      u"END CATCH;",
      u"SELECT [name] INTO #KVOR_NS_UNUSED FROM sys.services",
      u"WHERE",
      u"  [name] LIKE 'KVOR[_]NS[_]%'",
      u"  AND [name] NOT IN (",
      u"    SELECT 'KVOR_NS_' + CAST([spid] AS VARCHAR(32))",
      u"    FROM master.dbo.sysprocesses WHERE [spid] >= 0 AND [spid] <= 32767)",
      u"  AND (SELECT COUNT(*) FROM master.dbo.sysprocesses) > 1;",
      u"WHILE EXISTS (SELECT * FROM #KVOR_NS_UNUSED)",
      u"BEGIN",
      u"  SELECT TOP(1) @INVALID_SERVICE = [name] FROM #KVOR_NS_UNUSED;",
      u"  DELETE FROM #KVOR_NS_UNUSED WHERE [name] = @INVALID_SERVICE;",
      u"  BEGIN TRY",
      u"    EXECUTE (N'DROP SERVICE ' + QUOTENAME(@INVALID_SERVICE));",
      u"  END TRY",
      u"  BEGIN CATCH",
      u"    SET @DROP_FAILED = @DROP_FAILED + 1;",
      u"  END CATCH;",
      u"  BEGIN TRY",
      u"    EXECUTE (N'DROP QUEUE ' + QUOTENAME(@INVALID_SERVICE + N'_QUEUE'));",
      u"  END TRY",
      u"  BEGIN CATCH",
      u"    SET @DROP_FAILED = @DROP_FAILED + 1;",
      u"  END CATCH;",
      u"END;",
      u"DROP TABLE #KVOR_NS_UNUSED;",
  };
  String out;
  for (const char16_t* line : lines) {
    if (!out.empty()) out += u'\r';
    out += line ? String(line) : u"SET @INVALID_SERVICE = N'" + svc + u"';";
  }
  return out;
}

void TMSChangeNotification::DropUnusedServerObjects(TMSServiceBroker* broker) {
  // A service named by the user was not created here and may serve others, so it is left on the
  // server.
  if (!broker->Connection() || !FService.empty()) return;
  broker->SetAsyncNotification(false);
  broker->Connection()->ExecSQL(DropUnusedServerObjectsSQL(broker->Service()));
}

void TMSChangeNotification::DoOnNotification(TObject* sender) {
  auto* broker = dynamic_cast<TMSServiceBroker*>(sender);
  RTL_ASSERT(broker != nullptr, kUnit);
  TMSNotificationMessage message;
  // This is a counter and not a flag because a handler can lead back into this method; only the
  // outermost exit posts the release.
  ++FNotifying;
  // The destructor does the counting down, so it also happens when a handler throws. The post
  // names the component as owner, which is what lets its destructor cancel it.
  struct TLeave {
    TMSChangeNotification& n;
    ~TLeave() {
      if (--n.FNotifying == 0 && !n.FDeferred.empty())
        // Still inside the broker's own event: it is freed from the dispatcher.
        TKXDispatcher::Post([&n = n] { n.ReleaseDeferred(); }, &n);
    }
  } leave{*this};
  // Only the address is compared. The question can be asked even after a handler has caused the
  // notificator to be taken out.
  auto released = [this, broker] {
    return std::none_of(FNotificators.begin(), FNotificators.end(),
                        [broker](const std::unique_ptr<TMSServiceBroker>& b) { return b.get() == broker; });
  };
  // The order matters: a notificator that has been released must not be asked for another message.
  while (!released() && broker->Receive()) {
    message.Parse(broker->CurrentMessage()->AsWideString());
    std::vector<TCustomMSDataSet*> targets;
    std::vector<TCustomMSDataSet*>& list = FDataSets.LockList();
    // Matches are collected in a list of their own because two datasets can share a key, and
    // because handlers must not run under the lock.
    for (TCustomMSDataSet* d : list)
      if (d->Connection() == broker->Connection() && UIntToStr(GetSubscriptionKey(d)) == message.Message)
        targets.push_back(d);
    FDataSets.UnlockList();
    for (TCustomMSDataSet* d : targets) {
      // A handler before may have taken the dataset off the list.
      std::vector<TCustomMSDataSet*>& now = FDataSets.LockList();
      const bool listed = std::find(now.begin(), now.end(), d) != now.end();
      FDataSets.UnlockList();
      if (!listed) continue;
      // The dataset reflects the change before OnChange is raised. OnChange does not depend on
      // this condition, so it is also raised for a dataset that is closed or has the option off.
      if (d->Active() && d->Options().ReflectChangeNotify())
        d->ReflectChanges(message.Info, message.Source, message.NotificationType);
      if (OnChange) OnChange(this, d, message.Info, message.Source, message.NotificationType);
    }
  }
}

void TMSChangeNotification::ReleaseDeferred() {
  // The swap empties the member first; the notificators are freed when the local list ends, so
  // nothing reached from their destructors meets a list that is being cleared.
  std::vector<std::unique_ptr<TMSServiceBroker>> gone;
  gone.swap(FDeferred);
}
