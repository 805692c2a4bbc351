// Single-row device drivers of min-p, top-a, top-nsigma and XTC on the shared keep driver, and
// the growth estimates of the rules (shared with the batched modes).
#include <algorithm>
#include <cmath>

#include "kernels/sampling/drivers/keep_driver.h"
#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/mass/mass_filter.h"
#include "kernels/sampling/tails/mass_tails.h"
#include "kernels/selection/selection_state.h"

namespace kestrune {

using namespace sampling;

namespace sampling {

double keep_estimate(double T, double C, double w, int k) {
  if (!(T > 0.0) || !(T - C > 0.0)) return k + 1.0;
  return std::ceil((T - C) / w) + k + 1.0;  // w = 0 keeps every weight: an infinite estimate takes the row
}

double topa_threshold(double top_a, double T) { return top_a / T; }

double nsigma_threshold(double sum_d, double sum_d2, double n, double nsigma) {
  const RowSpread s = row_spread(sum_d, sum_d2, n);
  return std::exp(s.mean - spread_width(s.sigma, nsigma));
}

double minp_estimate(const RowStats& row, int k, const SamplerParams& params) {
  return keep_estimate(row.total, row.cum, params.threshold, k);
}

double topa_estimate(const RowStats& row, int k, const SamplerParams& params) {
  return keep_estimate(row.total, row.cum, topa_threshold(params.threshold, row.total), k);
}

double nsigma_estimate(const RowStats& row, int k, const SamplerParams& params) {
  return keep_estimate(row.total, row.cum, nsigma_threshold(row.sum_d, row.sum_d2, params.row_length, params.threshold), k);
}

}  // namespace sampling

namespace {

constexpr Wording kNsigmaWording[] = {{Step::totals_readback, "nsigma mass readback failed"}};
const StepMessages kMinpMessages{OperationName{"minp", "min-p"}};
const StepMessages kTopaMessages{OperationName{"top-a", "top-a"}};
const StepMessages kNsigmaMessages{OperationName{"nsigma", "nsigma", kNsigmaWording}};
const StepMessages kXtcMessages{OperationName{"xtc", "xtc"}};

int first_candidates(int n) { return std::min(n, selection::kSortTile); }

std::int32_t run_keep_rule(const float* x, int n, KeepRule rule, float param, MassStage stage, float t,
                           std::uint64_t seed, const StepMessages& messages,
                           std::function<double(const RowMass&, int)> estimate, cudaStream_t stream) {
  KeepSampler sampler{stage, first_candidates(n),
                      [&](const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                          std::int32_t* token, int k) {
                        enqueue_keep_serial(rule, sorted, weights, state, token, k, n, param, seed, stream);
                      },
                      std::move(estimate)};
  return run_keep_sampler(x, n, 1.0f / t, sampler, messages, stream).token;
}

}  // namespace

std::int32_t launch_sample_minp(const float* x, int n, float min_p, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  check_nonempty(n);
  check_min_p(min_p);
  check_temperature_arg(t);
  return run_keep_rule(x, n, KeepRule::minp, min_p, MassStage::none, t, seed, kMinpMessages,
                       [&](const RowMass& row, int k) { return keep_estimate(row.total, row.covered, min_p, k); },
                       stream);
}

std::int32_t launch_sample_topa(const float* x, int n, float top_a, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  check_nonempty(n);
  check_top_a(top_a);
  check_temperature_arg(t);
  return run_keep_rule(x, n, KeepRule::topa, top_a, MassStage::total, t, seed, kTopaMessages,
                       [&](const RowMass& row, int k) {
                         return keep_estimate(row.total, row.covered, topa_threshold(top_a, row.total), k);
                       },
                       stream);
}

std::int32_t launch_sample_nsigma(const float* x, int n, float nsigma, float t, std::uint64_t seed,
                                  cudaStream_t stream) {
  check_nonempty(n);
  check_nsigma(nsigma);
  check_temperature_arg(t);
  return run_keep_rule(x, n, KeepRule::nsigma, nsigma, MassStage::stats, t, seed, kNsigmaMessages,
                       [&](const RowMass& row, int k) {
                         const double w = nsigma_threshold(row.sum_d, row.sum_d2, n, nsigma);
                         return keep_estimate(row.total, row.covered, w, k);
                       },
                       stream);
}

std::int32_t launch_sample_xtc(const float* x, int n, std::int64_t top_n, float probability, float t,
                               std::uint64_t seed, cudaStream_t stream) {
  check_nonempty(n);
  check_top_n(top_n);
  check_probability(probability);
  check_temperature_arg(t);
  // Without an exclusion this path is min-p at 1e-9: weights below 1e-9 of the maximum are never drawn.
  if (top_n == 0 || probability == 0.0f) return launch_sample_minp(x, n, 1e-9f, t, seed, stream);
  const int capped = static_cast<int>(std::min<std::int64_t>(top_n, n));
  KeepSampler sampler{MassStage::none, n,
                      [&](const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                          std::int32_t* token, int k) {
                        enqueue_xtc_serial(sorted, weights, state, token, k, n, capped, probability, seed, stream);
                      },
                      nullptr};
  return run_keep_sampler(x, n, 1.0f / t, sampler, kXtcMessages, stream).token;
}

}  // namespace kestrune
