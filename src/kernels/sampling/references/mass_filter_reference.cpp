// Host references of the mass-filter samplers: a full ordering of the row, the sampler's keep
// rule over the ordered weights, and one seeded draw from the kept run.
#include <algorithm>
#include <cmath>

#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/mass/mass_filter.h"
#include "kernels/sampling/references/sampling_reference.h"
#include "kernels/sampling/tails/weighted_row.h"
#include "kernels/selection/primitives.h"

namespace kestrune {

using namespace sampling;

namespace sampling {

WeightedRow weighted_row(const float* x, std::int64_t n, float t) {
  WeightedRow r;
  r.v = scaled_row(x, n, t);
  r.order = sampling_order(r.v, n);
  r.vmax = r.v[r.order[0]];
  r.e.resize(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) r.e[j] = std::exp(r.v[r.order[j]] - r.vmax);
  return r;
}

std::int64_t draw_run(const WeightedRow& row, std::int64_t first, std::int64_t end, float mass, std::uint64_t seed) {
  const float target = selection::seeded_draw(seed) * mass;
  float run = 0.0f;
  for (std::int64_t j = first; j < end; ++j) {
    run += row.e[j];
    if (run >= target) return row.order[j];
  }
  return row.order[end - 1];
}

}  // namespace sampling

namespace {

// The kept run [0, c) with its single-precision mass; `stop(j)` ends it before position j.
// At least the first position is kept.
template <class Stop>
std::int64_t draw_leading_run(const WeightedRow& row, std::uint64_t seed, Stop&& stop) {
  const auto n = static_cast<std::int64_t>(row.e.size());
  std::int64_t c = 0;
  float mass = 0.0f;
  while (c < n && !stop(c)) mass += row.e[c++];
  if (c == 0) mass = row.e[c++];
  return draw_run(row, 0, c, mass, seed);
}

// The checks every single-row reference starts with: the row, then the parameter, then t.
template <class CheckParam>
void check_row_args(std::int64_t n, CheckParam&& check_param, float t) {
  check_nonempty(n);
  check_param();
  check_temperature_arg(t);
}

}  // namespace

std::int64_t sample_minp_reference(const float* x, std::int64_t n, float min_p, float t, std::uint64_t seed) {
  check_row_args(n, [&] { check_min_p(min_p); }, t);
  const WeightedRow row = weighted_row(x, n, t);
  return draw_leading_run(row, seed, [&](std::int64_t j) { return row.e[j] < min_p; });
}

std::int64_t sample_topa_reference(const float* x, std::int64_t n, float top_a, float t, std::uint64_t seed) {
  check_row_args(n, [&] { check_top_a(top_a); }, t);
  const WeightedRow row = weighted_row(x, n, t);
  double T = 0.0;
  for (float e : row.e) T += e;
  // p_j < top_a * p_max^2 with p_j = e_j / T and p_max = 1 / T.
  const double bound = static_cast<double>(top_a) / (T * T);
  return draw_leading_run(row, seed, [&](std::int64_t j) { return bound > static_cast<double>(row.e[j]) / T; });
}

std::int64_t sample_nsigma_reference(const float* x, std::int64_t n, float nsigma, float t, std::uint64_t seed) {
  check_row_args(n, [&] { check_nsigma(nsigma); }, t);
  const WeightedRow row = weighted_row(x, n, t);
  const double vmax = row.vmax;
  double sum_d = 0.0, sum_d2 = 0.0;
  for (std::int64_t i : row.order) {
    const double d = static_cast<double>(row.v[i]) - vmax;
    sum_d += d;
    sum_d2 += d * d;
  }
  const RowSpread s = row_spread(sum_d, sum_d2, static_cast<double>(n));
  // The mean scaled score minus nsigma deviations (not the maximum minus them).
  const double theta = vmax + s.mean - spread_width(s.sigma, nsigma);
  return draw_leading_run(row, seed,
                          [&](std::int64_t j) { return theta > static_cast<double>(row.v[row.order[j]]); });
}

std::int64_t sample_xtc_reference(const float* x, std::int64_t n, std::int64_t top_n, float probability, float t,
                                  std::uint64_t seed) {
  check_row_args(n, [&] { check_top_n(top_n), check_probability(probability); }, t);
  const WeightedRow row = weighted_row(x, n, t);
  const float u1 = selection::seeded_draw(seed ^ kXtcSeedMask);
  const std::int64_t m = probability > u1 ? std::min(n - 1, top_n) : 0;
  float mass = 0.0f;  // weights still relative to the whole row's maximum
  for (std::int64_t j = m; j < n; ++j) mass += row.e[j];
  return draw_run(row, m, n, mass, seed);
}

}  // namespace kestrune
