// The row sums are sequential by definition, so rows are walked four at a time: four independent
// addition chains hide the adder's latency without changing any row's order of summation.
#include "kernels/norms/norm_reference.h"

#include <cmath>
#include <stdexcept>

namespace kestrune {

namespace {

constexpr int kLanes = 4;

void check_rows_cols(int rows, int cols) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
}

bool size_matches(std::int64_t size, int rows, int cols) {
  return size == static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(cols);
}

// Sequential sums over columns of `k` rows at once: sums[i] = f(row i, column 0) + f(..., 1) + ...
template <int K, class F>
inline void row_sums(int cols, float (&sums)[kLanes], F f) {
  for (int i = 0; i < K; ++i) sums[i] = 0.0f;
  for (int c = 0; c < cols; ++c)
    for (int i = 0; i < K; ++i) sums[i] += f(i, c);
}

// Runs `group(first_row, K)` over the rows in groups of kLanes, then one at a time.
template <class G>
inline void by_groups(int rows, G group) {
  int r = 0;
  for (; r + kLanes <= rows; r += kLanes) group.template operator()<kLanes>(r);
  for (; r < rows; ++r) group.template operator()<1>(r);
}

}  // namespace

void rmsnorm_reference(const float* x, std::int64_t x_size, const float* residual, std::int64_t residual_size,
                       const float* weight, std::int64_t weight_size, float* out, int rows, int cols, float eps) {
  check_rows_cols(rows, cols);
  if (!size_matches(x_size, rows, cols) || (residual != nullptr && !size_matches(residual_size, rows, cols)))
    throw std::invalid_argument("x.size() must equal rows * cols");
  if (weight_size != cols) throw std::invalid_argument("weight.size() must equal cols");

  const std::int64_t n = cols;
  by_groups(rows, [&]<int K>(int r0) {
    const float* xs = x + r0 * n;
    const float* rs = residual == nullptr ? nullptr : residual + r0 * n;
    float sums[kLanes];
    if (rs == nullptr) {
      row_sums<K>(cols, sums, [&](int i, int c) { const float v = xs[i * n + c]; return v * v; });
    } else {
      row_sums<K>(cols, sums, [&](int i, int c) { const float v = xs[i * n + c] + rs[i * n + c]; return v * v; });
    }
    for (int i = 0; i < K; ++i) {
      const float s = sqrtf(sums[i] / static_cast<float>(cols) + eps);
      const float scale = 1.0f / s;
      const float* xi = xs + i * n;
      const float* ri = rs == nullptr ? nullptr : rs + i * n;
      float* oi = out + (r0 + i) * n;
      if (ri == nullptr) {
        for (int c = 0; c < cols; ++c) oi[c] = (xi[c] * scale) * weight[c];
      } else {
        for (int c = 0; c < cols; ++c) oi[c] = ((xi[c] + ri[c]) * scale) * weight[c];
      }
    }
  });
}

void layernorm_reference(const float* x, std::int64_t x_size, const float* weight, std::int64_t weight_size,
                         const float* bias, std::int64_t bias_size, float* out, int rows, int cols, float eps) {
  check_rows_cols(rows, cols);
  if (!size_matches(x_size, rows, cols)) throw std::invalid_argument("x.size() must equal rows * cols");
  if (weight_size != cols || bias_size != cols) throw std::invalid_argument("weight and bias must have length cols");

  const std::int64_t n = cols;
  by_groups(rows, [&]<int K>(int r0) {
    const float* xs = x + r0 * n;
    float mean[kLanes];
    float var[kLanes];
    row_sums<K>(cols, mean, [&](int i, int c) { return xs[i * n + c]; });
    for (int i = 0; i < K; ++i) mean[i] = mean[i] / static_cast<float>(cols);
    row_sums<K>(cols, var, [&](int i, int c) { const float d = xs[i * n + c] - mean[i]; return d * d; });
    for (int i = 0; i < K; ++i) {
      const float scale = 1.0f / sqrtf(var[i] / static_cast<float>(cols) + eps);
      const float* xi = xs + i * n;
      float* oi = out + (r0 + i) * n;
      const float m = mean[i];
      for (int c = 0; c < cols; ++c) oi[c] = ((xi[c] - m) * scale) * weight[c] + bias[c];
    }
  });
}

}  // namespace kestrune
