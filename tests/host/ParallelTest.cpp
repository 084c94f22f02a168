#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/ecParallel.h"

namespace {

// Restores the pool's setting whatever a test leaves behind.
struct ThreadSetting {
  ~ThreadSetting() { ecParallel::SetThreads(0); }
};

TEST(Parallel, EveryTaskRunsExactlyOnceForAnyThreadCount) {
  ThreadSetting restore;
  for (int nThreads : {1, 2, 3, 8}) {
    ecParallel::SetThreads(nThreads);
    EXPECT_EQ(ecParallel::GetThreads(), nThreads);
    for (int nTasks : {0, 1, 2, 7, 1000}) {
      // A skipped task leaves its counter at 0 and a repeated one takes it to 2. With nTasks 0 the
      // vector is empty, so a single call of the task would already be an error.
      std::vector<std::atomic<int>> vCount(static_cast<std::size_t>(nTasks));
      ecParallel::For(nTasks, [&](int i) { vCount[static_cast<std::size_t>(i)]++; });
      for (int i = 0; i < nTasks; ++i)
        EXPECT_EQ(vCount[static_cast<std::size_t>(i)].load(), 1)
            << nThreads << " threads, task " << i << " of " << nTasks;
    }
  }
}

TEST(Parallel, DefaultIsOneThreadPerCoreAndMaxLimitsTheThreads) {
  ThreadSetting restore;
  ecParallel::SetThreads(0);
  EXPECT_EQ(ecParallel::GetThreads(), ecParallel::HardwareThreads());
  ecParallel::SetThreads(4);
  std::mutex lock;
  std::vector<std::thread::id> vSeen;
  ecParallel::For(
      64,
      [&](int) {
        // The pause gives other workers time to take tasks. Without it one thread could finish all
        // 64 and the limit of 2 would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lk(lock);
        if (std::find(vSeen.begin(), vSeen.end(), std::this_thread::get_id()) == vSeen.end())
          vSeen.push_back(std::this_thread::get_id());
      },
      2);
  EXPECT_LE(vSeen.size(), 2u);
  EXPECT_GE(vSeen.size(), 1u);
}

TEST(Parallel, FirstErrorIsRethrownAndThePoolStaysUsable) {
  ThreadSetting restore;
  ecParallel::SetThreads(4);
  EXPECT_THROW(ecParallel::For(100,
                               [](int i) {
                                 if (i == 17) throw std::runtime_error("task 17");
                               }),
               std::runtime_error);
  std::atomic<int> n{0};
  ecParallel::For(50, [&](int) { ++n; });
  EXPECT_EQ(n.load(), 50);
}

// Jobs in quick succession, as loops of small parallel steps issue them
// (workers then pick them up without sleeping), with the number of workers
// taking part changing from job to job, from two calling threads at once.
TEST(Parallel, ManyShortJobsOfChangingWidthFromTwoCallers) {
  ThreadSetting restore;
  ecParallel::SetThreads(6);
  std::atomic<int> nWrong{0};
  auto caller = [&](int nSeed) {
    for (int r = 0; r < 5000; ++r) {
      // For nSeed 0 and r = 3 this gives 1 + 21 % 9 = 4 tasks with a limit of 3. Over the loop the
      // limit runs from 0 to 6 and the tasks from 1 to 9, so either can be the larger.
      const int nTasks = 1 + (r * 7 + nSeed) % 9, nMax = (r + nSeed) % 7;
      std::vector<std::atomic<int>> vCount(static_cast<std::size_t>(nTasks));
      ecParallel::For(
          nTasks, [&](int i) { vCount[static_cast<std::size_t>(i)]++; }, nMax);
      for (auto& c : vCount)
        if (c.load() != 1) ++nWrong;
    }
  };
  std::thread other(caller, 3);
  caller(0);
  other.join();
  EXPECT_EQ(nWrong.load(), 0);
}

// A task may ask for the setting (it used to wait for the lock its own
// caller held) and nest a loop of its own.
TEST(Parallel, NestedForRunsOnTheCallingTask) {
  ThreadSetting restore;
  ecParallel::SetThreads(4);
  std::vector<std::atomic<int>> vCount(40);
  std::atomic<int> nAsked{0};
  ecParallel::For(4, [&](int i) {
    if (ecParallel::GetThreads() == 4) nAsked++;
    const std::thread::id outer = std::this_thread::get_id();
    ecParallel::For(10, [&](int j) {
      EXPECT_EQ(std::this_thread::get_id(), outer);
      vCount[static_cast<std::size_t>(i * 10 + j)]++;
    });
  });
  for (auto& c : vCount) EXPECT_EQ(c.load(), 1);
  EXPECT_EQ(nAsked.load(), 4);
}

// Tasks dealt out in a fixed way: each runs once, and task t runs on the
// same thread as task t mod P (P threads taking part) in this call and in
// the next one; the first error is rethrown; nested, on the calling task.
TEST(Parallel, FixedDealingRunsEveryTaskOnceOnTheSameThreadEveryTime) {
  ThreadSetting restore;
  for (int nThreads : {1, 2, 3, 8}) {
    ecParallel::SetThreads(nThreads);
    for (int nTasks : {0, 1, 2, 7, 100}) {
      SCOPED_TRACE(testing::Message() << nThreads << " threads, " << nTasks << " tasks");
      std::vector<std::thread::id> vFirst(static_cast<std::size_t>(nTasks)), vSecond = vFirst;
      std::vector<std::atomic<int>> vCount(static_cast<std::size_t>(nTasks));
      for (auto* pv : {&vFirst, &vSecond})
        ecParallel::ForFixed(nTasks, [&](int i) {
          vCount[static_cast<std::size_t>(i)]++;
          (*pv)[static_cast<std::size_t>(i)] = std::this_thread::get_id();
        });
      const int nParts = std::min(nThreads, nTasks);
      for (int i = 0; i < nTasks; ++i) {
        EXPECT_EQ(vCount[static_cast<std::size_t>(i)].load(), 2) << "task " << i;
        EXPECT_EQ(vSecond[static_cast<std::size_t>(i)], vFirst[static_cast<std::size_t>(i)])
            << "task " << i;
        EXPECT_EQ(vFirst[static_cast<std::size_t>(i)], vFirst[static_cast<std::size_t>(i % nParts)])
            << "task " << i;
      }
    }
  }
  ecParallel::SetThreads(4);
  EXPECT_THROW(ecParallel::ForFixed(40,
                                    [](int i) {
                                      if (i == 9) throw std::runtime_error("task 9");
                                    }),
               std::runtime_error);
  std::atomic<int> n{0};
  ecParallel::For(4, [&](int) {
    const std::thread::id outer = std::this_thread::get_id();
    ecParallel::ForFixed(5, [&](int) {
      EXPECT_EQ(std::this_thread::get_id(), outer);
      ++n;
    });
  });
  EXPECT_EQ(n.load(), 20);
}

TEST(Parallel, PartsCoverTheRangeWithoutGaps) {
  for (int n : {0, 1, 5, 64, 1001})
    for (int nParts : {1, 3, 15}) {
      // Fixed ends and no step backwards make consecutive parts tile the range. With n = 1 and 15
      // parts, 14 parts are empty, hence LE below and not LT.
      EXPECT_EQ(ecParallel::PartBegin(n, nParts, 0), 0);
      EXPECT_EQ(ecParallel::PartBegin(n, nParts, nParts), n);
      for (int i = 0; i < nParts; ++i)
        EXPECT_LE(ecParallel::PartBegin(n, nParts, i), ecParallel::PartBegin(n, nParts, i + 1));
    }
}

}  // namespace
