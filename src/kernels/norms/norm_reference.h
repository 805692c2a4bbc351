// Host references of RMSNorm and LayerNorm: single precision, rows in order, every sum accumulated
// sequentially in column order with each step rounded as written. They validate their sizes
// (std::invalid_argument) before writing anything.
#pragma once

#include <cstdint>

namespace kestrune {

// out = ((x + r) * (1 / sqrtf(sum (x + r)^2 / cols + eps))) * weight; residual may be null (r = 0).
void rmsnorm_reference(const float* x, std::int64_t x_size, const float* residual, std::int64_t residual_size,
                       const float* weight, std::int64_t weight_size, float* out, int rows, int cols, float eps);

// out = ((x - mean) * (1 / sqrtf(var + eps))) * weight + bias, var the biased variance.
void layernorm_reference(const float* x, std::int64_t x_size, const float* weight, std::int64_t weight_size,
                         const float* bias, std::int64_t bias_size, float* out, int rows, int cols, float eps);

}  // namespace kestrune
