// The provider bases of the base data-access framework's core layer that a
// protocol's connector stands on: the provider connection (its error handler,
// info-message callback and native-connection flag) and the connector (the
// owning connection and the server identity it reports). Stands in for the
// framework's connection and connector classes, with what the TDS connector, the
// commands and the record sets call.
#pragma once

#include <functional>
#include <memory>

#include "base/KXErrors.h"
#include "base/KXTransaction.h"
#include "rtl/RtlComponent.h"
#include "rtl/RtlVariant.h"

class TKXConnector;

// Property ids the base connection answers itself.
enum : int { prUsername = 1, prPassword = 2, prServer = 3, prAutoCommit = 5, prIsolationLevel = 22 };

class TKXConnection : public TComponent {
 public:
  ~TKXConnection() override = default;

  using TErrorHandler = std::function<void(EYKError& e, bool& fail)>;
  using TInfoMessageHandler = std::function<void(EYKError& e)>;

  // Receives an error before it is raised; clearing fail abandons the operation silently.
  TErrorHandler OnError;
  // Receives server messages that are not errors; the object is freed afterwards.
  TInfoMessageHandler OnInfoMessage;

  bool HasErrorHandler() const { return static_cast<bool>(OnError); }
  virtual void DoError(EYKError& e, bool& fail) {
    if (OnError) OnError(e, fail);
  }
  // The connection owns its physical connection; cleared on one joined to another.
  bool NativeConnection() const { return nativeConnection_; }
  void SetNativeConnection(bool value) { nativeConnection_ = value; }

  // --- what commands and record sets ask ---
  virtual TKXConnector* GetConnector() const { return nullptr; }
  // Opens the physical connection; text is unused by TDS providers.
  virtual void Connect(const String& /*text*/) {}
  virtual void Disconnect() {}
  // Copies the settings of source (an extra connection is made that way); the
  // persistent's Assign stays reachable beside it.
  using TComponent::Assign;
  virtual void Assign(const TKXConnection& /*source*/) {}
  // A manual or distributed transaction is running.
  virtual bool GetInTransaction() const { return inTransaction_; }
  void SetInTransaction(bool value) { inTransaction_ = value; }
  virtual String CurrentDatabase() const { return database_; }
  void SetCurrentDatabase(const String& v) { database_ = v; }

  bool EnableBCD() const { return enableBCD_; }
  void SetEnableBCD(bool v) { enableBCD_ = v; }
  bool EnableFMTBCD() const { return enableFMTBCD_; }
  void SetEnableFMTBCD(bool v) { enableFMTBCD_ = v; }
  bool UuidWithBraces() const { return uuidWithBraces_; }
  void SetUuidWithBraces(bool v) { uuidWithBraces_ = v; }
  bool DisconnectedMode() const { return disconnectedMode_; }
  void SetDisconnectedMode(bool v) { disconnectedMode_ = v; }

  // Extra connections of a command that found this one busy: a pooled connection
  // supplies them through OnGetExtraConnection and takes them back with ReturnToPool.
  std::function<std::unique_ptr<TKXConnection>()> OnGetExtraConnection;
  std::function<void(std::unique_ptr<TKXConnection>)> OnReturnToPool;
  bool IsExtraConnection() const { return isExtra_; }
  void SetIsExtraConnection(bool v) { isExtra_ = v; }
  // The session was lost under a connected connection (a transport failure, a broken
  // response): nothing more can be read from it. Any thread may ask.
  virtual bool IsLost() const { return false; }
  // Whether a pool may hand the connection out again.
  bool IsValid() const { return isValid_; }
  void SetIsValid(bool v) { isValid_ = v; }

  // --- the settings and state a provider connection builds on ---
  bool GetConnected() const { return connected_; }
  void SetConnected(bool v) { connected_ = v; }
  const String& Username() const { return username_; }
  virtual void SetUsername(const String& v) { username_ = v; }
  const String& Password() const { return password_; }
  virtual void SetPassword(const String& v) { password_ = v; }
  const String& Server() const { return server_; }
  virtual void SetServer(const String& v) { server_ = v; }
  bool AutoCommit() const { return autoCommit_; }
  void SetAutoCommit(bool v) { autoCommit_ = v; }
  // Ordinal of the isolation level (0 read committed, the default).
  int IsolationLevel() const { return isolationLevel_; }
  virtual void SetIsolationLevel(int level) { isolationLevel_ = level; }
  // Runs a statement on the connection; no result is kept. The base has no way to:
  // it raises.
  virtual void ExecuteSQL(const String& sql);
  // Runs a cheap statement; a failure propagates.
  virtual void Ping() {}
  // Whether the connection still answers; never raises.
  virtual bool CheckIsValid() { return connected_; }
  // Settings by property id: the ids above; false for the others.
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value) const;
  // The connection's own transaction, made by CreateTransaction on first use with this
  // connection as its only connection.
  TKXTransaction& InternalTransaction();

 protected:
  // A new transaction of the provider's kind; the base has none (nullptr).
  virtual std::unique_ptr<TKXTransaction> CreateTransaction() { return nullptr; }
  // The base part of Assign: the settings above (not the connected state).
  void AssignBase(const TKXConnection& source);

 private:
  bool connected_ = false;
  bool autoCommit_ = true;
  int isolationLevel_ = 0;
  String username_;
  String password_;
  String server_;
  bool nativeConnection_ = true;
  bool inTransaction_ = false;
  bool enableBCD_ = false;
  bool enableFMTBCD_ = false;
  bool uuidWithBraces_ = true;
  bool disconnectedMode_ = false;
  bool isExtra_ = false;
  bool isValid_ = true;
  String database_;
  std::unique_ptr<TKXTransaction> internalTransaction_;
};

class TKXConnector : public TComponent {
 public:
  explicit TKXConnector(TKXConnection* owner) : owner_(owner) {}

  TKXConnection* Connection() const { return owner_; }

  // A copy of e fit to be raised in another thread.
  virtual std::unique_ptr<Exception> CloneException(const std::exception& e) {
    if (const auto* ex = dynamic_cast<const Exception*>(&e)) return std::make_unique<Exception>(ex->Message());
    return std::make_unique<Exception>(Utf8ToString(e.what()));
  }
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void SetDatabase(const String& name) = 0;
  virtual String GetClientVersionFull() { return GetClientVersion(); }
  virtual String GetClientVersion() = 0;
  virtual int GetClientMajorVersion() = 0;
  // A new, unconnected provider connection of the connector's kind.
  virtual std::unique_ptr<TKXConnection> CreateConnection() { return nullptr; }

  const String& ServerProductName() const { return serverProductName_; }
  void SetServerProductName(const String& v) { serverProductName_ = v; }
  const String& ServerVersion() const { return serverVersion_; }
  void SetServerVersion(const String& v) { serverVersion_ = v; }
  int ServerMajorVersion() const { return serverMajorVersion_; }
  void SetServerMajorVersion(int v) { serverMajorVersion_ = v; }
  int ServerMinorVersion() const { return serverMinorVersion_; }
  void SetServerMinorVersion(int v) { serverMinorVersion_ = v; }

 private:
  TKXConnection* owner_;
  String serverProductName_;
  String serverVersion_;
  int serverMajorVersion_ = 0;
  int serverMinorVersion_ = 0;
};
