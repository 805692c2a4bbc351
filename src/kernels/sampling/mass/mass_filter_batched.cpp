// Batched device drivers of min-p, top-a, top-nsigma and XTC: groups of at most 32 rows through
// the batched sampling driver with the sampler's rule.
#include <algorithm>

#include "kernels/sampling/drivers/batched.h"
#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/mass/mass_filter.h"

namespace kestrune {

using namespace sampling;

namespace {

// The checks of every batched driver around the sampler's own; false when there are no rows.
template <class CheckParam>
bool check_batch(int rows, int n, CheckParam&& check_param, float t, std::int64_t seed_count) {
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return false;
  check_nonempty(n);
  check_param();
  check_temperature_arg(t);
  require(seed_count == rows, "seeds must have one entry per row");
  return true;
}

}  // namespace

void launch_sample_minp_batched(const float* logits, int rows, int n, float min_p, float t,
                                const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_min_p(min_p); }, t, seed_count)) return;
  run_batched_sampling(logits, rows, n, SamplerParams{.threshold = min_p}, t, seeds, tokens, stream, BatchedRule::min_p);
}

void launch_sample_topa_batched(const float* logits, int rows, int n, float top_a, float t,
                                const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_top_a(top_a); }, t, seed_count)) return;
  run_batched_sampling(logits, rows, n, SamplerParams{.threshold = top_a}, t, seeds, tokens, stream, BatchedRule::top_a);
}

void launch_sample_nsigma_batched(const float* logits, int rows, int n, float nsigma, float t,
                                  const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                  cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_nsigma(nsigma); }, t, seed_count)) return;
  run_batched_sampling(logits, rows, n, SamplerParams{.threshold = nsigma, .row_length = n}, t, seeds, tokens, stream,
                       BatchedRule::top_nsigma);
}

void launch_sample_xtc_batched(const float* logits, int rows, int n, std::int64_t top_n, float probability, float t,
                               const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                               cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_top_n(top_n), check_probability(probability); }, t, seed_count)) return;
  // No switch to min-p here: without an exclusion the tail runs with m = 0.
  const int capped = static_cast<int>(std::min<std::int64_t>(top_n, n));
  run_batched_sampling(logits, rows, n, SamplerParams{.threshold = probability, .top_n = capped}, t, seeds, tokens,
                       stream, BatchedRule::xtc);
}

}  // namespace kestrune
