// LayerNorm on float rows: launchers and the four block-size instances of the kernel.
#include "device/device.h"

#include "kernels/norms/norm_kernels.cuh"

namespace kestrune {

void launch_layernorm_block(const float* x, const float* weight, const float* bias, float* out, int rows, int cols,
                            float eps, int threads, cudaStream_t stream) {
  run_layernorm_block(x, weight, bias, out, rows, cols, eps, threads, stream);
}

void launch_layernorm(const float* x, const float* weight, const float* bias, float* out, int rows, int cols,
                      float eps, cudaStream_t stream) {
  run_layernorm("layernorm:f32", x, weight, bias, out, rows, cols, eps, stream);
}

}  // namespace kestrune
