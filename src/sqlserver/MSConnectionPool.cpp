/*
 * Turns a SQL Server parameter set into pooled connections. One field table, ForEachField, drives
 * copying, comparing, setting by id and configuring a new connection, so these four stay in step.
 * The manager is registered once on first use; it gives each new pool its own copy of the
 * parameters, and the pool applies them to each connector it initialises.
 */
#include "sqlserver/MSConnectionPool.h"

#include <atomic>
#include <mutex>

#include "sqlserver/MSClasses.h"

namespace {

// The own fields of each parameter set given, with their property ids, in the order a
// pooled connection receives them; f(id, ignoreCase, field...).
template <class F, class... P>
void ForEachField(F&& f, P&... p) {
  // The pack expands once per parameter set: one set calls f(id, ignoreCase, field), two sets call
  // f(id, ignoreCase, a, b). A field missing from this list is neither copied, compared nor sent
  // by the code below. Server is such a field and is handled apart.
  f(propDatabase, true, p.Database...);
  f(propPort, false, p.Port...);
  f(propProvider, false, p.Provider...);
  f(propIPVersion, false, p.IPVersion...);
  f(propQuotedIdentifier, false, p.QuotedIdentifier...);
  f(propLanguage, true, p.Language...);
  f(propEncrypt, false, p.Encrypt...);
  f(propPersistSecurityInfo, false, p.PersistSecurityInfo...);
  f(propAutoTranslate, false, p.AutoTranslate...);
  f(propMultipleConnections, false, p.MultipleConnections...);
  f(propNetworkLibrary, true, p.NetworkLibrary...);
  f(propApplicationName, true, p.ApplicationName...);
  f(propWorkstationID, true, p.WorkstationID...);
  f(propPacketSize, false, p.PacketSize...);
  f(propTrustServerCertificate, false, p.TrustServerCertificate...);
  f(propForceCreateDatabase, false, p.ForceCreateDatabase...);
  f(propApplicationIntent, false, p.ApplicationIntent...);
  f(propIsolationLevel, false, p.IsolationLevel...);
  f(propMultiSubnetFailover, false, p.MultiSubnetFailover...);
  f(propMultipleActiveResultSets, false, p.MultipleActiveResultSets...);
  f(propFailoverPartner, true, p.FailoverPartner...);
  f(propDefaultLockTimeout, false, p.DefaultLockTimeout...);
  f(propSetLockTimeout, false, p.SetLockTimeout...);
  f(propWideMemos, false, p.WideMemos...);
  f(propConnectionTimeout, false, p.ConnectionTimeout...);
  f(propAuthentication, false, p.Authentication...);
}

template <class T>
Variant ToVariant(const T& v) {
  // The test is for the exact type, so enumerations and the uint8_t fields travel as int32_t: an
  // IsolationLevel of 2 becomes the integer 2. FromVariant casts back the same way.
  if constexpr (std::is_same_v<T, String> || std::is_same_v<T, bool>)
    return Variant(v);
  else
    return Variant(int32_t(v));
}

template <class T>
void FromVariant(T& field, const Variant& v) {
  if constexpr (std::is_same_v<T, String>)
    field = v.AsString();
  else if constexpr (std::is_same_v<T, bool>)
    field = v.AsBoolean();
  else
    field = T(v.AsInteger());
}

template <class T>
bool FieldEquals(const T& a, const T& b, bool ignoreCase) {
  if constexpr (std::is_same_v<T, String>)
    return ignoreCase ? SameText(a, b) : a == b;
  else
    return a == b;
}

// Minus one means that no manager is registered yet.
std::atomic<int> poolManagerIndex{-1};
std::mutex instanceMutex;

}  // namespace

// ---------------------------------------------------------------- parameters

void TMSConnectionParameters::AssignTo(TKXConnectionParameters& dest) const {
  // A destination of another class receives the base fields alone.
  if (auto* d = dynamic_cast<TMSConnectionParameters*>(&dest)) ForEachField([](int, bool, auto& from, auto& to) { to = from; }, *this, *d);
  TKXConnectionParameters::AssignTo(dest);
}

String TMSConnectionParameters::ConnectParamsToString() const {
  // Just the database is added to the base text, so two sets that differ in PacketSize, for
  // example, give the same text here although Equals tells them apart.
  return TKXConnectionParameters::ConnectParamsToString() + Format(u"Database=%s\r", {Database});
}

bool TMSConnectionParameters::Equals(const TKXConnectionParameters& other) const {
  if (!TKXConnectionParameters::Equals(other)) return false;
  const auto* o = dynamic_cast<const TMSConnectionParameters*>(&other);
  // With a plain base set on the other side there are no own fields to compare, so the base result
  // stands.
  if (!o) return true;
  bool same = true;
  // The visitor cannot stop the walk; once a field differs, the && skips the remaining comparisons
  // and same stays false.
  ForEachField([&same](int, bool ignoreCase, const auto& a, const auto& b) { same = same && FieldEquals(a, b, ignoreCase); },
               *this, *o);
  return same;
}

bool TMSConnectionParameters::SetProp(int prop, const Variant& value) {
  bool own = false;
  ForEachField(
      [&](int id, bool, auto& field) {
        if (id != prop) return;
        FromVariant(field, value);
        own = true;
      },
      *this);
  // The base gets the ids that no own field claimed, and its result is not passed on.
  if (!own) TKXConnectionParameters::SetProp(prop, value);
  return true;
}

// ---------------------------------------------------------------- local pool

TKXLocalConnectionPool::TConnectionClass TMSLocalConnectionPool::GetConnectorClass() const {
  return []() -> std::unique_ptr<TKXConnection> { return std::make_unique<TMSSQLConnection>(); };
}

void TMSLocalConnectionPool::InitConnectorParams(TKXConnection& connection) {
  // The cast relies on CreateConnectionPool, which hands each pool a TMSConnectionParameters.
  const auto& p = static_cast<const TMSConnectionParameters&>(Params());
  // prAuto chooses the TDS connector as prDirect does: both need the server.
  if (p.Provider == prAuto || p.Provider == prDirect) connection.SetProp(propServer, Variant(p.Server));
  ForEachField([&connection](int id, bool, const auto& field) { connection.SetProp(id, ToVariant(field)); }, p);
  // The level was already set on the connection by the loop; its internal transaction keeps a
  // separate setting and needs it too.
  connection.InternalTransaction().SetProp(propIsolationLevel, Variant(int32_t(p.IsolationLevel)));
  TKXLocalConnectionPool::InitConnectorParams(connection);
}

// ---------------------------------------------------------------- manager

TMSConnectionPoolManager& TMSConnectionPoolManager::Instance() {
  // The lock covers both the test and the registration, so two threads making the first call
  // cannot register two managers. The return line depends on Register having stored the new index
  // through SetPoolManagerIndex.
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (poolManagerIndex < 0) Register(std::make_unique<TMSConnectionPoolManager>());
  return static_cast<TMSConnectionPoolManager&>(*Manager(poolManagerIndex));
}

void TMSConnectionPoolManager::ClearPools() {
  // Goes round Instance so that clearing does not register a manager merely to empty it.
  if (TKXConnectionPoolManager* m = Manager(poolManagerIndex)) m->Clear();
}

int TMSConnectionPoolManager::GetPoolManagerIndex() const { return poolManagerIndex; }

void TMSConnectionPoolManager::SetPoolManagerIndex(int index) { poolManagerIndex = index; }

std::unique_ptr<TKXLocalConnectionPool> TMSConnectionPoolManager::CreateConnectionPool(
    const TKXConnectionParameters& params) {
  // The pool owns this copy, so later changes to the caller's parameters do not alter the key of
  // an existing pool.
  auto copy = std::make_unique<TMSConnectionParameters>();
  params.AssignTo(*copy);
  return std::make_unique<TMSLocalConnectionPool>(std::move(copy));
}
