// Per-row int8 quantisation kernels: one block per row (grid-stride beyond the cap).
#include "device/device.h"

#include "device/reduce.h"
#include "kernels/quantize/quantize_math.h"
#include "kernels/quantize/quantize_rows.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

constexpr int kThreads = QuantizeRowsPolicy::threads;

// One row: its absmax, then each element quantised with the row's scale.
__device__ __forceinline__ void quantize_row(const float* x, std::int8_t* q, float* scale, int cols, float* slots) {
  float absmax = 0.0f;
  for (int c = threadIdx.x; c < cols; c += kThreads) absmax = fmaxf(absmax, fabsf(x[c]));
  absmax = device::block_max<kThreads>(absmax, slots);
  __syncthreads();  // the slots are reused by the next row's reduction
  const float s = quant::scale_from_absmax(absmax);
  const float inverse = 1.0f / s;
  for (int c = threadIdx.x; c < cols; c += kThreads) q[c] = quant::to_int8(__fmul_rn(inverse, x[c]));
  if (threadIdx.x == 0) *scale = s;
}

__global__ void __launch_bounds__(kThreads) quantize_rows_kernel(QuantizeRowsIo io, QuantizeRowsShape shape) {
  __shared__ float slots[kThreads / 32];
  for (std::int64_t r = blockIdx.x; r < shape.rows; r += gridDim.x) {
    const std::int64_t offset = r * shape.cols;
    quantize_row(io.x + offset, io.q + offset, io.scales + r, shape.cols, slots);
  }
}

// Three passes over each row: the sum of squares, the absmax of the normalised row, the
// quantisation. With `hold_row` the row lives in dynamic shared memory between passes (first x +
// residual, then the normalised values); each thread only touches its own columns there, so the
// passes need no barrier of their own. Without it every pass recomputes from global memory.
__global__ void __launch_bounds__(kThreads) rmsnorm_quantize_rows_kernel(QuantizeRowsIo io, const float* weight,
                                                                         float eps, QuantizeRowsShape shape,
                                                                         bool hold_row) {
  __shared__ float slots[kThreads / 32];
  KESTRUNE_DYNAMIC_SHARED(float, held);
  for (std::int64_t r = blockIdx.x; r < shape.rows; r += gridDim.x) {
    const std::int64_t offset = r * shape.cols;
    const float* x = io.x + offset;
    const float* residual = io.residual != nullptr ? io.residual + offset : nullptr;
    const auto input = [&](int c) { return residual != nullptr ? __fadd_rn(x[c], residual[c]) : x[c]; };

    float partial = 0.0f;
    for (int c = threadIdx.x; c < shape.cols; c += kThreads) {
      const float v = input(c);
      if (hold_row) held[c] = v;
      partial = __fadd_rn(partial, __fmul_rn(v, v));
    }
    const float sum = device::block_sum<kThreads>(partial, slots);
    __syncthreads();  // the slots are reused by the next reduction
    const float inv = __fdiv_rn(1.0f, __fsqrt_rn(__fadd_rn(__fdiv_rn(sum, static_cast<float>(shape.cols)), eps)));
    const auto normalised = [&](int c) { return __fmul_rn(__fmul_rn(hold_row ? held[c] : input(c), inv), weight[c]); };

    float absmax = 0.0f;
    for (int c = threadIdx.x; c < shape.cols; c += kThreads) {
      const float y = normalised(c);
      if (hold_row) held[c] = y;
      absmax = fmaxf(absmax, fabsf(y));
    }
    absmax = device::block_max<kThreads>(absmax, slots);
    __syncthreads();
    const float s = quant::scale_from_absmax(absmax);
    const float inverse = 1.0f / s;
    std::int8_t* q = io.q + offset;
    for (int c = threadIdx.x; c < shape.cols; c += kThreads)
      q[c] = quant::to_int8(__fmul_rn(inverse, hold_row ? held[c] : normalised(c)));
    if (threadIdx.x == 0) io.scales[r] = s;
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
  const std::int64_t shared = rmsnorm_quantize_rows_shared_bytes(shape.cols);
  device::launch(rmsnorm_quantize_rows_kernel, dim3(quantize_rows_blocks(shape.rows)), dim3(kThreads),
                 static_cast<std::size_t>(shared), stream, io, weight, eps, shape, shared > 0);
  cuda_check_launch("rmsnorm_quantize_rows kernel launch");
}

}  // namespace kestrune
