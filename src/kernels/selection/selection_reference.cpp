#include "kernels/selection/selection_reference.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "kernels/selection/primitives.h"

namespace kestrune {

std::int64_t argmax_reference(const float* x, std::int64_t n) {
  if (n <= 0) throw std::invalid_argument("argmax of empty vector");
  std::int64_t best = 0;
  for (std::int64_t i = 1; i < n; ++i)
    if (x[i] > x[best]) best = i;
  return best;
}

std::vector<std::int64_t> argmax_batched_reference(const float* x, std::int64_t size, int rows, int n) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (size < static_cast<std::int64_t>(rows) * n) throw std::invalid_argument("x size must be at least rows * n");
  std::vector<std::int64_t> out(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) out[r] = argmax_reference(x + static_cast<std::int64_t>(r) * n, n);
  return out;
}

Selection topk_reference(const float* x, std::int64_t n, std::int64_t k) {
  if (k < 0) throw std::invalid_argument("k must be >= 0");
  if (k > n) throw std::invalid_argument("k must not exceed x.size()");
  Selection out;
  out.values.reserve(static_cast<std::size_t>(k));
  out.indices.reserve(static_cast<std::size_t>(k));
  if (k == 0) return out;

  // Among numbers, every scan of the literal algorithm picks the largest untaken value with the
  // lowest index: the descending order of keys whose score merges -0.0 into +0.0.
  std::vector<std::uint64_t> keys;
  keys.reserve(static_cast<std::size_t>(n));
  bool any_nan = false;
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) {
      any_nan = true;
      continue;
    }
    keys.push_back(selection::make_key(x[i] == 0.0f ? 0.0f : x[i], i));
  }
  const auto m = static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(k), keys.size()));
  if (m < static_cast<std::ptrdiff_t>(keys.size())) {
    std::nth_element(keys.begin(), keys.begin() + m, keys.end(), std::greater<>());
    keys.resize(static_cast<std::size_t>(m));
  }
  std::sort(keys.begin(), keys.end(), std::greater<>());

  auto take = [&](std::int64_t i) {
    out.values.push_back(x[i]);
    out.indices.push_back(i);
  };
  if (!any_nan) {
    for (std::ptrdiff_t j = 0; j < m; ++j) take(selection::key_index(keys[j]));
    return out;
  }
  // A NaN is picked when it is the first untaken position (no comparison displaces it).
  std::vector<char> taken(static_cast<std::size_t>(n), 0);
  std::int64_t first = 0;
  std::size_t next = 0;
  for (std::int64_t step = 0; step < k; ++step) {
    while (taken[first]) ++first;
    const std::int64_t pick = std::isnan(x[first]) ? first : selection::key_index(keys[next++]);
    taken[pick] = 1;
    take(pick);
  }
  return out;
}

Selection topp_reference(const float* x, std::int64_t n, float p) {
  // The order of a shorter top-k is a prefix of a longer one, so the nucleus is found on growing
  // prefixes (usually the first) instead of sorting the whole row.
  std::int64_t k = std::min<std::int64_t>(n, 1024);
  float sum = 0.0f;
  std::size_t c = 0;
  for (;;) {
    Selection s = topk_reference(x, n, k);
    while (c < s.values.size()) {
      sum += s.values[c];
      ++c;
      if (sum >= p) {
        s.values.resize(c);
        s.indices.resize(c);
        return s;
      }
    }
    if (k == n) return s;
    k = std::min<std::int64_t>(n, k * 8);
  }
}

}  // namespace kestrune
