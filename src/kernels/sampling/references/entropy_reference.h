// Host references of the entropy and tail-shape samplers (eta, locally typical, tail-free): the
// results of the cpu flavour. Each scales and orders the row like every sampler reference, keeps
// a run (eta, tail-free) or a window (typical) of the order chosen from the shape of the whole
// distribution, and draws once from the seed.
//
// Entropy sums are taken in double in sampling order; a token of weight 0 adds nothing to the
// sum of d * e (its limit as d -> -inf), so masked -inf logits leave the entropy finite.
#pragma once

#include <cstdint>

namespace kestrune {

// Each checks its arguments ("sample of empty logits", the parameter in (0, 1], "temperature
// must be > 0") and returns a token of the row.
std::int64_t sample_eta_reference(const float* x, std::int64_t n, float eta, float t, std::uint64_t seed);
std::int64_t sample_typical_reference(const float* x, std::int64_t n, float typical, float t, std::uint64_t seed);
std::int64_t sample_tfs_reference(const float* x, std::int64_t n, float z, float t, std::uint64_t seed);

}  // namespace kestrune
