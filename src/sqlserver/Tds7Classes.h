// The SQL Server flavour of the engine's connector: turns the provider connection's
// settings into the login record (host, instance and port, the latter asked of the SQL
// Server Browser for a named instance), tunes the TDS 7 protocol object, keeps the
// connection's locale identifier in step with the server's collation, changes the
// current database of an open connection and runs the connection's own SQL batches.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "sqlserver/Tds7Protocol.h"
#include "tds/TdsClasses.h"

class TMSSQLConnection;
class TTDS7BatchContext;
class TTDS7Requests;

class TTDS7Connector : public TTDSConnector {
 public:
  ~TTDS7Connector() override;

  TMSSQLConnection& MSConnection() const;
  TTDS7Protocol& TDS7Protocol() const { return static_cast<TTDS7Protocol&>(Protocol()); }

  // A new, unconnected TMSSQLConnection.
  std::unique_ptr<TKXConnection> CreateConnection() override;
  std::unique_ptr<TTDSProtocol> CreateProtocol() override;
  TIPVersion GetIPVersion() override;
  // The Encrypt option: PRELOGIN asks for encryption.
  bool GetEncrypt() override;
  // The MultipleConnections option.
  bool MultipleConnectionsSupported() override;
  // Fills the login record from the connection's settings; Windows authentication is
  // refused before anything else happens. While the connection's OldPassword is set the
  // login uses it and asks the server to change the password to the connection's one.
  void InitConnectionSettings() override;
  // The base transport, then packet size (at most 16384), collation callback, connect
  // time-out, client interface name and GUID text form of the protocol object.
  void CreateTransport() override;
  // Hands the password change of the login record to the protocol object, then connects;
  // after a change the record holds the new password.
  void Connect() override;
  // Stores the name in the login record; on an open connection switches to it: "USE"
  // with the name quoted, or on Azure SQL Database a new login (refused while a
  // transaction is active, which it would drop).
  void SetDatabase(const String& name) override;
  bool IsServerVersionAbove8() const { return ServerMajorVersion() > 8; }

  // The password the login asks the server to change to; empty for none.
  const String& NewPassword() const { return newPassword_; }

  // Runs one SQL batch under the connection lock (re-entrant: a batch may run while the
  // same thread holds it) and reads its whole response; server errors raise through the
  // connector. The values of the first row of the first result; empty without rows.
  std::vector<Variant> ExecuteBatch(const String& sql);
  // A transaction-manager request (tmBeginXact ... tmSaveXact) run as a batch is.
  void TransactionRequest(uint16_t type, int isolation, const String& name);

  // A port given after a comma in an instance name ("SQLEXPRESS,1500"): cut off and
  // parsed into port (0 when it is not a number).
  static void ParseInstancePort(String& instance, int& port);

 protected:
  explicit TTDS7Connector(TKXConnection* owner);
  friend class TTDSConnector;

 private:
  // The ENVCHANGE collation: the locale id (20 bits) of its first three bytes into the
  // connection's LocaleIdentifier.
  void DoCollationChange(const std::vector<Variant>& values);
  std::vector<Variant> Run(const std::function<uint8_t(TTDS7Requests&)>& build);

  String newPassword_;
  std::unique_ptr<TTDS7BatchContext> batch_;
};
