#include "kernels/sampling/references/entropy_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kernels/sampling/checks.h"
#include "kernels/sampling/references/sampling_reference.h"
#include "kernels/sampling/tails/weighted_row.h"
#include "kernels/selection/primitives.h"

namespace kestrune {

namespace {

using namespace sampling;

void check_row(std::int64_t n, const char* name, float param, float t) {
  require_logits(n);
  if (!(param > 0.0f && param <= 1.0f)) throw std::invalid_argument(std::string(name) + " must be in (0, 1]");
  require(t > 0.0f, "temperature must be > 0");
}

// v_{o_j} - vmax in double.
double shifted(const WeightedRow& r, std::int64_t j) {
  return static_cast<double>(r.v[r.order[j]]) - static_cast<double>(r.vmax);
}

// The seeded draw over the leading run [0, c) with its single-precision mass.
std::int64_t draw_prefix(const WeightedRow& r, std::int64_t c, std::uint64_t seed) {
  float mass = 0.0f;
  for (std::int64_t j = 0; j < c; ++j) mass += r.e[j];
  return draw_run(r, 0, c, mass, seed);
}

// T = sum of e_j and E = sum of (v_j - vmax) * e_j over the row, in double in order. A weight of 0
// adds nothing to E: that is the limit of d * exp(d) as d -> -inf, and it keeps a -inf logit
// (d = -inf, e = 0) from making the entropy NaN.
struct EntropySums {
  double T = 0.0;
  double E = 0.0;
};

EntropySums entropy_sums(const WeightedRow& r) {
  EntropySums s;
  for (std::size_t j = 0; j < r.e.size(); ++j) {
    const double e = r.e[j];
    s.T += e;
    if (e != 0.0) s.E += shifted(r, static_cast<std::int64_t>(j)) * e;
  }
  return s;
}

}  // namespace

std::int64_t sample_eta_reference(const float* x, std::int64_t n, float eta, float t, std::uint64_t seed) {
  check_row(n, "eta", eta, t);
  const WeightedRow r = weighted_row(x, n, t);
  const EntropySums s = entropy_sums(r);
  // The floor is eta * e^-H (at most eta), as a probability.
  const double epsilon = std::min(1.0, std::exp(-(std::log(s.T) - s.E / s.T)));
  const double floor = epsilon * static_cast<double>(eta);
  std::int64_t c = 0;
  while (c < n && !(floor > static_cast<double>(r.e[c]) / s.T)) ++c;
  return draw_prefix(r, std::max<std::int64_t>(c, 1), seed);
}

std::int64_t sample_typical_reference(const float* x, std::int64_t n, float typical, float t, std::uint64_t seed) {
  check_row(n, "typical", typical, t);
  const WeightedRow r = weighted_row(x, n, t);
  const EntropySums s = entropy_sums(r);
  const double o = s.E / s.T;
  const auto distance = [&](std::int64_t j) { return std::fabs(shifted(r, j) - o); };

  std::int64_t g = 0;
  double best = distance(0);
  for (std::int64_t j = 1; j < n; ++j) {
    const double d = distance(j);
    if (d < best) {
      best = d;
      g = j;
    }
  }
  // Grow the window g..h towards the nearer neighbour (the left, more probable one on ties) until
  // it holds `typical` of the mass.
  std::int64_t h = g;
  double F = r.e[g];
  const double target_mass = static_cast<double>(typical) * s.T;
  while (target_mass > F) {
    const bool left = g > 0, right = h < n - 1;
    if (!left && !right) break;
    if (right && (!left || distance(h + 1) < distance(g - 1)))
      F += r.e[++h];
    else
      F += r.e[--g];
  }
  const double target = static_cast<double>(selection::seeded_draw(seed)) * F;
  double run = 0.0;
  for (std::int64_t j = g; j <= h; ++j) {
    run += r.e[j];
    if (run >= target) return r.order[j];
  }
  return r.order[h];
}

std::int64_t sample_tfs_reference(const float* x, std::int64_t n, float z, float t, std::uint64_t seed) {
  check_row(n, "z", z, t);
  const WeightedRow r = weighted_row(x, n, t);
  std::int64_t c = n;
  if (n >= 3) {
    double T = 0.0;
    for (float e : r.e) T += e;
    std::vector<float> p(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) p[j] = static_cast<float>(static_cast<double>(r.e[j]) / T);
    std::vector<float> d(static_cast<std::size_t>(n - 2));
    float D = 0.0f;
    for (std::int64_t j = 0; j + 2 < n; ++j) {
      d[j] = std::fabs(((p[j + 1] + p[j + 1]) - p[j]) - p[j + 2]);
      if (d[j] > D) D = d[j];
    }
    if (D > 0.0f) {
      const auto theta = static_cast<float>((1.0 - static_cast<double>(z)) * static_cast<double>(D));
      for (std::int64_t j = 0; j + 2 < n; ++j)
        if (theta > d[j]) {
          c = j + 2;
          break;
        }
    }
  }
  return draw_prefix(r, c, seed);
}

}  // namespace kestrune
