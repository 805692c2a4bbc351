#include "kernels/norms/block_size_tuner.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/device_info.h"

namespace kestrune {

namespace {

struct BlockSizeCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint64_t>, int> sizes;
};

BlockSizeCache& block_size_cache() {
  static BlockSizeCache cache;
  return cache;
}

// The two timing events, destroyed on every way out (a run may throw something other than the
// runtime errors that skip a candidate).
struct TimingEvents {
  cudaEvent_t start = nullptr;
  cudaEvent_t stop = nullptr;
  bool create() { return cudaEventCreate(&start) == cudaSuccess && cudaEventCreate(&stop) == cudaSuccess; }
  ~TimingEvents() {
    if (start != nullptr) cudaEventDestroy(start);
    if (stop != nullptr) cudaEventDestroy(stop);
  }
};

// Times `timed_runs` runs of one candidate after its warm-up; false when a run or the timing fails.
bool time_candidate(const std::function<void(int)>& run, int threads, cudaStream_t stream, cudaEvent_t start,
                    cudaEvent_t stop, float* ms) {
  try {
    for (int i = 0; i < RowPolicy::warmup_runs; ++i) run(threads);
    if (cudaEventRecord(start, stream) != cudaSuccess) return false;
    for (int i = 0; i < RowPolicy::timed_runs; ++i) run(threads);
  } catch (const std::runtime_error&) {
    return false;
  }
  return cudaEventRecord(stop, stream) == cudaSuccess && cudaEventSynchronize(stop) == cudaSuccess &&
         cudaEventElapsedTime(ms, start, stop) == cudaSuccess;
}

}  // namespace

int tune_block_size(const char* tag, std::uint64_t key, const std::function<void(int)>& run, cudaStream_t stream,
                    int lo, int hi) {
  BlockSizeCache& cache = block_size_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto id = std::make_pair(std::string(tag), key);
  if (const auto it = cache.sizes.find(id); it != cache.sizes.end()) return it->second;

  int choice = RowPolicy::default_threads;
  {
    TimingEvents events;
    if (!events.create()) {
      (void)cudaGetLastError();
      choice = std::min(hi, std::max(lo, RowPolicy::default_threads));
    } else {
      float best = 1e30f;
      for (const int c : RowPolicy::candidates) {
        if (c < lo || c > hi) continue;
        float ms = 0.0f;
        if (!time_candidate(run, c, stream, events.start, events.stop, &ms)) {
          (void)cudaGetLastError();
          continue;
        }
        if (ms < best) {  // strictly: a tie keeps the smaller block
          best = ms;
          choice = c;
        }
      }
    }
  }
  (void)cudaGetLastError();
  cache.sizes.emplace(id, choice);
  return choice;
}

std::optional<int> cached_block_size(const char* tag, std::uint64_t key) {
  BlockSizeCache& cache = block_size_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.sizes.find(std::make_pair(std::string(tag), key));
  if (it == cache.sizes.end()) return std::nullopt;
  return it->second;
}

int choose_block_size(const char* tag, int rows, int cols, const std::function<void(int)>& run,
                      cudaStream_t stream, int lo, int hi, bool repeatable) {
  if (stream_is_capturing(stream) || !repeatable) return RowPolicy::default_threads;
  return tune_block_size(tag, shape_key(rows, cols), run, stream, lo, hi);
}

bool ranges_overlap(const void* a, const void* b, std::size_t bytes) {
  if (a == nullptr || b == nullptr || bytes == 0) return false;
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + bytes && y < x + bytes;
}

}  // namespace kestrune
