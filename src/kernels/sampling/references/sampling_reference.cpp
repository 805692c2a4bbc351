#include "kernels/sampling/references/sampling_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kernels/sampling/checks.h"
#include "kernels/sampling/score_limit.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_reference.h"

namespace kestrune {

using sampling::require;

namespace sampling {

std::vector<float> scaled_row(const float* x, std::int64_t n, float t) {
  const float s = 1.0f / t;
  if (std::vector<float> limit = limit_row_reference(x, n, s); !limit.empty()) return limit;
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[i] = x[i] * s;
  return v;
}

// The whole row in sampling order. Without NaNs it is a stable LSD radix sort (three 11-bit
// digits) of the complemented sortable score over ascending indices, which puts higher scores
// first and equal scores by lower index; -0.0 is merged into +0.0 first so the two tie. Rows
// with NaNs take the literal order of the top-k reference.
std::vector<std::int64_t> sampling_order(const std::vector<float>& v, std::int64_t n) {
  if (std::any_of(v.begin(), v.end(), [](float s) { return std::isnan(s); }))
    return topk_reference(v.data(), n, n).indices;
  constexpr int kDigitBits = 11;
  constexpr std::uint32_t kDigits = 1u << kDigitBits;
  std::vector<std::uint32_t> key(static_cast<std::size_t>(n)), key_tmp(key.size());
  std::vector<std::uint32_t> idx(key.size()), idx_tmp(key.size());
  for (std::int64_t i = 0; i < n; ++i) {
    key[i] = ~selection::sortable_score(v[i] == 0.0f ? 0.0f : v[i]);
    idx[i] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::int64_t> start(kDigits + 1);
  for (int shift = 0; shift < 32; shift += kDigitBits) {
    std::fill(start.begin(), start.end(), 0);
    for (std::uint32_t k : key) ++start[((k >> shift) & (kDigits - 1)) + 1];
    for (std::uint32_t d = 0; d < kDigits; ++d) start[d + 1] += start[d];
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t to = start[(key[i] >> shift) & (kDigits - 1)]++;
      key_tmp[to] = key[i];
      idx_tmp[to] = idx[i];
    }
    key.swap(key_tmp);
    idx.swap(idx_tmp);
  }
  return std::vector<std::int64_t>(idx.begin(), idx.end());
}

}  // namespace sampling

namespace {

using sampling::sampling_order;
using sampling::scaled_row;
using selection::seeded_draw;

struct OrderedRow {
  std::vector<std::int64_t> order;
  float vmax;
  float total;
};

float weight(const std::vector<float>& v, std::int64_t i, float vmax) { return std::exp(v[i] - vmax); }

// Candidates in sampling order with the row's normaliser: the sum of expf(v - vmax) over the
// whole row in that order.
OrderedRow ordered_with_total(const std::vector<float>& v, std::int64_t n) {
  OrderedRow r{sampling_order(v, n), 0.0f, 0.0f};
  r.vmax = v[r.order[0]];
  for (std::int64_t i : r.order) r.total += weight(v, i, r.vmax);
  return r;
}

// The seeded draw over the first c candidates of `order` whose weights sum to `mass`: the first
// whose running sum reaches u * mass, or the c-th when none does.
std::int64_t draw_from_prefix(const std::vector<float>& v, const std::vector<std::int64_t>& order, std::int64_t c,
                              float vmax, float mass, std::uint64_t seed) {
  const float threshold = seeded_draw(seed) * mass;
  float run = 0.0f;
  for (std::int64_t j = 0; j < c; ++j) {
    run += weight(v, order[j], vmax);
    if (run >= threshold) return order[j];
  }
  return order[c - 1];
}

}  // namespace

std::int64_t sample_topk_reference(const float* x, std::int64_t n, std::int64_t k, float t, std::uint64_t seed) {
  k = std::min(k, n);
  const std::vector<float> v = scaled_row(x, n, t);
  // A partial selection for few candidates, the radix order for many: the same order either way.
  std::vector<std::int64_t> order =
      k * 16 < n ? topk_reference(v.data(), n, k).indices : sampling_order(v, n);
  order.resize(static_cast<std::size_t>(k));
  const float vmax = v[order[0]];
  float sum = 0.0f;
  for (std::int64_t i : order) sum += weight(v, i, vmax);
  return draw_from_prefix(v, order, k, vmax, sum, seed);
}

std::int64_t sample_topp_reference(const float* x, std::int64_t n, float p, float t, std::uint64_t seed) {
  const std::vector<float> v = scaled_row(x, n, t);
  const OrderedRow r = ordered_with_total(v, n);
  const float target = r.total * p;
  float run = 0.0f;
  for (std::size_t i = 0; i < r.order.size(); ++i) {
    run += weight(v, r.order[i], r.vmax);
    if (target <= run) return draw_from_prefix(v, r.order, static_cast<std::int64_t>(i) + 1, r.vmax, run, seed);
  }
  // Only a NaN sum never reaches the target (the order is then the whole row): mass 0.
  return draw_from_prefix(v, r.order, n, r.vmax, 0.0f, seed);
}

void check_ragged_offsets(const RaggedIds& h, int rows, const char* name) {
  const std::string prefix(name);
  if (h.offset_count != static_cast<std::int64_t>(rows) + 1)
    throw std::invalid_argument(prefix + " offsets must have rows + 1 entries");
  if (h.offsets[0] != 0 || h.offsets[rows] != h.count)
    throw std::invalid_argument(prefix + " offsets must start at 0 and end at its length");
  for (int r = 1; r <= rows; ++r)
    if (h.offsets[r] < h.offsets[r - 1]) throw std::invalid_argument(prefix + " offsets must be non-decreasing");
}

std::vector<std::int64_t> decode_step_batched_reference(const float* logits, std::int64_t size, int rows, int n,
                                                        const RaggedIds& history, float penalty, float p, float t,
                                                        const std::int64_t* seeds, std::int64_t seed_count) {
  require(rows >= 0, "rows must be >= 0");
  require(seed_count == rows, "seeds must have one entry per row");
  require(size >= static_cast<std::int64_t>(rows) * n, "logits size must be at least rows * n");
  check_ragged_offsets(history, rows, "sampled_ids");
  require(penalty > 0.0f, "penalty must be > 0");
  std::vector<std::int64_t> tokens(static_cast<std::size_t>(rows));
  std::vector<float> row;
  for (int r = 0; r < rows; ++r) {
    for (std::int64_t j = history.offsets[r]; j < history.offsets[r + 1]; ++j)
      require(history.ids[j] >= 0 && history.ids[j] < n, "token id out of range");
    require_logits(n);
    require(p > 0.0f && p <= 1.0f, "p must be in (0, 1]");
    require(t > 0.0f, "temperature must be > 0");
    const float* x = logits + static_cast<std::int64_t>(r) * n;
    row.assign(x, x + n);
    // Each penalised value is computed from the unpenalised row, so a repeated id counts once.
    for (std::int64_t j = history.offsets[r]; j < history.offsets[r + 1]; ++j) {
      const std::int64_t id = history.ids[j];
      row[id] = x[id] > 0.0f ? x[id] / penalty : x[id] * penalty;
    }
    tokens[r] = sample_topp_reference(row.data(), n, p, t, static_cast<std::uint64_t>(seeds[r]));
  }
  return tokens;
}

}  // namespace kestrune
