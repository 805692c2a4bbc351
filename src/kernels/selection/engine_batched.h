// Host-side enqueue helpers of the batched selection engine (the `_b` kernels): one state block
// per row (StateRows), row r's scores at scores + r * n, row r's penalty bitmap
// `words` words after row r - 1's, and rows whose active flag is 0 left untouched by every
// kernel. Launch checks are left to the caller.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune::selection {

struct BatchGeometry {
  StateRows blocks;
  int rows;
  int n;                         // scores per row
  const std::int32_t* active;    // device, one flag per row
};

void enqueue_radix_select_b(const BatchGeometry& g, const float* scores, int k, float scale, PenCtxB ctx,
                            cudaStream_t stream);
// Each row's k winners into its candidate buffer A (unordered).
void enqueue_emit_b(const BatchGeometry& g, const float* scores, int k, float scale, PenCtxB ctx,
                    cudaStream_t stream);
// k <= 1024: emit, sort, and draw per row: tokens[row] (int64) from the nucleus of p * totals[row]
// with seeds[row]; an uncovered candidate mass goes to cum[row] and leaves the token alone.
void enqueue_emit_finish_b(const BatchGeometry& g, const float* scores, int k, float scale, float p,
                           const std::uint64_t* seeds, std::int64_t* tokens, float* cum, const float* totals,
                           PenCtxB ctx, cudaStream_t stream);
// Sorts every active row's A[0..k) descending; returns the buffer holding the result (the same
// one for every row).
CandidateBuffer sort_candidates_b(const BatchGeometry& g, int k, cudaStream_t stream);
// Each active row's weights exp(v_i - v_0) of its sorted keys, i < k.
void enqueue_exp_window_b(const SortedRows& sorted, int k, int rows, const std::int32_t* active, cudaStream_t stream);

// Row maximum of sortable scores into each row's max_score word; then sums of exp(v - max).
void enqueue_expmax_b(const BatchGeometry& g, const float* scores, float scale, PenCtxB ctx, cudaStream_t stream);
void enqueue_exptotal_b(const BatchGeometry& g, const float* scores, float scale, float* totals, PenCtxB ctx,
                        cudaStream_t stream);
// Unpenalised mass statistics per row: totals, sum of e*d (float), sums of d and d^2 (double).
void enqueue_mass_stats_b(const BatchGeometry& g, const float* scores, float scale, float* totals, float* sum_ed,
                          double* sum_d, double* sum_d2, cudaStream_t stream);
// tokens[r] = -1 and the float / double entries of active rows zeroed (one block).
void enqueue_batch_preset(std::int64_t* tokens, float* f0, float* f1, float* f2, double* d0, double* d1,
                          const std::int32_t* active, int rows, cudaStream_t stream);

}  // namespace kestrune::selection
