// The Service Broker component: dialogs from the broker's own service, messages sent and
// received on conversations, the broker objects of a database, and the listening thread
// that receives in the background (AsyncNotification) and hands messages to the main
// thread.
//
// Rules:
// - Every statement runs through the broker's own query on its connection; a dialog the
//   broker began holds an internal connect of the connection until it ends.
// - Received messages wait in a thread-safe list; Receive makes the oldest current and,
//   at the next Receive, drops it (an end-dialog or error message takes its conversation
//   with it).
// - A conversation is freed once: only while the broker still lists it; messages that
//   refer to it forget it then, and OnEndConversation fires once per conversation.
// - A failure of the listening thread stops listening; it is raised on the main thread
//   from the dispatcher (the application's message loop reports it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/KXThreads.h"
#include "rtl/RtlGuid.h"
#include "rtl/RtlStrings.h"
#include "rtl/RtlSync.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"

class TMSServiceBroker;
class TMSConversation;

// SQL Server's built-in message types that end a conversation, and the contract of
// query notifications.
extern const String SEndDialogMessageType;  // ".../SQL/ServiceBroker/EndDialog"
extern const String SErrorMessageType;      // ".../SQL/ServiceBroker/Error"
extern const String SQueryNotificationContract;  // ".../SQL/Notifications/PostQueryNotification"
// The queue of a service the broker creates is named after it with this suffix.
extern const String SServiceQueueSuffix;  // "_QUEUE"

enum TMSMessageValidation { mvEmpty, mvNone, mvXML };

class TMSMessage {
 public:
  TMSMessage() = default;
  ~TMSMessage();
  TMSMessage(const TMSMessage&) = delete;
  TMSMessage& operator=(const TMSMessage&) = delete;

  // From the current row of a receive result.
  void Fill(TDataSet& dataSet);
  // The XML body's element and attribute names and their values (mvXML only).
  TStrings& GetParams();
  TStrings& GetParamValues();

  String AsString() const { return AsWideString(); }
  AnsiString AsAnsiString() const;
  String AsWideString() const;
  const TBytes& AsBytes() const { return FBody; }
  TMSConversation* Conversation() const { return FConversation; }
  int64_t QueuingOrder() const { return FQueuingOrder; }
  int64_t MessageSequenceNumber() const { return FMessageSequenceNumber; }
  const String& MessageType() const { return FMessageType; }
  int32_t MessageTypeId() const { return FMessageTypeId; }
  TMSMessageValidation Validation() const { return FValidation; }
  bool IsEmpty() const { return FIsEmpty; }
  const TGUID& ConversationHandle() const { return FConversationHandle; }
  const TGUID& ConversationGroupId() const { return FConversationGroupId; }
  const String& ServiceContractName() const { return FServiceContractName; }

 private:
  friend class TMSServiceBroker;
  TBytes FBody;
  TMSConversation* FConversation = nullptr;
  std::unique_ptr<TStringList> FParams, FParamValues;
  int64_t FQueuingOrder = 0;
  TGUID FConversationGroupId;
  TGUID FConversationHandle;
  int64_t FMessageSequenceNumber = 0;
  String FServiceContractName;
  String FMessageType;
  int32_t FMessageTypeId = 0;
  TMSMessageValidation FValidation = mvNone;
  bool FIsEmpty = true;
};

class TMSConversation {
 public:
  // Appends itself to the broker's conversations and fires OnBeginConversation.
  TMSConversation(TMSServiceBroker* serviceBroker, const TGUID& handle, bool isInitiator, const String& farService);
  ~TMSConversation() = default;
  TMSConversation(const TMSConversation&) = delete;
  TMSConversation& operator=(const TMSConversation&) = delete;

  // End the conversation on the server and free this object (also when the statement
  // fails). Called again while it ends (from OnEndConversation), it does nothing.
  void EndConversation(bool cleanup = false);
  void EndConversationWithError(const String& errorMessage, int errorCode, bool cleanup = false);
  void Send(const TBytes& messageBody, const String& messageType = String());
  void Send(const AnsiString& messageBody, const String& messageType = String());
  void Send(const String& messageBody, const String& messageType = String());
  void SendEmpty(const String& messageType = String());
  void BeginTimer(int timeout);
  String GetTransmissionStatus();

  const TGUID& Handle() const { return FHandle; }
  TGUID GroupId();
  void SetGroupId(const TGUID& value);
  TMSServiceBroker* ServiceBroker() const { return FServiceBroker; }
  String FarService();
  bool IsInitiator() const { return FIsInitiator; }
  String ContractName();

 private:
  friend class TMSServiceBroker;
  void DoSend(const TBytes* body, const String& messageType);
  String HandleSQL() const;  // CONVERT(uniqueidentifier, '<handle>')

  TGUID FHandle;
  TGUID FGroupId;
  String FFarService;
  bool FIsInitiator;
  TMSServiceBroker* FServiceBroker;
  String FContractName;
  bool FHoldsConnection = false;  // began by this broker: holds an internal connect
  bool FEnding = false;
  bool FEndNotified = false;  // OnEndConversation fired
};

// The listening thread: its own connection and query wait on the server for messages.
class TListenThread : public TKXThreadWrapper {
 public:
  TListenThread();
  ~TListenThread() override;

  TMSConnection& Connection() const { return *FConnection; }
  TMSQuery& Query() const { return *FQuery; }
  // Main thread: breaks the receive the thread waits in.
  void BreakReceive();
  bool WaitForEnd(uint32_t ms) { return FEndEvent->WaitFor(ms) == wrSignaled; }

 protected:
  void InternalExecute() override;
  std::exception_ptr CloneException(const std::exception_ptr& e) override;

 private:
  friend class TMSServiceBroker;
  std::unique_ptr<TMSConnection> FConnection;
  std::unique_ptr<TMSQuery> FQuery;
  TThreadList<TMSMessage*>* FMsgs = nullptr;
  std::unique_ptr<TEvent> FEndEvent;
  TKXCommand* FCommand = nullptr;  // the query's command, made before the thread starts
  std::atomic<bool> FBodyStarted{false};
};

class TMSServiceBroker : public TComponent {
  RTL_PUBLISHED(TMSServiceBroker)
 public:
  using TMSMessageEvent = std::function<void(TObject* sender)>;
  using TMSConversationBeginEvent = std::function<void(TObject* sender, TMSConversation* conversation)>;
  using TMSConversationEndEvent =
      std::function<void(TObject* sender, TMSConversation* conversation, const String& errorMessage, int errorCode)>;

  explicit TMSServiceBroker(TComponent* owner = nullptr);
  ~TMSServiceBroker() override;

  TMSConnection* Connection() const;
  void SetConnection(TMSConnection* value);
  const String& Service() const { return FService; }
  void SetService(const String& value);
  int32_t FetchRows() const { return FFetchRows; }
  void SetFetchRows(int32_t value);
  int32_t WaitTimeout() const { return FWaitTimeout; }
  void SetWaitTimeout(int32_t value);
  bool AsyncNotification() const { return FAsyncNotification; }
  void SetAsyncNotification(bool value);
  const TMSMessageEvent& OnMessage() const { return FOnMessage; }
  void SetOnMessage(TMSMessageEvent value);

  TMSConversationBeginEvent OnBeginConversation;
  TMSConversationEndEvent OnEndConversation;

  TMSConversation* BeginDialog(const String& targetService, const String& targetDatabase, bool useEncryption,
                               TMSConversation* relatedConversation, int lifeTime = 0,
                               const String& contract = String());
  TMSConversation* BeginDialog(const String& targetService, const String& targetDatabase, bool useEncryption,
                               const TGUID& groupId, int lifeTime = 0, const String& contract = String());
  bool Receive(TMSConversation* conversation = nullptr);
  void GetQueueNames(TStrings& list);
  void GetServiceNames(TStrings& list);
  void GetContractNames(TStrings& list);
  void GetMessageTypeNames(TStrings& list);
  void CreateServerObjects(const String& contract);
  void DropServerObjects();

  TMSConversation* GetConversation(int index) const { return FConversations.at(size_t(index)).get(); }
  int ConversationCount() const { return int(FConversations.size()); }
  TMSMessage* CurrentMessage();
  String Queue();

  // The receive statement for a queue, a conversation (nullptr: any), a row limit (0:
  // none) and a wait in milliseconds (-1: no WAITFOR).
  static String ReceiveSQL(const String& queue, const TMSConversation* conversation, int fetchRows, int waitTime);
  // The batches CreateServerObjects and DropServerObjects run for a service.
  static String CreateServerObjectsSQL(const String& service, const String& contract);
  static String DropServerObjectsSQL(const String& service);

 protected:
  void AssignTo(TPersistent* dest) const override;
  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TMSConversation;
  friend class TListenThread;
  void BeginConnection();
  void EndConnection();
  TMSConversation* DoBeginDialog(const String& targetService, const String& targetDatabase, bool useEncryption,
                                 const TMSConversation* related, const TGUID& groupId, int lifeTime,
                                 const String& contract);
  // Frees the conversation when it is still listed; messages referring to it forget it.
  void FreeConversation(TMSConversation* conversation);
  void FreeConversations();
  // Fires OnEndConversation once per conversation.
  void NotifyEnd(TMSConversation* conversation, const String& errorMessage, int errorCode);
  void ConnectionChange(bool connecting);
  void ReleaseReceiveHold();
  void GetNames(const String& sql, TStrings& list);
  // Runs Query and appends one message per row to Msgs; the number of rows.
  static int ReadFromServer(TMSQuery& query, TThreadList<TMSMessage*>& msgs);

  void Start();
  void Stop();
  void CheckInactive();
  void DoThreadMessage(TKXThreadWrapper* sender, int count);
  void DoException(TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail);

  std::unique_ptr<TMSQuery> FQuery;
  String FReceiveSQL;
  std::vector<std::unique_ptr<TMSConversation>> FConversations;
  TThreadList<TMSMessage*> FMsgs;
  bool FReceivePrev = false;
  bool FDesignCreate = false;
  String FService;
  String FQueue;
  int32_t FFetchRows = 0;
  int32_t FWaitTimeout = -1;
  TMSMessageEvent FOnMessage;
  bool FAsyncNotification = false;
  bool FStreamedAsyncNotification = false;
  std::unique_ptr<TListenThread> FListener;
  bool FStopProcessing = false;
  int FConnectionUses = 0;  // internal connects taken by Start
  bool FReceiveHold = false;  // an internal connect kept since the first Receive
};
