/*
 * Runs a transaction on a single connection, with transaction-manager requests from TDS 7.2 on and
 * T-SQL text before. Each operation first obtains the connection from TransactionConnection, which
 * raises unless exactly one active connection is attached, and then lets UsesRequests choose the
 * route. The active flag changes only after the server call has returned, so an exception leaves
 * it as it was.
 */
#include "sqlserver/Tds7Transaction.h"

#include "sqlserver/MSClasses.h"
#include "sqlserver/Tds7Classes.h"
#include "sqlserver/Tds7Requests.h"

TMSSQLConnection& TTDS7Transaction::TransactionConnection() const {
  if (Connections().empty()) throw Exception(SNoConnectionsInTransaction);
  if (Connections().size() > 1) throw Exception(SMultiConnectionsInTransaction);
  auto& c = dynamic_cast<TMSSQLConnection&>(*Connections().front());
  if (!c.GetConnected() || !c.Connector()) throw Exception(SConnectionInTransactionNotActive);
  return c;
}

bool TTDS7Transaction::UsesRequests(const TMSSQLConnection& c) {
  return c.Connector()->Protocol().TdsVersion() >= TDS7Version72;
}

void TTDS7Transaction::StartTransaction() {
  TMSSQLConnection& c = TransactionConnection();
  if (UsesRequests(c)) {
    c.Connector()->TransactionRequest(tmBeginXact, IsolationLevel(), String());
  } else {
    // BEGIN TRANSACTION carries no isolation level, so it is set beforehand; the request above
    // includes it.
    c.SetIsolationLevel(IsolationLevel());
    c.ExecuteSQL(u"BEGIN TRANSACTION");
  }
  SetActive(true);
  SetStartedHere(true);
}

void TTDS7Transaction::Finish(uint16_t requestType, const String& sql) {
  TMSSQLConnection& c = TransactionConnection();
  // On the request route a descriptor of 0 means no transaction is open, so nothing is sent, yet
  // the object still becomes inactive.
  if (!UsesRequests(c))
    c.ExecuteSQL(sql);  // T-SQL ends what T-SQL began, whatever the server reported
  else if (c.Connector()->TDS7Protocol().TransactionDescriptor() != 0)
    c.Connector()->TransactionRequest(requestType, ilUnchanged, String());
  SetActive(false);
}

void TTDS7Transaction::Commit() { Finish(tmCommitXact, u"COMMIT"); }

void TTDS7Transaction::Rollback() { Finish(tmRollbackXact, u"ROLLBACK"); }

void TTDS7Transaction::Savepoint(const String& name) {
  TMSSQLConnection& c = TransactionConnection();
  if (UsesRequests(c)) return c.Connector()->TransactionRequest(tmSaveXact, ilUnchanged, name);
  String sql = u"SAVE TRANSACTION " + MSSQLInfo.Quote(name);
  if (c.ServerMajorVer() <= 8) sql = u"IF (@@TRANCOUNT = 0) SELECT 1 FROM SYSOBJECTS WHERE 0=1; " + sql;
  c.ExecuteSQL(sql);
}

// Leaves the active flag alone, as the transaction itself stays open.
void TTDS7Transaction::RollbackToSavepoint(const String& name) {
  TMSSQLConnection& c = TransactionConnection();
  if (UsesRequests(c)) return c.Connector()->TransactionRequest(tmRollbackXact, ilUnchanged, name);
  c.ExecuteSQL(u"ROLLBACK TRANSACTION " + MSSQLInfo.Quote(name));
}
