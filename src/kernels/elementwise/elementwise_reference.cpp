// Plain loops over restrict pointers: the arithmetic-only ones vectorise; expf, erff and tanhf are
// the C library's, once per element, so the results are exactly the written formulas.
#include "kernels/elementwise/elementwise_reference.h"

#include <cmath>

namespace kestrune {

namespace {

// The bulk runs over a multiple of 16 elements so that g++ vectorises it even at -O2, whose cost
// model refuses loops that would need a scalar epilogue.
template <class F>
inline void map1(const float* __restrict__ x, float* __restrict__ out, std::int64_t n, F f) {
  const std::int64_t bulk = n & ~std::int64_t{15};
  for (std::int64_t i = 0; i < bulk; ++i) out[i] = f(x[i]);
  for (std::int64_t i = bulk; i < n; ++i) out[i] = f(x[i]);
}

template <class F>
inline void map2(const float* __restrict__ a, const float* __restrict__ b, float* __restrict__ out, std::int64_t n,
                 F f) {
  const std::int64_t bulk = n & ~std::int64_t{15};
  for (std::int64_t i = 0; i < bulk; ++i) out[i] = f(a[i], b[i]);
  for (std::int64_t i = bulk; i < n; ++i) out[i] = f(a[i], b[i]);
}

inline float silu(float x) { return x / (expf(-x) + 1.0f); }

}  // namespace

void axpy_reference(const float* x, float* out, std::int64_t n, float a, float b) {
  map1(x, out, n, [a, b](float v) { return a * v + b; });
}

void silu_reference(const float* x, float* out, std::int64_t n) { map1(x, out, n, silu); }

void gelu_reference(const float* x, float* out, std::int64_t n) {
  map1(x, out, n, [](float v) { return (erff(v / 1.4142135f) + 1.0f) * (v * 0.5f); });
}

void gelu_tanh_reference(const float* x, float* out, std::int64_t n) {
  map1(x, out, n, [](float v) { return (tanhf((((v * 0.044715f) * v) * v + v) * 0.7978846f) + 1.0f) * (v * 0.5f); });
}

void relu_reference(const float* x, float* out, std::int64_t n) {
  map1(x, out, n, [](float v) { return v > 0.0f ? v : 0.0f; });
}

void tanh_reference(const float* x, float* out, std::int64_t n) { map1(x, out, n, [](float v) { return tanhf(v); }); }

void sigmoid_reference(const float* x, float* out, std::int64_t n) {
  map1(x, out, n, [](float v) { return 1.0f / (expf(-v) + 1.0f); });
}

void temperature_reference(const float* x, float* out, std::int64_t n, float t) {
  map1(x, out, n, [t](float v) { return v / t; });
}

void add_reference(const float* a, const float* b, float* out, std::int64_t n) {
  map2(a, b, out, n, [](float u, float v) { return u + v; });
}

void mul_reference(const float* a, const float* b, float* out, std::int64_t n) {
  map2(a, b, out, n, [](float u, float v) { return u * v; });
}

void swiglu_reference(const float* gate, const float* up, float* out, std::int64_t n) {
  map2(gate, up, out, n, [](float g, float u) { return silu(g) * u; });
}

}  // namespace kestrune
