// Block size of the row-wise kernels (norms and softmax): one block per row, 128, 256, 512 or 1024
// threads, chosen once per process for each (operation and element type, rows, cols) by timing the
// admissible candidates on the caller's stream, and remembered in block_size_cache. A call made
// while the stream is capturing a graph neither tunes nor reads the cache: it uses 256 threads, so
// a capture never waits or times anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>

#include <cuda_runtime_api.h>

namespace kestrune {

// Tuning numbers of the row-wise family.
struct RowPolicy {
  static constexpr int candidates[4] = {128, 256, 512, 1024};
  static constexpr int default_threads = 256;  // under capture, and when nothing could be timed
  static constexpr int warmup_runs = 3;
  static constexpr int timed_runs = 8;
};

// The launched block size for a requested one: 128, 512 and 1024 as they are, anything else 256.
constexpr int block_threads(int requested) {
  return requested == 128 || requested == 512 || requested == 1024 ? requested : RowPolicy::default_threads;
}

// Calls launch(std::integral_constant<int, B>{}) with B the launched block size for `requested`:
// the one place that maps a runtime block size onto the compiled kernel instances.
template <class Launch>
void with_block_size(int requested, Launch&& launch) {
  switch (block_threads(requested)) {
    case 128: launch(std::integral_constant<int, 128>{}); break;
    case 512: launch(std::integral_constant<int, 512>{}); break;
    case 1024: launch(std::integral_constant<int, 1024>{}); break;
    default: launch(std::integral_constant<int, 256>{});
  }
}

constexpr std::uint64_t shape_key(int rows, int cols) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(rows)) << 32) | static_cast<std::uint32_t>(cols);
}

// Returns the cached block size of (tag, key), or times every candidate c with lo <= c <= hi
// (3 warm-up runs, then 8 runs between two events, waiting for the stop event), stores the fastest
// and returns it. Ties keep the smaller candidate; a candidate whose runs raise or whose timing
// fails is skipped; when nothing could be timed, or the events cannot be created, the default is
// stored (clamped to [lo, hi] in the latter case). The cache mutex is held throughout, so tuning
// of one shape happens once even with concurrent native callers. Every run writes the caller's
// output with the caller's inputs, so `run` must be repeatable.
int tune_block_size(const char* tag, std::uint64_t key, const std::function<void(int)>& run, cudaStream_t stream,
                    int lo, int hi);

// The entry of (tag, key), if tuning stored one (for tests and diagnostics; no tuning).
std::optional<int> cached_block_size(const char* tag, std::uint64_t key);

// The block size a launcher uses: the default under capture, else tune_block_size. A call whose
// output overlaps one of its inputs is not repeatable (each timing run would transform the result
// again), so it also launches with the default and leaves the cache alone.
int choose_block_size(const char* tag, int rows, int cols, const std::function<void(int)>& run,
                      cudaStream_t stream, int lo, int hi, bool repeatable = true);

// True when the `bytes`-long ranges at a and b share a byte (both non-null).
bool ranges_overlap(const void* a, const void* b, std::size_t bytes);

}  // namespace kestrune
