// Repetition, presence and frequency penalties on one row or a row-major [rows, n] batch of
// logits. Every launcher writes a complete output row (unpenalised tokens are copied) and agrees
// with the host references bit for bit: the division, product and differences of the penalty rule
// are separately rounded (no fused multiply-add) on both sides. Ids outside [0, n) are skipped on
// the device, compared as full 64-bit values. A penalty acts once per distinct id, also when
// `out` is `logits` itself. n <= 0 (or rows <= 0) enqueues nothing and checks nothing.
//
// Counting needs a workspace of 32-bit counts per token, cached in size classes (counts_cache.h)
// and held from its lookup until the call's kernels are queued, so concurrent threads each get
// their sequential result; work queued on different streams must be ordered by the caller. A
// launch recorded into a graph capture never allocates: it uses the cached workspace, or, when
// none exists yet, borrows `out` as its counts (which cannot work in place; such a call raises and
// asks for one warm-up call of that shape outside the capture).
#pragma once

#include <algorithm>
#include <cstdint>

#include <cuda_runtime_api.h>

namespace kestrune {

struct PenaltyPolicy {
  static constexpr int threads = 256;
  // Grids are capped here and the kernels stride; 64-bit element counts never become a grid.
  static constexpr std::int64_t max_blocks = 0x7fffffff;
};

// Blocks for one thread per item (0 items: no launch).
constexpr unsigned penalty_blocks(std::int64_t items) {
  const std::int64_t blocks = (items + PenaltyPolicy::threads - 1) / PenaltyPolicy::threads;
  return static_cast<unsigned>(std::clamp<std::int64_t>(blocks, 0, PenaltyPolicy::max_blocks));
}

// How repetition_penalty writes its output: copy the row and then scatter the penalised values of
// the listed ids (reads from `logits`, so duplicates rewrite the same value), or, in place, let
// one thread per distinct id claim it through the counts workspace before rewriting it.
enum class RepetitionPath { CopyScatter, ClaimInPlace };

inline RepetitionPath repetition_path(const float* logits, const float* out) {
  return logits == out ? RepetitionPath::ClaimInPlace : RepetitionPath::CopyScatter;
}

// Repetition penalty alone on the listed ids; `penalty` is not checked.
void launch_repetition_penalty(const float* logits, const std::int64_t* ids, int n, int m, float penalty, float* out,
                               cudaStream_t stream);

// All three penalties on one row; raises std::invalid_argument unless repetition > 0 (when n > 0).
void launch_logit_penalties(const float* logits, const std::int64_t* ids, int n, int m, float repetition,
                            float presence, float frequency, float* out, cudaStream_t stream);

// All three penalties on each row r with the ids offsets[r] .. offsets[r+1] (device arrays).
void launch_logit_penalties_batched(const float* logits, const std::int64_t* ids, const std::int64_t* offsets,
                                    int rows, int n, float repetition, float presence, float frequency, float* out,
                                    cudaStream_t stream);

}  // namespace kestrune
