// The provider bases of the base data-access framework's core layer that a
// protocol's connector stands on: the provider connection (its error handler,
// info-message callback and native-connection flag) and the connector (the
// owning connection and the server identity it reports). Stands in for the
// framework's connection and connector classes, with what the TDS connector calls.
#pragma once

#include <functional>
#include <memory>

#include "base/KXErrors.h"
#include "rtl/RtlComponent.h"

class TKXConnection : public TComponent {
 public:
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

 private:
  bool nativeConnection_ = true;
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
