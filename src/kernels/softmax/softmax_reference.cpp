// expf is deterministic, so the exponentials of the sum are kept in `out` and scaled in place:
// the same values as recomputing them for each output, at half the calls.
#include "kernels/softmax/softmax_reference.h"

#include <cmath>
#include <stdexcept>

namespace kestrune {

namespace {

// The row maximum with NaN skipped, in eight independent lanes so that the loop vectorises. The
// maximum does not depend on the order of comparisons (between 0 and -0 the lane order may pick
// either, and x - m, then expf, is the same for both).
float row_max(const float* __restrict__ row, int cols) {
  constexpr int kLanes = 8;
  float lane[kLanes];
  for (int k = 0; k < kLanes; ++k) lane[k] = -INFINITY;
  const int bulk = cols - cols % kLanes;
  for (int c = 0; c < bulk; c += kLanes)
    for (int k = 0; k < kLanes; ++k) lane[k] = row[c + k] > lane[k] ? row[c + k] : lane[k];
  float m = -INFINITY;
  for (int k = 0; k < kLanes; ++k)
    if (lane[k] > m) m = lane[k];
  for (int c = bulk; c < cols; ++c)
    if (row[c] > m) m = row[c];
  return m;
}

}  // namespace

void softmax_reference(const float* x, std::int64_t x_size, float* out, int rows, int cols) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  if (x_size != static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(cols))
    throw std::invalid_argument("x.size() must equal rows * cols");

  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    float* dst = out + r * cols;
    const float m = row_max(row, cols);
    float sum = 0.0f;
    for (int c = 0; c < cols; ++c) {
      dst[c] = expf(row[c] - m);
      sum += dst[c];
    }
    const float scale = 1.0f / sum;
    for (int c = 0; c < cols; ++c) dst[c] = scale * dst[c];
  }
}

}  // namespace kestrune
