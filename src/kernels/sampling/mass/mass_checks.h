// Argument checks of the mass-filter and mirostat samplers on their single-precision values
// (std::invalid_argument, the Python layer's messages; NaN fails every check), and the row
// spread that top-nsigma keeps around.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "runtime/require.h"

namespace kestrune::sampling {

inline void check_nonempty(std::int64_t n) { require_logits(n); }
inline void check_temperature_arg(float t) { require(t > 0.0f, "temperature must be > 0"); }
inline void check_min_p(float v) { require(v > 0.0f && v <= 1.0f, "min_p must be in (0, 1]"); }
inline void check_top_a(float v) { require(v > 0.0f && v <= 1.0f, "top_a must be in (0, 1]"); }
inline void check_nsigma(float v) { require(v > 0.0f, "nsigma must be > 0"); }
inline void check_top_n(std::int64_t v) { require(v >= 0, "top_n must be >= 0"); }
inline void check_probability(float v) { require(v >= 0.0f && v <= 1.0f, "probability must be in [0, 1]"); }
inline void check_tau(float v) { require(v > 0.0f, "tau must be > 0"); }
inline void check_eta(float v) { require(v > 0.0f, "eta must be > 0"); }
inline void check_mu(float v) { require(std::isfinite(v), "mu must be finite"); }

// XTC's second random stream: the exclusion draw u1 uses the row's seed xor this constant.
inline constexpr std::uint64_t kXtcSeedMask = 0x58544300ull;

// Mean and population deviation of the scores' distances d = v - vmax below the maximum, from
// their sums over n scores (double). A variance that cancellation leaves below zero (a flat row)
// or that infinite sums leave NaN (a -inf score) counts as no spread, so sigma is never NaN.
struct RowSpread {
  double mean;
  double sigma;
};

inline RowSpread row_spread(double sum_d, double sum_d2, double n) {
  const double mean = sum_d / n;
  const double var = sum_d2 / n - mean * mean;
  return RowSpread{mean, std::sqrt(var > 0.0 ? var : 0.0)};
}

// nsigma * sigma, 0 without spread: an infinite nsigma on a flat row keeps the row instead of
// turning the threshold into NaN.
inline double spread_width(double sigma, double nsigma) { return sigma > 0.0 ? nsigma * sigma : 0.0; }

}  // namespace kestrune::sampling
