// The provider transaction of a SQL Server connection: begin, commit, rollback and
// savepoints through transaction-manager requests from TDS 7.2 on, through T-SQL
// statements on TDS 7.0 and 7.1.
#pragma once

#include "base/KXTransaction.h"

class TMSSQLConnection;

class TTDS7Transaction : public TKXTransaction {
 public:
  // Begin carries the isolation level; on TDS 7.0 and 7.1 the connection's
  // SetIsolationLevel runs first, then "BEGIN TRANSACTION".
  void StartTransaction() override;
  // From TDS 7.2 on nothing is sent while the server reports no open transaction;
  // the transaction ends inactive in every case.
  void Commit() override;
  void Rollback() override;
  // The name goes bracket-quoted into T-SQL, as it is into a request.
  void Savepoint(const String& name) override;
  void RollbackToSavepoint(const String& name) override;

  // The only connection of the transaction, connected; else an exception.
  TMSSQLConnection& TransactionConnection() const;

 private:
  // Whether the connection speaks TDS 7.2 or later.
  static bool UsesRequests(const TMSSQLConnection& c);
  // Ends the transaction: a request of the type, or the statement.
  void Finish(uint16_t requestType, const String& sql);
};
