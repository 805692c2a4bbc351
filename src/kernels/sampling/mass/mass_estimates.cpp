// The growth estimates of the keep rules (min-p, top-a, top-nsigma, mirostat): the candidates an
// uncovered row will need from its total, its covered mass and the rule's threshold weight.
#include <cmath>

#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/tails/mass_tails.h"

namespace kestrune::sampling {

double keep_estimate(double T, double C, double w, int k) {
  if (!(T > 0.0) || !(T - C > 0.0)) return k + 1.0;
  return std::ceil((T - C) / w) + k + 1.0;  // w = 0 keeps every weight: an infinite estimate takes the row
}

double topa_threshold(double top_a, double T) { return top_a / T; }

double nsigma_threshold(double sum_d, double sum_d2, double n, double nsigma) {
  const RowSpread s = row_spread(sum_d, sum_d2, n);
  return std::exp(s.mean - spread_width(s.sigma, nsigma));
}

}  // namespace kestrune::sampling
