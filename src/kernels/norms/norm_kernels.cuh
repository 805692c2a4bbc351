// RMSNorm and LayerNorm kernels, one block of B threads per row. Thread t visits columns t, t + B,
// ... of its row; the row is re-read for each pass instead of being held, so any row length fits.
// Included by the norm .cu files, each of which instantiates one kernel for one element type.
#pragma once

#include "device/device.h"

#include <cstdint>

#include "device/elements.h"
#include "device/reduce.h"
#include "kernels/norms/block_size_tuner.h"
#include "kernels/norms/norms.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

using device::narrow;
using device::widen;

// x + residual at column c of a row, widened; a null residual reads as 0.
template <class T>
__device__ __forceinline__ float load_sum(const T* __restrict__ x, const T* __restrict__ residual, int c) {
  const float v = widen(__ldg(x + c));
  return residual == nullptr ? v : v + widen(__ldg(residual + c));
}

template <class T, int B>
__global__ void __launch_bounds__(B)
    rmsnorm_kernel(const T* __restrict__ x, const T* __restrict__ residual, const float* __restrict__ weight,
                   T* __restrict__ out, int cols, float eps) {
  __shared__ float slots[32];
  const std::int64_t base = static_cast<std::int64_t>(blockIdx.x) * cols;
  const T* xr = x + base;
  const T* rr = residual == nullptr ? nullptr : residual + base;
  T* outr = out + base;

  float ss = 0.0f;
  for (int c = threadIdx.x; c < cols; c += B) {
    const float v = load_sum(xr, rr, c);
    ss = fmaf(v, v, ss);
  }
  const float total = device::block_sum<B>(ss, slots);
  const float inv = rsqrtf(total / static_cast<float>(cols) + eps);
  for (int c = threadIdx.x; c < cols; c += B) {
    const float v = load_sum(xr, rr, c);
    outr[c] = narrow<T>(__ldg(weight + c) * (inv * v));
  }
}

template <class T, int B>
__global__ void __launch_bounds__(B)
    layernorm_kernel(const T* __restrict__ x, const float* __restrict__ weight, const float* __restrict__ bias,
                     T* __restrict__ out, int cols, float eps) {
  __shared__ float slots[32];
  const std::int64_t base = static_cast<std::int64_t>(blockIdx.x) * cols;
  const T* xr = x + base;
  T* outr = out + base;

  float sum = 0.0f;
  for (int c = threadIdx.x; c < cols; c += B) sum += widen(__ldg(xr + c));
  const float mean = device::block_sum<B>(sum, slots) / static_cast<float>(cols);
  __syncthreads();  // every thread has read slot 0 before the second reduction writes it

  float sq = 0.0f;
  for (int c = threadIdx.x; c < cols; c += B) {
    const float d = widen(__ldg(xr + c)) - mean;
    sq = fmaf(d, d, sq);
  }
  const float var = device::block_sum<B>(sq, slots) / static_cast<float>(cols);
  const float inv = rsqrtf(var + eps);
  for (int c = threadIdx.x; c < cols; c += B) {
    const float d = widen(__ldg(xr + c)) - mean;
    outr[c] = narrow<T>(fmaf(__ldg(weight + c), inv * d, __ldg(bias + c)));
  }
}

// Block-size dispatch shared by the float and bfloat16 launchers.
template <class T>
void run_rmsnorm_block(const T* x, const T* residual, const float* weight, T* out, int rows, int cols, float eps,
                       int threads, cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>(rows));
  with_block_size(threads, [&](auto b) {
    device::launch(rmsnorm_kernel<T, b.value>, grid, dim3(b.value), 0, stream, x, residual, weight, out, cols, eps);
  });
  cuda_check_launch("rmsnorm kernel launch");
}

template <class T>
void run_layernorm_block(const T* x, const float* weight, const float* bias, T* out, int rows, int cols, float eps,
                         int threads, cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>(rows));
  with_block_size(threads, [&](auto b) {
    device::launch(layernorm_kernel<T, b.value>, grid, dim3(b.value), 0, stream, x, weight, bias, out, cols, eps);
  });
  cuda_check_launch("layernorm kernel launch");
}

template <class T>
void run_rmsnorm(const char* tag, const T* x, const T* residual, const float* weight, T* out, int rows, int cols,
                 float eps, cudaStream_t stream) {
  if (rows < 1 || cols < 1) return;
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  const bool repeatable = !ranges_overlap(out, x, bytes) && !ranges_overlap(out, residual, bytes);
  const int threads = choose_block_size(
      tag, rows, cols,
      [&](int candidate) { launch_rmsnorm_block(x, residual, weight, out, rows, cols, eps, candidate, stream); },
      stream, 1, 1024, repeatable);
  launch_rmsnorm_block(x, residual, weight, out, rows, cols, eps, threads, stream);
}

template <class T>
void run_layernorm(const char* tag, const T* x, const float* weight, const float* bias, T* out, int rows, int cols,
                   float eps, cudaStream_t stream) {
  if (rows < 1 || cols < 1) return;
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  const int threads = choose_block_size(
      tag, rows, cols,
      [&](int candidate) { launch_layernorm_block(x, weight, bias, out, rows, cols, eps, candidate, stream); },
      stream, 1, 1024, !ranges_overlap(out, x, bytes));
  launch_layernorm_block(x, weight, bias, out, rows, cols, eps, threads, stream);
}

}  // namespace
}  // namespace kestrune
