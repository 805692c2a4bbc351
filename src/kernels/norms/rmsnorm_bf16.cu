// RMSNorm on bfloat16 rows (float weight): launchers and the four block-size instances of the kernel.
#include "device/device.h"

#include "kernels/norms/norm_kernels.cuh"

namespace kestrune {

void launch_rmsnorm_block(const __nv_bfloat16* x, const __nv_bfloat16* residual, const float* weight,
                          __nv_bfloat16* out, int rows, int cols, float eps, int threads, cudaStream_t stream) {
  run_rmsnorm_block(x, residual, weight, out, rows, cols, eps, threads, stream);
}

void launch_rmsnorm(const __nv_bfloat16* x, const __nv_bfloat16* residual, const float* weight, __nv_bfloat16* out,
                    int rows, int cols, float eps, cudaStream_t stream) {
  run_rmsnorm("rmsnorm:bf16", x, residual, weight, out, rows, cols, eps, stream);
}

}  // namespace kestrune
