// Kernel enqueuers of ragged and paged prefill, one source unit per element type. Each launches
// without checking; the launcher checks.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/attention/prefill_plan.h"
#include "kernels/attention/prefill_varlen.h"

namespace kestrune {

// Query tiles per (sequence, head) pair in the grid: enough for the longest sequence the caller
// bounds (never more than the tokens there are), at least one.
inline int prefill_grid_tiles(int total_tokens, int max_seq_len, int bq) {
  const int longest = max_seq_len < total_tokens ? max_seq_len : total_tokens;
  const int tiles = prefill_query_tiles(longest, bq);
  return tiles > 0 ? tiles : 1;
}

template <class T>
void enqueue_attn_prefill_ragged_tiled(const PrefillPlan& plan, const RaggedBatch<T>& batch, const T* k, const T* v,
                                       bool causal, cudaStream_t stream);

template <class T>
void enqueue_attn_prefill_paged_tiled(const PrefillPlan& plan, const RaggedBatch<T>& batch,
                                      const PagedCache<T>& cache, cudaStream_t stream);

// The flash kernel for batch.dim (__nv_bfloat16, __half); false when it does not take this head size
// or the device refuses its shared memory (then nothing is enqueued).
template <class T>
bool enqueue_attn_prefill_ragged_flash(const RaggedBatch<T>& batch, const T* k, const T* v, bool causal,
                                       cudaStream_t stream);

template <class T>
bool enqueue_attn_prefill_paged_flash(const RaggedBatch<T>& batch, const PagedCache<T>& cache, cudaStream_t stream);

}  // namespace kestrune
