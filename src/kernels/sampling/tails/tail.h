// The serial tail of the samplers (one thread per row walks the sorted candidates) and the
// top-p estimate that grows the candidate set when a nucleus does not close inside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/selection/selection_state.h"

namespace kestrune::sampling {

inline constexpr int kSerialThreads = 32;   // one warp per row; only lane 0 works
inline constexpr int kMaxCheckpoints = 8192;

// The tail records the running sum after every checkpoint_span(k) candidates (at most 8192
// records, one float each, in dynamic shared memory), so the draw binary-searches the records
// and rescans at most one span instead of the whole nucleus.
constexpr std::int64_t checkpoint_span(std::int64_t k) {
  const std::int64_t warps = (k + 31) / 32;
  const std::int64_t r = (warps + kMaxCheckpoints - 1) / kMaxCheckpoints;
  return 32 * (r < 1 ? 1 : r);
}
constexpr std::size_t checkpoint_bytes(std::int64_t k) {
  const std::int64_t span = checkpoint_span(k);
  return static_cast<std::size_t>(4 * ((k + span - 1) / span));
}

// Single row. `sorted`: the k candidates' keys in order; `weights`: exp(v_i - v_0) in the same
// order. Top-p: the nucleus is the shortest prefix reaching p * total (the state's `total`); an
// uncovered sum with k < n goes to `covered_mass` and no token is written. count may be null.
void enqueue_sample_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state, int k, int n,
                           float p, std::uint64_t seed, std::int32_t* token, std::int32_t* count,
                           cudaStream_t stream);
// Top-k: the nucleus is all k candidates.
void enqueue_sample_topk_serial(const std::uint64_t* sorted, const float* weights, std::int32_t* token, int k,
                                std::uint64_t seed, cudaStream_t stream);

// Batched: block b serves row b (skipped when inactive), over its sorted keys and their weights.
struct BatchTail {
  selection::SortedRows candidates;
  int rows;
  const std::int32_t* active;
};
void enqueue_sample_serial_b(const BatchTail& tail, int k, int n, float p, const std::uint64_t* seeds,
                             std::int64_t* tokens, float* cum, const float* totals, cudaStream_t stream);
void enqueue_sample_topk_serial_b(const BatchTail& tail, int k, const std::uint64_t* seeds, std::int64_t* tokens,
                                  cudaStream_t stream);

// Top-p estimate of one row from its normaliser and the candidate mass its last pass covered:
// need = p * total, or f * p * total / covered when 0 < covered < need; E = ceil(need) + 1.
double nucleus_estimate(int f, double p, double total, double covered);

}  // namespace kestrune::sampling
