// The transaction component: a transaction over one or more SQL Server connections,
// one local transaction per connection, committed connection by connection in order
// (no two-phase commit).
#pragma once

#include "sqlserver/MSAccess.h"

class TMSTransaction : public TCustomMSTransaction {
  RTL_PUBLISHED(TMSTransaction)
 public:
  // Transaction type 1: each connection runs a local transaction of its own.
  explicit TMSTransaction(TComponent* owner = nullptr);

  void AddConnection(TCustomMSConnection* connection) { DoAddConnection(connection); }
  void RemoveConnection(TCustomMSConnection* connection) { DoRemoveConnection(connection); }
  // The base level; the base's "unchanged" level has no member here (an assertion).
  TKXIsolationLevel IsolationLevel() const;
  void SetIsolationLevel(TKXIsolationLevel level) { TYKTransaction::SetIsolationLevel(level); }
};
