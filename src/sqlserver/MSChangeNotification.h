// Query change notification: datasets whose ChangeNotification names an enabled
// TMSChangeNotification subscribe the query of each request they run (the query
// notification header travels with the dataset's own request); the server posts a
// message to a per-connection service whose queue a TMSServiceBroker listens on; the
// datasets the message concerns refresh themselves (Options.ReflectChangeNotify) and
// OnChange fires, on the main thread.
//
// Rules:
// - One notificator (broker) per connection, from the first subscription of a dataset on
//   it to the unsubscription of the last one; without Service its service and queue
//   "KVOR_NS_<spid>" are made on the server and dropped with the notificator.
// - A notificator let go while its messages are being handled (a handler or refresh
//   closed the last dataset of the connection) is freed only after the handling.
// - A message body that is not a query notification (other root, too few attributes,
//   not XML) yields unknown info, source and type and refreshes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/RtlSync.h"
#include "sqlserver/MSServiceBroker.h"

enum TMSNotificationInfo : int {
  niAlter, niDelete, niDrop, niError, niInsert, niInvalid, niIsolation, niOptions, niPreviousFire, niQuery,
  niResource, niRestart, niTemplateLimit, niTruncate, niUnknown, niUpdate
};
enum TMSNotificationSource : int {
  nsClient, nsData, nsDatabase, nsEnvironment, nsExecution, nsObject, nsStatement, nsSystem, nsTimeout, nsUnknown
};
enum TMSNotificationType : int { ntChange, ntSubscribe, ntUnknown };

// The service names the component makes on the server begin with this prefix.
extern const String SNotificationServicePrefix;  // "KVOR_NS_"

class TMSNotificationMessage {
 public:
  // Reads a notification body (XML); see the header's rules for other bodies.
  void Parse(const String& body);

  TMSNotificationInfo Info = niUnknown;
  TMSNotificationSource Source = nsUnknown;
  TMSNotificationType NotificationType = ntUnknown;
  String Message;  // the subscription key the server echoes
};

class TMSChangeNotification : public TComponent {
  RTL_PUBLISHED(TMSChangeNotification)
 public:
  using TMSChangeNotificationEvent =
      std::function<void(TObject* sender, TCustomMSDataSet* dataSet, TMSNotificationInfo info,
                         TMSNotificationSource source, TMSNotificationType notificationType)>;

  explicit TMSChangeNotification(TComponent* owner = nullptr);
  ~TMSChangeNotification() override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  int32_t TimeOut() const { return FTimeOut; }
  // Seconds; "Specified notification timeout is out of range" when negative.
  void SetTimeOut(int32_t value);
  const String& Service() const { return FService; }
  void SetService(const String& value) { FService = value; }
  TMSChangeNotificationEvent OnChange;

  void AddDataSet(TCustomMSDataSet* dataSet);
  void RemoveDataSet(TCustomMSDataSet* dataSet);
  TMSServiceBroker* FindNotificator(TCustomMSDataSet* dataSet) const;
  TMSServiceBroker* CheckIfUnusedNotificator(TCustomMSDataSet* dataSet);
  void CheckDataSet(TCustomMSDataSet* dataSet) const;
  static uint32_t GetSubscriptionKey(TCustomMSDataSet* dataSet);
  void AddNotificator(TCustomMSDataSet* dataSet);
  void RemoveNotificator(TCustomMSDataSet* dataSet);
  void StartNotification(TCustomMSDataSet* dataSet);
  void DropUnusedServerObjects(TMSServiceBroker* broker);
  // The subscription onto the dataset's command (ids 1034 to 1037): on while the component
  // is enabled and the dataset has a notificator, off otherwise.
  void PushSubscription(TCustomMSDataSet* dataSet) const;
  int NotificatorCount() const { return int(FNotificators.size()); }
  TMSServiceBroker* Notificator(int index) const { return FNotificators.at(size_t(index)).get(); }

  // The batch DropUnusedServerObjects runs for a service: its own service and queue, then
  // every prefixed service (with its queue) whose server process has gone; each drop is
  // tried on its own, on a snapshot of the names.
  static String DropUnusedServerObjectsSQL(const String& service);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void DoOnNotification(TObject* sender);
  void ReleaseDeferred();

  bool FEnabled = true;
  int32_t FTimeOut = 432000;
  String FService;
  TThreadList<TCustomMSDataSet*> FDataSets;
  std::vector<std::unique_ptr<TMSServiceBroker>> FNotificators;
  // Let go while messages were being handled: freed once the handling is over.
  std::vector<std::unique_ptr<TMSServiceBroker>> FDeferred;
  int FNotifying = 0;
};
