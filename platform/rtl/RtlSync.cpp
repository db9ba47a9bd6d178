/*
 * Builds locks, events and tick counts on the C++ standard library. A critical section keeps its
 * owner and nesting depth beside a recursive mutex. An event is a flag that setters and waiters
 * touch only under its mutex, with a condition variable to wake the waiters.
 */
#include "rtl/RtlSync.h"

#include <chrono>

void TCriticalSection::Enter() {
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++depth_;
}

bool TCriticalSection::TryEnter() {
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++depth_;
  return true;
}

void TCriticalSection::Leave() {
  RTL_ASSERT(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(), u"rtl/RtlSync");
  // Only the outermost Leave gives up ownership, and it does so before the unlock; afterwards it
  // could wipe the id of the next owner.
  if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
  }
  if (manualReset_)
    changed_.notify_all();
  else
    changed_.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag decides, not the wake-up: a SetEvent made before the wait still counts, a spurious
  // wake-up does not, and a timeout of 0 merely polls.
  auto isSet = [this] { return signaled_; };
  if (timeout == INFINITE)
    changed_.wait(lock, isSet);
  else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout), isSet))
    return wrTimeout;
  if (!manualReset_) signaled_ = false;
  return wrSignaled;
}

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }
