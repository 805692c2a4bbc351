// The entry points of every rule sampler (top-p, min-p, top-a, top-nsigma, XTC, eta, typical,
// tail-free): a rule id and its named parameters. They check the arguments on their
// single-precision values (std::invalid_argument with the Python layer's messages: empty row,
// the rule's parameters, temperature; batched: rows first, seeds last), select, draw, synchronise
// `stream` and return the token(s); they are not capture-safe.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/rule_args.h"

namespace kestrune {

using sampling::RuleId;
using sampling::SamplerParams;

std::int32_t launch_sample_rule(RuleId rule, const float* logits, int n, const SamplerParams& params, float t,
                                std::uint64_t seed, cudaStream_t stream);

// Row-major logits; one token per row into the host array `tokens`, rows in groups of 32.
void launch_sample_rule_batched(RuleId rule, const float* logits, int rows, int n, const SamplerParams& params,
                                float t, const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                cudaStream_t stream);

// The drivers of a rule with one parameter, in the form the sampler descriptions take.
template <RuleId Rule>
std::int32_t launch_rule(const float* logits, int n, float threshold, float t, std::uint64_t seed,
                         cudaStream_t stream) {
  return launch_sample_rule(Rule, logits, n, SamplerParams{.threshold = threshold}, t, seed, stream);
}

template <RuleId Rule>
void launch_rule_batched(const float* logits, int rows, int n, float threshold, float t, const std::uint64_t* seeds,
                         std::int64_t seed_count, std::int64_t* tokens, cudaStream_t stream) {
  launch_sample_rule_batched(Rule, logits, rows, n, SamplerParams{.threshold = threshold}, t, seeds, seed_count,
                             tokens, stream);
}

}  // namespace kestrune
