// Host launchers of RMSNorm and LayerNorm over a row-major [rows, cols] matrix, one thread block
// per row. `x`, `residual` and `out` are float or bfloat16; `weight` and `bias` are always float.
// Sums run in float with a fixed tree order (device/reduce.h) and the scale is the hardware
// approximate reciprocal square root, so results agree with the host references within a few
// float ulps (plus bfloat16 rounding of the output), not bit for bit. `out` may be `x` itself (or
// `residual`): each element is read before it is written by the same thread; such a call launches
// with 256 threads and is not tuned. rows < 1 or cols < 1 enqueues nothing.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime_api.h>

namespace kestrune {

// Choose the block size (tuned per shape outside capture, 256 under capture) and launch.
void launch_rmsnorm(const float* x, const float* residual, const float* weight, float* out, int rows, int cols,
                    float eps, cudaStream_t stream);
void launch_rmsnorm(const __nv_bfloat16* x, const __nv_bfloat16* residual, const float* weight, __nv_bfloat16* out,
                    int rows, int cols, float eps, cudaStream_t stream);
void launch_layernorm(const float* x, const float* weight, const float* bias, float* out, int rows, int cols,
                      float eps, cudaStream_t stream);
void launch_layernorm(const __nv_bfloat16* x, const float* weight, const float* bias, __nv_bfloat16* out, int rows,
                      int cols, float eps, cudaStream_t stream);

// Launch with `threads` per block (128, 512 or 1024 as given, anything else 256), no checks of
// the sizes; rows >= 1 and cols >= 1.
void launch_rmsnorm_block(const float* x, const float* residual, const float* weight, float* out, int rows, int cols,
                          float eps, int threads, cudaStream_t stream);
void launch_rmsnorm_block(const __nv_bfloat16* x, const __nv_bfloat16* residual, const float* weight,
                          __nv_bfloat16* out, int rows, int cols, float eps, int threads, cudaStream_t stream);
void launch_layernorm_block(const float* x, const float* weight, const float* bias, float* out, int rows, int cols,
                            float eps, int threads, cudaStream_t stream);
void launch_layernorm_block(const __nv_bfloat16* x, const float* weight, const float* bias, __nv_bfloat16* out,
                            int rows, int cols, float eps, int threads, cudaStream_t stream);

}  // namespace kestrune
