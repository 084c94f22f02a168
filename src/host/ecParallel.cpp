// The shared worker pool. One job runs at a time (callers from different
// threads queue on a lock); the caller works on its own job too.
#include "host/ecParallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

class Pool {
 public:
  ~Pool() { Stop(); }

  void SetThreads(int n) {
    std::lock_guard<std::mutex> job(m_JobLock);
    m_nWanted = n < 0 ? 0 : n;
  }

  int Threads() {
    std::lock_guard<std::mutex> job(m_JobLock);
    return Resolve();
  }

  void Run(int nTasks, const std::function<void(int)>& f, int nMax) {
    if (nTasks <= 0) return;
    std::unique_lock<std::mutex> job(m_JobLock);
    int nThreads = Resolve();
    if (nMax > 0) nThreads = std::min(nThreads, nMax);
    nThreads = std::min(nThreads, nTasks);
    if (nThreads <= 1) {
      job.unlock();
      RunInline(nTasks, f);
      return;
    }
    StartWorkers(nThreads - 1);
    {
      std::lock_guard<std::mutex> lk(m_Lock);
      m_pTask = &f;
      m_nTasks = nTasks;
      m_nNext.store(0);
      m_nActive = nThreads - 1;  // workers taking part in this job
      m_nJoined = 0;
      m_bFailed.store(false);
      m_Error = nullptr;
      ++m_nGeneration;
    }
    m_Wake.notify_all();
    Work();
    std::unique_lock<std::mutex> lk(m_Lock);
    m_Done.wait(lk, [&] { return m_nJoined == m_nActive; });
    m_pTask = nullptr;
    std::exception_ptr e = m_Error;
    m_Error = nullptr;
    lk.unlock();
    if (e) std::rethrow_exception(e);
  }

 private:
  int Resolve() const {
    if (m_nWanted > 0) return m_nWanted;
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
      m_bStop = true;
    }
    m_Wake.notify_all();
    for (std::thread& t : m_vWorkers) t.join();
    m_vWorkers.clear();
  }

  // Takes tasks until none is left.
  void Work() {
    tl_bInTask = true;
    const std::function<void(int)>& f = *m_pTask;
    for (;;) {
      if (m_bFailed.load(std::memory_order_relaxed)) break;
      const int i = m_nNext.fetch_add(1);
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
    unsigned long long nSeen = 0;
    std::unique_lock<std::mutex> lk(m_Lock);
    for (;;) {
      m_Wake.wait(lk, [&] { return m_bStop || m_nGeneration != nSeen; });
      if (m_bStop) return;
      nSeen = m_nGeneration;
      // Workers beyond this job's count sit it out.
      if (id >= m_nActive) continue;
      lk.unlock();
      Work();
      lk.lock();
      ++m_nJoined;
      if (m_nJoined == m_nActive) m_Done.notify_all();
    }
  }

  std::mutex m_JobLock;  // one job at a time
  std::mutex m_Lock;     // the job's state below
  std::condition_variable m_Wake, m_Done;
  std::vector<std::thread> m_vWorkers;
  const std::function<void(int)>* m_pTask = nullptr;
  int m_nTasks = 0;
  std::atomic<int> m_nNext{0};
  std::atomic<bool> m_bFailed{false};
  int m_nActive = 0, m_nJoined = 0;
  unsigned long long m_nGeneration = 0;
  bool m_bStop = false;
  std::exception_ptr m_Error;
  int m_nWanted = 0;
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

void For(int nTasks, const std::function<void(int)>& f, int nMaxThreads) {
  if (nTasks <= 0) return;
  if (tl_bInTask || nTasks == 1) {
    // Nested or trivial: on this thread, in order.
    for (int i = 0; i < nTasks; ++i) f(i);
    return;
  }
  ThePool().Run(nTasks, f, nMaxThreads);
}

}  // namespace ecParallel
