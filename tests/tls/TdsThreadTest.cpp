/*
 * Exercises a timer thread and a queue whose worker hands posted methods to the main thread.
 * Queued work runs only while the test pumps the dispatcher, so each test decides when it may
 * happen and then checks which methods ran and in what order. The last test moves from the global
 * processor not being started to started, so its steps depend on their order.
 */
#include "tls/TdsThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/KXThreads.h"
#include "rtl/RtlSync.h"

namespace {

// Tests the condition before waiting, so work already done does not block. There is no timeout: a
// condition that never comes true hangs the test.
void PumpUntil(const std::function<bool()>& done) {
  while (!done()) TKXDispatcher::WaitAndProcess(INFINITE);
}

struct TRecorder {
  std::vector<int> log;
  std::thread::id ranOn;
  void A() { log.push_back(1); ranOn = std::this_thread::get_id(); }
  void B() { log.push_back(2); }
  void C() { log.push_back(3); }
};

// Reports through references because the notification is freed by the code under test, while the
// counters stay with the test.
class TFlagNotification : public TQsAsyncNotification {
 public:
  TFlagNotification(std::atomic<int>& executed, std::atomic<bool>& freed) : executed_(executed), freed_(freed) {}
  ~TFlagNotification() override { freed_ = true; }

 protected:
  void Execute() override { ++executed_; }

 private:
  std::atomic<int>& executed_;
  std::atomic<bool>& freed_;
};

}  // namespace

TEST(TQsTimerThreadThreads, FiresWhileActiveAndStopsOnFree) {
  // Declared outside the block, as the timer's callback uses both until the timer is destroyed.
  TEvent fired(false);
  std::atomic<int> count{0};
  {
    TQsThreadTimer timer;
    EXPECT_TRUE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 1000u);
    timer.SetInterval(0);
    timer.SetOnTimer([&](TQsTimerThread*) {
      ++count;
      fired.SetEvent();
    });
    // Interval 0: inactive.
    EXPECT_EQ(fired.WaitFor(30), wrTimeout);
    timer.SetInterval(1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(fired.WaitFor(INFINITE), wrSignaled);
    timer.SetEnabled(false);
  }
  // At least 3, since the timer may fire again before it is disabled.
  EXPECT_GE(count.load(), 3);
}

TEST(TQsAsyncEventProcessorThreads, QueueRunsOnceInOrderOnTheMainThread) {
  TRecorder r;
  TQsAsyncEventProcessor processor;
  processor.Post(TQsMethod::Of<&TRecorder::A>(&r));
  processor.Post(TQsMethod::Of<&TRecorder::A>(&r));
  processor.Post(TQsMethod::Of<&TRecorder::B>(&r));
  processor.Cancel(TQsMethod::Of<&TRecorder::B>(&r));
  processor.Post(TQsMethod::Of<&TRecorder::C>(&r));
  // Nothing is pumped before this, so A cannot run between its two posts and the duplicate is
  // dropped: A, A, B, C with B cancelled logs {1, 3}.
  PumpUntil([&] { return !r.log.empty() && r.log.back() == 3; });
  EXPECT_EQ(r.log, (std::vector<int>{1, 3}));
  EXPECT_EQ(r.ranOn, std::this_thread::get_id());
}

TEST(TQsAsyncEventProcessorThreads, CancelSkipsAMethodWaitingForTheMainThread) {
  TRecorder r;
  {
    TQsAsyncEventProcessor processor;
    processor.Post(TQsMethod::Of<&TRecorder::A>(&r));
    // Whether A is still queued or already handed to the main thread, the
    // cancel on the main thread neither waits nor lets it run.
    processor.Cancel(TQsMethod::Of<&TRecorder::A>(&r));
    // C marks the end: the queue keeps its order, so an A that survived the cancel would be logged
    // before it.
    processor.Post(TQsMethod::Of<&TRecorder::C>(&r));
    PumpUntil([&] { return !r.log.empty(); });
    processor.Post(TQsMethod::Of<&TRecorder::B>(&r));
  }
  // Freed with B queued: the worker stops and B never runs.
  TKXDispatcher::ProcessMessages();
  EXPECT_EQ(r.log, (std::vector<int>{3}));
}

TEST(TQsAsyncEventProcessorThreads, GlobalProcessorAndNotifications) {
  TRecorder r;
  // Must come before StartAsyncEventProcessor below.
  try {
    PostAsyncEvent(TQsMethod::Of<&TRecorder::A>(&r));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Async event processor must be started");
  }
  std::atomic<int> executed{0};
  std::atomic<bool> freed{false};
  // Direct mode executes and frees within the call, so no pumping is needed.
  TQsAsyncNotification::Notify(std::make_unique<TFlagNotification>(executed, freed), nmDirect);
  EXPECT_EQ(executed, 1);
  EXPECT_TRUE(freed);
  StartAsyncEventProcessor();
  StartAsyncEventProcessor();
  freed = false;
  TQsAsyncNotification::Notify(std::make_unique<TFlagNotification>(executed, freed), nmQueued);
  // Waits for the destructor, which follows Execute, so executed is final by then.
  PumpUntil([&] { return freed.load(); });
  EXPECT_EQ(executed, 2);
  PostAsyncEvent(TQsMethod::Of<&TRecorder::A>(&r));
  PumpUntil([&] { return !r.log.empty(); });
  // A has already run; cancelling it now must be harmless.
  CancelAsyncEvent(TQsMethod::Of<&TRecorder::A>(&r));
}
