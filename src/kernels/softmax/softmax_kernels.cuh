// Softmax kernels, one block of B threads per row, and the launch logic shared by the float and
// bfloat16 units. Included only by softmax_f32.cu and softmax_bf16.cu.
#pragma once

#include "device/device.h"

#include <cstdint>

#include "device/elements.h"
#include "device/reduce.h"
#include "kernels/softmax/softmax.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

using device::narrow;
using device::widen;

constexpr float kLog2e = 1.442695f;

__device__ __forceinline__ float fast_exp(float d) { return device::fast_exp2(d * kLog2e); }

// Thread t holds columns t + k*B, k < 32; the host guarantees B * 32 >= cols.
template <class T, int B>
__global__ void __launch_bounds__(B) softmax_reg_kernel(const T* __restrict__ in, T* __restrict__ out, int cols) {
  constexpr int kSlots = SoftmaxPolicy::register_slots;
  __shared__ float maxima[32];
  __shared__ float sums[32];
  const std::int64_t base = static_cast<std::int64_t>(blockIdx.x) * cols;
  const T* row = in + base;
  T* dst = out + base;

  float v[kSlots];
  float m = -INFINITY;
KESTRUNE_UNROLL
  for (int k = 0; k < kSlots; ++k) {
    const int c = threadIdx.x + k * B;
    v[k] = c < cols ? widen(__ldg(row + c)) : -INFINITY;
    m = fmaxf(m, v[k]);
  }
  m = device::block_max<B>(m, maxima);

  float s = 0.0f;
KESTRUNE_UNROLL
  for (int k = 0; k < kSlots; ++k) {
    const int c = threadIdx.x + k * B;
    if (c < cols) {
      v[k] = fast_exp(v[k] - m);
      s += v[k];
    }
  }
  const float scale = 1.0f / device::block_sum<B>(s, sums);
KESTRUNE_UNROLL
  for (int k = 0; k < kSlots; ++k) {
    const int c = threadIdx.x + k * B;
    if (c < cols) dst[c] = narrow<T>(v[k] * scale);
  }
}

// Running maximum m and sum s of exp(x - m).
struct MaxSum {
  float m;
  float s;
};

__device__ __forceinline__ MaxSum shfl_down(MaxSum v, int offset) {
  return {__shfl_down_sync(device::kFullMask, v.m, offset), __shfl_down_sync(device::kFullMask, v.s, offset)};
}

// exp(m - top), with 1 when both are -infinity (an empty side of a merge).
__device__ __forceinline__ float rescale(float m, float top) {
  return m == -INFINITY && top == -INFINITY ? 1.0f : fast_exp(m - top);
}

struct MergeOp {
  __device__ __forceinline__ MaxSum operator()(MaxSum a, MaxSum b) const {
    const float top = fmaxf(a.m, b.m);
    return {top, fmaf(a.s, rescale(a.m, top), b.s * rescale(b.m, top))};
  }
};

struct PairSlots {
  float* m;
  float* s;
  __device__ __forceinline__ void put(int i, MaxSum v) const {
    m[i] = v.m;
    s[i] = v.s;
  }
  __device__ __forceinline__ MaxSum get(int i) const { return {m[i], s[i]}; }
};

template <class T, int B>
__global__ void __launch_bounds__(B) softmax_online_kernel(const T* __restrict__ in, T* __restrict__ out, int cols) {
  __shared__ float maxima[32];
  __shared__ float sums[32];
  const std::int64_t base = static_cast<std::int64_t>(blockIdx.x) * cols;
  const T* row = in + base;
  T* dst = out + base;

  // A -infinity value weighs exp(-inf) = 0 and is skipped: while the running maximum is still
  // -infinity too, exp(x - m) would be NaN and poison a row whose other values are finite.
  MaxSum acc{-INFINITY, 0.0f};
  for (int c = threadIdx.x; c < cols; c += B) {
    const float x = widen(__ldg(row + c));
    if (x > acc.m) {
      acc.s = acc.m == -INFINITY ? 1.0f : fmaf(acc.s, fast_exp(acc.m - x), 1.0f);
      acc.m = x;
    } else if (x != -INFINITY) {
      acc.s += fast_exp(x - acc.m);
    }
  }
  const MaxSum total =
      device::block_reduce<B>(acc, PairSlots{maxima, sums}, MergeOp{}, MaxSum{-INFINITY, 0.0f});
  const float scale = 1.0f / total.s;
  for (int c = threadIdx.x; c < cols; c += B) dst[c] = narrow<T>(scale * fast_exp(widen(__ldg(row + c)) - total.m));
}

template <class T, int B>
void launch_softmax_kernel(const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>(rows));
  if (softmax_path(cols) == SoftmaxPath::online)
    device::launch(softmax_online_kernel<T, B>, grid, dim3(B), 0, stream, in, out, cols);
  else
    device::launch(softmax_reg_kernel<T, B>, grid, dim3(B), 0, stream, in, out, cols);
}

template <class T>
void run_softmax_block(const T* in, T* out, int rows, int cols, int threads, cudaStream_t stream) {
  with_block_size(threads, [&](auto b) { launch_softmax_kernel<T, b.value>(in, out, rows, cols, stream); });
  cuda_check_launch("softmax kernel launch");
}

template <class T>
void run_softmax(const char* tag, const T* in, T* out, int rows, int cols, cudaStream_t stream) {
  if (rows <= 0 || cols <= 0) return;
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  const BlockRange range = softmax_block_range(cols);
  const int threads = choose_block_size(
      tag, rows, cols, [&](int candidate) { launch_softmax_block(in, out, rows, cols, candidate, stream); }, stream,
      range.lo, range.hi, !ranges_overlap(in, out, bytes));
  launch_softmax_block(in, out, rows, cols, threads, stream);
}

}  // namespace
}  // namespace kestrune
