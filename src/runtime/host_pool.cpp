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

// Workers sleep on `wake` until a new generation is posted, then claim task indices from `next`
// until none are left; the last thread out of a generation signals `done`.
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
    if (!busy.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = body;
      context_ = context;
      tasks_ = tasks;
      next_.store(0, std::memory_order_relaxed);
      active_ = static_cast<int>(threads_.size()) + 1;
      ++generation_;
    }
    wake_.notify_all();
    drain();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return active_ == 0; });
    return true;
  }

 private:
  void drain() {
    for (std::int64_t t; (t = next_.fetch_add(1, std::memory_order_relaxed)) < tasks_;) body_(context_, t);
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ == 0) done_.notify_one();
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
      }
      drain();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex busy_;   // held by the one call the workers serve
  std::mutex mutex_;  // guards the generation's fields and `active_`
  std::condition_variable wake_, done_;
  std::uint64_t generation_ = 0;
  void (*body_)(const void*, std::int64_t) = nullptr;
  const void* context_ = nullptr;
  std::int64_t tasks_ = 0;
  std::atomic<std::int64_t> next_{0};
  int active_ = 0;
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
