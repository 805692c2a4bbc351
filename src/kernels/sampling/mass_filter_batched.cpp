// Batched device drivers of min-p, top-a, top-nsigma and XTC: groups of at most 32 rows through
// the batched sampling driver with the sampler's mode.
#include <algorithm>

#include "kernels/sampling/batched.h"
#include "kernels/sampling/mass_checks.h"
#include "kernels/sampling/mass_filter.h"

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

void run_groups(const float* logits, int rows, int n, SamplerParams params, float t, const std::uint64_t* seeds,
                std::int64_t* tokens, cudaStream_t stream, int mode) {
  for (int first = 0; first < rows; first += kBatchGroupRows)
    run_batched_sampling(logits + static_cast<std::int64_t>(first) * n, std::min(kBatchGroupRows, rows - first), n,
                         params, t, seeds + first, tokens + first, stream, mode);
}

}  // namespace

void launch_sample_minp_batched(const float* logits, int rows, int n, float min_p, float t,
                                const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_min_p(min_p); }, t, seed_count)) return;
  run_groups(logits, rows, n, SamplerParams{min_p, 0.0f}, t, seeds, tokens, stream, 1);
}

void launch_sample_topa_batched(const float* logits, int rows, int n, float top_a, float t,
                                const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_top_a(top_a); }, t, seed_count)) return;
  run_groups(logits, rows, n, SamplerParams{top_a, 0.0f}, t, seeds, tokens, stream, 4);
}

void launch_sample_nsigma_batched(const float* logits, int rows, int n, float nsigma, float t,
                                  const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                  cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_nsigma(nsigma); }, t, seed_count)) return;
  run_groups(logits, rows, n, SamplerParams{nsigma, 0.0f, n}, t, seeds, tokens, stream, 5);
}

void launch_sample_xtc_batched(const float* logits, int rows, int n, std::int64_t top_n, float probability, float t,
                               const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                               cudaStream_t stream) {
  if (!check_batch(rows, n, [&] { check_top_n(top_n), check_probability(probability); }, t, seed_count)) return;
  // No switch to min-p here: without an exclusion the tail runs with m = 0.
  const int capped = static_cast<int>(std::min<std::int64_t>(top_n, n));
  run_groups(logits, rows, n, SamplerParams{probability, 0.0f, capped}, t, seeds, tokens, stream, 7);
}

}  // namespace kestrune
