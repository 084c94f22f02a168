// The shared worker pool. One job runs at a time (callers from different
// threads queue on a lock); the caller works on its own job too.
#include "host/ecParallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#if defined(__linux__)
#include <sched.h>
#endif
#include <thread>
#include <vector>

namespace ecParallel {
namespace {

thread_local bool tl_bInTask = false;

// A job is announced by one atomic word, the generation count and the number
// of workers taking part packed together, so a worker reads both at once. A
// worker that has just finished a job watches that word for a short while
// before it goes to sleep, and the caller watches the count of workers done:
// jobs that follow one another closely (a loop of small parallel steps) then
// pass without a system call.
class Pool {
 public:
  ~Pool() { Stop(); }

  void SetThreads(int n) {
    std::lock_guard<std::mutex> job(m_JobLock);
    m_nWanted.store(n < 0 ? 0 : n, std::memory_order_relaxed);
  }

  // Without the job's lock: a task asks too, while its caller holds it.
  int Threads() const { return Resolve(); }

  void Run(int nTasks, const std::function<void(int)>& f, int nMax, bool bFixed) {
    if (nTasks <= 0) return;
    std::unique_lock<std::mutex> job(m_JobLock);
    int nThreads = Resolve();
    if (nMax > 0) nThreads = std::min(nThreads, nMax);
    nThreads = std::min(nThreads, nTasks);
    nThreads = std::min(nThreads, kMaxWorkers + 1);
    if (nThreads <= 1) {
      job.unlock();
      RunInline(nTasks, f);
      return;
    }
    StartWorkers(nThreads - 1);
    const int nActive = nThreads - 1;  // workers taking part in this job
    m_pTask = &f;
    m_nTasks = nTasks;
    m_nFixedParts = bFixed ? nThreads : 0;
    m_nNext.store(0, std::memory_order_relaxed);
    m_nJoined.store(0, std::memory_order_relaxed);
    m_bFailed.store(false, std::memory_order_relaxed);
    bool bWake;
    {
      std::lock_guard<std::mutex> lk(m_Lock);
      m_Error = nullptr;
      m_nGeneration += 1;
      m_nJob.store((m_nGeneration << kActiveBits) | static_cast<std::uint64_t>(nActive),
                   std::memory_order_release);
      bWake = m_nSleeping > 0;
    }
    if (bWake) m_Wake.notify_all();
    Work(0);
    auto done = [&] { return m_nJoined.load(std::memory_order_acquire) == nActive; };
    for (int i = 0; i < kSpin && !done(); ++i) Relax();
    std::unique_lock<std::mutex> lk(m_Lock);
    m_Done.wait(lk, done);
    m_pTask = nullptr;
    std::exception_ptr e = m_Error;
    m_Error = nullptr;
    lk.unlock();
    if (e) std::rethrow_exception(e);
  }

 private:
  static constexpr int kActiveBits = 16;
  static constexpr int kMaxWorkers = (1 << kActiveBits) - 1;
  // Rounds of watching before a worker sleeps or the caller blocks (with the
  // processor's pause, some tens of microseconds).
  static constexpr int kSpin = 4000;

  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  int Resolve() const {
    const int n = m_nWanted.load(std::memory_order_relaxed);
    if (n > 0) return n;
    return HardwareThreads();
  }

  static void RunInline(int nTasks, const std::function<void(int)>& f) {
    const bool bWas = tl_bInTask;
    tl_bInTask = true;
    try {
      for (int i = 0; i < nTasks; ++i) f(i);
    } catch (...) {
      tl_bInTask = bWas;
      throw;
    }
    tl_bInTask = bWas;
  }

  void StartWorkers(int n) {
    while (static_cast<int>(m_vWorkers.size()) < n) {
      const int id = static_cast<int>(m_vWorkers.size());
      m_vWorkers.emplace_back([this, id] { WorkerLoop(id); });
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lk(m_Lock);
      m_bStop.store(true);
    }
    m_Wake.notify_all();
    for (std::thread& t : m_vWorkers) t.join();
    m_vWorkers.clear();
  }

  // Takes tasks until none is left: the next free one, or in a job dealt
  // out in a fixed way those of part iPart (the caller 0, worker w w + 1).
  void Work(int iPart) {
    tl_bInTask = true;
    const std::function<void(int)>& f = *m_pTask;
    const int nFixed = m_nFixedParts;
    int iFixed = iPart;
    for (;;) {
      if (m_bFailed.load(std::memory_order_relaxed)) break;
      int i;
      if (nFixed > 0) {
        i = iFixed;
        iFixed += nFixed;
      } else {
        i = m_nNext.fetch_add(1);
      }
      if (i >= m_nTasks) break;
      try {
        f(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(m_Lock);
        if (!m_Error) m_Error = std::current_exception();
        m_bFailed.store(true);
      }
    }
    tl_bInTask = false;
  }

  void WorkerLoop(int id) {
    std::uint64_t nSeen = 0;  // generation of the last job looked at
    auto announced = [&] { return m_nJob.load(std::memory_order_acquire) >> kActiveBits != nSeen; };
    for (;;) {
      for (int i = 0; i < kSpin && !announced() && !m_bStop.load(); ++i) Relax();
      if (!announced() && !m_bStop.load()) {
        std::unique_lock<std::mutex> lk(m_Lock);
        ++m_nSleeping;
        m_Wake.wait(lk, [&] { return m_bStop.load() || announced(); });
        --m_nSleeping;
      }
      if (m_bStop.load()) return;
      const std::uint64_t w = m_nJob.load(std::memory_order_acquire);
      nSeen = w >> kActiveBits;
      const int nActive = static_cast<int>(w & kMaxWorkers);
      // Workers beyond this job's count sit it out.
      if (id >= nActive) continue;
      Work(id + 1);
      if (m_nJoined.fetch_add(1, std::memory_order_acq_rel) + 1 == nActive) {
        // Under the lock, so that a caller about to wait cannot miss it.
        { std::lock_guard<std::mutex> lk(m_Lock); }
        m_Done.notify_all();
      }
    }
  }

  std::mutex m_JobLock;  // one job at a time
  std::mutex m_Lock;     // sleeping and waking, the job's error
  std::condition_variable m_Wake, m_Done;
  std::vector<std::thread> m_vWorkers;
  // The job: written by the caller before it announces the job in m_nJob,
  // read by the workers after they see it.
  const std::function<void(int)>* m_pTask = nullptr;
  int m_nTasks = 0;
  int m_nFixedParts = 0;  // threads taking part in a job dealt out in a fixed way; 0: not
  std::atomic<int> m_nNext{0};
  std::atomic<int> m_nJoined{0};
  std::atomic<bool> m_bFailed{false};
  std::atomic<std::uint64_t> m_nJob{0};  // generation << kActiveBits | workers taking part
  std::uint64_t m_nGeneration = 0;       // under m_Lock
  int m_nSleeping = 0;                   // under m_Lock
  std::atomic<bool> m_bStop{false};
  std::exception_ptr m_Error;
  std::atomic<int> m_nWanted{0};
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

}  // namespace

int HardwareThreads() {
  static const int n = [] {
#if defined(__linux__)
    // The cores this process may run on (taskset, container limits), not
    // every core of the machine: more threads than that only take turns.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      const int nAllowed = CPU_COUNT(&set);
      if (nAllowed > 0) return nAllowed;
    }
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return n;
}

int GetThreads() { return ThePool().Threads(); }

void SetThreads(int nThreads) { ThePool().SetThreads(nThreads); }

namespace {

void Dispatch(int nTasks, const std::function<void(int)>& f, int nMaxThreads, bool bFixed) {
  if (nTasks <= 0) return;
  if (tl_bInTask || nTasks == 1) {
    // Nested or trivial: on this thread, in order.
    for (int i = 0; i < nTasks; ++i) f(i);
    return;
  }
  ThePool().Run(nTasks, f, nMaxThreads, bFixed);
}

}  // namespace

void For(int nTasks, const std::function<void(int)>& f, int nMaxThreads) {
  Dispatch(nTasks, f, nMaxThreads, false);
}

void ForFixed(int nTasks, const std::function<void(int)>& f) { Dispatch(nTasks, f, 0, true); }

}  // namespace ecParallel
