// The counts workspace of the penalty launchers: per row length n, device arrays of 32-bit counts
// in size classes of rows * n with rows a power of two (one row: exactly n counts). A call of
// `rows` rows uses the smallest class of its n that holds them; a class is allocated only when no
// existing one of that n is large enough, so per n the total stays below twice the largest class
// (below four times the largest rows * n ever used) however the batch size varies. Classes are
// never freed, so every graph that captured a call using one stays valid for the life of the
// process.
//
// Threads: a lease holds the workspace's mutex from the lookup until the caller has enqueued its
// whole clear, count and apply sequence, so two threads never interleave on one array (take it
// without the GIL). Streams: device work left queued on two different streams shares the arrays;
// such streams must be ordered by the caller (one stream per generation loop), as must replays
// of captured graphs that use them.
#pragma once

#include <cstdint>
#include <mutex>

#include <cuda_runtime_api.h>

namespace kestrune {

// The rows of the class that serves `rows` rows: the smallest power of two >= rows (a pure plan).
constexpr std::int64_t counts_class_rows(std::int64_t rows) {
  std::int64_t c = 1;
  while (c < rows) c <<= 1;
  return c;
}

// Why a call has no cached workspace to use.
enum class CountsMiss {
  None,              // `counts` is the cached workspace
  Capturing,         // no class is large enough while `stream` is capturing: nothing was allocated
  AllocationFailed,  // cudaMalloc failed (its error is cleared); a later call tries again
};

struct CountsLease {
  std::unique_lock<std::mutex> hold;  // the workspace's mutex, until the lease is dropped
  std::int32_t* counts;               // null unless miss == None
  CountsMiss miss;
};

// A workspace of at least rows * n (both > 0) 32-bit counts, held until the lease is dropped.
CountsLease acquire_penalty_counts(int rows, int n, cudaStream_t stream);

}  // namespace kestrune
