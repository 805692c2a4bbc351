// Per-row int8 quantisation kernels: one block per row (grid-stride beyond the cap). The fused
// form reduces the sum of squares, then the absmax of the normalised row, and recomputes each
// normalised element for the quantising pass instead of holding the row.
#include "device/device.h"

#include "device/reduce.h"
#include "kernels/quantize/quantize_math.h"
#include "kernels/quantize/quantize_rows.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

constexpr int kThreads = QuantizeRowsPolicy::threads;

// The value quantised at column c: x itself, or the normalised element.
struct Plain {
  __device__ __forceinline__ float operator()(const float* x, const float* residual, int c) const { return x[c]; }
};

struct Normalised {
  const float* weight;
  float inv;
  __device__ __forceinline__ float operator()(const float* x, const float* residual, int c) const {
    const float v = residual != nullptr ? __fadd_rn(x[c], residual[c]) : x[c];
    return __fmul_rn(__fmul_rn(v, inv), weight[c]);
  }
};

template <class Value>
__device__ __forceinline__ void quantize_row(const float* x, const float* residual, std::int8_t* q, float* scale,
                                             int cols, Value value, float* slots) {
  float absmax = 0.0f;
  for (int c = threadIdx.x; c < cols; c += kThreads) absmax = fmaxf(absmax, fabsf(value(x, residual, c)));
  absmax = device::block_max<kThreads>(absmax, slots);
  __syncthreads();  // the slots are reused by the next reduction
  const float s = quant::scale_from_absmax(absmax);
  const float inverse = 1.0f / s;
  for (int c = threadIdx.x; c < cols; c += kThreads) q[c] = quant::to_int8(__fmul_rn(inverse, value(x, residual, c)));
  if (threadIdx.x == 0) *scale = s;
}

__global__ void __launch_bounds__(kThreads) quantize_rows_kernel(QuantizeRowsIo io, QuantizeRowsShape shape) {
  __shared__ float slots[kThreads / 32];
  for (std::int64_t r = blockIdx.x; r < shape.rows; r += gridDim.x) {
    const std::int64_t offset = r * shape.cols;
    quantize_row(io.x + offset, nullptr, io.q + offset, io.scales + r, shape.cols, Plain{}, slots);
  }
}

__global__ void __launch_bounds__(kThreads)
    rmsnorm_quantize_rows_kernel(QuantizeRowsIo io, const float* weight, float eps, QuantizeRowsShape shape) {
  __shared__ float slots[kThreads / 32];
  for (std::int64_t r = blockIdx.x; r < shape.rows; r += gridDim.x) {
    const std::int64_t offset = r * shape.cols;
    const float* x = io.x + offset;
    const float* residual = io.residual != nullptr ? io.residual + offset : nullptr;
    float partial = 0.0f;
    for (int c = threadIdx.x; c < shape.cols; c += kThreads) {
      const float v = residual != nullptr ? __fadd_rn(x[c], residual[c]) : x[c];
      partial = __fadd_rn(partial, __fmul_rn(v, v));
    }
    const float sum = device::block_sum<kThreads>(partial, slots);
    __syncthreads();
    const float inv = __fdiv_rn(1.0f, __fsqrt_rn(__fadd_rn(__fdiv_rn(sum, static_cast<float>(shape.cols)), eps)));
    quantize_row(x, residual, io.q + offset, io.scales + r, shape.cols, Normalised{weight, inv}, slots);
  }
}

}  // namespace

void launch_quantize_rows(const QuantizeRowsIo& io, const QuantizeRowsShape& shape, cudaStream_t stream) {
  if (quantize_rows_elements(shape) == 0) return;
  device::launch(quantize_rows_kernel, dim3(quantize_rows_blocks(shape.rows)), dim3(kThreads), 0, stream, io, shape);
  cuda_check_launch("quantize_rows kernel launch");
}

void launch_rmsnorm_quantize_rows(const QuantizeRowsIo& io, const float* weight, float eps,
                                  const QuantizeRowsShape& shape, cudaStream_t stream) {
  if (quantize_rows_elements(shape) == 0) return;
  device::launch(rmsnorm_quantize_rows_kernel, dim3(quantize_rows_blocks(shape.rows)), dim3(kThreads), 0, stream, io,
                 weight, eps, shape);
  cuda_check_launch("rmsnorm_quantize_rows kernel launch");
}

}  // namespace kestrune
