// Device element types of the kernels: float, or bfloat16 / half widened to float exactly and
// narrowed back round-to-nearest-even. All arithmetic happens in float. `load4` widens four
// consecutive elements in one read-only load (16 bytes for float, 8 for the 16-bit types; the
// lower address is the low half of each word); `store` / `store4` narrow and write.
#pragma once

#include "device/device.h"

namespace kestrune::device {

__device__ __forceinline__ float widen(float v) { return v; }
__device__ __forceinline__ float widen(__nv_bfloat16 v) { return __bfloat162float(v); }
__device__ __forceinline__ float widen(__half v) { return __half2float(v); }

template <class T>
__device__ __forceinline__ T narrow(float v);
template <>
__device__ __forceinline__ float narrow<float>(float v) { return v; }
template <>
__device__ __forceinline__ __nv_bfloat16 narrow<__nv_bfloat16>(float v) { return __float2bfloat16_rn(v); }
template <>
__device__ __forceinline__ __half narrow<__half>(float v) { return __float2half_rn(v); }

// A 16-bit element's bits (the low 16 of `bits`) widened to float.
__device__ __forceinline__ float bf16_bits(unsigned bits) {
  return __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(bits)));
}
__device__ __forceinline__ float half_bits(unsigned bits) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(bits)));
}

__device__ __forceinline__ float4 load4(const float* p) { return __ldg(reinterpret_cast<const float4*>(p)); }
__device__ __forceinline__ float4 load4(const __nv_bfloat16* p) {
  const uint2 w = __ldg(reinterpret_cast<const uint2*>(p));
  return make_float4(bf16_bits(w.x & 0xffffu), bf16_bits(w.x >> 16), bf16_bits(w.y & 0xffffu), bf16_bits(w.y >> 16));
}
__device__ __forceinline__ float4 load4(const __half* p) {
  const uint2 w = __ldg(reinterpret_cast<const uint2*>(p));
  return make_float4(half_bits(w.x & 0xffffu), half_bits(w.x >> 16), half_bits(w.y & 0xffffu), half_bits(w.y >> 16));
}

template <class T>
__device__ __forceinline__ void store(T* p, float v) {
  *p = narrow<T>(v);
}

__device__ __forceinline__ void store4(float* p, const float4& v) { *reinterpret_cast<float4*>(p) = v; }
template <class T>
__device__ __forceinline__ void store4(T* p, const float4& v) {
  store(p, v.x);
  store(p + 1, v.y);
  store(p + 2, v.z);
  store(p + 3, v.w);
}

}  // namespace kestrune::device
