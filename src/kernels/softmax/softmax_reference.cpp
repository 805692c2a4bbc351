// expf is deterministic, so the exponentials of the sum are kept in `out` and scaled in place:
// the same values as recomputing them for each output, at half the calls.
#include "kernels/softmax/softmax_reference.h"

#include <cmath>
#include <stdexcept>

namespace kestrune {

void softmax_reference(const float* x, std::int64_t x_size, float* out, int rows, int cols) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  if (x_size != static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(cols))
    throw std::invalid_argument("x.size() must equal rows * cols");

  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x + r * cols;
    float* dst = out + r * cols;
    float m = -INFINITY;
    for (int c = 0; c < cols; ++c)
      if (row[c] > m) m = row[c];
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
