/*
 * Fixes the transaction type at construction and range-checks the base's isolation level whenever
 * it is read.
 */
#include "sqlserver/MSTransaction.h"

#include "sqlserver/Tds7Requests.h"

TMSTransaction::TMSTransaction(TComponent* owner) : TCustomMSTransaction(owner) { SetTransactionType(1); }

TKXIsolationLevel TMSTransaction::IsolationLevel() const {
  const int level = TYKTransaction::IsolationLevel();
  // Checked first because the cast below performs no range check of its own.
  RTL_ASSERT(level >= ilReadCommitted && level < ilUnchanged, u"MSTransaction");
  return TKXIsolationLevel(level);
}
