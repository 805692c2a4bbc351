// The batched sampling driver: rows in groups of at most 32, each group sampled in passes over a
// growing candidate count k. Rows that draw a token drop out of later passes (their active flag
// is 0, so every kernel skips them); the others report the candidate mass they covered, and the
// next k is the largest per-row estimate (at least 8k), a power of two, or the whole row.
//
// A sampler plugs in through its entry of the rule table: the mass statistics its rule needs,
// its serial tail kernel and its estimate of the candidates it will need.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/tails/tail.h"

namespace kestrune::sampling {

inline constexpr int kBatchGroupRows = 32;

// What a pass computes over each active row before the tail.
enum class MassStage { none, total, stats };
// Per-row statistics the host reads back for the estimates (besides cum and totals).
enum class StatsReadback { none, sum_ed, sum_d };

// The rules the batched driver runs; each has its entry in the rule table.
enum class BatchedRule { top_p, min_p, eta, typical, top_a, top_nsigma, tail_free, xtc };

// The sampler's parameters, narrowed to single precision.
struct SamplerParams {
  float threshold;     // p, min_p, eta, typical, top_a, nsigma, z, or XTC's probability
  int top_n = 0;       // XTC: the excluded top choices, capped at n
  int row_length = 0;  // top-nsigma's estimate: the row's n
};

// What the host knows of an active row after a pass that left it without a token.
struct RowStats {
  double total;  // softmax normaliser of the scaled row; < 0 while unknown
  double cum;    // candidate mass covered by the pass
  double sum_ed, sum_d, sum_d2;
};

// Device arrays of one pass, for a tail kernel.
struct TailArgs {
  BatchTail tail;
  int k;
  int n;
  SamplerParams params;
  const std::uint64_t* seeds;
  std::int64_t* tokens;
  float* cum;
  const float* totals;
  const float* sum_ed;
  const double* sum_d;
  const double* sum_d2;
};

struct BatchedMode {
  BatchedRule rule;
  MassStage mass;
  bool fused_finish;         // a first pass within one sort tile emits, sorts and draws in one kernel
  bool whole_row_first;      // the first pass takes every candidate
  bool totals_on_demand;     // no mass stage, but the estimate needs the totals (computed once)
  StatsReadback stats;
  void (*enqueue_tail)(const TailArgs& args, cudaStream_t stream);
  // Candidates the row will need; nullptr: 8k.
  double (*estimate)(const RowStats& row, int k, const SamplerParams& params);
};

// The table entry of `rule`.
const BatchedMode& batched_mode(BatchedRule rule);

// Row-major logits in groups of at most 32 rows; one token per row into the host array `tokens`.
void run_batched_sampling(const float* logits, int rows, int n, SamplerParams params, float t,
                          const std::uint64_t* seeds, std::int64_t* tokens, cudaStream_t stream, BatchedRule rule);

}  // namespace kestrune::sampling
