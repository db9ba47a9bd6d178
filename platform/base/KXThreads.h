// Threads of the base data-access framework: the main-thread dispatcher that
// stands in for the host's message loop, the worker thread wrapper whose
// exception reaches the thread that waits for it, and the main-thread
// interval timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "rtl/RtlComponent.h"
#include "rtl/RtlSync.h"

// Linux has no message loop: work meant for the main thread (the process's
// first thread) waits in this queue until the main thread pumps it with
// ProcessMessages or WaitAndProcess. Applications pump it from their loop;
// waits of the thread wrapper on the main thread pump it too.
class TKXDispatcher {
 public:
  using TProc = std::function<void()>;

  static bool IsMainThread();
  // Queues Proc for the main thread from any thread. Tag (optional) names the
  // poster so that Cancel can drop what it queued.
  static void Post(TProc proc, const void* tag = nullptr);
  // Runs Proc on the main thread and returns when it has run; its exception
  // is raised in the caller. On the main thread Proc runs at once.
  static void Synchronize(const TProc& proc);
  // Main thread: runs the calls queued so far and the timers that are due;
  // returns how many ran. An exception of a posted call or timer goes on to
  // the caller; the calls after it stay queued.
  static int ProcessMessages();
  // Main thread: waits up to Timeout ms (INFINITE: no limit) until a call is
  // queued or a timer is due, then processes; true when anything ran.
  static bool WaitAndProcess(uint32_t timeout);
  // Drops the calls queued under Tag and its timer. When one of them is
  // running on the main thread and the caller is another thread, waits for
  // it to end: nothing of Tag runs after Cancel returns.
  static void Cancel(const void* tag);

 private:
  friend class TKXIntervalProcessor;
  static void StartTimer(const void* tag, uint32_t interval, std::function<void()> tick);
};

void SynchronizeWithMainThread(const TKXDispatcher::TProc& proc);
// A new manual-reset event.
std::unique_ptr<TEvent> CreateEvent(bool initialState);
// Milliseconds from Start to Finish of GetTickCount, across its wrap.
inline uint32_t GetTickInterval(uint32_t start, uint32_t finish) { return finish - start; }

// A worker thread running InternalExecute once Resume is called.
// When the body ends, on the main thread (through the dispatcher): an
// exception it raised, as CloneException made it, is offered to OnException
// with Fail true (Fail false drops it); then OnTerminate runs. WaitFor
// returns after that and raises the kept exception again, with its own class.
// Events the body posts reach OnSendEvent on the main thread, in order and
// all before OnTerminate.
// Freeing a heap wrapper (delete, unique_ptr) asks the body to terminate and
// waits for the end before anything is destroyed; a wrapper not freed that
// way must be stopped (Terminate, WaitFor) by its owner first.
class TKXThreadWrapper {
 public:
  using TExceptionEvent = std::function<void(TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail)>;
  using TNotifyEvent = std::function<void(TKXThreadWrapper* sender)>;
  using TSendEvent = std::function<void(TKXThreadWrapper* sender, int event)>;

  TKXThreadWrapper() = default;
  virtual ~TKXThreadWrapper();
  TKXThreadWrapper(const TKXThreadWrapper&) = delete;
  TKXThreadWrapper& operator=(const TKXThreadWrapper&) = delete;
  void operator delete(TKXThreadWrapper* p, std::destroying_delete_t) {
    p->Stop();
    DestroyHeapObject(p);
  }

  // Starts the thread; later calls do nothing.
  void Resume();
  // Asks the body to end; it polls Terminated.
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  // Waits for the end (see above) and raises the kept exception. On the main
  // thread it pumps the dispatcher while it waits (a failure of other pumped
  // work is raised after the wait). Not started: returns.
  void WaitFor();
  // The exception the body raised (after CloneException and OnException).
  std::exception_ptr StoredException() const;

  TExceptionEvent OnException;
  TNotifyEvent OnTerminate;
  TSendEvent OnSendEvent;

 protected:
  virtual void InternalExecute() = 0;
  // A copy of E fit to be raised on another thread; the base keeps E itself.
  virtual std::exception_ptr CloneException(const std::exception_ptr& e) { return e; }
  // From the body: queues OnSendEvent(this, Event) for the main thread.
  void PostEvent(int event);

 private:
  void Execute();
  void Finish();
  // Waits; returns the first failure of other work pumped meanwhile.
  std::exception_ptr WaitForEnd();
  void Stop();

  std::thread thread_;
  std::atomic<bool> terminated_{false};
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable finishedChanged_;
  bool finished_ = false;
  std::exception_ptr exception_;
  std::mutex joinMutex_;
};

// A timer on the main thread's dispatcher: while enabled with an interval
// above 0, OnTimer runs on the pumping main thread every Interval ms.
// Enabling (or a new interval) starts a full interval; after SetEnabled(false)
// or the destructor returns, OnTimer no longer runs.
class TKXIntervalProcessor {
 public:
  TKXIntervalProcessor() = default;
  ~TKXIntervalProcessor();
  TKXIntervalProcessor(const TKXIntervalProcessor&) = delete;
  TKXIntervalProcessor& operator=(const TKXIntervalProcessor&) = delete;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t ms);

  std::function<void(TKXIntervalProcessor* sender)> OnTimer;

 private:
  void Restart();

  bool enabled_ = false;
  uint32_t interval_ = 1000;
};
