#include "kernels/qgemm/qgemm_tuner.h"

#include <map>
#include <mutex>

#include "kernels/qgemm/int8_gemm.h"
#include "kernels/qgemm/qgemm_mma_plan.h"
#include "runtime/device_info.h"

namespace kestrune::qgemm {

namespace {

struct TuningCache {
  std::mutex mutex;
  std::map<ShapeKey, int> choice;
};

TuningCache& qgemm_tuning_cache() {
  static TuningCache* cache = new TuningCache();  // never cleared
  return *cache;
}

// Both timing events, or none: a failed second creation destroys the first.
struct TimingEvents {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  bool create() {
    if (cudaEventCreate(&start) != cudaSuccess) {
      start = nullptr;
      return false;
    }
    if (cudaEventCreate(&stop) != cudaSuccess) {
      stop = nullptr;
      return false;
    }
    return true;
  }
  ~TimingEvents() {
    if (start != nullptr) cudaEventDestroy(start);
    if (stop != nullptr) cudaEventDestroy(stop);
  }
};

// Milliseconds of the timed launches, or nothing when anything reported an error.
std::optional<float> time_config(int config, const std::function<void(int)>& enqueue, cudaStream_t stream,
                                 const TimingEvents& ev) {
  for (int i = 0; i < Policy::warmup_runs; ++i) enqueue(config);
  cudaEventRecord(ev.start, stream);
  for (int i = 0; i < Policy::timed_runs; ++i) enqueue(config);
  cudaEventRecord(ev.stop, stream);
  cudaEventSynchronize(ev.stop);
  if (cudaGetLastError() != cudaSuccess) return std::nullopt;
  float ms = 0.0f;
  if (cudaEventElapsedTime(&ms, ev.start, ev.stop) != cudaSuccess) {
    (void)cudaGetLastError();
    return std::nullopt;
  }
  return ms;
}

int tune(const ShapeKey& key, const std::function<void(int)>& enqueue, cudaStream_t stream) {
  TuningCache& cache = qgemm_tuning_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (const auto it = cache.choice.find(key); it != cache.choice.end()) return it->second;
  int choice = untuned_config(key);
  {
    TimingEvents ev;
    if (!ev.create()) {
      (void)cudaGetLastError();
      return choice;  // nothing measured, nothing cached
    }
    float best = 1e30f;
    for (int c = 0; c < kMmaConfigCount; ++c) {
      if (!allow_mma_shared_memory(c)) continue;
      const std::optional<float> ms = time_config(c, enqueue, stream, ev);
      if (ms && *ms < best) {
        best = *ms;
        choice = c;
      }
    }
  }
  (void)cudaGetLastError();
  cache.choice.emplace(key, choice);
  return choice;
}

}  // namespace

int untuned_config(const ShapeKey& key) {
  const int config = default_mma_config(key.m, key.n, sm_count());
  return allow_mma_shared_memory(config) ? config : MmaPolicy::fallback_config;
}

int choose_config(const ShapeKey& key, const std::function<void(int)>& enqueue, cudaStream_t stream) {
  // A captured call neither tunes nor reads the cache: it takes the first configuration, as callers
  // of the captured path were promised (the plan still moves unaligned operands to a gathering one).
  if (stream_is_capturing(stream)) return allow_mma_shared_memory(0) ? 0 : MmaPolicy::fallback_config;
  return tune(key, enqueue, stream);
}

std::optional<int> cached_config(const ShapeKey& key) {
  TuningCache& cache = qgemm_tuning_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.choice.find(key);
  if (it == cache.choice.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrune::qgemm
