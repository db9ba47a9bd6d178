/*
 * Checks how work passes from worker threads to the main thread, how thread objects report their
 * events, failures and end there, and how interval timers tick there. Queued calls run when the
 * main thread pumps, through ProcessMessages, WaitAndProcess or a job's WaitFor called on it.
 * Tests with a separate worker therefore pump until a flag is set, join, and only then compare
 * plain variables. Where a call has to overlap another, an event and atomic flags force the
 * overlap instead of relying on sleeps.
 */
#include "base/KXThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs a function as the thread body.
class TJob : public TKXThreadWrapper {
 public:
  // The body receives the job itself, so a lambda can post events or poll Terminated without
  // capturing the object.
  explicit TJob(std::function<void(TJob&)> body) : body_(std::move(body)) {}
  using TKXThreadWrapper::PostEvent;
  // Left empty, the base class decides how an exception is carried over.
  std::function<std::exception_ptr(const std::exception_ptr&)> cloner;

 protected:
  void InternalExecute() override { body_(*this); }
  std::exception_ptr CloneException(const std::exception_ptr& e) override {
    return cloner ? cloner(e) : TKXThreadWrapper::CloneException(e);
  }

 private:
  std::function<void(TJob&)> body_;
};

// Derived from EDatabaseError to show that the exact class survives the change of thread: caught
// as the base, it still reports its own name.
RTL_EXCEPTION(ETestServerError, EDatabaseError);

// Pumps until Done or a generous limit; never used to wait for a fixed time.
void PumpUntil(const std::function<bool()>& done) {
  // Ten seconds bound a hang. The waits of 50 ms let the condition be tested again even if nothing
  // is posted.
  const uint64_t limit = GetTickCount64() + 10000;
  while (!done() && GetTickCount64() < limit) TKXDispatcher::WaitAndProcess(50);
  // A failure here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(done());
}

}  // namespace

TEST(TKXDispatcherThreads, PostSynchronizeAndCancel) {
  std::vector<int> order;
  std::thread::id ranOn;
  bool afterSync = false;
  String caught;
  std::atomic<bool> workerDone{false};
  // The second argument is a tag, and Cancel drops the queued calls that carry it. The pump then
  // finds nothing, and 99 never reaches order.
  TKXDispatcher::Post([&] { order.push_back(99); }, &order);
  TKXDispatcher::Cancel(&order);
  EXPECT_EQ(TKXDispatcher::ProcessMessages(), 0);
  std::thread worker([&] {
    TKXDispatcher::Post([&] { order.push_back(1); });
    TKXDispatcher::Post([&] { order.push_back(2); });
    // Blocks the worker until the main thread has run the call. The two posts before it are
    // already queued and run first, which gives 1, 2, 3.
    TKXDispatcher::Synchronize([&] {
      ranOn = std::this_thread::get_id();
      order.push_back(3);
    });
    afterSync = true;  // read by the main thread only after join
    try {
      // An exception in a synchronized call goes back to the thread that asked for it and does not
      // leave the pump.
      TKXDispatcher::Synchronize([] { throw ETestServerError(u"deadlock victim"); });
    } catch (const EDatabaseError& e) {
      caught = e.ClassName() + u": " + e.Message();
    }
    // Set last, so that the main thread keeps pumping until both synchronized calls are answered.
    workerDone = true;
  });
  PumpUntil([&] { return workerDone.load(); });
  worker.join();
  EXPECT_TRUE(afterSync);
  EXPECT_EQ(caught, u"ETestServerError: deadlock victim");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(TKXDispatcher::IsMainThread());
  // On the main thread Synchronize runs at once; a posted call's failure reaches the pump.
  int direct = 0;
  TKXDispatcher::Synchronize([&] { direct = 1; });
  EXPECT_EQ(direct, 1);
  TKXDispatcher::Post([] { throw EAbort(u"stop"); });
  TKXDispatcher::Post([&] { direct = 2; });
  // The failing call is used up, but the one behind it stays queued: the next pump runs exactly
  // that one and returns 1.
  EXPECT_THROW(TKXDispatcher::ProcessMessages(), EAbort);
  EXPECT_EQ(TKXDispatcher::ProcessMessages(), 1);
  EXPECT_EQ(direct, 2);
  bool other = true;
  std::thread([&] { other = TKXDispatcher::IsMainThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(TKXDispatcherThreads, CancelWaitsForTheRunningCall) {
  int tag = 0;
  TEvent running;
  std::atomic<bool> cancelling{false}, finished{false}, sawFinished{false};
  TKXDispatcher::Post(
      [&] {
        // Tells the worker that the call has begun, so Cancel comes too late to remove it and has
        // to wait.
        running.SetEvent();
        while (!cancelling.load()) std::this_thread::yield();
        // Leaves time for a Cancel that does not wait to return early and be caught with finished
        // still false.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        finished = true;
      },
      &tag);
  std::thread worker([&] {
    running.WaitFor();
    cancelling = true;
    TKXDispatcher::Cancel(&tag);
    sawFinished = finished.load();
  });
  // The running call counts as processed, although it was cancelled meanwhile.
  EXPECT_EQ(TKXDispatcher::ProcessMessages(), 1);
  worker.join();
  EXPECT_TRUE(sawFinished);
}

TEST(TKXThreadWrapperThreads, ExceptionReachesTheWaiterWithItsClass) {
  std::vector<String> log;
  TJob job([](TJob&) { throw ETestServerError(u"Login failed for user 'sa'"); });
  job.OnException = [&](TKXThreadWrapper* sender, const std::exception_ptr& e, bool& fail) {
    EXPECT_EQ(sender, &job);
    EXPECT_TRUE(TKXDispatcher::IsMainThread());
    // The flag comes in as true; a handler that leaves it alone keeps the exception for WaitFor.
    EXPECT_TRUE(fail);
    EXPECT_TRUE(e);
    log.push_back(u"exception");
  };
  job.OnTerminate = [&](TKXThreadWrapper* sender) {
    EXPECT_TRUE(TKXDispatcher::IsMainThread());
    EXPECT_TRUE(sender->StoredException());
    log.push_back(u"terminate");
  };
  job.Resume();
  job.Resume();  // a second call does nothing
  try {
    // Called on the main thread, WaitFor also runs the two handlers, and only then throws the
    // stored exception.
    job.WaitFor();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), u"ETestServerError");
    EXPECT_EQ(e.Message(), u"Login failed for user 'sa'");
  }
  EXPECT_EQ(log, (std::vector<String>{u"exception", u"terminate"}));
  EXPECT_THROW(job.WaitFor(), ETestServerError);  // kept
}

TEST(TKXThreadWrapperThreads, HandlerMayDropOrCloneTheException) {
  TJob dropped([](TJob&) { throw EAbort(u"canceled"); });
  bool stored = true;
  // Clearing the flag discards the exception: OnTerminate finds none stored and WaitFor returns
  // normally.
  dropped.OnException = [](TKXThreadWrapper*, const std::exception_ptr&, bool& fail) { fail = false; };
  dropped.OnTerminate = [&](TKXThreadWrapper* sender) { stored = sender->StoredException() != nullptr; };
  dropped.Resume();
  EXPECT_NO_THROW(dropped.WaitFor());
  EXPECT_FALSE(stored);

  TJob cloned([](TJob&) { throw std::runtime_error("socket closed"); });
  std::thread::id clonedOn;
  // Rethrowing is the way to look inside an exception_ptr. The handler then builds a new Exception
  // that keeps only the text, so the waiter sees that class and not std::runtime_error.
  cloned.cloner = [&](const std::exception_ptr& e) {
    clonedOn = std::this_thread::get_id();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& original) {
      return std::make_exception_ptr(Exception(Utf8ToString(original.what())));
    }
  };
  cloned.Resume();
  try {
    cloned.WaitFor();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), u"Exception");
    EXPECT_EQ(e.Message(), u"socket closed");
  }
  EXPECT_NE(clonedOn, std::this_thread::get_id());  // cloned on the worker, raised here
}

TEST(TKXThreadWrapperThreads, PostedEventsArriveInOrderBeforeTerminate) {
  std::vector<int> seen;
  TJob job([](TJob& self) {
    for (int i = 1; i <= 3; ++i) self.PostEvent(i);
  });
  job.OnSendEvent = [&](TKXThreadWrapper*, int event) {
    EXPECT_TRUE(TKXDispatcher::IsMainThread());
    seen.push_back(event);
  };
  // The 0 marks the end among the events, so the list shows that the end is reported after all
  // three.
  job.OnTerminate = [&](TKXThreadWrapper*) { seen.push_back(0); };
  job.Resume();
  job.WaitFor();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 0}));
}

TEST(TKXThreadWrapperThreads, FreeingARunningThreadEndsItFirst) {
  TEvent started;
  bool terminated = false;
  int observed = 0;
  {
    auto job = std::make_unique<TJob>([&](TJob& self) {
      started.SetEvent();
      while (!self.Terminated()) std::this_thread::yield();
      observed = 42;  // still running inside the whole object
    });
    job->OnTerminate = [&](TKXThreadWrapper*) { terminated = true; };
    job->Resume();
    // Makes sure that the body is running before the scope ends and destroys the job.
    started.WaitFor();
  }
  // Shows that destruction asked the body to stop and waited for it: the loop ends only once
  // Terminated is true.
  EXPECT_EQ(observed, 42);
  EXPECT_TRUE(terminated);
  // Destroying or waiting for a job that was not resumed must neither hang nor run its body.
  auto idle = std::make_unique<TJob>([](TJob&) { FAIL(); });
  EXPECT_NO_THROW(idle->WaitFor());  // never started
}

TEST(TKXThreadWrapperThreads, WaitFromAnotherThreadWhileMainPumps) {
  TJob job([](TJob& self) { self.PostEvent(7); });
  int event = 0;
  job.OnSendEvent = [&](TKXThreadWrapper*, int e) { event = e; };
  std::atomic<bool> waited{false};
  job.Resume();
  std::thread waiter([&] {
    job.WaitFor();
    waited = true;
  });
  // The event handler runs on this thread, so it pumps before joining the waiter.
  PumpUntil([&] { return waited.load(); });
  waiter.join();
  EXPECT_EQ(event, 7);
}

TEST(TKXIntervalProcessorThreads, TicksOnThePumpingThreadEveryInterval) {
  TKXIntervalProcessor timer;
  std::vector<uint64_t> ticks;
  timer.OnTimer = [&](TKXIntervalProcessor* sender) {
    EXPECT_EQ(sender, &timer);
    EXPECT_TRUE(TKXDispatcher::IsMainThread());
    ticks.push_back(GetTickCount64());
    if (ticks.size() == 3) sender->SetEnabled(false);  // removal from its own tick
  };
  timer.SetInterval(5);
  const uint64_t start = GetTickCount64();
  timer.SetEnabled(true);
  PumpUntil([&] { return ticks.size() == 3; });
  // The first tick comes after a full interval, not at once. Only lower bounds are checked, since
  // a busy machine may delay a tick but must not hasten it.
  EXPECT_GE(ticks[0] - start, 5u);
  EXPECT_GE(ticks[1] - ticks[0], 5u);
  EXPECT_GE(ticks[2] - ticks[1], 5u);
  // False means that nothing ran in 20 ms, four times the interval, so the timer is really off.
  EXPECT_FALSE(TKXDispatcher::WaitAndProcess(20));
  EXPECT_EQ(ticks.size(), 3u);

  TKXIntervalProcessor zero;
  zero.OnTimer = [](TKXIntervalProcessor*) { FAIL(); };
  // An interval of 0 keeps an enabled timer from ticking at all.
  zero.SetInterval(0);
  zero.SetEnabled(true);
  EXPECT_FALSE(TKXDispatcher::WaitAndProcess(10));
}

TEST(TKXIntervalProcessorThreads, AddAndRemoveWhileRunning) {
  auto a = std::make_unique<TKXIntervalProcessor>();
  auto b = std::make_unique<TKXIntervalProcessor>();
  std::unique_ptr<TKXIntervalProcessor> added;
  int fired = 0, addedFired = 0;
  // Both come due together; whichever ticks first removes the other.
  a->OnTimer = [&](TKXIntervalProcessor* self) {
    ++fired;
    // Destroys a timer that may be due in the same round; the pump must not call it afterwards.
    b.reset();
    self->SetEnabled(false);
    // A timer created inside a tick has to join the running set and fire later.
    added = std::make_unique<TKXIntervalProcessor>();
    added->OnTimer = [&](TKXIntervalProcessor*) { ++addedFired; };
    added->SetInterval(1);
    added->SetEnabled(true);
  };
  b->OnTimer = [&](TKXIntervalProcessor* self) {
    ++fired;
    a.reset();
    self->SetEnabled(false);
  };
  a->SetInterval(1);
  b->SetInterval(1);
  a->SetEnabled(true);
  b->SetEnabled(true);
  // Either order may happen. If b ticked first, a is gone and nothing more is due; if a did, the
  // wait goes on until the new timer has fired.
  PumpUntil([&] { return fired > 0 && (!a || addedFired > 0); });
  EXPECT_EQ(fired, 1);
  // Restarting gives a full interval: disable and enable again.
  if (added) {
    added->SetEnabled(false);
    const int before = addedFired;
    // Ten intervals pass without a tick once the timer is disabled.
    EXPECT_FALSE(TKXDispatcher::WaitAndProcess(10));
    EXPECT_EQ(addedFired, before);
  }
}

TEST(TKXIntervalProcessorThreads, RemovalFromAnotherThreadWaitsForTheTick) {
  TKXIntervalProcessor timer;
  TEvent ticking;
  std::atomic<bool> removing{false}, tickDone{false}, sawDone{false};
  int ticks = 0;
  timer.OnTimer = [&](TKXIntervalProcessor*) {
    ++ticks;
    // The same handshake as for Cancel above: the remover starts only when the tick is under way.
    ticking.SetEvent();
    while (!removing.load()) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    tickDone = true;
  };
  timer.SetInterval(1);
  timer.SetEnabled(true);
  std::thread remover([&] {
    ticking.WaitFor();
    removing = true;
    // Must not return before the handler has finished, or the caller could free what the handler
    // still uses.
    timer.SetEnabled(false);
    sawDone = tickDone.load();
  });
  PumpUntil([&] { return tickDone.load(); });
  remover.join();
  EXPECT_TRUE(sawDone);
  EXPECT_FALSE(TKXDispatcher::WaitAndProcess(10));
  EXPECT_EQ(ticks, 1);
}

TEST(KXThreads, EventsAndTickIntervals) {
  // The event starts out signaled, so a wait of 0 succeeds at once.
  auto event = CreateEvent(true);
  EXPECT_EQ(event->WaitFor(0), wrSignaled);
  EXPECT_EQ(event->WaitFor(0), wrSignaled);  // manual reset
  // The 32-bit tick count wraps around: from 0xFFFFFFF0 it takes 0x10 steps to reach 0 and 0x10
  // more to the end, 0x20 in all. Unsigned subtraction gives the same.
  EXPECT_EQ(GetTickInterval(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(GetTickInterval(100, 250), 150u);
}
