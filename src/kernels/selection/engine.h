// Host-side enqueue helpers of the single-row selection engine. Each enqueues kernels on `stream`
// and leaves the launch check to its caller, which names the step in its message. `args` is the
// device SelArgs record, `state` the row's state block (header zero before the first step).
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/selection/primitives.h"

namespace kestrune::selection {

// One block of 32 threads stores the five fields into *out (the record of a captured call).
void enqueue_set_args(SelArgs* out, const SelArgs& fields, cudaStream_t stream);

// Eight radix rounds (7 down to 0) and the finaliser: afterwards `threshold` is the exact k-th
// largest key of the row. 1 <= k <= n.
void enqueue_radix_select(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, PenCtx ctx,
                          cudaStream_t stream);

// The k winners into candidate buffer A, unordered (k > 1024).
void enqueue_emit(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, PenCtx ctx,
                  cudaStream_t stream);

// k <= 1024: emit, sort in one block, write vals/idxs, then finish by `mode`:
// 0 the nucleus count of the p field (when p > 0); 1 a seeded draw from the nucleus.
void enqueue_emit_finish(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, std::uint64_t seed,
                         int mode, PenCtx ctx, cudaStream_t stream);

// Sorts A[0..k) descending (chunk sorts, then merge levels between A and B); checks its launches
// ("selection chunk sort launch", "selection merge launch"); returns the buffer holding the result.
std::uint64_t* sort_candidates(std::uint64_t* state, int k, std::int64_t P, cudaStream_t stream);

// vals/idxs of the record from sorted keys.
void enqueue_decode(const SelArgs* args, const std::uint64_t* sorted, int k, cudaStream_t stream);

// Nucleus count of sorted keys (k > 1024): block partial sums, then the crossing scan.
void enqueue_nucleus_count(const SelArgs* args, const std::uint64_t* sorted, float* partials, int k,
                           cudaStream_t stream);

// Softmax normaliser of the penalised, scaled row: the maximum sortable score into max_score,
// then the sum of exp(v - max) into total. mass_stats adds sum_ed, sum_d and sum_d2.
void enqueue_expmax(const float* scores, std::uint64_t* state, int n, float scale, PenCtx ctx, cudaStream_t stream);
void enqueue_exptotal(const float* scores, std::uint64_t* state, int n, float scale, PenCtx ctx, cudaStream_t stream);
void enqueue_mass_stats(const float* scores, std::uint64_t* state, int n, float scale, PenCtx ctx,
                        cudaStream_t stream);
// out[i] = exp(v_i - v_0) over sorted keys, i < k.
void enqueue_exp_window(const std::uint64_t* sorted, float* out, int k, cudaStream_t stream);

// Penalty bitmaps (zeroed by the caller): bit id of `bitmap` for each of the m ids in [0, n).
void launch_penalty_bitmap(const std::int64_t* ids, int m, int n, std::uint64_t* bitmap, cudaStream_t stream);
// Batched: row r's ids are ids[offsets[r] .. offsets[r+1]) (total = offsets[rows], known to the
// host), its bitmap `words` words after row r - 1's.
void launch_penalty_bitmap_b(const std::int64_t* ids, const std::int32_t* offsets, int rows, int words, int total,
                             std::uint64_t* bitmap, cudaStream_t stream);

}  // namespace kestrune::selection
