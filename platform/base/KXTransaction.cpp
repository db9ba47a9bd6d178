/*
 * Keeps the list of connections a transaction spans, each at most once and in the order added, and
 * carries its isolation level through the generic property calls.
 */
#include "base/KXTransaction.h"

#include <algorithm>

#include "base/KXConnection.h"

const String SNoConnectionsInTransaction = u"No connections in transaction";
const String SMultiConnectionsInTransaction = u"Transaction holds more than one connection";
const String SConnectionInTransactionNotActive = u"Connection in transaction is not active";

void TKXTransaction::AddConnection(TKXConnection* connection) {
  if (std::find(connections_.begin(), connections_.end(), connection) == connections_.end())
    connections_.push_back(connection);
}

void TKXTransaction::RemoveConnection(TKXConnection* connection) {
  connections_.erase(std::remove(connections_.begin(), connections_.end(), connection), connections_.end());
}

// A false answer means the id was not handled and nothing was stored, so an override can go on to
// ids of its own.
bool TKXTransaction::SetProp(int prop, const Variant& value) {
  if (prop != prIsolationLevel) return false;
  isolationLevel_ = value.AsInteger();
  return true;
}

// Value is written only when the answer is true; for other ids it keeps what the caller had in it.
bool TKXTransaction::GetProp(int prop, Variant& value) const {
  if (prop != prIsolationLevel) return false;
  value = Variant(int32_t(isolationLevel_));
  return true;
}
