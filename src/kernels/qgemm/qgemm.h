// Int8 GEMM/GEMV: y[i, j] = scaled(sum_p a[i, p] * b[j, p]) for row-major a [m, k] and b [n, k].
// The sum is an int32 accumulation that wraps modulo 2^32 as the hardware's does (exact while it
// fits, i.e. for |sum| < 2^31), converted to float rounding to nearest, then scaled by one
// separately rounded multiplication: float(acc) * (sa * sb) per tensor, (sa * sb[j]) * float(acc)
// per channel. Device results therefore equal the host references bit for bit.
//
// m = 1 runs a warp-per-column GEMV; larger products the tensor-core GEMM core (int8_gemm.h),
// whose tile configuration is measured once per (m, n, k, per-channel) outside graph captures
// (inside one: the pure per-shape choice). Skinny shapes split K when the stream's split
// workspace exists (created by the first such call outside a capture, never freed).
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

namespace kestrune {

// m, n, k >= 0 ("m, n, k must be >= 0") and m * n * k <= 2^38 ("qgemm operands too large").
void check_qgemm_dims(std::int64_t m, std::int64_t n, std::int64_t k);

void launch_qgemm(const std::int8_t* a, const std::int8_t* b, float* y, int m, int n, int k, float sa, float sb,
                  cudaStream_t stream);

// sb: n per-column scales (required, even for an empty product).
void launch_qgemm_perchannel(const std::int8_t* a, const std::int8_t* b, const float* sb, float* y, int m, int n,
                             int k, float sa, cudaStream_t stream);

}  // namespace kestrune
