// The provider transaction of the base data-access framework's core layer: the
// connections it runs on (not owned), its isolation level, the active flag and the
// flag that marks a transaction this object started. Stands in for the framework's
// transaction class, with what the SQL Server transaction overrides and calls.
#pragma once

#include <vector>

#include "rtl/RtlString.h"
#include "rtl/RtlVariant.h"

class TKXConnection;

extern const String SNoConnectionsInTransaction;
extern const String SMultiConnectionsInTransaction;
extern const String SConnectionInTransactionNotActive;

class TKXTransaction {
 public:
  TKXTransaction() = default;
  TKXTransaction(const TKXTransaction&) = delete;
  TKXTransaction& operator=(const TKXTransaction&) = delete;
  virtual ~TKXTransaction() = default;

  virtual void StartTransaction() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual void Savepoint(const String& name) = 0;
  virtual void RollbackToSavepoint(const String& name) = 0;
  // Forgets the transaction (the connection was lost): not active, not started here.
  virtual void Reset() { active_ = startedHere_ = false; }

  // A connection is added once; removing one that is not there does nothing.
  void AddConnection(TKXConnection* connection);
  void RemoveConnection(TKXConnection* connection);
  const std::vector<TKXConnection*>& Connections() const { return connections_; }

  // Ordinal of the isolation level (0 read committed, the default).
  int IsolationLevel() const { return isolationLevel_; }
  void SetIsolationLevel(int level) { isolationLevel_ = level; }
  bool GetInTransaction() const { return active_; }
  bool StartedHere() const { return startedHere_; }

  // Id 22 is the isolation level; false for the others.
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value) const;

 protected:
  void SetActive(bool value) { active_ = value; }
  void SetStartedHere(bool value) { startedHere_ = value; }

 private:
  std::vector<TKXConnection*> connections_;
  int isolationLevel_ = 0;
  bool active_ = false;
  bool startedHere_ = false;
};
