// Eta's growth estimate (typical and tail-free grow by eight: their rules give no bound).
#include <algorithm>
#include <cmath>

#include "kernels/sampling/tails/entropy_tails.h"

namespace kestrune::sampling {

double eta_candidates_needed(double total, double sum_ed, double covered, int k, double eta) {
  double A = k;
  if (total > 0.0 && total - covered > 0.0) {
    const double epsilon = std::min(1.0, std::exp(-(std::log(total) - sum_ed / total)));
    A = std::ceil((total - covered) / (epsilon * eta * total)) + k;
  }
  return A + 1.0;
}

}  // namespace kestrune::sampling
