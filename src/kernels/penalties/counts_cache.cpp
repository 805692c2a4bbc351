#include "kernels/penalties/counts_cache.h"

#include <cstddef>
#include <map>

#include "runtime/device_info.h"

namespace kestrune {

namespace {

struct CountsClasses {
  std::mutex mutex;
  std::map<int, std::map<std::int64_t, std::int32_t*>> arrays;  // n -> class rows -> device array
};

// Heap-held and never destroyed: the device arrays it names live until the process ends.
CountsClasses& counts_classes() {
  static auto* classes = new CountsClasses();
  return *classes;
}

}  // namespace

CountsLease acquire_penalty_counts(int rows, int n, cudaStream_t stream) {
  CountsClasses& classes = counts_classes();
  std::unique_lock<std::mutex> hold(classes.mutex);
  auto& of_n = classes.arrays[n];
  if (auto it = of_n.lower_bound(rows); it != of_n.end()) return {std::move(hold), it->second, CountsMiss::None};
  // Allocating would break (or be recorded into) the caller's capture.
  if (stream_is_capturing(stream)) return {std::move(hold), nullptr, CountsMiss::Capturing};
  const std::int64_t class_rows = counts_class_rows(rows);
  const std::int64_t elements = class_rows * n;  // < 2^63: both factors below 2^31
  void* fresh = nullptr;
  if (cudaMalloc(&fresh, static_cast<std::size_t>(elements) * sizeof(std::int32_t)) != cudaSuccess) {
    (void)cudaGetLastError();  // not an error of this call unless it has to run in place
    return {std::move(hold), nullptr, CountsMiss::AllocationFailed};
  }
  auto* words = static_cast<std::int32_t*>(fresh);
  of_n.emplace(class_rows, words);
  return {std::move(hold), words, CountsMiss::None};
}

}  // namespace kestrune
