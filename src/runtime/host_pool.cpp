#include "runtime/host_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace kestrune {

namespace {

int available_processors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int configured_threads() {
  if (const char* env = std::getenv("KESTRUNE_CPU_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) return v > 256 ? 256 : static_cast<int>(v);
  }
  return available_processors();
}

// A call posts a generation (its body, context and task count) and wakes the workers. Task indices
// are claimed from `claim_`, whose high half carries the generation: a worker that wakes late, after
// its generation has ended, can claim nothing of a newer one with its stale body. The caller claims
// tasks too and returns as soon as all tasks of its generation have finished; it never waits for a
// worker the operating system has not yet scheduled.
class Pool {
 public:
  explicit Pool(int workers) {
    threads_.reserve(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
    for (std::thread& t : threads_) t.detach();
  }

  // False when another call holds the pool: the caller then runs its tasks alone.
  bool run(std::int64_t tasks, void (*body)(const void*, std::int64_t), const void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || tasks >= kIndexLimit) return false;
    Job job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job = Job{++generation_, body, context, tasks};
      job_ = job;
      finished_ = 0;
      claim_.store(job.generation << 32, std::memory_order_release);
    }
    wake_.notify_all();
    drain(job);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_ == tasks; });
    return true;
  }

 private:
  static constexpr std::int64_t kIndexLimit = std::int64_t{1} << 31;

  struct Job {
    std::uint64_t generation = 0;
    void (*body)(const void*, std::int64_t) = nullptr;
    const void* context = nullptr;
    std::int64_t tasks = 0;
  };

  // Claims and runs tasks of `job` while its generation lasts and tasks remain.
  void drain(const Job& job) {
    std::int64_t ran = 0;
    std::uint64_t seen = claim_.load(std::memory_order_acquire);
    for (;;) {
      if ((seen >> 32) != (job.generation & 0xffffffffu) ||
          static_cast<std::int64_t>(seen & 0xffffffffu) >= job.tasks)
        break;
      if (!claim_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) continue;
      job.body(job.context, static_cast<std::int64_t>(seen & 0xffffffffu));
      ++ran;
      seen = claim_.load(std::memory_order_acquire);
    }
    if (ran == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ += ran;
    if (finished_ == job.tasks) done_.notify_one();
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      drain(job);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex busy_;   // held by the one call the workers serve
  std::mutex mutex_;  // guards the generation, its job and `finished_`
  std::condition_variable wake_, done_;
  std::uint64_t generation_ = 0;
  Job job_;
  std::int64_t finished_ = 0;
  std::atomic<std::uint64_t> claim_{0};  // generation << 32 | next task index
};

// The pool of this process: a forked child gets a fresh one (the parent's workers do not exist
// there). Pools are leaked on purpose so that exit never joins a sleeping worker.
Pool* pool_for_this_process(int workers) {
  static std::mutex mutex;
  static Pool* pool = nullptr;
#if defined(__linux__)
  static pid_t owner = 0;
  std::lock_guard<std::mutex> lock(mutex);
  if (pool == nullptr || owner != getpid()) {
    pool = new Pool(workers);
    owner = getpid();
  }
#else
  std::lock_guard<std::mutex> lock(mutex);
  if (pool == nullptr) pool = new Pool(workers);
#endif
  return pool;
}

}  // namespace

int host_threads() {
  static const int threads = configured_threads();
  return threads;
}

void host_parallel_for(std::int64_t tasks, void (*body)(const void*, std::int64_t), const void* context) {
  if (tasks <= 0) return;
  const int threads = host_threads();
  if (tasks > 1 && threads > 1 && pool_for_this_process(threads - 1)->run(tasks, body, context)) return;
  for (std::int64_t t = 0; t < tasks; ++t) body(context, t);
}

}  // namespace kestrune
