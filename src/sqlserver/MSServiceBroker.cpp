/*
 * Sends and receives SQL Server Service Broker messages. TMSConversation turns its operations into
 * T-SQL run on the broker's one shared FQuery; TMSServiceBroker opens dialogs, reads RECEIVE rows
 * into FMsgs and links the front message to its conversation. While listening, TListenThread fills
 * the same FMsgs over its own connection, and DoThreadMessage calls OnMessage for the rows it
 * reports. A dialog begun here, the first synchronous receive and a running listener each hold one
 * use of the connection, to be given back once. Listening stops before conversations are freed
 * when the connection or service changes.
 */
#include "sqlserver/MSServiceBroker.h"

#include <algorithm>

#include "base/KXEncoding.h"
#include "base/KXXml.h"
#include "rtl/RtlDB.h"
#include "rtl/RtlScopeGuard.h"

const String SEndDialogMessageType = u"http://schemas.microsoft.com/SQL/ServiceBroker/EndDialog";
const String SErrorMessageType = u"http://schemas.microsoft.com/SQL/ServiceBroker/Error";
const String SQueryNotificationContract = u"http://schemas.microsoft.com/SQL/Notifications/PostQueryNotification";
const String SServiceQueueSuffix = u"_QUEUE";

const String SServiceNotDefined = u"Service not defined";
const String SServiceBrokerAsync = u"Cannot perform this operation in AsyncNotification mode";
const String SDialogActive = u"Cannot perform this operation with open conversations";

namespace {

const char16_t* const kUnit = u"MSServiceBroker";
const String SBrokerConnectionNotDefined = u"Connection not defined";
// The listening thread's receive waits this long on the server (the largest wait).
constexpr int kListenWaitTime = 2147483647;
// Stop breaks the thread's receive again after each step of this many milliseconds.
constexpr uint32_t kStopWaitStep = 100;
// Servers before this major version have no Service Broker.
constexpr int kFirstBrokerMajorVersion = 9;

// Cuts the braces off: the 38 characters of "{...}" become the 36 that the SQL literal takes.
String BareGUID(const TGUID& g) {
  const String s = GUIDToString(g);
  return s.substr(1, s.size() - 2);
}

// The handle is written into the text as a literal. It holds only hex digits and hyphens, so it
// needs no escaping.
String HandleSQLOf(const TGUID& g) { return u"CONVERT(uniqueidentifier, '" + BareGUID(g) + u"')"; }

// For names inside a quoted literal: O'Neil becomes O''Neil.
String Apostrophes(const String& s) { return StringReplaceAll(s, u"'", u"''"); }
String CloseBrackets(const String& s) { return StringReplaceAll(s, u"]", u"]]"); }

String Normalized(const String& name) { return MSSQLInfo.NormalizeName(name, false); }


TYKParam& Param(TMSQuery& q, const String& name) { return *q.ParamByName(name); }

// The statement of the lines (each ended by a line break), its parameters parsed.
void SetLines(TMSQuery& q, std::initializer_list<String> lines) {
  TStringList text;
  for (const String& line : lines) text.Add(line);
  q.SetSQLText(text.Text());
}

void SetGuidParam(TYKParam& p, const TGUID& g) {
  p.SetDataType(ftGuid);
  p.SetValue(Variant(GUIDToString(g)));
}

// The text of the first element named Name in an XML body; empty when none.
String ElementText(const String& xml, const String& name) {
  XmlTextReader r(xml);
  bool inside = false;
  while (r.Read()) {
    const TXmlNodeType t = r.NodeType();
    if (t == ntElement) {
      // The namespace prefix is cut off first, so "b:Code" matches "Code"; the comparison is
      // case-sensitive.
      String n = r.FullName();
      const size_t colon = n.find(u':');
      if (colon != String::npos) n = n.substr(colon + 1);
      inside = n == name;
    } else if (t == ntText && inside) {
      return r.Value();
    } else if (t == ntEndElement || t == ntEmptyElement) {
      // Without this, text that follows the closing tag would be taken for the element's own.
      inside = false;
    }
  }
  return String();
}

}  // namespace

// The listening thread's query: its command exists before the thread runs, so that the
// main thread can break the receive the thread waits in.
class TListenQuery : public TMSQuery {
 public:
  TKXCommand* PrepareCommand() {
    CreateIRecordSet();
    RTL_ASSERT(IRecordSet() != nullptr, kUnit);
    return IRecordSet()->GetCommand();
  }
};

// ---------------------------------------------------------------- message

TMSMessage::~TMSMessage() = default;

// Copies the query's current row. The columns are read by name, so each one used here must stay in
// the list that ReceiveSQL writes.
void TMSMessage::Fill(TDataSet& d) {
  FQueuingOrder = d.FieldByName(u"queuing_order")->AsLargeInt();
  FMessageSequenceNumber = d.FieldByName(u"message_sequence_number")->AsLargeInt();
  FConversationGroupId = StringToGUID(d.FieldByName(u"conversation_group_id")->AsString());
  FConversationHandle = StringToGUID(d.FieldByName(u"conversation_handle")->AsString());
  FServiceContractName = d.FieldByName(u"service_contract_name")->AsWideString();
  FMessageType = d.FieldByName(u"message_type_name")->AsWideString();
  FMessageTypeId = d.FieldByName(u"message_type_id")->AsInteger();
  // SQL Server documents the column as nchar(2): the code and a blank.
  // The code comes from the server: one it does not document is an error, not a broken
  // invariant.
  const String validation = UpperCase(TrimRight(d.FieldByName(u"validation")->AsWideString()));
  // Any text that is not exactly one character long becomes "?", which ends in the error branch;
  // this also keeps validation[0] away from an empty string.
  const char16_t code = validation.size() == 1 ? validation[0] : u'?';
  switch (code) {
    case u'E': FValidation = mvEmpty; break;
    case u'N': FValidation = mvNone; break;
    case u'X': FValidation = mvXML; break;
    default: DatabaseError(u"Unexpected message validation '" + validation + u"'", nullptr);
  }
  TField& body = *d.FieldByName(u"message_body");
  // Only a NULL body counts as empty; a body of zero length leaves FIsEmpty false.
  FIsEmpty = body.IsNull();
  FBody = FIsEmpty ? TBytes() : body.AsBytes();
}

// Reads the body as UTF-16, the form in which the String overload of Send writes it.
String TMSMessage::AsWideString() const { return Encoding::Unicode().GetString(FBody); }

// The bytes are taken over unchanged and labelled with the default ANSI code page, so the text is
// right only if the sender used that page.
AnsiString TMSMessage::AsAnsiString() const {
  return AnsiString(std::string(FBody.begin(), FBody.end()), DefaultAnsiCodePage());
}

// Parses an XML body on the first call and keeps the result in two parallel lists, where elements
// and attributes share one flat sequence. The body <a><b>5</b><c k="7"/></a> gives the names a, b,
// c, k and the values "", "5", "", "7".
TStrings& TMSMessage::GetParams() {
  if (!FParams && FValidation == mvXML) {
    FParams = std::make_unique<TStringList>();
    FParamValues = std::make_unique<TStringList>();
    XmlTextReader r(AsWideString());
    TXmlNodeType previous = ntNone;
    while (r.Read()) {
      const TXmlNodeType t = r.NodeType();
      if (t == ntElement || t == ntEmptyElement) {
        FParams->Add(r.FullName());
        FParamValues->Add(String());
      } else if (t == ntText && (previous == ntElement || previous == ntEmptyElement)) {
        RTL_ASSERT(FParams->Count() == FParamValues->Count(), kUnit);
        // Text belongs to the entry added last, whose value was set to an empty string until now.
        FParamValues->SetStrings(FParamValues->Count() - 1, r.Value());
      }
      for (int i = 0, n = r.AttributeCount(); i < n; ++i)
        if (r.MoveToAttribute(i)) {
          FParams->Add(r.FullName());
          FParamValues->Add(r.Value());
        }
      previous = r.NodeType();
    }
  }
  // A message whose validation is not XML never gets the lists and fails here.
  RTL_ASSERT(FParams != nullptr, kUnit);
  return *FParams;
}

TStrings& TMSMessage::GetParamValues() {
  // Called for its side effect: it builds both lists.
  GetParams();
  RTL_ASSERT(FParamValues != nullptr, kUnit);
  return *FParamValues;
}

// ---------------------------------------------------------------- conversation

TMSConversation::TMSConversation(TMSServiceBroker* serviceBroker, const TGUID& handle, bool isInitiator,
                                 const String& farService)
    : FHandle(handle), FFarService(farService), FIsInitiator(isInitiator), FServiceBroker(serviceBroker) {
  RTL_ASSERT(serviceBroker != nullptr, kUnit);
  // The broker's list takes ownership, so a conversation is made with plain new and must not be
  // deleted by the caller. The event comes afterwards: its handler finds the conversation listed,
  // but FHoldsConnection and the group id are not set yet.
  serviceBroker->FConversations.emplace_back(this);
  if (serviceBroker->OnBeginConversation) serviceBroker->OnBeginConversation(serviceBroker, this);
}

String TMSConversation::HandleSQL() const { return HandleSQLOf(FHandle); }

void TMSConversation::EndConversation(bool cleanup) { EndConversationWithError(String(), 0, cleanup); }

// The error clause needs both a text and a nonzero code: with "bad" and 0 a plain END CONVERSATION
// is sent, as it is for EndConversation. The object is destroyed before this returns, also when it
// raises, so the caller's pointer is dead afterwards.
void TMSConversation::EndConversationWithError(const String& errorMessage, int errorCode, bool cleanup) {
  // The handler that NotifyEnd runs may end the same conversation again; that inner call returns
  // here.
  if (FEnding) return;
  TMSServiceBroker* broker = FServiceBroker;
  RTL_ASSERT(broker != nullptr, kUnit);
  RTL_ASSERT(broker->Connection() != nullptr, kUnit);
  FEnding = true;
  // The conversation goes whatever the statement did; a failure of the statement is the one
  // reported.
  const auto finish = [this, broker] {
    // Read into a local because the member is gone after FreeConversation. The connection is given
    // back last, since a disconnect may come back through ConnectionChange and free the
    // conversations still listed.
    const bool held = FHoldsConnection;
    FHoldsConnection = false;
    broker->FreeConversation(this);  // this is gone from here on
    if (held) broker->EndConnection();
  };
  {
    const auto failed = ScopeFail(finish);
    // Comes before the statement, while the handler can still use the conversation.
    broker->NotifyEnd(this, errorMessage, errorCode);
    const bool withError = !errorMessage.empty() && errorCode != 0;
    TMSQuery& q = *broker->FQuery;
    SetLines(q, {u"END CONVERSATION :Handle " +
                 String(withError ? u" WITH ERROR = :ErrorCode DESCRIPTION = :ErrorMessage" : u"") +
                 String(cleanup ? u" WITH CLEANUP" : u"")});
    SetGuidParam(Param(q, u"Handle"), FHandle);
    // The parameters come from the parsed text: Handle alone, or three with the error clause.
    if (q.Params().Count() >= 2) {
      Param(q, u"ErrorCode").SetAsInteger(errorCode);
      Param(q, u"ErrorMessage").SetAsWideString(errorMessage);
    }
    q.Execute();
  }
  finish();
}

// A null body leaves the body clause out, while an empty array still sends a body parameter. An
// empty messageType leaves out its clause, and the server applies its default type.
void TMSConversation::DoSend(const TBytes* body, const String& messageType) {
  TMSQuery& q = *FServiceBroker->FQuery;
  TStringList text;
  text.Add(u"SEND ON CONVERSATION " + HandleSQL());
  if (!messageType.empty()) text.Add(u"MESSAGE TYPE :MessageType\r");
  if (body) text.Add(u"(:MessageBody);");
  q.SetSQLText(text.Text());
  if (!messageType.empty()) Param(q, u"MessageType").SetAsWideString(messageType);
  if (body) {
    TYKParam& p = Param(q, u"MessageBody");
    // The type is set before the value so that the content goes as raw bytes and not as text.
    p.SetDataType(ftBytes);
    p.SetValue(BytesToVariant(*body));
  }
  q.Execute();
}

void TMSConversation::Send(const TBytes& messageBody, const String& messageType) { DoSend(&messageBody, messageType); }

// The bytes go out as stored, without a code page conversion.
void TMSConversation::Send(const AnsiString& messageBody, const String& messageType) {
  const std::string& raw = messageBody.Bytes;
  const TBytes body(raw.begin(), raw.end());
  DoSend(&body, messageType);
}

void TMSConversation::Send(const String& messageBody, const String& messageType) {
  const TBytes body = Encoding::Unicode().GetBytes(messageBody);
  DoSend(&body, messageType);
}

void TMSConversation::SendEmpty(const String& messageType) { DoSend(nullptr, messageType); }

// The timeout is in seconds, as T-SQL counts it here.
void TMSConversation::BeginTimer(int timeout) {
  TMSQuery& q = *FServiceBroker->FQuery;
  q.SetSQLText(u"BEGIN CONVERSATION TIMER (" + HandleSQL() + u") TIMEOUT = " + IntToStr(timeout));
  q.Execute();
}

String TMSConversation::GetTransmissionStatus() {
  TMSQuery& q = *FServiceBroker->FQuery;
  q.SetSQLText(u"SELECT GET_TRANSMISSION_STATUS(" + HandleSQL() + u")");
  q.Open();
  // Copied before Close, because the field belongs to the open query, which the next operation
  // reuses.
  const String status = q.Fields()[0]->AsString();
  q.Close();
  return status;
}

// One query fills both the group id and the contract name. If the server has no such endpoint, the
// id stays empty and the next call asks again.
TGUID TMSConversation::GroupId() {
  if (FGroupId.IsEmpty()) {
    TMSQuery& q = *FServiceBroker->FQuery;
    q.SetSQLText(
        u"SELECT e.conversation_group_id, e.service_contract_id, c.name FROM sys.conversation_endpoints e, "
        u"sys.service_contracts c WHERE (e.conversation_handle = " +
        HandleSQL() + u") AND (e.service_contract_id = c.service_contract_id)");
    q.Open();
    if (!q.Eof()) {
      FGroupId = StringToGUID(q.Fields()[0]->AsString());
      FContractName = q.Fields()[2]->AsWideString();
    }
    q.Close();
  }
  return FGroupId;
}

void TMSConversation::SetGroupId(const TGUID& value) {
  TMSQuery& q = *FServiceBroker->FQuery;
  SetLines(q, {u"MOVE CONVERSATION " + HandleSQL(), u"TO " + HandleSQLOf(value)});
  q.Execute();
  // Set only after the server accepted the move; a failed statement leaves the cached id as it
  // was.
  FGroupId = value;
}

// A dialog begun here knows its far service from the start. One created by Receive starts with an
// empty name and looks it up at the first call.
String TMSConversation::FarService() {
  if (FFarService.empty()) {
    TMSQuery& q = *FServiceBroker->FQuery;
    q.SetSQLText(u"SELECT far_service FROM sys.conversation_endpoints WHERE conversation_handle = " + HandleSQL());
    q.Open();
    if (!q.Eof()) FFarService = q.Fields()[0]->AsWideString();
    q.Close();
  }
  return FFarService;
}

String TMSConversation::ContractName() {
  if (FGroupId.IsEmpty()) GroupId();
  return FContractName;
}

// ---------------------------------------------------------------- listening thread

TListenThread::TListenThread()
    : FConnection(std::make_unique<TMSConnection>()),
      FQuery(std::make_unique<TListenQuery>()),
      FEndEvent(CreateEvent(false)) {
  FQuery->Options().SetUniqueRecords(false);
  FQuery->SetReadOnly(true);
  FQuery->SetConnection(FConnection.get());
}

// Freed from the heap, the base has waited for the body's end before this runs.
TListenThread::~TListenThread() {
  // The query uses the connection, so it has to go first.
  FQuery.reset();
  FConnection.reset();
}

// Called by Stop from outside the thread. FCommand is set before the thread is resumed and does
// not change afterwards.
void TListenThread::BreakReceive() {
  if (FCommand) FCommand->BreakExec();
}

void TListenThread::InternalExecute() {
  // Tells Stop that the end event will come. The scope guard sets that event on each way out,
  // including a failed Connect, so Stop cannot wait for ever on a body that raised.
  FBodyStarted.store(true);
  const auto ended = ScopeExit([this] { FEndEvent->SetEvent(); });
  FConnection->Connect();
  while (!Terminated()) {
    // Blocks in the server's WAITFOR until rows arrive or Stop breaks it.
    const int count = TMSServiceBroker::ReadFromServer(*FQuery, *FMsgs);
    // Rows read after Terminate stay in FMsgs, but no event is posted for them.
    if (!Terminated()) PostEvent(count);
  }
}

std::exception_ptr TListenThread::CloneException(const std::exception_ptr& e) {
  // The exception object itself travels to the main thread: a server error keeps its
  // class, number and messages.
  return e;
}

// ---------------------------------------------------------------- broker

TMSServiceBroker::TMSServiceBroker(TComponent* owner) : TComponent(owner), FQuery(std::make_unique<TMSQuery>()) {
  FQuery->Options().SetUniqueRecords(false);
  FQuery->SetReadOnly(true);
  FDesignCreate = (ComponentState() & csDesigning) != 0;
}

TMSServiceBroker::~TMSServiceBroker() {
  try {
    Stop();
  } catch (...) {
    // The component goes anyway.
  }
  // Withdraws what DoException posted for this component; such a call would otherwise run on a
  // destroyed object.
  TKXDispatcher::Cancel(this);
  FreeConversations();
  try {
    SetConnection(nullptr);
  } catch (...) {
  }
  // The list holds plain pointers that it owns, so the messages left in it are deleted by hand.
  std::vector<TMSMessage*>& left = FMsgs.LockList();
  for (TMSMessage* m : left) delete m;
  left.clear();
  FMsgs.UnlockList();
  // Goes last because Connection() reads the connection from this query, and the steps above call
  // it.
  FQuery.reset();
}

// The broker has no connection field of its own: the query's is the only one. The cast holds
// because SetConnection takes nothing but a TMSConnection.
TMSConnection* TMSServiceBroker::Connection() const { return static_cast<TMSConnection*>(FQuery->Connection()); }

void TMSServiceBroker::SetConnection(TMSConnection* value) {
  TMSConnection* old = Connection();
  if (value == old) return;
  // These three give their connection uses back while the old connection is still attached; after
  // the switch EndConnection would release uses of the new one.
  Stop();
  FreeConversations();
  ReleaseReceiveHold();
  if (old) {
    TDBAccessUtils::UnRegisterClient(*old, this);
    old->RemoveFreeNotification(this);
  }
  FQuery->SetConnection(value);
  // The queue name was looked up in the old connection's database.
  FQueue.clear();
  if (value) {
    // The query's own registration is replaced by the broker's, so a disconnect reaches
    // ConnectionChange, which stops listening and frees the conversations.
    TDBAccessUtils::UnRegisterClient(*value, FQuery.get());
    TDBAccessUtils::RegisterClient(*value, this, [this](bool connecting) { ConnectionChange(connecting); });
    value->FreeNotification(this);
  }
}

void TMSServiceBroker::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component != nullptr && component == Connection()) SetConnection(nullptr);
}

void TMSServiceBroker::ConnectionChange(bool connecting) {
  if (connecting) return;
  Stop();
  FreeConversations();
  ReleaseReceiveHold();
}

void TMSServiceBroker::ReleaseReceiveHold() {
  if (!FReceiveHold) return;
  // Cleared before EndConnection: if that disconnects, ConnectionChange calls this method again,
  // and the second call must find nothing to release.
  FReceiveHold = false;
  EndConnection();
}

void TMSServiceBroker::SetService(const String& value) {
  if (value == FService) return;
  Stop();
  if (!FConversations.empty()) {
    // In the designer or during an update the open conversations are dropped silently; at run time
    // the change is refused and FService keeps its value.
    if (ComponentState() & (csDesigning | csUpdating))
      FreeConversations();
    else
      DatabaseError(SDialogActive, nullptr);
  }
  FService = value;
  FQueue.clear();
  // The cached statement names the old service's queue, so the next Receive has to build it again.
  FReceiveSQL.clear();
}

void TMSServiceBroker::SetFetchRows(int32_t value) {
  FFetchRows = value;
  // The row count is part of the statement as TOP(n). A listener already running keeps the text it
  // was started with.
  FReceiveSQL.clear();
}

void TMSServiceBroker::SetWaitTimeout(int32_t value) {
  FWaitTimeout = value;
  FReceiveSQL.clear();
}

void TMSServiceBroker::SetOnMessage(TMSMessageEvent value) {
  // While listening, this raises at run time, and in the designer or during an update it stops the
  // listener.
  CheckInactive();
  FOnMessage = std::move(value);
}

// FetchRows and WaitTimeout are not copied; the target keeps its own.
void TMSServiceBroker::AssignTo(TPersistent* dest) const {
  if (auto* b = dynamic_cast<TMSServiceBroker*>(dest)) {
    b->SetConnection(Connection());
    b->SetService(FService);
    b->SetOnMessage(FOnMessage);
    return;
  }
  TComponent::AssignTo(dest);
}

void TMSServiceBroker::Loaded() {
  TComponent::Loaded();
  FDesignCreate = false;
  // Starting waits until here, because during loading the connection and the service may not have
  // been read yet.
  if (FStreamedAsyncNotification) {
    FStreamedAsyncNotification = false;
    SetAsyncNotification(true);
  }
}

// Each successful call needs one matching EndConnection; the methods below release on failure
// through ScopeFail and on success by a plain call.
void TMSServiceBroker::BeginConnection() {
  TMSConnection* c = Connection();
  if (!c) throw Exception(SBrokerConnectionNotDefined);
  TDBAccessUtils::InternalConnect(*c);
}

void TMSServiceBroker::EndConnection() {
  if (TMSConnection* c = Connection()) TDBAccessUtils::InternalDisconnect(*c);
}

// The name is looked up once and cached. An unknown service leaves it empty, so the next call asks
// the server again.
String TMSServiceBroker::Queue() {
  if (FQueue.empty()) {
    BeginConnection();
    {
      const auto failed = ScopeFail([this] { EndConnection(); });
      FQuery->SetSQLText(
          u"SELECT q.name FROM sys.service_queues q, sys.services s WHERE (s.service_queue_id = q.object_id) AND "
          u"(s.name = '" +
          Apostrophes(FService) + u"')");
      FQuery->Open();
      if (!FQuery->Eof()) FQueue = FQuery->Fields()[0]->AsWideString();
      FQuery->Close();
    }
    EndConnection();
  }
  return FQueue;
}

// The list keeps ownership: the message returned by the last Receive is deleted by the next one,
// so the pointer must not be kept beyond that. Gives nullptr when the list is empty.
TMSMessage* TMSServiceBroker::CurrentMessage() {
  std::vector<TMSMessage*>& list = FMsgs.LockList();
  TMSMessage* m = list.empty() ? nullptr : list.front();
  FMsgs.UnlockList();
  return m;
}

TMSConversation* TMSServiceBroker::BeginDialog(const String& targetService, const String& targetDatabase,
                                               bool useEncryption, TMSConversation* relatedConversation,
                                               int lifeTime, const String& contract) {
  return DoBeginDialog(targetService, targetDatabase, useEncryption, relatedConversation, TGUID(), lifeTime,
                       contract);
}

TMSConversation* TMSServiceBroker::BeginDialog(const String& targetService, const String& targetDatabase,
                                               bool useEncryption, const TGUID& groupId, int lifeTime,
                                               const String& contract) {
  return DoBeginDialog(targetService, targetDatabase, useEncryption, nullptr, groupId, lifeTime, contract);
}

TMSConversation* TMSServiceBroker::DoBeginDialog(const String& targetService, const String& targetDatabase,
                                                 bool useEncryption, const TMSConversation* related,
                                                 const TGUID& groupId, int lifeTime, const String& contract) {
  if (FService.empty()) throw Exception(SServiceNotDefined);
  BeginConnection();
  // Releases the connection on failure only. On success the use passes to the new conversation,
  // which returns it when it ends.
  const auto failed = ScopeFail([this] { EndConnection(); });
  TMSQuery& q = *FQuery;
  TStringList sql;
  sql.Add(u"BEGIN DIALOG :ch FROM SERVICE :fs TO SERVICE :ts");
  String brokerInstance;
  // The target database is named by its broker's GUID. The two values go by position: the null one
  // receives :Result, the second fills :database.
  if (!targetDatabase.empty())
    brokerInstance = Connection()
                         ->ExecSQL(u"SELECT :Result = service_broker_guid FROM sys.databases WHERE name = :database",
                                   {Variant(), Variant(targetDatabase)})
                         .AsString();
  if (!targetDatabase.empty()) sql.Add(u", :bi");
  if (!contract.empty()) sql.Add(u" ON CONTRACT :cn");
  // ENCRYPTION is written in either case, so each optional part after it can start with a comma.
  sql.Add(useEncryption ? u" WITH ENCRYPTION = ON " : u" WITH ENCRYPTION = OFF ");
  // A related conversation wins over a group id; an empty group id adds no clause.
  if (related)
    sql.Add(u", RELATED_CONVERSATION = :rch ");
  else if (!groupId.IsEmpty())
    sql.Add(u", RELATED_CONVERSATION_GROUP = :rcg ");
  if (lifeTime != 0) sql.Add(u", LIFETIME = " + IntToStr(lifeTime));
  q.SetSQLText(sql.Text());
  TYKParam& ch = Param(q, u"ch");
  // The handle comes back through this output parameter, so it gets its type here and no input
  // value.
  ch.SetDataType(ftGuid);
  ch.SetParamType(ptOutput);
  ch.Clear();
  Param(q, u"fs").SetAsWideString(FService);
  Param(q, u"ts").SetAsWideString(targetService);
  if (!targetDatabase.empty()) Param(q, u"bi").SetAsWideString(brokerInstance);
  if (!contract.empty()) Param(q, u"cn").SetAsWideString(contract);
  if (related) SetGuidParam(Param(q, u"rch"), related->FHandle);
  else if (!groupId.IsEmpty()) SetGuidParam(Param(q, u"rcg"), groupId);
  q.Execute();
  // Read before the conversation is made: the constructor runs OnBeginConversation, whose handler
  // may put another statement on the shared query.
  const TGUID handle = StringToGUID(Param(q, u"ch").AsString());
  auto* c = new TMSConversation(this, handle, true, targetService);
  c->FHoldsConnection = true;
  return c;
}

void TMSServiceBroker::NotifyEnd(TMSConversation* conversation, const String& errorMessage, int errorCode) {
  if (conversation->FEndNotified) return;
  // Set before the handler runs, so the event fires once for each conversation: after a received
  // EndDialog message, the application's own EndConversation does not report the end again.
  conversation->FEndNotified = true;
  if (OnEndConversation) OnEndConversation(this, conversation, errorMessage, errorCode);
}

void TMSServiceBroker::FreeConversation(TMSConversation* conversation) {
  auto it = std::find_if(FConversations.begin(), FConversations.end(),
                         [conversation](const std::unique_ptr<TMSConversation>& c) { return c.get() == conversation; });
  if (it == FConversations.end()) return;
  std::vector<TMSMessage*>& list = FMsgs.LockList();
  // Messages still waiting in the list may point to this conversation; they are detached under the
  // lock before it is destroyed.
  for (TMSMessage* m : list)
    if (m->FConversation == conversation) m->FConversation = nullptr;
  FMsgs.UnlockList();
  // Moved out first, so the list is already complete again when the destructor runs.
  std::unique_ptr<TMSConversation> gone = std::move(*it);
  FConversations.erase(it);
}

void TMSServiceBroker::FreeConversations() {
  std::vector<TMSMessage*>& list = FMsgs.LockList();
  for (TMSMessage* m : list) m->FConversation = nullptr;
  FMsgs.UnlockList();
  std::vector<std::unique_ptr<TMSConversation>> gone;
  // The member list is emptied before any connection use is released. A disconnect caused below
  // calls this method again through ConnectionChange, and that call then finds no conversations.
  gone.swap(FConversations);
  for (const auto& c : gone)
    if (c->FHoldsConnection) {
      c->FHoldsConnection = false;
      try {
        EndConnection();
      } catch (...) {
        // The conversations go without statements; the connection closes anyway.
      }
    }
}

// With 10 rows and a wait of 5000 the text is WAITFOR (RECEIVE TOP(10) ... FROM queue), TIMEOUT
// 5000, the wait in milliseconds. A row count of 0 leaves out TOP, and a wait of -1 leaves out
// WAITFOR, so the statement returns at once. Fill depends on this column list.
String TMSServiceBroker::ReceiveSQL(const String& queue, const TMSConversation* conversation, int fetchRows,
                                    int waitTime) {
  String s = fetchRows != 0 ? u"RECEIVE TOP(" + IntToStr(fetchRows) + u") " : String(u"RECEIVE ");
  s += u"message_body, status, queuing_order, conversation_group_id, conversation_handle, message_sequence_number, "
       u"service_contract_name, service_contract_id, message_type_name, message_type_id, validation FROM " +
       Normalized(queue);
  if (conversation) s += u" WHERE conversation_handle = " + conversation->HandleSQL();
  if (waitTime != -1) s = u"WAITFOR (" + s + u"), TIMEOUT " + IntToStr(waitTime);
  return s;
}

// Serves both the listening thread and Receive, each with its own query, and returns the number of
// messages appended.
int TMSServiceBroker::ReadFromServer(TMSQuery& query, TThreadList<TMSMessage*>& msgs) {
  TCustomMSConnection* c = query.Connection();
  RTL_ASSERT(c != nullptr, kUnit);
  TInternalConnection hold(*c);
  query.Open();
  int rows = 0;
  {
    const auto close = ScopeFail([&query] { query.Close(); });
    // Locked only after Open, where the long wait happens, so the main thread can still reach the
    // list while the listener waits.
    std::vector<TMSMessage*>& list = msgs.LockList();
    const auto unlock = ScopeExit([&msgs] { msgs.UnlockList(); });
    for (; !query.Eof(); query.Next()) {
      // Owned locally until it is filled: if Fill raises, this message is freed, while the ones
      // already appended stay in the list.
      auto m = std::make_unique<TMSMessage>();
      m->Fill(query);
      list.push_back(m.release());
      ++rows;
    }
  }
  query.Close();
  return rows;
}

// Drops the message handed out last time, reads from the server if none is left and no listener is
// running, then ties the new front message to its conversation. False means that there is no
// message. A conversation filter is refused while listening, because the listener's statement
// receives for the whole queue.
bool TMSServiceBroker::Receive(TMSConversation* conversation) {
  if (conversation && FAsyncNotification) throw Exception(SServiceBrokerAsync);
  std::vector<TMSMessage*>* list = &FMsgs.LockList();
  struct TUnlock {
    TThreadList<TMSMessage*>& l;
    ~TUnlock() { l.UnlockList(); }
  } unlock{FMsgs};
  // FReceivePrev says that the front message was already delivered. It is deleted only now, so the
  // caller could use it between the two calls.
  if (FReceivePrev && !list->empty()) {
    std::unique_ptr<TMSMessage> done(list->front());
    list->erase(list->begin());
    // After an end or error message its conversation goes too, but not before this call, so the
    // caller had time to end it. The pointer is null if that has happened.
    if (done->FConversation && (done->FMessageType == SEndDialogMessageType || done->FMessageType == SErrorMessageType))
      FreeConversation(done->FConversation);
  }
  FReceivePrev = false;
  if (list->empty() && !FAsyncNotification) {
    if (FReceiveSQL.empty() || conversation)
      FReceiveSQL = ReceiveSQL(Queue(), conversation, FFetchRows, FWaitTimeout);
    FQuery->SetSQLText(FReceiveSQL);
    // The connection stays open after a receive: closing it would free the conversations
    // the messages just received belong to.
    if (!FReceiveHold) {
      BeginConnection();
      FReceiveHold = true;
    }
    // The list's lock is taken again inside (the lock is recursive).
    ReadFromServer(*FQuery, FMsgs);
  }
  FReceivePrev = !list->empty();
  if (!FReceivePrev) return false;
  TMSMessage* m = list->front();
  TMSConversation* c = nullptr;
  for (const auto& each : FConversations)
    if (each->FHandle == m->FConversationHandle) {
      c = each.get();
      break;
    }
  // An unknown handle means that the other side began the dialog: it is listed as not initiated
  // here, with the far service left to be looked up.
  if (!c) c = new TMSConversation(this, m->FConversationHandle, false, String());
  m->FConversation = c;
  // The row already carries both values, which saves the query that GroupId would make.
  c->FGroupId = m->FConversationGroupId;
  c->FContractName = m->FServiceContractName;
  if (OnEndConversation && !c->FEndNotified) {
    if (m->FMessageType == SEndDialogMessageType) {
      NotifyEnd(c, String(), 0);
    } else if (m->FMessageType == SErrorMessageType) {
      // A body holding <Code>-12</Code> reports -12; a missing or unreadable code reports 0.
      const String body = m->AsWideString();
      NotifyEnd(c, ElementText(body, u"Description"), StrToIntDef(ElementText(body, u"Code"), 0));
    }
  }
  return true;
}

void TMSServiceBroker::GetNames(const String& sql, TStrings& list) {
  BeginConnection();
  {
    const auto failed = ScopeFail([this] { EndConnection(); });
    list.Clear();
    // An older server leaves the list empty instead of failing on unknown system views.
    if (Connection()->GetServerMajorVer() >= kFirstBrokerMajorVersion) {
      // A query of its own, so the text and results in FQuery are not disturbed.
      TMSQuery q;
      q.SetConnection(Connection());
      q.SetSQLText(sql);
      q.Open();
      for (; !q.Eof(); q.Next()) list.Add(q.Fields()[0]->AsWideString());
      q.Close();
      if (auto* sl = dynamic_cast<TStringList*>(&list)) sl->Sort();
    }
  }
  EndConnection();
}

void TMSServiceBroker::GetQueueNames(TStrings& list) { GetNames(u"SELECT name FROM sys.service_queues", list); }
void TMSServiceBroker::GetServiceNames(TStrings& list) { GetNames(u"SELECT name FROM sys.services", list); }
void TMSServiceBroker::GetContractNames(TStrings& list) { GetNames(u"SELECT name FROM sys.service_contracts", list); }
void TMSServiceBroker::GetMessageTypeNames(TStrings& list) {
  GetNames(u"SELECT name FROM sys.service_message_types", list);
}

// Service "Orders" gets the queue "Orders_QUEUE", created first because CREATE SERVICE refers to
// it. Each part tests for existence, so a second run leaves existing objects alone. Names inside
// quotes have apostrophes doubled, the contract inside brackets has "]" doubled.
String TMSServiceBroker::CreateServerObjectsSQL(const String& service, const String& contract) {
  const String queue = service + SServiceQueueSuffix;
  return u"IF NOT EXISTS (SELECT * FROM sys.service_queues WHERE name = '" + Apostrophes(queue) +
         u"') CREATE QUEUE " + Normalized(queue) + u"\r\n" +
         u"IF NOT EXISTS (SELECT * FROM sys.services WHERE name = '" + Apostrophes(service) +
         u"') CREATE SERVICE " + Normalized(service) + u" ON QUEUE " + Normalized(queue) + u"([" +
         CloseBrackets(contract) + u"])";
}

// The service goes first, since the server does not drop a queue that a service still uses.
String TMSServiceBroker::DropServerObjectsSQL(const String& service) {
  // The queue keeps the spelling it was created with: on a case-sensitive database
  // another spelling names another object.
  const String queue = service + SServiceQueueSuffix;
  return u"IF EXISTS (SELECT * FROM sys.services WHERE name = '" + Apostrophes(service) + u"') DROP SERVICE " +
         Normalized(service) + u"\r\n" + u"IF EXISTS (SELECT * FROM sys.service_queues WHERE name = '" +
         Apostrophes(queue) + u"') DROP QUEUE " + Normalized(queue);
}

void TMSServiceBroker::CreateServerObjects(const String& contract) {
  BeginConnection();
  {
    const auto failed = ScopeFail([this] { EndConnection(); });
    Connection()->ExecSQL(CreateServerObjectsSQL(FService, contract));
  }
  EndConnection();
}

void TMSServiceBroker::DropServerObjects() {
  BeginConnection();
  {
    const auto failed = ScopeFail([this] { EndConnection(); });
    // The listener waits on the queue that is about to be dropped, so it has to end first.
    Stop();
    Connection()->ExecSQL(DropServerObjectsSQL(FService));
  }
  EndConnection();
  FQueue.clear();
  FReceiveSQL.clear();
}

// ---------------------------------------------------------------- listening

void TMSServiceBroker::SetAsyncNotification(bool value) {
  // During loading only a true value is noted; Loaded does the start.
  if (ComponentState() & csLoading) {
    if (value) FStreamedAsyncNotification = true;
    return;
  }
  if (value == FAsyncNotification) return;
  if (value)
    Start();
  else
    Stop();
}

void TMSServiceBroker::CheckInactive() {
  if (!FAsyncNotification) return;
  if (ComponentState() & (csDesigning | csUpdating))
    Stop();
  else
    DatabaseError(SServiceBrokerAsync, nullptr);
}

void TMSServiceBroker::Start() {
  if (FAsyncNotification) return;
  BeginConnection();
  // Any failure from here on discards the listener and returns the connection use just taken.
  const auto failed = ScopeFail([this] {
    FListener.reset();
    EndConnection();
  });
  if (FService.empty()) DatabaseError(SServiceNotDefined, nullptr);
  RTL_ASSERT(FListener == nullptr, kUnit);
  auto listener = std::make_unique<TListenThread>();
  TMSConnection& own = listener->Connection();
  own.Assign(Connection());
  // The thread can show no login dialog, and the handlers copied by Assign would run on the thread
  // instead of the application's one, so they are taken off.
  own.SetLoginPrompt(false);
  own.AfterConnect = nullptr;
  own.AfterDisconnect = nullptr;
  own.BeforeConnect = nullptr;
  own.BeforeDisconnect = nullptr;
  own.OnLogin = nullptr;
  TMSQuery& q = listener->Query();
  // The statement has no conversation filter and waits as long as the server allows; Queue() makes
  // its lookup on the main connection, before the thread starts.
  q.SetSQLText(ReceiveSQL(Queue(), nullptr, FFetchRows, kListenWaitTime));
  // The command is made here, before the thread runs, so that Stop can break it.
  listener->FCommand = static_cast<TListenQuery&>(q).PrepareCommand();
  listener->FMsgs = &FMsgs;
  listener->OnSendEvent = [this](TKXThreadWrapper* sender, int count) { DoThreadMessage(sender, count); };
  listener->OnException = [this](TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail) {
    DoException(sender, e, fail);
  };
  FListener = std::move(listener);
  FListener->Resume();
  FAsyncNotification = true;
  // Records the use taken by BeginConnection above, which Stop returns.
  ++FConnectionUses;
}

void TMSServiceBroker::Stop() {
  if (FStopProcessing || !FAsyncNotification) return;
  FStopProcessing = true;
  // The listener goes whatever breaking it did; a failure there is the one reported.
  const auto finish = [this] {
    // The thread is freed and both flags are settled before EndConnection: a disconnect calls Stop
    // again through ConnectionChange, and that call then returns at once.
    FListener.reset();
    FAsyncNotification = false;
    FStopProcessing = false;
    if (FConnectionUses > 0) {
      --FConnectionUses;
      EndConnection();
    }
  };
  {
    const auto failed = ScopeFail(finish);
    // Must come before the break; otherwise the thread could leave one receive and begin the next.
    FListener->Terminate();
    // A single break can fall before the receive has reached the server and stop nothing, so the
    // loop below repeats it every 100 ms until the body has ended.
    FListener->BreakReceive();
    // A body that has not started yet never will (the wrapper skips a terminated one):
    // freeing the thread below waits for that.
    while (FListener->FBodyStarted.load() && !FListener->WaitForEnd(kStopWaitStep)) FListener->BreakReceive();
  }
  finish();
}

// Calls OnMessage up to once for each row read: a count of 3 gives three calls, fewer if a handler
// stops the listening. Comparing the sender also discards events from a thread that has been
// replaced.
void TMSServiceBroker::DoThreadMessage(TKXThreadWrapper* sender, int count) {
  for (int i = 0; i < count; ++i) {
    // A handler may stop listening (the thread goes) or take the handler away.
    if (!FOnMessage || FListener.get() != sender) return;
    FOnMessage(this);
  }
}

void TMSServiceBroker::DoException(TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail) {
  fail = false;
  // A receive broken by Stop may fail as a consequence; such errors are part of stopping and are
  // not reported.
  if (FStopProcessing || sender != FListener.get() || sender->Terminated()) return;
  // The thread is ending: it is let go, and the failure raised, from the dispatcher once
  // this notice is over.
  TKXDispatcher::Post(
      [this, sender, e] {
        // By now the thread may have been stopped and freed, so sender is only compared and never
        // used.
        if (sender != FListener.get()) return;
        // Listening has ended by the time the application sees the error, so its handler can start
        // it again.
        Stop();
        std::rethrow_exception(e);
      },
      this);
}
