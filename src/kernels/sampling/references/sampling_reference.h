// Host references of the seeded samplers: they define the results of the cpu flavour.
//
// Every sampler scales the row by s = 1/t (single precision), orders it by scaled score
// (descending, equal scores by lower index, +0.0 equal to -0.0, NaNs where the literal repeated
// scan of the top-k reference puts them), weighs candidates by expf(v - vmax) and draws once
// from the seed. Sums are single precision in candidate order, so the result is exact and
// deterministic; the device differs only where its base-2 exponential moves a cumulative weight
// across the draw's threshold.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/sampling/checks.h"
#include "kernels/sampling/ragged_ids.h"

namespace kestrune {

namespace sampling {
// The row scaled by s = 1/t (single precision); when its scaled maximum overflows, its limit row
// instead (score_limit.h).
std::vector<float> scaled_row(const float* x, std::int64_t n, float t);
// Indices 0..n-1 in sampling order of the scaled row v (the order every reference uses).
std::vector<std::int64_t> sampling_order(const std::vector<float>& v, std::int64_t n);

}  // namespace sampling

// k >= 1 (k > n acts as n), t > 0, n >= 1.
std::int64_t sample_topk_reference(const float* x, std::int64_t n, std::int64_t k, float t, std::uint64_t seed);
// 0 < p <= 1, t > 0, n >= 1.
std::int64_t sample_topp_reference(const float* x, std::int64_t n, float p, float t, std::uint64_t seed);

// The repetition-penalised top-p reference of the decode step, one token per row. Checks the
// sizes itself (std::invalid_argument with the documented messages).
std::vector<std::int64_t> decode_step_batched_reference(const float* logits, std::int64_t size, int rows, int n,
                                                        const RaggedIds& history, float penalty, float p, float t,
                                                        const std::int64_t* seeds, std::int64_t seed_count);

}  // namespace kestrune
