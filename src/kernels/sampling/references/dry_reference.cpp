// Host reference of DRY sampling: the repeat scan into one record per token, the rewrite, and
// min-p at 1e-9 on the rewritten row.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "kernels/sampling/checks.h"
#include "kernels/sampling/dry/dry.h"
#include "kernels/sampling/dry/dry_scan.h"
#include "kernels/sampling/mass/mass_filter.h"

namespace kestrune {

using sampling::require;

namespace {

void check_ids(const std::int64_t* ids, std::int64_t m, std::int64_t n) {
  for (std::int64_t j = 0; j < m; ++j)
    require(ids[j] >= 0 && ids[j] < n, "token_ids values must be in [0, vocab)");
}

constexpr float kDryMinP = 1e-9f;

}  // namespace

void check_dry_parameters(int allowed_length, float multiplier) {
  require(allowed_length >= 1 && allowed_length <= kDryWindow, "allowed_length must be in [1, 64]");
  require(multiplier >= 1.0f, "multiplier must be >= 1");
}

std::vector<float> dry_rewrite_reference(const float* row, std::int64_t n, const std::int64_t* history,
                                         std::int64_t m, int allowed_length, float multiplier) {
  std::vector<int> records(static_cast<std::size_t>(n), 0);
  sampling::dry_scan(history, m, allowed_length, [&](std::int64_t token, int v) {
    int& r = records[static_cast<std::size_t>(token)];
    r = std::max(r, v);
  });
  std::vector<float> out(row, row + n);
  for (std::int64_t i = 0; i < n; ++i) out[i] = sampling::dry_rewrite(row[i], records[i], multiplier);
  return out;
}

std::int64_t sample_dry_reference(const float* row, std::int64_t n, const std::int64_t* history, std::int64_t m,
                                  int allowed_length, float multiplier, float t, std::uint64_t seed) {
  require_logits(n);
  check_dry_parameters(allowed_length, multiplier);
  require(t > 0.0f, "temperature must be > 0");
  check_ids(history, m, n);
  const std::vector<float> rewritten = dry_rewrite_reference(row, n, history, m, allowed_length, multiplier);
  return sample_minp_reference(rewritten.data(), n, kDryMinP, t, seed);
}

std::vector<std::int64_t> sample_dry_batched_reference(const float* logits, std::int64_t size, int rows, int n,
                                                       const RaggedIds& history, int allowed_length,
                                                       float multiplier, float t, const std::int64_t* seeds,
                                                       std::int64_t seed_count) {
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return {};
  require_logits(n);
  check_dry_parameters(allowed_length, multiplier);
  require(t > 0.0f, "temperature must be > 0");
  const std::int64_t* offsets = history.offsets;
  require(history.offset_count == static_cast<std::int64_t>(rows) + 1 && offsets[0] == 0 &&
              offsets[rows] == history.count,
          "token_ids offsets must have rows + 1 entries, start at 0 and end at the id count");
  for (int r = 1; r <= rows; ++r) require(offsets[r] >= offsets[r - 1], "token_ids offsets must be non-decreasing");
  check_ids(history.ids, history.count, n);
  require(size / rows >= n, "logits size must be at least rows * n");
  require(seed_count == rows, "seeds must have one entry per row");
  std::vector<std::int64_t> tokens(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const std::int64_t begin = offsets[r];
    const std::vector<float> rewritten =
        dry_rewrite_reference(logits + static_cast<std::int64_t>(r) * n, n, history.ids + begin,
                              offsets[r + 1] - begin, allowed_length, multiplier);
    tokens[r] = sample_minp_reference(rewritten.data(), n, kDryMinP, t, static_cast<std::uint64_t>(seeds[r]));
  }
  return tokens;
}

}  // namespace kestrune
