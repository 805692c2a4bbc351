// The single-row driver of the rule samplers: select the best k candidates (radix select unless
// k = n), run the rule's mass stage, emit, sort and weigh the candidates (or, for a fused rule
// within one sort tile, emit and draw in one kernel), run the rule's serial tail and read the
// token back; an uncovered pass learns the row's mass once, asks the rule's estimate and widens
// (widen.h). The decode step is top-p over a row penalised by its sampled history.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/sampler_rule.h"

namespace kestrune::sampling {

// The sampled history of the decode step; `enabled` when there is an id and the penalty is not 1.
struct RowHistory {
  const std::int64_t* ids;
  int m;
  float penalty;
  bool enabled;
};

struct SingleRowCall {
  const float* logits;
  int n;
  float scale;  // 1 / t
  std::uint64_t seed;
  SamplerParams params;       // checked, top_n capped at n
  const RowHistory* history;  // null: no penalty
};

struct KeptToken {
  std::int32_t token;
  const std::uint64_t* state;  // the state block of the pass that drew it
};

// The passes of one row under `rule`, holding the workspace throughout.
KeptToken run_single_row(const SamplerRule& rule, const SingleRowCall& call, const StepMessages& messages,
                         cudaStream_t stream);

// Checks the arguments (empty row, the rule's parameters, temperature), then runs the rule (or
// its stand-in) on one row with its own messages.
KeptToken sample_rule_row(const SamplerRule& rule, const float* logits, int n, SamplerParams params, float t,
                          std::uint64_t seed, cudaStream_t stream);

}  // namespace kestrune::sampling
