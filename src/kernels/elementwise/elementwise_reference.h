// Host references of the elementwise family: the results every device flavour is measured
// against. Each walks its n elements in storage order in float with every step rounded as written
// (no fused multiply-add; the C library's expf, erff and tanhf), writing into
// `out`, which may not overlap the inputs.
#pragma once

#include <cstdint>

namespace kestrune {

// a * x + b, the product rounded before the sum
void axpy_reference(const float* x, float* out, std::int64_t n, float a, float b);
// x / (expf(-x) + 1)
void silu_reference(const float* x, float* out, std::int64_t n);
// (erff(x / 1.4142135) + 1) * (x * 0.5)
void gelu_reference(const float* x, float* out, std::int64_t n);
// (tanhf((((x * 0.044715) * x) * x + x) * 0.7978846) + 1) * (x * 0.5)
void gelu_tanh_reference(const float* x, float* out, std::int64_t n);
// x if x > 0, else 0 (NaN gives 0)
void relu_reference(const float* x, float* out, std::int64_t n);
// tanhf(x)
void tanh_reference(const float* x, float* out, std::int64_t n);
// 1 / (expf(-x) + 1)
void sigmoid_reference(const float* x, float* out, std::int64_t n);
// x / t (the device multiplies by 1/t instead)
void temperature_reference(const float* x, float* out, std::int64_t n, float t);
void add_reference(const float* a, const float* b, float* out, std::int64_t n);
void mul_reference(const float* a, const float* b, float* out, std::int64_t n);
// (gate / (expf(-gate) + 1)) * up
void swiglu_reference(const float* gate, const float* up, float* out, std::int64_t n);

}  // namespace kestrune
