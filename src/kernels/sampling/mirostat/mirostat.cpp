// Mirostat: the host reference and the single-row and batched device drivers (the single-row
// driver with the mirostat rule: a total in every pass and the mirostat tail).
#include "kernels/sampling/mirostat/mirostat.h"

#include <algorithm>
#include <cmath>

#include "kernels/sampling/drivers/driver_common.h"
#include "kernels/sampling/drivers/single_row.h"
#include "kernels/selection/workspace.h"
#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/tails/weighted_row.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune {

using namespace sampling;

namespace {

void check_draw_args(std::int64_t n, float tau, float eta, float mu, float t) {
  check_nonempty(n);
  check_tau(tau);
  check_eta(eta);
  check_mu(mu);
  check_temperature_arg(t);
}

// Checks of the batched forms (before any row); false when there are no rows.
bool check_batch(int rows, int n, const float* mus, std::int64_t mu_count, float tau, float eta, float t,
                 std::int64_t seed_count) {
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return false;
  check_nonempty(n);
  check_tau(tau);
  check_eta(eta);
  check_temperature_arg(t);
  require(mu_count == rows, "mus must have one entry per row");
  for (int r = 0; r < rows; ++r) check_mu(mus[r]);
  require(seed_count == rows, "seeds must have one entry per row");
  return true;
}

// mu - ((log2 W - log2 e) - tau) * eta, one rounding per operation.
float corrected_mu(float mu, float tau, float eta, float W, float e) {
  const float surprise = std::log2(W) - std::log2(e);
  return mu - (surprise - tau) * eta;
}

}  // namespace

MirostatDraw sample_mirostat_reference(const float* x, std::int64_t n, float mu, float tau, float eta, float t,
                                       std::uint64_t seed) {
  check_draw_args(n, tau, eta, mu, t);
  const WeightedRow row = weighted_row(x, n, t);
  float W = 0.0f;
  for (float e : row.e) W += e;
  // Keep while h <= e_j: the scan stops at the first weight below h or at a NaN weight.
  const float h = std::exp2(-mu) * W;
  std::int64_t c = 0;
  float mass = 0.0f;
  while (c < n && h <= row.e[c]) mass += row.e[c++];
  if (c == 0) mass = row.e[c++];  // mu <= 0 can keep nothing: the most likely token alone
  const float target = selection::seeded_draw(seed) * mass;
  float run = 0.0f;
  std::int64_t j = 0;
  for (; j < c - 1; ++j) {
    run += row.e[j];
    if (run >= target) break;
  }
  return MirostatDraw{row.order[j], corrected_mu(mu, tau, eta, W, row.e[j])};
}

MirostatBatch sample_mirostat_batched_reference(const float* logits, std::int64_t size, int rows, int n,
                                                const float* mus, std::int64_t mu_count, float tau, float eta,
                                                float t, const std::int64_t* seeds, std::int64_t seed_count) {
  MirostatBatch out;
  if (!check_batch(rows, n, mus, mu_count, tau, eta, t, seed_count)) return out;
  require(size >= static_cast<std::int64_t>(rows) * n, "logits size must be at least rows * n");
  out.tokens.resize(static_cast<std::size_t>(rows));
  out.mus.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const MirostatDraw d = sample_mirostat_reference(logits + static_cast<std::int64_t>(r) * n, n, mus[r], tau, eta,
                                                     t, static_cast<std::uint64_t>(seeds[r]));
    out.tokens[r] = d.token;
    out.mus[r] = d.mu;
  }
  return out;
}

MirostatDraw launch_sample_mirostat(const float* x, int n, float mu, float tau, float eta, float t,
                                    std::uint64_t seed, cudaStream_t stream) {
  const auto exclusive = selection::exclusive_workspace_use();  // until mu is read back
  const KeptToken drawn = sample_rule_row(sampler_rule(RuleId::mirostat), x, n,
                                          SamplerParams{.threshold = mu, .tau = tau, .learning_rate = eta}, t, seed,
                                          stream);
  // The pass that drew the token left the corrected mu in its covered_mass word.
  const float new_mu =
      read_back<selection::Word<float>>(&selection::header_of(drawn.state)->covered_mass, "mirostat mu readback failed")
          .value;
  return MirostatDraw{drawn.token, new_mu};
}

MirostatBatch launch_sample_mirostat_batched(const float* logits, int rows, int n, const float* mus,
                                             std::int64_t mu_count, float tau, float eta, float t,
                                             const std::uint64_t* seeds, std::int64_t seed_count,
                                             cudaStream_t stream) {
  MirostatBatch out;
  if (!check_batch(rows, n, mus, mu_count, tau, eta, t, seed_count)) return out;
  out.tokens.resize(static_cast<std::size_t>(rows));
  out.mus.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const MirostatDraw d =
        launch_sample_mirostat(logits + static_cast<std::int64_t>(r) * n, n, mus[r], tau, eta, t, seeds[r], stream);
    out.tokens[r] = d.token;
    out.mus[r] = d.mu;
  }
  return out;
}

}  // namespace kestrune
