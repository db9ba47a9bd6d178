/*
 * Checks the lock, event and locked-list classes with real threads. Ordering comes from joins and
 * events, not sleeps, so the expected results do not depend on scheduling. Expectations made
 * inside a thread are finished before the test goes on, because the thread is joined.
 */
#include "rtl/RtlSync.h"

#include <gtest/gtest.h>

#include <thread>

TEST(TCriticalSectionThreads, RecursiveAndTryEnterFromAnotherThread) {
  TCriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // the owner enters again
  bool otherGot = true;
  // Joining at once makes otherGot ready to read and runs the attempt while this thread still
  // holds the lock.
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);
  cs.Leave();
  std::thread([&] { otherGot = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGot);  // still held once
  std::thread([&] { EXPECT_THROW(cs.Leave(), EAssertionFailed); }).join();
  cs.Leave();
  TEvent entered, release;
  std::thread holder([&] {
    TCriticalSectionGuard guard(cs);
    // Signalled after the guard has taken the lock, so the TryEnter below is sure to meet a held
    // section.
    entered.SetEvent();
    release.WaitFor();
  });
  entered.WaitFor();
  EXPECT_FALSE(cs.TryEnter());
  release.SetEvent();
  holder.join();
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
}

TEST(TEventThreads, AutoAndManualReset) {
  TEvent manual(true, true);
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);

  TEvent autoReset(false, false);
  autoReset.SetEvent();
  EXPECT_EQ(autoReset.WaitFor(0), wrSignaled);
  EXPECT_EQ(autoReset.WaitFor(0), wrTimeout);

  // Two waiters, two SetEvent calls: each lets exactly one through.
  TEvent go(false, false), done(false, false);
  int passed = 0;
  TCriticalSection cs;
  auto waiter = [&] {
    go.WaitFor();
    {
      TCriticalSectionGuard guard(cs);
      ++passed;
    }
    done.SetEvent();
  };
  std::thread a(waiter), b(waiter);
  go.SetEvent();
  // Wait for the first waiter before signalling again: two SetEvent calls on an auto-reset event
  // that nobody has consumed yet would count as one.
  done.WaitFor();
  {
    TCriticalSectionGuard guard(cs);
    EXPECT_EQ(passed, 1);
  }
  go.SetEvent();
  done.WaitFor();
  a.join();
  b.join();
  EXPECT_EQ(passed, 2);
}

TEST(TEventThreads, TimeoutWaitsAtLeastItsTime) {
  TEvent never;
  uint64_t start = GetTickCount64();
  EXPECT_EQ(never.WaitFor(15), wrTimeout);
  EXPECT_GE(GetTickCount64() - start, 15u);
  EXPECT_LE(static_cast<uint32_t>(GetTickCount() - static_cast<uint32_t>(start)), 0x7FFFFFFFu);
}

TEST(TThreadListThreads, LockedAccessFromManyThreads) {
  TThreadList<int> list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) list.Add(t * 1000 + i);
    });
  for (auto& t : threads) t.join();
  // 3249 is the last value of thread 3 (3 * 1000 + 249), which leaves 999 of the 1000 added.
  list.Remove(3249);
  std::vector<int>& items = list.LockList();
  EXPECT_EQ(items.size(), 999u);
  list.UnlockList();
  list.Clear();
  EXPECT_TRUE(list.LockList().empty());
  list.UnlockList();
}
