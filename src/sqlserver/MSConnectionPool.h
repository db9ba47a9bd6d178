// Pooling of SQL Server provider connections: the parameter set that keys a pool, the
// local pool that makes TMSSQLConnection objects from it and the pool manager.
#pragma once

#include "base/KXConnectionPool.h"
#include "sqlserver/MSPropIds.h"

class TMSConnectionParameters : public TKXConnectionParameters {
 public:
  String Database;
  int32_t Port = 1433;
  uint8_t IsolationLevel = 0;
  TMSProvider Provider = prAuto;
  uint8_t IPVersion = 0;
  bool QuotedIdentifier = true;
  String Language;
  bool Encrypt = false;
  bool PersistSecurityInfo = false;
  bool AutoTranslate = true;
  bool MultipleConnections = true;
  String NetworkLibrary;
  String ApplicationName;
  String WorkstationID;
  int32_t PacketSize = 4096;
  bool TrustServerCertificate = false;
  bool ForceCreateDatabase = true;
  TApplicationIntent ApplicationIntent = aiReadWrite;
  bool MultiSubnetFailover = false;
  // Settings that change what a connection does once open: part of the key too.
  bool MultipleActiveResultSets = false;
  String FailoverPartner;
  int32_t DefaultLockTimeout = 2000;
  bool SetLockTimeout = false;
  bool WideMemos = true;
  int32_t ConnectionTimeout = 15;
  TMSAuthentication Authentication = auServer;

  void AssignTo(TKXConnectionParameters& dest) const override;
  // The base text, then "Database=%s\r".
  String ConnectParamsToString() const override;
  // Every own field equal (the names ignoring case) on top of the base key.
  bool Equals(const TKXConnectionParameters& other) const override;
  // The ids of the fields; the base ids otherwise. Always true.
  bool SetProp(int prop, const Variant& value) override;
};

class TMSLocalConnectionPool : public TKXLocalConnectionPool {
 public:
  using TKXLocalConnectionPool::TKXLocalConnectionPool;

 protected:
  // TMSSQLConnection.
  TConnectionClass GetConnectorClass() const override;
  // The SQL Server settings by property id, the error handler, the internal
  // transaction's isolation level, then the base settings.
  void InitConnectorParams(TKXConnection& connection) override;
};

class TMSConnectionPoolManager : public TKXConnectionPoolManager {
 public:
  // The registered SQL Server manager, registered on first use.
  static TMSConnectionPoolManager& Instance();
  // Frees the idle connections and unused pools of the registered manager, if any.
  static void ClearPools();

  int GetPoolManagerIndex() const override;
  void SetPoolManagerIndex(int index) override;

 protected:
  // A TMSLocalConnectionPool over a copy of params.
  std::unique_ptr<TKXLocalConnectionPool> CreateConnectionPool(const TKXConnectionParameters& params) override;
};
