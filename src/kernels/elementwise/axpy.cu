// axpy and temperature scaling on float data.
#include "device/device.h"

#include "kernels/elementwise/elementwise.h"
#include "kernels/elementwise/elementwise_kernels.cuh"

namespace kestrune {
namespace {

// One fused multiply-add per element; no vector shape.
__global__ void __launch_bounds__(256) axpy_kernel(const float* __restrict__ x, float* __restrict__ y, float a,
                                                   float b, std::int64_t count) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  y[i] = fmaf(__ldg(x + i), a, b);
}

}  // namespace

void launch_axpy(const float* x, float* y, std::int64_t n, float a, float b, cudaStream_t stream) {
  if (n <= 0) return;
  launch_items(axpy_kernel, n, stream, x, y, a, b, n);
  cuda_check_launch("axpy kernel launch");
}

void launch_temperature(const float* in, float* out, std::int64_t n, float t, cudaStream_t stream) {
  run_unary(in, out, n, TemperatureOp{1.0f / t}, stream);
}

}  // namespace kestrune
