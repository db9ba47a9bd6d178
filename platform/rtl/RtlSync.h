// Synchronisation objects and time of the host RTL: recursive critical
// sections, auto- and manual-reset events, a thread-safe list and the
// millisecond tick counts. Stands in for the host's sync-objects unit and its
// system tick functions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "rtl/RtlException.h"

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Re-entrant: the owning thread may enter again and leaves as often.
class TCriticalSection {
 public:
  void Enter();
  void Leave();  // by a thread that does not hold it: EAssertionFailed
  bool TryEnter();

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// Holds a critical section for the life of the guard.
class TCriticalSectionGuard {
 public:
  explicit TCriticalSectionGuard(TCriticalSection& section) : section_(section) { section_.Enter(); }
  ~TCriticalSectionGuard() { section_.Leave(); }
  TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
  TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

 private:
  TCriticalSection& section_;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// An auto-reset event lets one waiter through per SetEvent and resets itself;
// a manual-reset event stays signalled until ResetEvent.
class TEvent {
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : manualReset_(manualReset), signaled_(initialState) {}
  void SetEvent();
  void ResetEvent();
  // Time-out in milliseconds, INFINITE for none.
  TWaitResult WaitFor(uint32_t timeout = INFINITE);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const bool manualReset_;
  bool signaled_;
};

// A list guarded by its own lock: LockList gives the items until UnlockList.
template <class T>
class TThreadList {
 public:
  std::vector<T>& LockList() {
    lock_.Enter();
    return items_;
  }
  void UnlockList() { lock_.Leave(); }
  void Add(const T& item) {
    TCriticalSectionGuard guard(lock_);
    items_.push_back(item);
  }
  void Remove(const T& item) {
    TCriticalSectionGuard guard(lock_);
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (*it == item) {
        items_.erase(it);
        return;
      }
  }
  void Clear() {
    TCriticalSectionGuard guard(lock_);
    items_.clear();
  }

 private:
  TCriticalSection lock_;
  std::vector<T> items_;
};

// Milliseconds of a monotonic clock; the 32-bit count wraps after 49.7 days.
uint32_t GetTickCount();
uint64_t GetTickCount64();
