// Single-row and batched drivers of eta, typical and tail-free sampling: the keep driver (single
// row) and the batched sampling driver (modes 2, 3, 6) with these samplers' serial tails. A tail
// that draws nothing reports its covered mass; k then grows by eight (or, for eta, by the
// estimate of the kept tokens left) up to n.
#include "kernels/sampling/entropy/entropy_samplers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/sampling/drivers/batched.h"
#include "kernels/sampling/checks.h"
#include "kernels/sampling/tails/entropy_tails.h"
#include "kernels/sampling/drivers/keep_driver.h"
#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/selection_state.h"

namespace kestrune {

using namespace selection;
using namespace sampling;

namespace {

void check_arguments(int n, const char* name, float param, float t) {
  require_logits(n);
  if (!(param > 0.0f && param <= 1.0f)) throw std::invalid_argument(std::string(name) + " must be in (0, 1]");
  require(t > 0.0f, "temperature must be > 0");
}

constexpr Wording kEtaWording[] = {{Step::totals_readback, "eta mass readback failed"}};
const StepMessages kEtaMessages{OperationName{"eta", "eta", kEtaWording}};
const StepMessages kTypicalMessages{OperationName{"typical", "typical"}};
const StepMessages kTfsMessages{OperationName{"tfs", "tfs"}};

using SerialTail = void (*)(const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                            std::int32_t* token, int k, int n, float param, std::uint64_t seed, cudaStream_t stream);

KeepSampler keep_sampler(MassStage stage, int n, float param, std::uint64_t seed, SerialTail tail,
                         cudaStream_t stream) {
  return KeepSampler{stage, std::min(n, kSortTile),
                     [=](const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                         std::int32_t* token, int k) { tail(sorted, weights, state, token, k, n, param, seed, stream); },
                     nullptr};
}

void sample_batched(const float* logits, int rows, int n, const char* name, float param, float t,
                    const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens, BatchedRule rule,
                    cudaStream_t stream) {
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return;
  check_arguments(n, name, param, t);
  require(seed_count == rows, "seeds must have one entry per row");
  run_batched_sampling(logits, rows, n, SamplerParams{.threshold = param}, t, seeds, tokens, stream, rule);
}

}  // namespace

namespace sampling {

double eta_candidates_needed(double total, double sum_ed, double covered, int k, double eta) {
  double A = k;
  if (total > 0.0 && total - covered > 0.0) {
    const double epsilon = std::min(1.0, std::exp(-(std::log(total) - sum_ed / total)));
    A = std::ceil((total - covered) / (epsilon * eta * total)) + k;
  }
  return A + 1.0;
}

double eta_estimate(const RowStats& row, int k, const SamplerParams& params) {
  return eta_candidates_needed(row.total, row.sum_ed, row.cum, k, params.threshold);
}

}  // namespace sampling

std::int32_t launch_sample_eta(const float* logits, int n, float eta, float t, std::uint64_t seed,
                               cudaStream_t stream) {
  check_arguments(n, "eta", eta, t);
  KeepSampler sampler = keep_sampler(MassStage::stats, n, eta, seed, enqueue_eta_serial, stream);
  sampler.estimate = [eta](const RowMass& row, int k) {
    return eta_candidates_needed(row.total, row.sum_ed, row.covered, k, eta);
  };
  return run_keep_sampler(logits, n, 1.0f / t, sampler, kEtaMessages, stream).token;
}

std::int32_t launch_sample_typical(const float* logits, int n, float typical, float t, std::uint64_t seed,
                                   cudaStream_t stream) {
  check_arguments(n, "typical", typical, t);
  return run_keep_sampler(logits, n, 1.0f / t,
                          keep_sampler(MassStage::stats, n, typical, seed, enqueue_typical_serial, stream),
                          kTypicalMessages, stream)
      .token;
}

std::int32_t launch_sample_tfs(const float* logits, int n, float z, float t, std::uint64_t seed, cudaStream_t stream) {
  check_arguments(n, "z", z, t);
  return run_keep_sampler(logits, n, 1.0f / t, keep_sampler(MassStage::none, n, z, seed, enqueue_tfs_serial, stream),
                          kTfsMessages, stream)
      .token;
}

void launch_sample_eta_batched(const float* logits, int rows, int n, float eta, float t, const std::uint64_t* seeds,
                               std::int64_t seed_count, std::int64_t* tokens, cudaStream_t stream) {
  sample_batched(logits, rows, n, "eta", eta, t, seeds, seed_count, tokens, BatchedRule::eta, stream);
}

void launch_sample_typical_batched(const float* logits, int rows, int n, float typical, float t,
                                   const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                   cudaStream_t stream) {
  sample_batched(logits, rows, n, "typical", typical, t, seeds, seed_count, tokens, BatchedRule::typical, stream);
}

void launch_sample_tfs_batched(const float* logits, int rows, int n, float z, float t, const std::uint64_t* seeds,
                               std::int64_t seed_count, std::int64_t* tokens, cudaStream_t stream) {
  sample_batched(logits, rows, n, "z", z, t, seeds, seed_count, tokens, BatchedRule::tail_free, stream);
}

}  // namespace kestrune
