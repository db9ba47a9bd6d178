// Threading services of the security library: a timer on a thread of its
// own, a process-wide processor that runs queued methods one by one on a
// worker (synchronized with the main thread), and one-shot notifications.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

inline constexpr std::u16string_view SAsyncEventProcessorNotStarted = u"Async event processor must be started";

enum TQsNotificationMode { nmQueued, nmSynchronized, nmDirect };

// Calls OnTimer from its own thread every Interval ms while Interval is not 0,
// Enabled is set and OnTimer is assigned. A change restarts the interval.
// After the destructor returns OnTimer no longer runs.
class TQsTimerThread {
 public:
  using TNotifyEvent = std::function<void(TQsTimerThread* sender)>;

  TQsTimerThread();
  ~TQsTimerThread();
  TQsTimerThread(const TQsTimerThread&) = delete;
  TQsTimerThread& operator=(const TQsTimerThread&) = delete;

  bool Enabled() const;
  void SetEnabled(bool value);
  uint32_t Interval() const;
  void SetInterval(uint32_t value);
  TNotifyEvent OnTimer() const;
  void SetOnTimer(TNotifyEvent value);

 private:
  void Execute();
  template <class T>
  void Change(T& field, T value);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool changed_ = false;
  bool terminated_ = false;
  bool enabled_ = true;
  uint32_t interval_ = 1000;
  TNotifyEvent onTimer_;
  std::thread thread_;
};

class TQsThreadTimer {
 public:
  TQsThreadTimer() : thread_(std::make_unique<TQsTimerThread>()) {}
  bool Enabled() const { return thread_->Enabled(); }
  void SetEnabled(bool value) { thread_->SetEnabled(value); }
  uint32_t Interval() const { return thread_->Interval(); }
  void SetInterval(uint32_t value) { thread_->SetInterval(value); }
  TQsTimerThread::TNotifyEvent OnTimer() const { return thread_->OnTimer(); }
  void SetOnTimer(TQsTimerThread::TNotifyEvent value) { thread_->SetOnTimer(std::move(value)); }

 private:
  std::unique_ptr<TQsTimerThread> thread_;
};

// A method: an object and the code to run on it; equal when both are.
struct TQsMethod {
  void* Object = nullptr;
  void (*Code)(void* object) = nullptr;

  template <auto Member, class T>
  static TQsMethod Of(T* object) {
    return {object, [](void* o) { (static_cast<T*>(o)->*Member)(); }};
  }
  explicit operator bool() const { return Code != nullptr; }
  bool operator==(const TQsMethod&) const = default;
};

// Runs queued methods one at a time, in order, on the main thread through a
// worker; ProcessAll runs them in the calling thread instead.
class TQsAsyncEventProcessor {
 public:
  TQsAsyncEventProcessor();
  // Stops the worker; queued methods no longer run.
  ~TQsAsyncEventProcessor();
  TQsAsyncEventProcessor(const TQsAsyncEventProcessor&) = delete;
  TQsAsyncEventProcessor& operator=(const TQsAsyncEventProcessor&) = delete;

  // A method already queued is not queued twice; a method without code is ignored.
  void Post(TQsMethod method);
  // Removes Method from the queue. When it is the method being run, waits
  // until it returns unless it runs in the calling thread; when it is about
  // to run and has not started, it is skipped instead.
  void Cancel(TQsMethod method);
  void ProcessAll();

 private:
  struct TSyncCall;
  bool ProcessNext(bool synchronize);
  void RunCurrent(TQsMethod method);
  void WorkerLoop();

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<TQsMethod> queue_;
  TQsMethod current_;
  std::thread::id currentThread_{};
  bool currentStarted_ = false;
  bool currentCanceled_ = false;
  bool processing_ = false;
  bool terminated_ = false;
  std::thread worker_;
};

// Creates the process's processor unless it exists.
void StartAsyncEventProcessor();
// Exception "Async event processor must be started" before the start.
void PostAsyncEvent(TQsMethod method);
void CancelAsyncEvent(TQsMethod method);

// A one-shot notification: Notify runs Execute in the mode given and frees it.
class TQsAsyncNotification {
 public:
  virtual ~TQsAsyncNotification();
  TQsNotificationMode Mode() const { return mode_; }
  // nmDirect: in the calling thread; nmSynchronized: in the main thread;
  // nmQueued: later, on the processor (which must be started).
  static void Notify(std::unique_ptr<TQsAsyncNotification> notification, TQsNotificationMode mode);

 protected:
  TQsAsyncNotification() = default;
  virtual void Execute() = 0;

 private:
  void RunAndFree();
  TQsNotificationMode mode_ = nmDirect;
};
