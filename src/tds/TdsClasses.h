// The engine's connector: owns the connection's protocol object and login record,
// opens and closes the connection, reports the client TDS version and turns the
// protocol's message callbacks into ETDSError objects for the owning connection.
#pragma once

#include <memory>
#include <vector>

#include "base/KXConnection.h"
#include "tds/TdsErrors.h"
#include "tds/TdsProtocol.h"

class TTDSConnector : public TKXConnector {
 public:
  // Makes a connector of class T: constructs it, then fills the login record
  // (InitConnectionSettings) and creates the protocol object (CreateProtocol), both
  // of T.
  template <class T, class... Args>
  static std::unique_ptr<T> Create(TKXConnection* owner, Args&&... args) {
    std::unique_ptr<T> c(new T(owner, std::forward<Args>(args)...));
    c->Initialize();
    return c;
  }
  // Frees the protocol object, which disconnects it.
  ~TTDSConnector() override;

  std::unique_ptr<Exception> CloneException(const std::exception& e) override;
  // Creates the transport when there is none, then connects the protocol object. On
  // failure the protocol object is disconnected first; an ETDSError goes on as it is,
  // another failure becomes a connection error (code -1) through DoError.
  void Connect() override;
  // Closes the transport of a native connection; a joined one leaves it open.
  void Disconnect() override;
  // "7.4" for the version word 0x0704.
  String GetClientVersion() override;
  int GetClientMajorVersion() override;

  // The protocol object of the connection's class.
  virtual std::unique_ptr<TTDSProtocol> CreateProtocol() = 0;
  virtual TIPVersion GetIPVersion() = 0;
  // The TCP transport to the host and port of the login record.
  virtual void CreateTransport();
  virtual bool GetEncrypt() { return false; }
  // Fills the login record.
  virtual void InitConnectionSettings() = 0;
  virtual bool MultipleConnectionsSupported() { return false; }

  TTDSProtocol& Protocol() const { return *protocol_; }
  TTDSLoginInfo& LoginInfo() { return login_; }

  // The protocol object's callbacks.
  // A connection-level error: code 0 goes to the info-message callback, others are raised.
  void DoError(int code, const String& message, TObject* component);
  // The ERROR tokens of one response as one exception, latest message first.
  void DoErrors(const std::vector<TTDSMessageInfo>& errors, TObject* component);
  // One INFO token (class 10 or lower).
  void DoInfo(const TTDSMessageInfo& info, TObject* component);
  // Product name, version text, major and minor version from LOGINACK.
  void DoServerVersion(const std::vector<Variant>& values);

 protected:
  explicit TTDSConnector(TKXConnection* owner) : TKXConnector(owner) {}
  void Initialize();

 private:
  // Hands e to the connection's error handler and raises it unless the handler
  // cleared Fail (then a silent abort).
  [[noreturn]] void RaiseError(std::unique_ptr<ETDSError> e);
  // Hands e to the connection's info-message callback; e is freed afterwards.
  void ReportInfo(std::unique_ptr<ETDSError> e);

  std::unique_ptr<TTDSProtocol> protocol_;
  TTDSLoginInfo login_;
};
