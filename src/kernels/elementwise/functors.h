// The elementwise operations as functors passed to the kernels by value. Each computes in float
// with the accurate device math library (expf, erff, tanhf, never the fast intrinsics) and
// IEEE-rounded division. The only fused multiply-add is the one written as fmaf: steps next to an
// inlined math function are spelled with the _rn intrinsics, which nvcc never contracts, so the
// arithmetic around the math functions rounds the same on a GPU and in the emulated build.
#pragma once

#include "device/device.h"

namespace kestrune {

struct SiluOp {
  __device__ __forceinline__ float operator()(float x) const { return __fdiv_rn(x, __fadd_rn(1.0f, expf(-x))); }
};

struct GeluOp {
  // 1.4142135f is the float nearest to sqrt(2).
  __device__ __forceinline__ float operator()(float x) const {
    return __fmul_rn(__fadd_rn(erff(__fdiv_rn(x, 1.4142135f)), 1.0f), __fmul_rn(x, 0.5f));
  }
};

struct GeluTanhOp {
  // 0.7978846f is the float nearest to sqrt(2/pi); the cubic term is added with one rounding.
  __device__ __forceinline__ float operator()(float x) const {
    const float u = fmaf(x, __fmul_rn(__fmul_rn(x, 0.044715f), x), x);
    return __fmul_rn(__fadd_rn(tanhf(__fmul_rn(u, 0.7978846f)), 1.0f), __fmul_rn(x, 0.5f));
  }
};

struct ReluOp {
  // fmaxf returns the non-NaN operand, so NaN maps to 0 like negative values.
  __device__ __forceinline__ float operator()(float x) const { return fmaxf(x, 0.0f); }
};

struct TanhOp {
  __device__ __forceinline__ float operator()(float x) const { return tanhf(x); }
};

struct SigmoidOp {
  __device__ __forceinline__ float operator()(float x) const { return __frcp_rn(__fadd_rn(1.0f, expf(-x))); }
};

struct TemperatureOp {
  float s;  // 1/t, computed once on the host in single precision
  __device__ __forceinline__ float operator()(float x) const { return x * s; }
};

struct AddOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a + b; }
};

struct MulOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a * b; }
};

struct SwigluOp {
  __device__ __forceinline__ float operator()(float gate, float up) const { return up * SiluOp{}(gate); }
};

}  // namespace kestrune
