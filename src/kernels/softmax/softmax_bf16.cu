// Softmax on bfloat16 rows: launchers and the eight kernel instances (two paths, four block sizes).
#include "device/device.h"

#include "kernels/softmax/softmax_kernels.cuh"

namespace kestrune {

void launch_softmax_block(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols, int threads,
                          cudaStream_t stream) {
  run_softmax_block(in, out, rows, cols, threads, stream);
}

void launch_softmax(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols, cudaStream_t stream) {
  run_softmax("softmax:bf16", in, out, rows, cols, stream);
}

}  // namespace kestrune
