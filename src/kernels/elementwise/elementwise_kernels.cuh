// One-item-per-thread elementwise kernels in four shapes: one element (float or bfloat16), four
// floats (float4), four bfloat16 (ushort4) and eight bfloat16 (uint4). Inputs are read through the
// read-only path and must not overlap the output. A bfloat16 value is widened exactly, computed
// in float and narrowed round-to-nearest-even lane by lane, so every shape gives the same value
// for an element. The fixed lane loops are unrolled by nvcc, which keeps the lane arrays in
// registers. Included only by the elementwise .cu files, which instantiate what they use.
#pragma once

#include "device/device.h"

#include <type_traits>

#include "device/elements.h"
#include "kernels/elementwise/functors.h"
#include "kernels/elementwise/vector_plan.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

__device__ __forceinline__ std::int64_t global_item() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

using device::narrow;
using device::widen;

// bfloat16 vector words <-> their lanes as floats. A 32-bit word holds two values, the lower
// address in the low half.
__device__ __forceinline__ float widen_bits(unsigned bits) {
  return widen(__ushort_as_bfloat16(static_cast<unsigned short>(bits)));
}
__device__ __forceinline__ unsigned narrow_bits(float v) { return __bfloat16_as_ushort(narrow<__nv_bfloat16>(v)); }

__device__ __forceinline__ void unpack(const ushort4& w, float (&f)[4]) {
  f[0] = widen_bits(w.x);
  f[1] = widen_bits(w.y);
  f[2] = widen_bits(w.z);
  f[3] = widen_bits(w.w);
}
__device__ __forceinline__ ushort4 pack4(const float (&f)[4]) {
  return make_ushort4(static_cast<unsigned short>(narrow_bits(f[0])), static_cast<unsigned short>(narrow_bits(f[1])),
                      static_cast<unsigned short>(narrow_bits(f[2])), static_cast<unsigned short>(narrow_bits(f[3])));
}

__device__ __forceinline__ void unpack(const uint4& w, float (&f)[8]) {
  const unsigned words[4] = {w.x, w.y, w.z, w.w};
  for (int k = 0; k < 4; ++k) {
    f[2 * k] = widen_bits(words[k] & 0xffffu);
    f[2 * k + 1] = widen_bits(words[k] >> 16);
  }
}
__device__ __forceinline__ uint4 pack8(const float (&f)[8]) {
  unsigned words[4];
  for (int k = 0; k < 4; ++k) words[k] = narrow_bits(f[2 * k]) | (narrow_bits(f[2 * k + 1]) << 16);
  return make_uint4(words[0], words[1], words[2], words[3]);
}

// ---- unary ----

template <class Op, class T>
__global__ void __launch_bounds__(256) unary_f1_kernel(const T* __restrict__ in, T* __restrict__ out,
                                                       std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  out[i] = narrow<T>(op(widen(__ldg(in + i))));
}

template <class Op>
__global__ void __launch_bounds__(256) unary_f4_kernel(const float4* __restrict__ in, float4* __restrict__ out,
                                                       std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  const float4 v = __ldg(in + i);
  out[i] = make_float4(op(v.x), op(v.y), op(v.z), op(v.w));
}

template <class Op>
__global__ void __launch_bounds__(256) unary_b16x4_kernel(const ushort4* __restrict__ in, ushort4* __restrict__ out,
                                                          std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  float f[4];
  unpack(__ldg(in + i), f);
  for (int k = 0; k < 4; ++k) f[k] = op(f[k]);
  out[i] = pack4(f);
}

template <class Op>
__global__ void __launch_bounds__(256) unary_b16x8_kernel(const uint4* __restrict__ in, uint4* __restrict__ out,
                                                          std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  float f[8];
  unpack(__ldg(in + i), f);
  for (int k = 0; k < 8; ++k) f[k] = op(f[k]);
  out[i] = pack8(f);
}

// ---- binary ----

template <class Op, class T>
__global__ void __launch_bounds__(256) binary_f1_kernel(const T* __restrict__ a, const T* __restrict__ b,
                                                        T* __restrict__ out, std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  out[i] = narrow<T>(op(widen(__ldg(a + i)), widen(__ldg(b + i))));
}

template <class Op>
__global__ void __launch_bounds__(256) binary_f4_kernel(const float4* __restrict__ a, const float4* __restrict__ b,
                                                        float4* __restrict__ out, std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  const float4 u = __ldg(a + i);
  const float4 v = __ldg(b + i);
  out[i] = make_float4(op(u.x, v.x), op(u.y, v.y), op(u.z, v.z), op(u.w, v.w));
}

template <class Op>
__global__ void __launch_bounds__(256) binary_b16x4_kernel(const ushort4* __restrict__ a, const ushort4* __restrict__ b,
                                                           ushort4* __restrict__ out, std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  float fa[4], fb[4];
  unpack(__ldg(a + i), fa);
  unpack(__ldg(b + i), fb);
  for (int k = 0; k < 4; ++k) fa[k] = op(fa[k], fb[k]);
  out[i] = pack4(fa);
}

template <class Op>
__global__ void __launch_bounds__(256) binary_b16x8_kernel(const uint4* __restrict__ a, const uint4* __restrict__ b,
                                                           uint4* __restrict__ out, std::int64_t count, Op op) {
  const std::int64_t i = global_item();
  if (i >= count) return;
  float fa[8], fb[8];
  unpack(__ldg(a + i), fa);
  unpack(__ldg(b + i), fb);
  for (int k = 0; k < 8; ++k) fa[k] = op(fa[k], fb[k]);
  out[i] = pack8(fa);
}

// ---- launch helpers shared by the launchers ----

template <class V, class T>
inline const V* as(const T* p) { return reinterpret_cast<const V*>(p); }
template <class V, class T>
inline V* as(T* p) { return reinterpret_cast<V*>(p); }

template <class T>
inline T* advance(T* p, std::int64_t bytes) {
  using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(p) + bytes);
}

template <class Kernel, class... Args>
inline void launch_items(Kernel kernel, std::int64_t items, cudaStream_t stream, Args... args) {
  device::launch(kernel, dim3(grid_blocks(items)), dim3(ElementwisePolicy::threads), 0, stream, args...);
}

template <class Op>
void run_unary(const float* in, float* out, std::int64_t n, Op op, cudaStream_t s) {
  if (n <= 0) return;
  const VectorPlan p = plan_float(n, address_bits(in, out));
  if (p.shape == VectorShape::f4)
    launch_items(unary_f4_kernel<Op>, p.groups, s, as<float4>(in), as<float4>(out), p.groups, op);
  else
    launch_items(unary_f1_kernel<Op, float>, p.groups, s, in, out, p.groups, op);
  if (p.tail > 0)
    launch_items(unary_f1_kernel<Op, float>, p.tail, s, advance(in, p.tail_bytes), advance(out, p.tail_bytes),
                 p.tail, op);
  cuda_check_launch("elementwise kernel launch");
}

template <class Op>
void run_binary(const float* a, const float* b, float* out, std::int64_t n, Op op, cudaStream_t s) {
  if (n <= 0) return;
  const VectorPlan p = plan_float(n, address_bits(a, b, out));
  if (p.shape == VectorShape::f4)
    launch_items(binary_f4_kernel<Op>, p.groups, s, as<float4>(a), as<float4>(b), as<float4>(out), p.groups, op);
  else
    launch_items(binary_f1_kernel<Op, float>, p.groups, s, a, b, out, p.groups, op);
  if (p.tail > 0)
    launch_items(binary_f1_kernel<Op, float>, p.tail, s, advance(a, p.tail_bytes), advance(b, p.tail_bytes),
                 advance(out, p.tail_bytes), p.tail, op);
  cuda_check_launch("elementwise kernel launch");
}

template <class Op>
void run_unary_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, std::int64_t n, Op op, cudaStream_t s) {
  if (n <= 0) return;
  const VectorPlan p = plan_bf16(n, address_bits(in, out));
  switch (p.shape) {
    case VectorShape::b16x8:
      launch_items(unary_b16x8_kernel<Op>, p.groups, s, as<uint4>(in), as<uint4>(out), p.groups, op);
      break;
    case VectorShape::b16x4:
      launch_items(unary_b16x4_kernel<Op>, p.groups, s, as<ushort4>(in), as<ushort4>(out), p.groups, op);
      break;
    default:
      launch_items(unary_f1_kernel<Op, __nv_bfloat16>, p.groups, s, in, out, p.groups, op);
  }
  if (p.tail > 0)
    launch_items(unary_f1_kernel<Op, __nv_bfloat16>, p.tail, s, advance(in, p.tail_bytes),
                 advance(out, p.tail_bytes), p.tail, op);
  cuda_check_launch("elementwise bf16 kernel launch");
}

template <class Op>
void run_binary_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, std::int64_t n, Op op,
                     cudaStream_t s) {
  if (n <= 0) return;
  const VectorPlan p = plan_bf16(n, address_bits(a, b, out));
  switch (p.shape) {
    case VectorShape::b16x8:
      launch_items(binary_b16x8_kernel<Op>, p.groups, s, as<uint4>(a), as<uint4>(b), as<uint4>(out), p.groups, op);
      break;
    case VectorShape::b16x4:
      launch_items(binary_b16x4_kernel<Op>, p.groups, s, as<ushort4>(a), as<ushort4>(b), as<ushort4>(out), p.groups,
                   op);
      break;
    default:
      launch_items(binary_f1_kernel<Op, __nv_bfloat16>, p.groups, s, a, b, out, p.groups, op);
  }
  if (p.tail > 0)
    launch_items(binary_f1_kernel<Op, __nv_bfloat16>, p.tail, s, advance(a, p.tail_bytes), advance(b, p.tail_bytes),
                 advance(out, p.tail_bytes), p.tail, op);
  cuda_check_launch("elementwise bf16 kernel launch");
}

}  // namespace
}  // namespace kestrune
