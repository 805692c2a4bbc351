// The single-row driver shared by the mass-filter samplers and mirostat: select the best k
// candidates (radix select unless k = n), run the sampler's mass stage, emit, sort and weigh the
// candidates, run its serial tail, and read the token back; when the kept run did not close
// inside the candidates, learn the row's mass once, estimate the candidates the rule needs and
// repeat with at least 8k of them (the last possible pass takes the whole row).
#pragma once

#include <cstdint>
#include <functional>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/batched.h"
#include "kernels/sampling/messages.h"

namespace kestrune::sampling {


// What the host learns of the row after an uncovered pass.
struct RowMass {
  double total;
  double covered;
  double sum_d;
  double sum_d2;
  double sum_ed;
};

struct KeepSampler {
  MassStage stage;  // none: total is computed on the first retry only
  int first_k;
  // Enqueues the serial tail over the k sorted candidates and their weights.
  std::function<void(const std::uint64_t* sorted, const float* weights, std::uint64_t* state, std::int32_t* token,
                     int k)>
      tail;
  // A + 1, the candidates the row needs (nullptr: 8k, and the row's mass is never read).
  std::function<double(const RowMass& row, int k)> estimate;
};

struct KeptToken {
  std::int32_t token;
  const std::uint64_t* state;  // the state block of the pass that drew it
};

KeptToken run_keep_sampler(const float* logits, int n, float scale, const KeepSampler& sampler,
                           const StepMessages& messages, cudaStream_t stream);

}  // namespace kestrune::sampling
