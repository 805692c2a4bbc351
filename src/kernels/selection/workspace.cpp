#include "kernels/selection/workspace.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include <cuda_runtime_api.h>

#include "kernels/selection/selection_state.h"

namespace kestrune::selection {

namespace {

struct Workspace {
  std::mutex mutex;
  std::uint64_t* words = nullptr;
  std::int64_t capacity = 0;    // in 64-bit words
  bool captured_into = false;   // a caller's graph refers to this buffer: never free it
};

Workspace& workspace() {
  static Workspace* w = new Workspace();  // lives until process exit, like the buffer
  return *w;
}

[[noreturn]] void fail_with_last_error(const std::string& prefix) {
  throw std::runtime_error(prefix + cudaGetErrorString(cudaGetLastError()));
}

}  // namespace

std::int64_t grown_capacity(std::int64_t current, std::int64_t needed, bool current_is_kept) {
  return current_is_kept ? std::max(needed, 2 * current) : needed;
}

std::uint64_t* acquire_workspace(std::int64_t extra_words, bool capturing) {
  Workspace& w = workspace();
  std::lock_guard<std::mutex> lock(w.mutex);
  const std::int64_t needed = extra_words + kHeaderWords;
  if (w.capacity >= needed) {
    if (capturing) w.captured_into = true;
    return w.words;
  }
  if (capturing)
    throw std::runtime_error(
        "selection workspace must be allocated outside a CUDA graph capture - warm the shape up once before "
        "capturing");
  const std::int64_t capacity = grown_capacity(w.capacity, needed, w.captured_into);
  void* fresh = nullptr;
  const auto bytes = static_cast<std::size_t>(capacity) * 8;
  if (cudaMalloc(&fresh, bytes) != cudaSuccess) fail_with_last_error("selection workspace alloc failed: ");
  if (cudaMemset(fresh, 0, bytes) != cudaSuccess) {
    const std::string text = cudaGetErrorString(cudaGetLastError());
    (void)cudaFree(fresh);  // the cached workspace stays as it was
    (void)cudaGetLastError();
    throw std::runtime_error("selection workspace zeroing failed: " + text);
  }
  if (w.words != nullptr && !w.captured_into) {
    (void)cudaFree(w.words);  // waits for all device work that may still use it
    (void)cudaGetLastError();
  }
  w.words = static_cast<std::uint64_t*>(fresh);
  w.capacity = capacity;
  w.captured_into = false;
  return w.words;
}

std::unique_lock<std::recursive_mutex> exclusive_workspace_use() {
  static auto* use = new std::recursive_mutex();  // lives until process exit, like the buffer
  return std::unique_lock<std::recursive_mutex>(*use);
}

}  // namespace kestrune::selection
