// The connection side of the base data-access framework's component layer: the
// connection component over a provider connection (class factories of the provider
// objects, connect and disconnect with a login prompt, pooling through the provider
// pool, ExecSQL, name lists, registered clients with counted internal connects,
// fail-over on a lost connection), its options, the transaction component over one
// or more connections, and the utilities that reach into them. Stands in for the
// framework's component unit, with what the SQL Server components override and call.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/KXCommand.h"
#include "base/KXConnection.h"
#include "base/KXConnectionPool.h"
#include "base/KXConnectionString.h"
#include "base/KXMetaData.h"
#include "base/YKConnectDialog.h"
#include "base/YKDataTypeMap.h"
#include "base/YKSQLMonitor.h"
#include "rtl/RtlStrings.h"
#include "rtl/RtlTypInfo.h"

class TCustomYKConnection;
class TCustomYKDataSet;
class TCustomYKSQL;
class TYKTransaction;

using TNotifyEvent = std::function<void(TObject* sender)>;

// Factories of the provider objects a connection component works through.
using TConnectionFactory = std::unique_ptr<TKXConnection> (*)();
using TCommandFactory = std::unique_ptr<TKXCommand> (*)();
using TRecordSetFactory = std::unique_ptr<TKXRecordSet> (*)();
using TTransactionFactory = std::unique_ptr<TKXTransaction> (*)();
using TMetaDataFactory = std::unique_ptr<TKXMetaData> (*)();
using TConnectionParametersFactory = std::unique_ptr<TKXConnectionParameters> (*)();
using TPoolManagerAccessor = TKXConnectionPoolManager& (*)();
template <class T, class Base>
std::unique_ptr<Base> MakeProviderObject() {
  return std::make_unique<T>();
}


// Why a connection was found lost, and what the application wants done about it.
enum TConnLostCause : int { clUnknown, clExecute, clOpen, clRefresh, clApply, clServiceQuery, clTransStart,
                            clConnectionApply, clConnect };
enum TRetryMode : int { rmRaise, rmReconnect, rmReconnectExecute };
// What a transaction does when its connection closes while it runs.
enum TYKTransactionAction : int { taCommit, taRollback };

extern const String SConnectionLostText;
extern const String STransactionActive;
extern const String SCommitPartly;

class TYKConnectionOptions : public TPersistent {
  RTL_PUBLISHED(TYKConnectionOptions)
 public:
  explicit TYKConnectionOptions(TCustomYKConnection* owner) : owner_(owner) {}
  TCustomYKConnection* Owner() const { return owner_; }

  bool KeepDesignConnected() const { return keepDesignConnected_; }
  void SetKeepDesignConnected(bool v) { keepDesignConnected_ = v; }
  bool DisconnectedMode() const { return disconnectedMode_; }
  void SetDisconnectedMode(bool v);
  // Whether OnConnectionLost is asked what to do about a lost connection.
  bool LocalFailover() const { return localFailover_; }
  void SetLocalFailover(bool v) { localFailover_ = v; }
  int DefaultSortType() const { return defaultSortType_; }
  void SetDefaultSortType(int v) { defaultSortType_ = v; }
  bool UuidWithBraces() const { return uuidWithBraces_; }
  void SetUuidWithBraces(bool v);
  bool EnableBCD() const { return enableBCD_; }
  void SetEnableBCD(bool v);
  bool EnableFMTBCD() const { return enableFMTBCD_; }
  void SetEnableFMTBCD(bool v);

  // The options above onto a provider connection.
  void ApplyTo(TKXConnection& connection) const;

 protected:
  void AssignTo(TPersistent* dest) const override;

 private:
  void Apply() const;

  TCustomYKConnection* owner_;
  bool keepDesignConnected_ = true;
  bool disconnectedMode_ = false;
  bool localFailover_ = false;
  int defaultSortType_ = 0;
  bool uuidWithBraces_ = true;
  bool enableBCD_ = false;
  bool enableFMTBCD_ = false;
};

// The sizes and lifetimes of the pool a pooling connection draws from.
struct TYKPoolingOptions {
  int MinPoolSize = 0;
  int MaxPoolSize = 100;
  int ConnectionLifetime = 0;  // milliseconds; 0 for no limit
  bool Validate = false;
};

class TCustomYKConnection : public TComponent {
  RTL_PUBLISHED(TCustomYKConnection)
 public:
  using TLoginEvent = std::function<void(TCustomYKConnection& sender, String& username, String& password)>;
  using TErrorEvent = std::function<void(TObject* sender, EYKError& e, bool& fail)>;
  using TConnectionLostEvent =
      std::function<void(TObject* sender, TComponent* component, TConnLostCause cause, TRetryMode& retryMode)>;
  // A registered client hears of connects (true) and disconnects (false).
  using TConnectChangeEvent = std::function<void(bool connecting)>;

  explicit TCustomYKConnection(TComponent* owner = nullptr);
  ~TCustomYKConnection() override;

  // --- settings ---
  const String& Server() const { return server_; }
  void SetServer(const String& v);
  const String& Username() const { return username_; }
  void SetUsername(const String& v);
  const String& Password() const { return password_; }
  void SetPassword(const String& v);
  bool AutoCommit() const { return autoCommit_; }
  void SetAutoCommit(bool v);
  bool LoginPrompt() const { return loginPrompt_; }
  void SetLoginPrompt(bool v) { loginPrompt_ = v; }
  bool Pooling() const { return pooling_; }
  void SetPooling(bool v);
  TYKPoolingOptions& PoolingOptions() { return poolingOptions_; }
  // The dialog the login prompt shows (nullptr: the default dialog of ConnectDialogClass);
  // it becomes the dialog's connection.
  TCustomConnectDialog* ConnectDialog() const { return connectDialog_; }
  void SetConnectDialog(TCustomConnectDialog* v);
  TYKConnectionOptions& BaseOptions() const { return *options_; }
  // The data-type rules of the datasets on this connection, after their own (not stored).
  TYKMapRules& DataTypeMap() const { return *dataTypeMap_; }
  String ConnectString();
  void SetConnectString(const String& text);

  // --- connecting ---
  // Connected, and the session not found lost.
  bool Connected() const { return iconnection_ && iconnection_->GetConnected() && !iconnection_->IsLost(); }
  // While the component is read from a form stream the value waits for Loaded.
  void SetConnected(bool value);
  // BeforeConnect, then the login prompt while LoginPrompt is on, not locked and not at
  // design time: OnLogin when assigned, else the ConnectDialog or the default dialog of
  // ConnectDialogClass (none: no prompt). A dialog connects through PerformConnect; when
  // it is cancelled the connect ends with EAbort. Without a dialog that connected,
  // PerformConnect.
  void Connect();
  // The connect proper, without a prompt: the provider connection opened (a failure goes
  // through OnError), the clients told, AfterConnect. Retry: the attempt repeats one that
  // failed, whose provider connection is let go first.
  void PerformConnect(bool retry = false);
  void Disconnect();
  // The option-setter guard: a database error while connected.
  void CheckInactive() const;
  // The provider connection, or nullptr.
  TKXConnection* IConnection() const { return iconnection_.get(); }
  // A provider connection with this component's settings, not connected.
  void CreateIConnection();
  // Pushes a setting to an existing provider connection.
  void PushProp(int prop, const Variant& value) const;

  // --- statements ---
  // Runs text through a command component of CreateSQL; the ":name" parameters take
  // values in the order they first appear (a Null value types its parameter as a
  // variant). Answers the value of the command's result parameter (FindResultParam;
  // Null without one). (YKSQL.cpp)
  Variant ExecSQL(const String& text, const std::vector<Variant>& values = {});
  // A new command component without owner, connected to this connection. (YKSQL.cpp)
  virtual std::unique_ptr<TCustomYKSQL> CreateSQL();
  // A new dataset of the provider without owner, bound to this connection; nullptr
  // for a connection class without one.
  // (YKDump.cpp)
  virtual std::unique_ptr<TCustomYKDataSet> CreateDataSet();
  void GetDatabaseNames(TStrings& list);
  void GetTableNames(TStrings& list, bool allTables = false, bool onlyTables = false);

  // --- transactions (the default transaction) ---
  TYKTransaction& DefaultTransaction();
  void StartTransaction();
  void Commit();
  void Rollback();
  // Whether a transaction runs on this connection.
  bool InTransaction() const;

  // --- events ---
  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  TLoginEvent OnLogin;
  TErrorEvent OnError;
  TConnectionLostEvent OnConnectionLost;

  // --- the factories a provider supplies ---
  virtual TConnectionFactory GetIConnectionClass() const = 0;
  virtual TCommandFactory GetICommandClass() const = 0;
  virtual TRecordSetFactory GetIRecordSetClass() const = 0;
  virtual TTransactionFactory GetITransactionClass() const = 0;
  // The metadata class for the provider connection as it is now; nullptr when the
  // provider has none.
  virtual TMetaDataFactory GetIMetaDataClass() const { return nullptr; }
  virtual TConnectionParametersFactory GetConnectionParametersClass() const = 0;
  virtual TPoolManagerAccessor GetConnectionPoolingManagerClass() const = 0;
  virtual TSQLMonitorClass SQLMonitorClass() const { return nullptr; }
  virtual TConnectDialogClass ConnectDialogClass() const { return nullptr; }
  virtual String DefaultTableSchema() const { return String(); }
  // How the provider's commands name a parameter in SQL text (the base: ":name").
  virtual String ParamMarker(const String& name) const { return u":" + name; }

 protected:
  // Made once by the constructor's caller through InitOptions.
  virtual std::unique_ptr<TYKConnectionOptions> CreateOptions() = 0;
  virtual std::unique_ptr<TKXConnectionStringBuilder> CreateConnectionStringBuilder() = 0;
  virtual std::unique_ptr<TYKTransaction> CreateTransaction() = 0;
  // Connection-string parameters by code: the layer's own negative codes and ids 1 to 3.
  virtual Variant GetConnectionStringParam(int code);
  virtual void SetConnectionStringParam(int code, const Variant& value);
  // Derived constructors call it: the options of CreateOptions.
  void InitOptions();
  // A class that overrides what a disconnect calls (DoDisconnect, SetIConnection,
  // ClearRefs, the pool and monitor classes) calls this first in its destructor, while
  // its overrides still exist: the disconnect, and the provider connection let go (back
  // to its pool when pooled). Failures stay here: the component goes anyway.
  void ReleaseOnDestroy() noexcept;

  // Opens the provider connection: from the pool, or this component's own.
  virtual void DoConnect();
  virtual void DoDisconnect();
  virtual void DoError(EYKError& e, bool& fail);
  // A connection found lost: the provider connection is closed and marked unfit for reuse
  // (DoDisconnect then lets it go: a pool frees it).
  void DropLostConnection();
  // Whether e means that the physical connection is gone.
  virtual bool IsConnectionLost(const std::exception& e) const;
  // The settings pushed into a provider connection this component prepares: ids 1 to 3
  // and the base options; then (SetConnectionProps) the error handler and what a
  // provider adds.
  virtual void SetBaseConnectionProps(TKXConnection& connection);
  virtual void SetConnectionProps(TKXConnection& connection);
  // The pool key of this component's settings.
  virtual void SetConnectionParameters(TKXConnectionParameters& params);
  // Replaces the provider connection (nullptr releases it: back to its pool when pooled).
  virtual void SetIConnection(std::unique_ptr<TKXConnection> connection);
  // Detaches what refers to the provider connection before it goes.
  virtual void ClearRefs() {}
  // A pooled provider connection about to go back to its pool, its clients detached: it
  // is put back in the state a next taker expects, or disconnected so that the pool drops it.
  virtual void ResetPooledConnection(TKXConnection&) {}
  virtual void AssignConnectOptions(const TCustomYKConnection& source);
  void AssignTo(TPersistent* dest) const override;
  // Statements of the name lists; empty when the provider has none.
  virtual String DatabaseNamesSQL() const { return String(); }
  virtual String TableNamesSQL(bool /*allTables*/, bool /*onlyTables*/) const { return String(); }
  void SetPasswordField(const String& v) { password_ = v; }
  void Trace(TYKTraceFlag flag, const String& text);
  // Connects when the form stream said Connected = True.
  void Loaded() override;
  // Forgets the ConnectDialog when it goes.
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TDBAccessUtils;
  friend class TYKTransaction;
  struct TClient {
    TObject* Client;
    TConnectChangeEvent Event;
  };
  bool DoLoginPrompt();
  void NotifyClients(bool connecting);
  // Ends the transactions on this connection with their close action.
  void CloseTransactions();
  // Forgets a connection found lost; answers what the application asked for.
  TRetryMode ConnectionLost(TConnLostCause cause);
  // A session lost under a connected provider connection (IsLost) is forgotten as
  // ConnectionLost does, before a connect or disconnect goes on.
  void ForgetLostSession();
  void ForgetSession();
  void ReadNames(const String& sql, TStrings& list);

  String server_, username_, password_;
  bool autoCommit_ = true;
  bool loginPrompt_ = true;
  bool lockLoginPrompt_ = false;  // TDBAccessUtils::SetLockLoginPrompt
  bool sessionLost_ = false;      // the clients hear of a session that was lost
  bool pooling_ = false;
  bool streamedConnected_ = false;  // Connected as a form stream set it, until Loaded
  bool pooled_ = false;  // iconnection_ came from the pool
  TYKPoolingOptions poolingOptions_;
  std::unique_ptr<TYKMapRules> dataTypeMap_ = std::make_unique<TYKMapRules>();
  TCustomConnectDialog* connectDialog_ = nullptr;
  std::unique_ptr<TYKConnectionOptions> options_;
  std::unique_ptr<TKXConnection> iconnection_;
  std::unique_ptr<TYKTransaction> defaultTransaction_;
  std::vector<TYKTransaction*> transactions_;  // transactions that name this connection
  std::vector<TClient> clients_;
  int internalConnects_ = 0;
  bool internallyOpened_ = false;
  struct TRunningOperation {
    TConnLostCause Cause;
    bool AllowFailOver;
  };
  std::vector<TRunningOperation> operations_;  // fail-over: the operations running, innermost last
};

class TYKTransaction : public TComponent {
 public:
  using TErrorEvent = TCustomYKConnection::TErrorEvent;

  explicit TYKTransaction(TComponent* owner = nullptr);
  ~TYKTransaction() override;

  TCustomYKConnection* DefaultConnection() const { return defaultConnection_; }
  void SetDefaultConnection(TCustomYKConnection* connection);
  // The connections the transaction runs on: the added ones, else the default one.
  std::vector<TCustomYKConnection*> Connections() const;

  int IsolationLevel() const { return isolationLevel_; }
  void SetIsolationLevel(int level);
  TYKTransactionAction DefaultCloseAction() const { return defaultCloseAction_; }
  void SetDefaultCloseAction(TYKTransactionAction v) { defaultCloseAction_ = v; }
  // 0: one provider transaction of GetITransactionClass over all connections; otherwise
  // one local transaction per connection, of the connection's own kind.
  int TransactionType() const { return transactionType_; }
  void SetTransactionType(int v);
  bool Active() const { return !running_.empty(); }

  // Connects the connections that are not, and starts on each of them in order; a
  // failure rolls back those already started.
  void StartTransaction();
  // Commits connection by connection in order (no two-phase commit): when one fails,
  // the rest are rolled back and the error says how many had committed.
  void Commit();
  void Rollback();
  void Savepoint(const String& name);
  void RollbackToSavepoint(const String& name);

  TNotifyEvent OnStart, OnCommit, OnRollback;
  TErrorEvent OnError;

  // The provider transaction class of type 0; nullptr leaves it to each connection.
  virtual TTransactionFactory GetITransactionClass() const { return nullptr; }
  virtual TSQLMonitorClass SQLMonitorClass() const { return nullptr; }

 protected:
  void DoAddConnection(TCustomYKConnection* connection);
  void DoRemoveConnection(TCustomYKConnection* connection);

 private:
  friend class TCustomYKConnection;
  struct TRunning {
    TCustomYKConnection* Connection;
    std::unique_ptr<TKXTransaction> Provider;
  };
  void Link(TCustomYKConnection* connection);
  void Unlink(TCustomYKConnection* connection);
  void CheckActive() const;
  // Ends the transaction on every connection with op; the first failure goes on once
  // every connection has been tried.
  void Finish(bool commit);
  // The connection has gone: the transaction on it is forgotten.
  void ConnectionLost(TCustomYKConnection* connection);
  void Trace(const String& text);

  TCustomYKConnection* defaultConnection_ = nullptr;
  std::vector<TCustomYKConnection*> connections_;
  std::vector<TRunning> running_;
  int isolationLevel_ = 0;
  TYKTransactionAction defaultCloseAction_ = taRollback;
  int transactionType_ = 0;
};

// What other components of the layer reach of a connection.
class TDBAccessUtils {
 public:
  static TKXConnection* GetIConnection(const TCustomYKConnection& c) { return c.IConnection(); }
  // While locked, connecting shows no login prompt whatever LoginPrompt says.
  static void SetLockLoginPrompt(TCustomYKConnection& c, bool lock) { c.lockLoginPrompt_ = lock; }
  static bool LockLoginPrompt(const TCustomYKConnection& c) { return c.lockLoginPrompt_; }
  // While the clients hear of a disconnect: whether the session was lost rather than
  // closed by the application.
  static bool SessionLost(const TCustomYKConnection& c) { return c.sessionLost_; }
  // Clients hear of the connection's connects and disconnects until they unregister.
  static void RegisterClient(TCustomYKConnection& c, TObject* client, TCustomYKConnection::TConnectChangeEvent event);
  static void UnRegisterClient(TCustomYKConnection& c, TObject* client);
  static std::vector<TObject*> Clients(const TCustomYKConnection& c);
  // Counted connects of the components that need the connection for a while: the first
  // connects a closed connection, and the last disconnect closes it again only when it
  // was opened that way.
  static void InternalConnect(TCustomYKConnection& c);
  static void InternalDisconnect(TCustomYKConnection& c);
  // A lost connection found by a component: the connection forgets it and answers what
  // the application wants (rmRaise without LocalFailover).
  static TRetryMode ConnectionLost(TCustomYKConnection& c, TConnLostCause cause) { return c.ConnectionLost(cause); }
  static bool IsConnectionLost(const TCustomYKConnection& c, const std::exception& e) {
    return c.IsConnectionLost(e);
  }
  // Fail-over: the operations components run on the connection, innermost last, each
  // with whether it may run again on a new session.
  static void PushOperation(TCustomYKConnection& c, TConnLostCause cause, bool allowFailOver) {
    c.operations_.push_back({cause, allowFailOver});
  }
  // Whether an operation running on the connection may run again on a new session: a
  // statement inside it leaves a lost session to that operation.
  static bool OperationFailsOver(const TCustomYKConnection& c) {
    for (const auto& op : c.operations_)
      if (op.AllowFailOver) return true;
    return false;
  }
  static void PopOperation(TCustomYKConnection& c) {
    if (!c.operations_.empty()) c.operations_.pop_back();
  }
  // A failure e of the innermost operation: when it lost the session, the operation may
  // run again, no operation around it may, no transaction went with the session and the
  // application asks for a reconnect (OnConnectionLost, with LocalFailover), the
  // connection connects again and EFailOver tells the operation to run again. Otherwise
  // nothing happens here (an operation around it that may run again decides).
  static void CheckFailOver(TCustomYKConnection& c, const std::exception& e);
};

// Holds an operation of a component on a connection for a scope (fail-over); the
// connection's LocalFailover decides whether it may run again.
class TFailOverOperation {
 public:
  TFailOverOperation(TCustomYKConnection& c, TConnLostCause cause) : c_(c) {
    TDBAccessUtils::PushOperation(c_, cause, c_.BaseOptions().LocalFailover());
  }
  ~TFailOverOperation() { TDBAccessUtils::PopOperation(c_); }
  TFailOverOperation(const TFailOverOperation&) = delete;
  TFailOverOperation& operator=(const TFailOverOperation&) = delete;

 private:
  TCustomYKConnection& c_;
};

// Holds an internal connect for a scope.
class TInternalConnection {
 public:
  explicit TInternalConnection(TCustomYKConnection& c) : c_(c) { TDBAccessUtils::InternalConnect(c_); }
  // A failing disconnect goes on, unless another exception is already on its way.
  ~TInternalConnection() noexcept(false);
  TInternalConnection(const TInternalConnection&) = delete;
  TInternalConnection& operator=(const TInternalConnection&) = delete;

 private:
  TCustomYKConnection& c_;
};
