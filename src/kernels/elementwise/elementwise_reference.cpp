// Plain loops over restrict pointers: the arithmetic-only ones vectorise; expf and erff are the C
// library's, once per element. tanh is evaluated here instead (see tanh_lanes): the C library's
// tanhf is a scalar call several times slower than everything else in the loop.
#include "kernels/elementwise/elementwise_reference.h"

#include <cmath>
#include <cstring>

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

// ---- tanh, several lanes at a time ----
// Evaluated in double precision as -m / (m + 2) with m = expm1(-2|x|), then rounded to float once.
// The double result is within a few 1e-16 (relative), so the float is the correctly rounded tanh
// (tests compare it bit for bit with float64 tanh rounded to float), never farther from the exact
// value than a C library tanhf, and the same on every platform.
// Written with GCC vector extensions so that it vectorises without -ffast-math, and compiled once
// more for AVX2 and AVX-512 (chosen at load time; every clone rounds identically, as nothing is
// contracted into FMA). Lanes are passed by reference: by value, wide vectors would draw ABI
// warnings on plain x86-64; the helpers are forced inline so that each clone gets its own copy.
constexpr int kLanes = 8;
using FloatLanes = float __attribute__((vector_size(4 * kLanes)));
using DoubleLanes = double __attribute__((vector_size(8 * kLanes)));
using BitLanes = std::uint64_t __attribute__((vector_size(8 * kLanes)));

// expm1(y) for y in [-200, 0] (NaN stays NaN): y = k ln2 + r with |r| <= ln2/2, expm1(r) by its
// Taylor series to r^11 (truncation below 1e-15 relative; Estrin's scheme keeps the dependency
// chain short), then 2^k expm1(r) + (2^k - 1).
[[gnu::always_inline]] inline void expm1_nonpositive(const DoubleLanes& y, DoubleLanes& result) {
  constexpr double log2e = 1.4426950408889634;
  constexpr double ln2_hi = 6.93147180369123816490e-01;  // trailing zero bits: k * ln2_hi is exact
  constexpr double ln2_lo = 1.90821492927058770002e-10;
  constexpr double round_shift = 6755399441055744.0;     // 1.5 * 2^52: adding it rounds to an integer
  const DoubleLanes t = y * log2e + round_shift;
  const DoubleLanes k = t - round_shift;
  const DoubleLanes r = (y - k * ln2_hi) - k * ln2_lo;
  const DoubleLanes r2 = r * r;
  const DoubleLanes r4 = r2 * r2;
  const DoubleLanes c01 = r * (1.0 / 6.0) + 0.5;  // coefficient of r^(2+i) is 1/(2+i)!
  const DoubleLanes c23 = r * (1.0 / 120.0) + 1.0 / 24.0;
  const DoubleLanes c45 = r * (1.0 / 5040.0) + 1.0 / 720.0;
  const DoubleLanes c67 = r * (1.0 / 362880.0) + 1.0 / 40320.0;
  const DoubleLanes c89 = r * (1.0 / 39916800.0) + 1.0 / 3628800.0;
  const DoubleLanes tail = c89 * (r4 * r4) + ((c67 * r2 + c45) * r4 + (c23 * r2 + c01));
  const DoubleLanes p = tail * r2 + r;
  // The low bits of t hold k; 2^k is built from them directly (k >= -289: always normal).
  const DoubleLanes two_k = reinterpret_cast<DoubleLanes>((reinterpret_cast<BitLanes>(t) + 1023) << 52);
  result = two_k * p + (two_k - 1.0);
}

[[gnu::always_inline]] inline void tanh_lanes(const FloatLanes& xf, FloatLanes& result) {
  constexpr std::uint64_t sign_bit = 0x8000000000000000ull;
  const DoubleLanes x = __builtin_convertvector(xf, DoubleLanes);
  const BitLanes sign = reinterpret_cast<BitLanes>(x) & sign_bit;
  const DoubleLanes a = reinterpret_cast<DoubleLanes>(reinterpret_cast<BitLanes>(x) & ~sign_bit);
  // tanh is 1 in double beyond 20; clamping keeps 2^k normal, maps inf to 1 and lets NaN through.
  const DoubleLanes limit = DoubleLanes{} + 100.0;
  DoubleLanes m;
  expm1_nonpositive(-2.0 * (limit < a ? limit : a), m);
  const DoubleLanes negated = m / (m + 2.0);  // -tanh|x|, possibly -0
  const BitLanes bits = (reinterpret_cast<BitLanes>(negated) & ~sign_bit) | sign;
  result = __builtin_convertvector(reinterpret_cast<DoubleLanes>(bits), FloatLanes);
}

// f(in, out) on kLanes elements at a time; the tail runs as one zero-padded group.
template <class F>
[[gnu::always_inline]] inline void map_lanes(const float* __restrict__ x, float* __restrict__ out, std::int64_t n, F f) {
  FloatLanes v, r;
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    std::memcpy(&v, x + i, sizeof v);
    f(v, r);
    std::memcpy(out + i, &r, sizeof r);
  }
  if (i < n) {
    const auto bytes = static_cast<std::size_t>(n - i) * sizeof(float);
    v = FloatLanes{};
    std::memcpy(&v, x + i, bytes);
    f(v, r);
    std::memcpy(out + i, &r, bytes);
  }
}

// Lane-wise float arithmetic rounds exactly like the scalar expression.
[[gnu::always_inline]] inline void gelu_tanh_lanes(const FloatLanes& x, FloatLanes& result) {
  tanh_lanes((((x * 0.044715f) * x) * x + x) * 0.7978846f, result);
  result = (result + 1.0f) * (x * 0.5f);
}

#define KESTRUNE_HOST_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

}  // namespace

void axpy_reference(const float* x, float* out, std::int64_t n, float a, float b) {
  map1(x, out, n, [a, b](float v) { return a * v + b; });
}

void silu_reference(const float* x, float* out, std::int64_t n) { map1(x, out, n, silu); }

void gelu_reference(const float* x, float* out, std::int64_t n) {
  map1(x, out, n, [](float v) { return (erff(v / 1.4142135f) + 1.0f) * (v * 0.5f); });
}

KESTRUNE_HOST_CLONES void gelu_tanh_reference(const float* x, float* out, std::int64_t n) {
  map_lanes(x, out, n, gelu_tanh_lanes);
}

void relu_reference(const float* x, float* out, std::int64_t n) {
  map1(x, out, n, [](float v) { return v > 0.0f ? v : 0.0f; });
}

KESTRUNE_HOST_CLONES void tanh_reference(const float* x, float* out, std::int64_t n) {
  map_lanes(x, out, n, tanh_lanes);
}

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
