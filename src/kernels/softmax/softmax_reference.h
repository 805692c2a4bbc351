// Host reference of the row-wise softmax, single precision, rows in order: m = the row maximum
// (NaN values skipped), sum = sequential sum of expf(x - m) with the C library's expf,
// out = (1 / sum) * expf(x - m). Validates its sizes (std::invalid_argument) before writing.
#pragma once

#include <cstdint>

namespace kestrune {

void softmax_reference(const float* x, std::int64_t x_size, float* out, int rows, int cols);

}  // namespace kestrune
