// The SQL Server datasets: the options, the common base TCustomMSDataSet (cursor
// types, locks, the SQL Server dataset service, typed parameter lookups, the
// parameter-prefixed SQL text) and the query component TMSQuery. The table and
// stored-procedure components derive from TCustomMSDataSet in the same way TMSQuery
// does: a class of their own overriding AllowedCursor, FinalSQL and the open hooks.
#pragma once

#include <utility>

#include "base/KXThreads.h"
#include "base/YKDataSet.h"
#include "sqlserver/MSPropIds.h"
#include "sqlserver/MSServices.h"

class TCustomMSConnection;
class TCustomMSDataSet;
class TMSChangeNotification;
class TMSParams;
enum TMSNotificationInfo : int;
enum TMSNotificationSource : int;
enum TMSNotificationType : int;

enum TMSLockType : uint8_t { ltUpdate, ltExclusive };

// The encryptor component a SQL Server dataset names in its Encryption settings.
class TMSEncryptor : public TYKEncryptor {
  RTL_PUBLISHED(TMSEncryptor)
 public:
  using TYKEncryptor::TYKEncryptor;
};

// A dataset's Encryption settings: the encryptor it names (nil: none), by reference in
// forms.
class TMSEncryption : public TYKEncryption {
  RTL_PUBLISHED(TMSEncryption)
 public:
  using TYKEncryption::TYKEncryption;
  TMSEncryptor* Encryptor() const { return static_cast<TMSEncryptor*>(TYKEncryption::Encryptor()); }
  void SetEncryptor(TMSEncryptor* e) { TYKEncryption::SetEncryptor(e); }
};

class TMSDataSetOptions : public TYKDataSetOptions {
  RTL_PUBLISHED(TMSDataSetOptions)
 public:
  // Every option at its row's default.
  explicit TMSDataSetOptions(TCustomMSDataSet* owner);
  // The rows of the SQL Server options (after the base options' rows).
  static const std::vector<TYKDataSetOption>& OptionRows();
  // Every row of these options: the base ones, then the SQL Server ones.
  static const std::vector<const TYKDataSetOption*>& AllOptionRows();
  // The row pushed under id; nullptr for an id no option has.
  static const TYKDataSetOption* FindOption(int id);

  bool UniqueRecords() const { return FUniqueRecords; }
  void SetUniqueRecords(bool v) { Change(FUniqueRecords, v, propUniqueRecords); }
  bool HideSystemUniqueFields() const { return FHideSystemUniqueFields; }
  void SetHideSystemUniqueFields(bool v) { Change(FHideSystemUniqueFields, v, propHideSystemUniqueFields); }
  bool DisableMultipleResults() const { return FDisableMultipleResults; }
  void SetDisableMultipleResults(bool v) { Change(FDisableMultipleResults, v, propDisableMultipleResults); }
  bool CursorUpdate() const { return FCursorUpdate; }
  void SetCursorUpdate(bool v) { Change(FCursorUpdate, v, prCursorUpdate); }
  bool DescribeParams() const { return FDescribeParams; }
  void SetDescribeParams(bool v) { Change(FDescribeParams, v, prUseDescribeParams); }
  bool QueryIdentity() const { return FQueryIdentity; }
  void SetQueryIdentity(bool v) { Change(FQueryIdentity, v, prQueryIdentity); }
  TMSLastIdentityValueFunction LastIdentityValueFunction() const { return FLastIdentityValueFunction; }
  void SetLastIdentityValueFunction(TMSLastIdentityValueFunction v) {
    Change(FLastIdentityValueFunction, v, prLastIdentityValueFunction);
  }
  bool CheckRowVersion() const { return FCheckRowVersion; }
  void SetCheckRowVersion(bool v) { Change(FCheckRowVersion, v, prCheckRowVersion); }
  // The dataset's own DMLRefresh and NonBlocking.
  bool DMLRefresh() const;
  void SetDMLRefresh(bool v);
  bool NonBlocking() const;
  void SetNonBlocking(bool v);
  // Periodic refresh of a browsing dataset, every AutoRefreshInterval seconds.
  bool AutoRefresh() const { return FAutoRefresh; }
  void SetAutoRefresh(bool v);
  int32_t AutoRefreshInterval() const { return FAutoRefreshInterval; }
  void SetAutoRefreshInterval(int32_t v);
  // ---- query notifications: a notified change refreshes the dataset (TMSChangeNotification)
  bool ReflectChangeNotify() const { return FReflectChangeNotify; }
  void SetReflectChangeNotify(bool v) { FReflectChangeNotify = v; }
  // ----
  bool AllFieldsEditable() const { return !SetFieldsReadOnly(); }
  void SetAllFieldsEditable(bool v) { SetSetFieldsReadOnly(!v); }

  // The rows pushed to a record set and its command, in table order, onto rs; the rows
  // pushed to a dataset service onto service.
  void PushToRecordSet(TKXRecordSet& rs) const;
  void PushToService(TYKDataSetService& service) const;

 protected:
  // The base rows, then the SQL Server rows that AssignTo copies, through the target's setters.
  void AssignTo(TPersistent* dest) const override;

 private:
  TCustomMSDataSet& MSOwner() const;
  // The setter rule of a row pushed under id: nothing when unchanged (unless the row pushes
  // every value); else the guard (the dataset must be closed, when the row says so), the
  // value stored and pushed to the row's object when that exists.
  template <class T>
  void Change(T& field, T value, int id);
  void Guard(const TYKDataSetOption& row) const;
  void Push(const TYKDataSetOption& row) const;

  bool FConstructed = false;  // no pushes while the defaults are set
  // Set to the rows' defaults by the constructor.
  bool FUniqueRecords{};
  bool FHideSystemUniqueFields{};
  bool FDisableMultipleResults{};
  bool FCursorUpdate{};
  bool FDescribeParams{};
  bool FQueryIdentity{};
  TMSLastIdentityValueFunction FLastIdentityValueFunction{};
  bool FCheckRowVersion{};
  bool FAutoRefresh{};
  int32_t FAutoRefreshInterval{};
  bool FReflectChangeNotify{};  // query notifications
};

class TCustomMSDataSet : public TCustomYKDataSet {
  RTL_PUBLISHED(TCustomMSDataSet)
 public:
  using TMSUpdateExecuteEvent = std::function<void(TCustomMSDataSet* sender, TStatementTypes kinds, TMSParams& params)>;

  explicit TCustomMSDataSet(TComponent* owner = nullptr);
  ~TCustomMSDataSet() override;

  TCustomMSConnection* Connection() const;
  void SetConnection(TCustomMSConnection* c);
  TMSDataSetOptions& Options() const { return static_cast<TMSDataSetOptions&>(TCustomYKDataSet::Options()); }
  void SetOptions(const TMSDataSetOptions& v) { Options().Assign(&v); }
  TCustomMSDataSetService& MSService() const { return static_cast<TCustomMSDataSetService&>(DataSetService()); }
  TMSEncryption& Encryption() const { return static_cast<TMSEncryption&>(TCustomYKDataSet::Encryption()); }
  void SetEncryption(const TMSEncryption& v) { TCustomYKDataSet::SetEncryption(v); }

  TMSCursorType CursorType() const { return FCursorType; }
  // "BaseTable cursor is allowed only for TMSTable" for a type the class refuses.
  void SetCursorType(TMSCursorType v);
  virtual bool AllowedCursor(TMSCursorType t) const { return t != ctBaseTable; }
  int32_t CommandTimeout() const { return FCommandTimeout; }
  void SetCommandTimeout(int32_t v);
  bool ServerCursorUsed() const;

  // Parameter lookups ignore one leading "@".
  TYKParam* FindParam(const String& name) const;
  TYKParam* ParamByName(const String& name) const;

  // Row and table locks; a transaction must run.
  void Lock(TMSLockType type = ltUpdate);
  void LockTable(TMSLockType type);
  // Runs the generated lock statement with StrictUpdate off for the call; false when
  // it found no row.
  bool PerformLockSQL();
  // The final SQL with each parameter marker the parser found written ":<prefix><name>".
  String GetSQL(const String& prefix) const;
  // The statement's response holds another result after the current one (OpenNext).
  bool HasNextResultSet() const;
  // Reads only the rows whose row version is above the highest one seen (changed or
  // new since), merged by key; with checkDeleted also drops the rows the server no
  // longer has. Needs a row-version field ("Timestamp field required").
  void RefreshQuick(bool checkDeleted);
  // Starts (creating it) or stops (freeing it) the auto-refresh timer.
  void CheckAutoRefreshProcessor(bool on);
  // The timer's tick: refreshes a browsing dataset none of whose details is being
  // edited, then restarts the interval.
  void AutoRefreshProcessor();
  const TKXIntervalProcessor* AutoRefreshTimer() const { return FAutoRefreshTimer.get(); }
  // Empties the table with TRUNCATE TABLE.
  void EmptyTable(const String& tableName);
  // Fields of xml columns are TMSXMLField.
  TFieldClass GetFieldClass(TFieldType type) const override;

  // Around each statement that posts a record, with its parameters: values a handler
  // sets before the statement are the ones sent.
  TMSUpdateExecuteEvent BeforeUpdateExecute, AfterUpdateExecute;

  // ---- query notifications (TMSChangeNotification, MSChangeNotification.h)
  // The component (not owned): the dataset leaves the old one's list and joins the new one's,
  // and tells its command (propNotification) whether its requests subscribe. Open subscribes through
  // an enabled component (the subscription travels with the dataset's own request), Close
  // unsubscribes.
  TMSChangeNotification* ChangeNotification() const { return FChangeNotification; }
  void SetChangeNotification(TMSChangeNotification* value);
  // A notification's effect on the dataset: a data change refreshes it (after Post or
  // Cancel when it came during an edit), other reasons raise what the server said.
  void ReflectChanges(TMSNotificationInfo info, TMSNotificationSource source, TMSNotificationType type);
  // A change came while a record was edited: Post and Cancel refresh the dataset.
  bool PendingRefresh() const { return FNotifyRefreshPending; }
  void Post() override;
  void Cancel() override;
  // ----

 protected:
  std::unique_ptr<TYKDataSetService> CreateDataSetService() override;
  std::unique_ptr<TYKDataSetOptions> CreateOptions() override;
  std::unique_ptr<TYKEncryption> CreateEncryption() override;
  void SetIRecordSet(std::unique_ptr<TKXRecordSet> recordSet) override;
  void OpenCursor() override;
  void CloseCursor() override;  // query notifications: unsubscribes
  void GetFieldType(const TKXFieldDesc& desc, TFieldDef& def) const override;
  void PushCursorSettings() const;
  void DoBeforeUpdateExecute(TStatementTypes kinds, TYKParams& params) override;
  void DoAfterUpdateExecute(TStatementTypes kinds, TYKParams& params) override;
  // Over a server cursor with CursorUpdate the change goes out through the cursor
  // (sp_cursor), and the record set puts its rows in order after an insert or delete.
  void PerformChange(TStatementType kind) override;
  bool SourceWroteBuffer() override { return std::exchange(FCursorWrote, false); }
  // The base copy, then the insert, delete, update, refresh and lock statements, the
  // cursor type and the parameters.
  void AssignTo(TPersistent* dest) const override;

 private:
  void CheckLockable() const;
  // Runs a handler over the statement's parameters as TMSParams; before: values back.
  void UpdateExecuteEvent(const TMSUpdateExecuteEvent& event, TStatementTypes kinds, TYKParams& params,
                          bool writeBack);

  friend class TMSDataSetOptions;
  TMSCursorType FCursorType = ctDefaultResultSet;
  int32_t FCommandTimeout = 0;
  bool FCursorWrote = false;  // the record set placed the record just inserted or deleted
  std::unique_ptr<TKXIntervalProcessor> FAutoRefreshTimer;

  // ---- query notifications
  friend class TMSChangeNotification;
  bool NotificationActive() const;
  TMSChangeNotification* FChangeNotification = nullptr;
  uint32_t FSubscriptionTick = 0;       // 0: none
  bool FNotifyRefreshPending = false;   // a change came while a record was edited
  // ----
};

class TMSQuery : public TCustomMSDataSet {
  RTL_PUBLISHED(TMSQuery)
 public:
  using TCustomMSDataSet::TCustomMSDataSet;
};

// The table, stored-procedure and update-SQL components, the XML field.
#include "sqlserver/MSTables.h"  // IWYU pragma: export
