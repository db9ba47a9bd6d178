#include "base/KXThreads.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

namespace {

struct TSyncCall {
  bool done = false;
  std::exception_ptr error;
};

struct TQueued {
  TKXDispatcher::TProc proc;
  const void* tag;
  TSyncCall* sync;  // set for Synchronize: the caller waits for done
};

struct TTimer {
  const void* tag;
  uint64_t serial;  // tells a restarted timer from the one that was ticking
  uint32_t interval;
  uint64_t due;     // UINT64_MAX while its tick runs
  std::function<void()> tick;
};

// The dispatcher's state, shared by all threads under one mutex.
struct TQueue {
  std::mutex mutex;
  std::condition_variable work;     // a call was queued or timers changed
  std::condition_variable idle;     // a running call ended
  std::condition_variable syncDone; // a synchronized call ended
  std::deque<TQueued> calls;
  std::vector<TTimer> timers;
  std::vector<const void*> running;  // tags of the calls running now (nested pumps)
  uint64_t timerSerial = 0;

  uint64_t NextDue() const {
    uint64_t next = UINT64_MAX;
    for (const TTimer& t : timers) next = std::min(next, t.due);
    return next;
  }
};

TQueue& Queue() {
  static TQueue queue;
  return queue;
}

// Marks Tag as running on the main thread until the scope ends. Made while
// the queue's mutex is held (so that Cancel sees the call as queued or as
// running, never neither); the mutex must be free when the scope ends.
class TRunningScope {
 public:
  TRunningScope(TQueue& q, const void* tag) : q_(q), tag_(tag) { q_.running.push_back(tag); }
  ~TRunningScope() {
    std::lock_guard<std::mutex> lock(q_.mutex);
    q_.running.erase(std::find(q_.running.begin(), q_.running.end(), tag_));
    q_.idle.notify_all();
  }
  TRunningScope(const TRunningScope&) = delete;
  TRunningScope& operator=(const TRunningScope&) = delete;

 private:
  TQueue& q_;
  const void* tag_;
};

// Runs one queued call; true when there was one.
bool RunNextCall(TQueue& q) {
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.calls.empty()) return false;
  TQueued call = std::move(q.calls.front());
  q.calls.pop_front();
  std::exception_ptr error;
  {
    TRunningScope running(q, call.tag);
    lock.unlock();
    if (call.sync == nullptr) {
      call.proc();
      return true;
    }
    try {
      call.proc();
    } catch (...) {
      error = std::current_exception();
    }
  }
  lock.lock();
  call.sync->error = error;
  call.sync->done = true;
  q.syncDone.notify_all();
  return true;
}

// Runs the tick of the timer Tag when it is still there and due. The next
// tick is due a full interval after this one returns.
bool RunTimer(TQueue& q, const void* tag, uint64_t now) {
  auto find = [&](auto match) { return std::find_if(q.timers.begin(), q.timers.end(), match); };
  std::unique_lock<std::mutex> lock(q.mutex);
  auto it = find([&](const TTimer& t) { return t.tag == tag; });
  if (it == q.timers.end() || it->due > now) return false;
  it->due = UINT64_MAX;
  const uint64_t serial = it->serial;
  std::function<void()> tick = it->tick;
  {
    TRunningScope running(q, tag);
    lock.unlock();
    tick();
  }
  lock.lock();
  it = find([&](const TTimer& t) { return t.tag == tag && t.serial == serial; });
  if (it != q.timers.end()) it->due = GetTickCount64() + it->interval;
  return true;
}

}  // namespace

bool TKXDispatcher::IsMainThread() { return ::gettid() == ::getpid(); }

void TKXDispatcher::Post(TProc proc, const void* tag) {
  TQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.calls.push_back(TQueued{std::move(proc), tag, nullptr});
  q.work.notify_all();
}

void TKXDispatcher::Synchronize(const TProc& proc) {
  if (IsMainThread()) return proc();
  TQueue& q = Queue();
  TSyncCall call;
  std::unique_lock<std::mutex> lock(q.mutex);
  q.calls.push_back(TQueued{proc, nullptr, &call});
  q.work.notify_all();
  q.syncDone.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

int TKXDispatcher::ProcessMessages() {
  RTL_ASSERT(IsMainThread(), u"base/KXThreads");
  TQueue& q = Queue();
  size_t queued = 0;
  std::vector<std::pair<uint64_t, const void*>> dueTimers;
  const uint64_t now = GetTickCount64();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    queued = q.calls.size();
    for (const TTimer& t : q.timers)
      if (t.due <= now) dueTimers.emplace_back(t.due, t.tag);
  }
  int ran = 0;
  // Calls queued while these run wait for the next pump, so a call that
  // posts again cannot keep this one going.
  for (; queued > 0 && RunNextCall(q); --queued) ++ran;
  std::sort(dueTimers.begin(), dueTimers.end());
  for (const auto& timer : dueTimers)
    if (RunTimer(q, timer.second, now)) ++ran;
  return ran;
}

bool TKXDispatcher::WaitAndProcess(uint32_t timeout) {
  RTL_ASSERT(IsMainThread(), u"base/KXThreads");
  TQueue& q = Queue();
  const uint64_t deadline = timeout == INFINITE ? UINT64_MAX : GetTickCount64() + timeout;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
      const uint64_t now = GetTickCount64();
      const uint64_t wake = std::min(deadline, q.NextDue());
      if (!q.calls.empty() || wake <= now) break;
      if (wake == UINT64_MAX)
        q.work.wait(lock);
      else
        q.work.wait_for(lock, std::chrono::milliseconds(wake - now));
    }
  }
  return ProcessMessages() > 0;
}

void TKXDispatcher::Cancel(const void* tag) {
  if (tag == nullptr) return;
  TQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  std::erase_if(q.calls, [&](const TQueued& c) { return c.tag == tag; });
  std::erase_if(q.timers, [&](const TTimer& t) { return t.tag == tag; });
  if (IsMainThread()) return;  // a running call of Tag is this thread's caller
  q.idle.wait(lock, [&] { return std::find(q.running.begin(), q.running.end(), tag) == q.running.end(); });
}

void TKXDispatcher::StartTimer(const void* tag, uint32_t interval, std::function<void()> tick) {
  TQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.timers.push_back(TTimer{tag, ++q.timerSerial, interval, GetTickCount64() + interval, std::move(tick)});
  q.work.notify_all();
}

void SynchronizeWithMainThread(const TKXDispatcher::TProc& proc) { TKXDispatcher::Synchronize(proc); }

std::unique_ptr<TEvent> CreateEvent(bool initialState) { return std::make_unique<TEvent>(true, initialState); }

// ---- TKXThreadWrapper ----

TKXThreadWrapper::~TKXThreadWrapper() { Stop(); }

void TKXThreadWrapper::Resume() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { Execute(); });
}

void TKXThreadWrapper::Execute() {
  try {
    if (!Terminated()) InternalExecute();
  } catch (...) {
    std::exception_ptr clone;
    try {
      clone = CloneException(std::current_exception());
    } catch (...) {
      clone = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    exception_ = clone;
  }
  TKXDispatcher::Synchronize([this] { Finish(); });
}

void TKXThreadWrapper::Finish() {
  std::exception_ptr e = StoredException();
  try {
    if (e && OnException) {
      bool fail = true;
      OnException(this, e, fail);
      if (!fail) {
        std::lock_guard<std::mutex> lock(mutex_);
        exception_ = nullptr;
      }
    }
    if (OnTerminate) OnTerminate(this);
  } catch (...) {
    // A failing handler: its exception is kept unless the body's is.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exception_) exception_ = std::current_exception();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  finishedChanged_.notify_all();
}

std::exception_ptr TKXThreadWrapper::WaitForEnd() {
  std::exception_ptr pumpError;
  if (!started_) return pumpError;
  if (TKXDispatcher::IsMainThread()) {
    auto finished = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return finished_;
    };
    while (!finished()) {
      try {
        TKXDispatcher::WaitAndProcess(INFINITE);
      } catch (...) {
        if (!pumpError) pumpError = std::current_exception();
      }
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    finishedChanged_.wait(lock, [this] { return finished_; });
  }
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
  return pumpError;
}

void TKXThreadWrapper::WaitFor() {
  std::exception_ptr pumpError = WaitForEnd();
  if (std::exception_ptr e = StoredException()) std::rethrow_exception(e);
  if (pumpError) std::rethrow_exception(pumpError);
}

std::exception_ptr TKXThreadWrapper::StoredException() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_;
}

void TKXThreadWrapper::PostEvent(int event) {
  TKXDispatcher::Post(
      [this, event] {
        if (OnSendEvent) OnSendEvent(this, event);
      },
      this);
}

void TKXThreadWrapper::Stop() {
  Terminate();
  WaitForEnd();  // in a destructor another call's failure cannot go on
  TKXDispatcher::Cancel(this);
}

// ---- TKXIntervalProcessor ----

TKXIntervalProcessor::~TKXIntervalProcessor() { TKXDispatcher::Cancel(this); }

void TKXIntervalProcessor::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  Restart();
}

void TKXIntervalProcessor::SetInterval(uint32_t ms) {
  if (ms == interval_) return;
  interval_ = ms;
  Restart();
}

void TKXIntervalProcessor::Restart() {
  TKXDispatcher::Cancel(this);
  if (enabled_ && interval_ > 0)
    TKXDispatcher::StartTimer(this, interval_, [this] {
      if (OnTimer) OnTimer(this);
    });
}
