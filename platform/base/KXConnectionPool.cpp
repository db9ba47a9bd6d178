/*
 * Keeps connections for reuse, grouped by parameter set. The manager finds the pool whose
 * parameters match, lets it supply a connection and records the pair in out_, which is how
 * PutConnection finds the way back. Within a pool, count_ covers idle connections, those handed
 * out and slots reserved for a connect in progress. A slot is counted under the mutex before the
 * connect starts, and Release gives it up again. Connects and probes run without the pool's mutex,
 * so a slow server does not hold up other callers.
 */
#include "base/KXConnectionPool.h"

#include <algorithm>

#include "rtl/RtlException.h"

// ---------------------------------------------------------------- parameters

void TKXConnectionParameters::AssignTo(TKXConnectionParameters& dest) const {
  dest.MinPoolSize = MinPoolSize;
  dest.MaxPoolSize = MaxPoolSize;
  dest.ConnectionLifetime = ConnectionLifetime;
  dest.Validate = Validate;
  dest.PoolTimeout = PoolTimeout;
  dest.Server = Server;
  dest.Username = Username;
  dest.Password = Password;
  dest.OnError = OnError;
}

String TKXConnectionParameters::ConnectParamsToString() const {
  return Format(u"Server=%s\rUsername=%s\r", {Server, Username});
}

// OnError is not part of the key: two sets that differ only in their handler share one pool, and
// its connections get the handler held in that pool's params_.
bool TKXConnectionParameters::Equals(const TKXConnectionParameters& other) const {
  return SameText(Server, other.Server) && SameText(Username, other.Username) && Password == other.Password &&
         MinPoolSize == other.MinPoolSize && MaxPoolSize == other.MaxPoolSize &&
         ConnectionLifetime == other.ConnectionLifetime && Validate == other.Validate &&
         PoolTimeout == other.PoolTimeout;
}

bool TKXConnectionParameters::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case prUsername: Username = value.AsString(); return true;
    case prPassword: Password = value.AsString(); return true;
    case prServer: Server = value.AsString(); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- local pool

TKXLocalConnectionPool::TKXLocalConnectionPool(std::unique_ptr<TKXConnectionParameters> params)
    : params_(std::move(params)) {
  RTL_ASSERT(params_ != nullptr, u"KXConnectionPool");
}

void TKXLocalConnectionPool::InitConnectorParams(TKXConnection& connection) {
  connection.SetProp(prUsername, Variant(params_->Username));
  connection.SetProp(prPassword, Variant(params_->Password));
  connection.OnError = params_->OnError;
}

// The age counts from the connect, not from the last use. With a lifetime of 60000, a connection
// made 61 seconds ago has expired even if it was returned a moment ago.
bool TKXLocalConnectionPool::Expired(TClock::time_point created) const {
  return params_->ConnectionLifetime > 0 &&
         TClock::now() - created > std::chrono::milliseconds(params_->ConnectionLifetime);
}

// The caller must hold mutex_. One freed slot can serve one waiter, hence notify_one.
void TKXLocalConnectionPool::Release() {
  --count_;
  returned_.notify_one();
}

std::unique_ptr<TKXConnection> TKXLocalConnectionPool::GetConnection() {
  FillToMinimum();
  // Set once, after the fill, so that neither the connects of FillToMinimum nor repeated passes of
  // the loop change how long a caller waits for a slot.
  const auto deadline = TClock::now() + std::chrono::milliseconds(params_->PoolTimeout);
  for (;;) {
    std::unique_ptr<TKXConnection> candidate;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is tested again after each wake-up, since another thread may have taken the
      // connection or slot first. A timeout raises only if the pool is still full with nothing
      // idle; a connection that came back at the last moment is used.
      while (idle_.empty() && count_ >= params_->MaxPoolSize)
        if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            count_ >= params_->MaxPoolSize)
          throw Exception(u"Maximum connections reached");
      if (idle_.empty()) {
        // Reserving under the lock keeps concurrent callers from exceeding MaxPoolSize while the
        // connect runs unlocked.
        ++count_;  // the slot of the connection made below
        break;
      }
      TIdle entry = std::move(idle_.front());
      idle_.pop_front();
      // An expired connection is still handed out when dropping it would take the pool below its
      // minimum: with MinPoolSize 2 and count_ 2 it stays in use, with count_ 3 it goes.
      if (Expired(entry.Created) && count_ > params_->MinPoolSize) {
        created_.erase(entry.Connection.get());
        Release();
        continue;  // freed outside the lock when entry goes
      }
      candidate = std::move(entry.Connection);
    }
    // The probe talks to the server: outside the lock.
    if (!params_->Validate || candidate->CheckIsValid()) return candidate;
    // The candidate failed its probe. Its address is erased while it still exists; it is freed at
    // the end of this pass, after the lock, and the loop tries the next idle one.
    std::lock_guard<std::mutex> lock(mutex_);
    created_.erase(candidate.get());
    Release();
  }
  return NewConnection();
}

// The caller must have raised count_ already and must not hold mutex_, which is taken here both on
// success and on failure.
std::unique_ptr<TKXConnection> TKXLocalConnectionPool::NewConnection() {
  try {
    std::unique_ptr<TKXConnection> connection = GetConnectorClass()();
    InitConnectorParams(*connection);
    connection->Connect(String());
    std::lock_guard<std::mutex> lock(mutex_);
    created_[connection.get()] = TClock::now();
    return connection;
  } catch (...) {
    // Unwinding has already released the lock of the try block, so taking the mutex again cannot
    // deadlock. Giving back the slot lets a waiter try its own connect.
    std::lock_guard<std::mutex> lock(mutex_);
    Release();
    throw;
  }
}

void TKXLocalConnectionPool::FillToMinimum() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The minimum counts connections in use as well as idle ones, and the maximum caps it:
      // MinPoolSize 5 with MaxPoolSize 3 stops at 3.
      if (count_ >= std::min(params_->MinPoolSize, params_->MaxPoolSize)) return;
      ++count_;  // the slot of the connection made below
    }
    std::unique_ptr<TKXConnection> connection = NewConnection();
    std::lock_guard<std::mutex> lock(mutex_);
    // NewConnection has just stored this entry, so the lookup finds the connect time and adds
    // nothing.
    const TClock::time_point created = created_[connection.get()];
    idle_.push_back({std::move(connection), created});
    returned_.notify_one();
  }
}

void TKXLocalConnectionPool::PutConnection(std::unique_ptr<TKXConnection> connection) {
  if (!connection) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto it = created_.find(connection.get());
  // Only a connection made by this pool may come back here, as it needs its recorded creation time
  // and its counted slot.
  RTL_ASSERT(it != created_.end(), u"KXConnectionPool");
  const TClock::time_point created = it->second;
  if (connection->GetConnected() && connection->IsValid() && (!Expired(created) || count_ <= params_->MinPoolSize)) {
    idle_.push_back({std::move(connection), created});
    returned_.notify_one();
    return;
  }
  // Erased before the connection is freed: the map is keyed by address, and a later connection may
  // be given the same one.
  created_.erase(it);
  Release();
  lock.unlock();
  connection.reset();  // disconnects outside the lock
}

int TKXLocalConnectionPool::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

int TKXLocalConnectionPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(idle_.size());
}

void TKXLocalConnectionPool::Clear() {
  // Declared outside the locked block so that the swapped-out connections are destroyed after the
  // mutex is released.
  std::deque<TIdle> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle.swap(idle_);
    for (const TIdle& e : idle) created_.erase(e.Connection.get());
    count_ -= int(idle.size());
    // Several slots may have opened at once, so every waiter is woken. Connections handed out stay
    // counted.
    returned_.notify_all();
  }
}

// ---------------------------------------------------------------- manager

namespace {
std::mutex registryMutex;
// The list is built on the first call, so it exists even if Register runs during static
// initialisation. Callers hold registryMutex.
std::vector<std::unique_ptr<TKXConnectionPoolManager>>& Registry() {
  static std::vector<std::unique_ptr<TKXConnectionPoolManager>> managers;
  return managers;
}
}  // namespace

int TKXConnectionPoolManager::Register(std::unique_ptr<TKXConnectionPoolManager> manager) {
  std::lock_guard<std::mutex> lock(registryMutex);
  // Managers are only ever appended, so an index stays valid and equals the position in the list.
  const int index = int(Registry().size());
  manager->SetPoolManagerIndex(index);
  Registry().push_back(std::move(manager));
  return index;
}

TKXConnectionPoolManager* TKXConnectionPoolManager::Manager(int index) {
  std::lock_guard<std::mutex> lock(registryMutex);
  return index >= 0 && index < int(Registry().size()) ? Registry()[index].get() : nullptr;
}

// The caller must hold mutex_. Equals is virtual and is asked in both directions, so a derived set
// that compares more settings can refuse a match the other side would accept.
std::shared_ptr<TKXLocalConnectionPool> TKXConnectionPoolManager::FindPool(const TKXConnectionParameters& params) {
  for (const auto& pool : pools_)
    if (pool->Params().Equals(params) && params.Equals(pool->Params())) return pool;
  pools_.push_back(CreateConnectionPool(params));
  return pools_.back();
}

std::unique_ptr<TKXConnection> TKXConnectionPoolManager::GetConnection(const TKXConnectionParameters& params) {
  std::shared_ptr<TKXLocalConnectionPool> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool = FindPool(params);
  }
  // Waiting and connecting happen outside the manager's lock.
  std::unique_ptr<TKXConnection> connection = pool->GetConnection();
  std::lock_guard<std::mutex> lock(mutex_);
  // The shared pointer stored here keeps the pool's use count above one, which stops Clear from
  // dropping the pool while the connection is out.
  out_[connection.get()] = pool;
  return connection;
}

void TKXConnectionPoolManager::PutConnection(std::unique_ptr<TKXConnection> connection) {
  if (!connection) return;
  std::shared_ptr<TKXLocalConnectionPool> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = out_.find(connection.get());
    if (it != out_.end()) {
      pool = it->second;
      // Removed before the pool gets the connection back. Afterwards another thread could be
      // handed the same connection and record it anew, and a late erase would delete that record.
      out_.erase(it);
    }
  }
  if (pool) pool->PutConnection(std::move(connection));
}

int TKXConnectionPoolManager::PoolCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(pools_.size());
}

void TKXConnectionPoolManager::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& pool : pools_) pool->Clear();
  // A use count of one means that only pools_ refers to the pool: no connection is out and no
  // GetConnection call is working with it.
  std::erase_if(pools_, [](const auto& pool) { return pool.use_count() == 1 && pool->Count() == 0; });
}
