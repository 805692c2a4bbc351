// Softmax on float rows: launchers and the eight kernel instances (two paths, four block sizes).
#include "device/device.h"

#include "kernels/softmax/softmax_kernels.cuh"

namespace kestrune {

void launch_softmax_block(const float* in, float* out, int rows, int cols, int threads, cudaStream_t stream) {
  run_softmax_block(in, out, rows, cols, threads, stream);
}

void launch_softmax(const float* in, float* out, int rows, int cols, cudaStream_t stream) {
  run_softmax("softmax:f32", in, out, rows, cols, stream);
}

}  // namespace kestrune
