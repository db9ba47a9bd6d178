// Connection pooling of the base data-access framework's core layer: the parameter
// set that keys a pool, the local pool of one key (minimum and maximum size, lifetime,
// validation on hand-out, thread-safe) and the pool manager that finds or makes the
// pool of a parameter set. Stands in for the framework's pooling classes, with what
// the SQL Server pool overrides and calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/KXConnection.h"

class TKXConnectionParameters {
 public:
  virtual ~TKXConnectionParameters() = default;

  int MinPoolSize = 0;
  int MaxPoolSize = 100;
  // Milliseconds a connection may live; 0 for no limit.
  int ConnectionLifetime = 0;
  // Whether an idle connection is probed (CheckIsValid) before it is handed out again.
  bool Validate = false;
  // Milliseconds GetConnection waits for a free slot of a full pool.
  int PoolTimeout = 15000;
  String Server;
  String Username;
  String Password;
  // Given to every connection the pool makes.
  TKXConnection::TErrorHandler OnError;

  // Copies these settings into dest.
  virtual void AssignTo(TKXConnectionParameters& dest) const;
  // The key as text for a monitor: server and user; never the password.
  virtual String ConnectParamsToString() const;
  // The pool key: server and user ignoring case, password and the pool settings exactly.
  virtual bool Equals(const TKXConnectionParameters& other) const;
  // Ids 1 user, 2 password, 3 server; false for the others.
  virtual bool SetProp(int prop, const Variant& value);
};

class TKXLocalConnectionPool {
 public:
  using TConnectionClass = std::unique_ptr<TKXConnection> (*)();

  // Owns params (a copy of the key's parameters, of the pool's kind).
  explicit TKXLocalConnectionPool(std::unique_ptr<TKXConnectionParameters> params);
  virtual ~TKXLocalConnectionPool() = default;

  const TKXConnectionParameters& Params() const { return *params_; }
  // First fills the pool up to MinPoolSize connected idle connections (not above
  // MaxPoolSize). Then an idle connection (the oldest first; expired ones and, with Validate, those that
  // fail CheckIsValid are dropped), else a new connected one. A full pool waits up to
  // PoolTimeout for a connection to come back, then raises "Maximum connections
  // reached". A failed connect frees its slot and propagates.
  std::unique_ptr<TKXConnection> GetConnection();
  // Takes back a connection: kept idle while it is connected, valid and within its
  // lifetime (or the pool holds no more than MinPoolSize), else freed.
  void PutConnection(std::unique_ptr<TKXConnection> connection);
  // Connections handed out or idle.
  int Count() const;
  int IdleCount() const;
  // Frees the idle connections.
  void Clear();

 protected:
  virtual TConnectionClass GetConnectorClass() const = 0;
  // Sets the base settings (user, password, error handler) on a new connection.
  virtual void InitConnectorParams(TKXConnection& connection);

 private:
  using TClock = std::chrono::steady_clock;
  struct TIdle {
    std::unique_ptr<TKXConnection> Connection;
    TClock::time_point Created;
  };
  bool Expired(TClock::time_point created) const;
  // Drops the slot of a connection that is not kept.
  void Release();
  // A new connected connection for a slot already counted; a failure frees the slot.
  std::unique_ptr<TKXConnection> NewConnection();
  void FillToMinimum();

  std::unique_ptr<TKXConnectionParameters> params_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::deque<TIdle> idle_;
  std::map<const TKXConnection*, TClock::time_point> created_;  // every connection out or idle
  int count_ = 0;
};

class TKXConnectionPoolManager {
 public:
  virtual ~TKXConnectionPoolManager() = default;

  // A connection of the pool whose parameters Equals params (the pool made on first use).
  std::unique_ptr<TKXConnection> GetConnection(const TKXConnectionParameters& params);
  // Back to the pool it came from; one of no pool of this manager is freed.
  void PutConnection(std::unique_ptr<TKXConnection> connection);
  int PoolCount() const;
  // Frees every idle connection and every pool with none handed out.
  void Clear();

  // The index under which the framework's registry keeps the manager of a class.
  virtual int GetPoolManagerIndex() const = 0;
  virtual void SetPoolManagerIndex(int index) = 0;
  // Registers a manager; its index is set and answered.
  static int Register(std::unique_ptr<TKXConnectionPoolManager> manager);
  // The registered manager of the index; nullptr for none.
  static TKXConnectionPoolManager* Manager(int index);

 protected:
  virtual std::unique_ptr<TKXLocalConnectionPool> CreateConnectionPool(const TKXConnectionParameters& params) = 0;

 private:
  std::shared_ptr<TKXLocalConnectionPool> FindPool(const TKXConnectionParameters& params);

  mutable std::mutex mutex_;
  // Shared with the connections handed out, so that Clear never frees a pool in use.
  std::vector<std::shared_ptr<TKXLocalConnectionPool>> pools_;
  std::map<const TKXConnection*, std::shared_ptr<TKXLocalConnectionPool>> out_;
};
