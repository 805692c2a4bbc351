// One pass of a batched sampling group on the selection workspace: the layout's device arrays
// and the steps every batched driver takes (argument upload, preset and clearing, the sorted
// candidates and their weights for a serial tail, the token readback).
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/sampler_rule.h"
#include "kernels/sampling/messages.h"
#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/engine_batched.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune::sampling {

struct GroupPass {
  selection::BatchedState layout;
  int n;
  std::uint64_t* seeds;
  std::int64_t* tokens;
  float* cum;
  float* totals;
  std::int32_t* active;
  float* sum_ed;
  double* sum_d;
  double* sum_d2;

  selection::BatchGeometry geometry() const {
    return selection::BatchGeometry{layout.blocks, static_cast<int>(layout.rows), n, active};
  }
};

// Acquires the workspace of `rows` rows with candidate capacity P and `between` words after the
// row blocks.
GroupPass open_group_pass(int rows, int n, std::int64_t P, std::int64_t between = 0);

// Seeds and active flags (host arrays of rows entries) into the workspace; `label` + error text.
void upload_group_args(const GroupPass& g, const std::uint64_t* seeds, const std::int32_t* active,
                       cudaStream_t stream, const char* label);

// batch_preset_kernel on the active rows, then one memset of the first `clear_words` words (the
// row blocks, and what the caller keeps right after them).
void preset_and_clear(const GroupPass& g, std::int64_t clear_words, cudaStream_t stream);

// Emits each active row's k candidates, sorts them and lays their weights exp(v_i - v_0) over the
// other candidate buffer; returns where the tail kernel finds them. Launch checks are the
// caller's.
BatchTail sorted_candidates(const GroupPass& g, const float* logits, int k, float scale, selection::PenCtxB ctx,
                            cudaStream_t stream);

// The decode step's repetition penalty of a group: its ids (host, `count`) and rows + 1 offsets
// rebased to 0 (host, int32); penalised when `enabled`.
struct GroupPenalty {
  const std::int64_t* ids;
  std::int64_t count;
  const std::int32_t* offsets;
  float penalty;
  bool enabled;
};

inline constexpr int kBatchGroupRows = 32;

// The passes of one group (rows <= 32) under `rule` on the widen-and-retry loop: rows that draw a
// token drop out of later passes (their active flag is 0, so every kernel skips them); the next
// k follows the largest per-row estimate. Tokens go to the host array `tokens`; `penalty` may be
// null. `params` are checked, top_n capped at n.
void sample_group(const float* logits, int rows, int n, const SamplerRule& rule, const SamplerParams& params,
                  float scale, const std::uint64_t* seeds, std::int64_t* tokens, const GroupPenalty* penalty,
                  const StepMessages& messages, cudaStream_t stream);

}  // namespace kestrune::sampling
