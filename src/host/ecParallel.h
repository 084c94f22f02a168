#pragma once
// A small pool of worker threads shared by the whole library. Work is split
// into numbered tasks; every caller arranges its tasks so that each result is
// computed in one fixed order whatever thread runs it, so results never
// depend on the number of threads.
//
// The pool starts on first use with the configured number of threads
// (SetThreads; 0 = one per core). A For called from inside a task runs its
// tasks on the calling thread.
#include <functional>

namespace ecParallel {

// Number of threads For uses (>= 1).
int GetThreads();
// 0 = one per core this process may run on. Takes effect for the next For.
void SetThreads(int nThreads);
// Cores this process may run on (>= 1).
int HardwareThreads();

// Runs f(0) .. f(nTasks - 1), on up to nMaxThreads threads (0 = all the
// pool's), and returns when all are done. The first exception thrown by a
// task is rethrown here, after the others have finished; tasks not yet
// started are skipped once one has failed.
void For(int nTasks, const std::function<void(int)>& f, int nMaxThreads = 0);

// As For, but with the tasks dealt out in a fixed way instead of to the
// next free thread: with P threads taking part, thread p runs tasks p,
// p + P, ... So a loop of steps that gives task t the same data at every
// step finds it in the cache of the thread that had it the step before.
void ForFixed(int nTasks, const std::function<void(int)>& f);

// Splits [0, n) into nParts near-equal ranges; part i is [Begin(i), Begin(i+1)).
inline int PartBegin(int n, int nParts, int i) {
  return static_cast<int>(static_cast<long long>(n) * i / nParts);
}

}  // namespace ecParallel
