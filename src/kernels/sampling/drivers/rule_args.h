// The records a sampler rule's hooks receive: its named parameters, what the host knows of a row
// after an uncovered pass, and the device arrays of one pass for a serial tail (single row or
// batched). Kernel code includes this header; the rule record itself is in sampler_rule.h.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/tails/tail.h"

namespace kestrune::sampling {

// The rule samplers, each with its entry in the rule table (sampler_rule.h).
enum class RuleId { top_p, min_p, top_a, top_nsigma, xtc, eta, typical, tail_free, mirostat };

// A rule sampler's parameters, narrowed to single precision.
struct SamplerParams {
  float threshold;             // p, min_p, top_a, nsigma, XTC's probability, eta, typical, z; mirostat's mu
  std::int64_t top_n = 0;      // XTC: the top choices it may exclude (capped at n before a pass)
  float tau = 0.0f;            // mirostat: the target surprise
  float learning_rate = 0.0f;  // mirostat: eta, the step of the mu correction
};

// What the host knows of a row after a pass that left it without a token.
struct RowStats {
  double total;    // softmax normaliser of the scaled row; < 0 while unknown (batched)
  double covered;  // candidate mass the pass covered
  double sum_ed, sum_d, sum_d2;
};

// One single-row pass, for a serial tail: the k sorted candidates and their weights exp(v_i - v_0)
// in the state block, and the token word the tail writes.
struct SingleTail {
  const std::uint64_t* sorted;
  const float* weights;
  std::uint64_t* state;
  std::int32_t* token;
  int k;
  int n;
  SamplerParams params;
  std::uint64_t seed;
};

// Device arrays of one batched pass, for a tail kernel.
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

}  // namespace kestrune::sampling
