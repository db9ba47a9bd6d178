/*
 * Runs a callback at intervals on a timer thread, and passes queued method calls to the main
 * thread one after another. Both objects guard their state with one lock and a condition variable,
 * and release that lock while a callback runs. A queued method goes from Post to the worker, which
 * posts a wrapper to TKXDispatcher and waits for it before taking the next; ProcessAll drains the
 * same queue on its caller's thread. Queued notifications build on this: a holder owns them until
 * they run, and the processor must be started before one is queued.
 */
#include "tls/TdsThread.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/KXThreads.h"
#include "rtl/RtlException.h"

#define THREAD_UNIT u"TDS/Source/TdsThread"

// ---------------------------------------------------------------------------
// Timer thread

TQsTimerThread::TQsTimerThread() : thread_([this] { Execute(); }) {}

TQsTimerThread::~TQsTimerThread() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    terminated_ = true;
    enabled_ = false;
  }
  wake_.notify_all();
  // Waits for a callback in progress, so the timer must not be destroyed from its own callback.
  thread_.join();
}

void TQsTimerThread::Execute() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!terminated_) {
    changed_ = false;
    const bool active = interval_ != 0 && enabled_ && onTimer_;
    if (!active) {
      wake_.wait(lock, [this] { return changed_ || terminated_; });
      continue;
    }
    // True means a setting changed or the timer is ending, so the wait starts over; the callback
    // needs one full undisturbed interval. With 100 ms, a change 80 ms in moves the call to 180
    // ms. The next wait starts after the callback returns, so a 30 ms callback gives calls about
    // 130 ms apart.
    if (wake_.wait_for(lock, std::chrono::milliseconds(interval_), [this] { return changed_ || terminated_; }))
      continue;
    // Called without the lock, so the callback may change the settings.
    const TNotifyEvent callback = onTimer_;
    lock.unlock();
    callback(this);
    lock.lock();
  }
}

template <class T>
void TQsTimerThread::Change(T& field, T value) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    field = std::move(value);
    // Set even when the value stays the same, so any setter call restarts the interval under way.
    changed_ = true;
  }
  wake_.notify_all();
}

bool TQsTimerThread::Enabled() const {
  std::lock_guard<std::mutex> lock(lock_);
  return enabled_;
}
// Turning the timer off does not wait for a callback already running.
void TQsTimerThread::SetEnabled(bool value) { Change(enabled_, value); }
uint32_t TQsTimerThread::Interval() const {
  std::lock_guard<std::mutex> lock(lock_);
  return interval_;
}
void TQsTimerThread::SetInterval(uint32_t value) { Change(interval_, value); }
TQsTimerThread::TNotifyEvent TQsTimerThread::OnTimer() const {
  std::lock_guard<std::mutex> lock(lock_);
  return onTimer_;
}
void TQsTimerThread::SetOnTimer(TNotifyEvent value) { Change(onTimer_, std::move(value)); }

// ---------------------------------------------------------------------------
// Async event processor

// Shared by the worker and the call it posted to the main thread, so that
// neither outlives the other's data.
struct TQsAsyncEventProcessor::TSyncCall {
  bool Done = false;
};

TQsAsyncEventProcessor::TQsAsyncEventProcessor() {
  // Touching the dispatcher first makes it outlive a processor held in a static.
  static const char touch = 0;
  TKXDispatcher::Cancel(&touch);
  worker_ = std::thread([this] { WorkerLoop(); });
}

TQsAsyncEventProcessor::~TQsAsyncEventProcessor() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Set before the dispatcher's Cancel: ProcessNext checks this flag and posts under the same
    // lock, so no new call can slip in behind that Cancel. It also releases a worker waiting for a
    // main thread that is busy in this destructor.
    terminated_ = true;
  }
  changed_.notify_all();
  // Drops a call posted to the main thread and not yet run (waits for one
  // running there when called from another thread).
  TKXDispatcher::Cancel(this);
  worker_.join();
}

// Two posts before the method starts give one run; a post while it runs queues another.
void TQsAsyncEventProcessor::Post(TQsMethod method) {
  if (!method) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A method taken for the main thread and not started yet still counts as queued.
    if (std::find(queue_.begin(), queue_.end(), method) != queue_.end() ||
        (current_ == method && !currentStarted_ && !currentCanceled_))
      return;
    queue_.push_back(method);
  }
  changed_.notify_all();
}

void TQsAsyncEventProcessor::Cancel(TQsMethod method) {
  std::unique_lock<std::mutex> lock(lock_);
  // Post keeps duplicates out of the queue, so removing the first match is enough.
  if (auto it = std::find(queue_.begin(), queue_.end(), method); it != queue_.end()) queue_.erase(it);
  if (!(current_ == method) || !method) return;
  if (!currentStarted_) {
    currentCanceled_ = true;
    return;
  }
  // A method that cancels itself would otherwise wait here for its own end.
  if (currentThread_ == std::this_thread::get_id()) return;
  changed_.wait(lock, [&] { return !(current_ == method); });
}

void TQsAsyncEventProcessor::RunCurrent(TQsMethod method) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The check and the start mark share one hold of the lock, so Cancel either prevents the run
    // or sees it as started.
    if (currentCanceled_ || terminated_) return;
    currentStarted_ = true;
    currentThread_ = std::this_thread::get_id();
  }
  method.Code(method.Object);
}

// True means an entry was taken from the queue, even if it was canceled before it ran.
bool TQsAsyncEventProcessor::ProcessNext(bool synchronize) {
  TQsMethod method;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (queue_.empty() || terminated_) return false;
    // Moved under one lock, so Post and Cancel find the method either in the queue or in current_.
    method = current_ = queue_.front();
    queue_.pop_front();
    currentStarted_ = currentCanceled_ = false;
    currentThread_ = {};
  }
  auto finish = [this] {
    {
      std::lock_guard<std::mutex> lock(lock_);
      current_ = {};
      currentThread_ = {};
      currentStarted_ = false;
    }
    changed_.notify_all();
  };
  try {
    if (!synchronize) {
      RunCurrent(method);
    } else {
      auto call = std::make_shared<TSyncCall>();
      std::unique_lock<std::mutex> lock(lock_);
      if (!terminated_)
        TKXDispatcher::Post(
            [this, call, method] {
              try {
                RunCurrent(method);
              } catch (...) {
                // A queued method's failure has no caller to reach.
              }
              {
                std::lock_guard<std::mutex> done(lock_);
                call->Done = true;
              }
              changed_.notify_all();
            },
            this);
      changed_.wait(lock, [&] { return call->Done || terminated_; });
    }
  } catch (...) {
    // Without this, a Cancel waiting for a method that threw would not be woken.
    finish();
    throw;
  }
  finish();
  return true;
}

void TQsAsyncEventProcessor::ProcessAll() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A method that calls ProcessAll itself returns here at once; the outer loop takes up what it
    // queued.
    if (processing_) return;
    processing_ = true;
  }
  struct TReset {
    TQsAsyncEventProcessor* p;
    // Runs also when a method throws, so a later ProcessAll can take up the rest of the queue.
    ~TReset() {
      std::lock_guard<std::mutex> lock(p->lock_);
      p->processing_ = false;
    }
  } reset{this};
  while (ProcessNext(false)) {
  }
}

void TQsAsyncEventProcessor::WorkerLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      changed_.wait(lock, [this] { return terminated_ || !queue_.empty(); });
      if (terminated_) return;
    }
    // ProcessAll may have emptied the queue since the wait; this then returns false and the loop
    // waits again.
    ProcessNext(true);
  }
}

// ---------------------------------------------------------------------------
// The process's processor and its pending notifications

namespace {

struct TProcessorHolder {
  std::unique_ptr<TQsAsyncEventProcessor> Processor = std::make_unique<TQsAsyncEventProcessor>();
  std::mutex PendingLock;
  std::vector<std::unique_ptr<TQsAsyncNotification>> Pending;
  ~TProcessorHolder();
};

std::atomic<TProcessorHolder*> gHolder{nullptr};

TProcessorHolder::~TProcessorHolder() {
  // The worker stops first: a notification it is running still finds the list.
  Processor.reset();
  // Cleared before the list, so the destructors of notifications still queued find no holder and
  // skip their cancel: the processor is already gone.
  gHolder.store(nullptr);
  Pending.clear();
}

}  // namespace

void StartAsyncEventProcessor() {
  static std::mutex creation;
  if (gHolder.load()) return;
  std::lock_guard<std::mutex> lock(creation);
  if (gHolder.load()) return;
  static TProcessorHolder holder;
  // Published only once fully built, since readers load gHolder without the creation lock.
  gHolder.store(&holder);
}

void PostAsyncEvent(TQsMethod method) {
  TProcessorHolder* holder = gHolder.load();
  if (!holder) throw Exception(String(SAsyncEventProcessorNotStarted));
  holder->Processor->Post(method);
}

void CancelAsyncEvent(TQsMethod method) {
  if (TProcessorHolder* holder = gHolder.load()) holder->Processor->Cancel(method);
}

// ---------------------------------------------------------------------------
// Notifications

TQsAsyncNotification::~TQsAsyncNotification() {
  if (mode_ == nmQueued) CancelAsyncEvent(TQsMethod::Of<&TQsAsyncNotification::RunAndFree>(this));
}

void TQsAsyncNotification::RunAndFree() {
  TProcessorHolder* holder = gHolder.load();
  RTL_ASSERT(holder, THREAD_UNIT);
  // Takes ownership out of the list, so the notification is freed when this method ends, also when
  // Execute throws.
  std::unique_ptr<TQsAsyncNotification> self;
  {
    std::lock_guard<std::mutex> lock(holder->PendingLock);
    auto it = std::find_if(holder->Pending.begin(), holder->Pending.end(),
                           [this](const auto& p) { return p.get() == this; });
    RTL_ASSERT(it != holder->Pending.end(), THREAD_UNIT);
    self = std::move(*it);
    holder->Pending.erase(it);
  }
  // Running now: freeing must not cancel (and wait for) this very run.
  mode_ = nmDirect;
  // PendingLock is released by now, so Execute can queue further notifications.
  self->Execute();
}

void TQsAsyncNotification::Notify(std::unique_ptr<TQsAsyncNotification> notification, TQsNotificationMode mode) {
  RTL_ASSERT(notification, THREAD_UNIT);
  notification->mode_ = mode;
  switch (mode) {
    case nmDirect:
      notification->Execute();
      return;
    case nmSynchronized:
      SynchronizeWithMainThread([&] { notification->Execute(); });
      return;
    case nmQueued: {
      TProcessorHolder* holder = gHolder.load();
      if (!holder) throw Exception(String(SAsyncEventProcessorNotStarted));
      TQsAsyncNotification* queued = notification.get();
      {
        std::lock_guard<std::mutex> lock(holder->PendingLock);
        // Stored before posting: the method may run at once on another thread, and RunAndFree
        // asserts that it finds the entry.
        holder->Pending.push_back(std::move(notification));
      }
      holder->Processor->Post(TQsMethod::Of<&TQsAsyncNotification::RunAndFree>(queued));
      return;
    }
  }
  RTL_ASSERT(false, THREAD_UNIT);
}
