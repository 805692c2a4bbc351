// RMSNorm on float rows: launchers and the four block-size instances of the kernel.
#include "device/device.h"

#include "kernels/norms/norm_kernels.cuh"

namespace kestrune {

void launch_rmsnorm_block(const float* x, const float* residual, const float* weight, float* out, int rows, int cols,
                          float eps, int threads, cudaStream_t stream) {
  run_rmsnorm_block(x, residual, weight, out, rows, cols, eps, threads, stream);
}

void launch_rmsnorm(const float* x, const float* residual, const float* weight, float* out, int rows, int cols,
                    float eps, cudaStream_t stream) {
  run_rmsnorm("rmsnorm:f32", x, residual, weight, out, rows, cols, eps, stream);
}

}  // namespace kestrune
