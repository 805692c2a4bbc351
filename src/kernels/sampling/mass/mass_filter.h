// Mass-filter samplers: min-p, top-a, top-nsigma and XTC (exclusion of the top choices). Each
// scales the row by s = 1/t, orders it by scaled score (lower index first on ties), keeps a
// leading run of that order by its rule (XTC: a trailing run) and draws one kept token in
// proportion to its weight exp(v - vmax) with the seeded draw.
//
// Guarantees: the references define the result; sums are single precision in candidate order
// (the top-a normaliser and the top-nsigma statistics in double). For the same seed the device
// returns the reference's token unless its base-2 exponential or its differently ordered row
// statistics move a weight across the keep threshold or a cumulative weight across the draw's
// threshold. The single-row XTC device path with top_n 0 or probability 0 is min-p at 1e-9.
// Every function checks its arguments (std::invalid_argument with the Python layer's messages).
#pragma once

#include <cstdint>

#include "kernels/sampling/drivers/rule_samplers.h"

namespace kestrune {

// ---- host references (n >= 1 checked as "sample of empty logits") ----
std::int64_t sample_minp_reference(const float* x, std::int64_t n, float min_p, float t, std::uint64_t seed);
std::int64_t sample_topa_reference(const float* x, std::int64_t n, float top_a, float t, std::uint64_t seed);
std::int64_t sample_nsigma_reference(const float* x, std::int64_t n, float nsigma, float t, std::uint64_t seed);
std::int64_t sample_xtc_reference(const float* x, std::int64_t n, std::int64_t top_n, float probability, float t,
                                  std::uint64_t seed);

// The batched cpu flavours draw row r with the single-row reference and seeds[r] (the
// registration template's default).

// Device drivers: the rule samplers' entry points with RuleId::min_p, top_a, top_nsigma and xtc
// (drivers/rule_samplers.h).

}  // namespace kestrune
