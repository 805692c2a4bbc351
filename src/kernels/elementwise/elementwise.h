// Host launchers of the elementwise family. Each takes device addresses, an element count and a
// stream, enqueues at most two kernels (a vector shape chosen by plan_float / plan_bf16, then a
// one-element tail) and checks the launch; n <= 0 enqueues nothing. Inputs and output are treated
// as non-overlapping. Results agree with the host references within floating-point tolerance, not
// bit for bit: the device fuses the axpy multiply-add and the cubic term of gelu_tanh, and
// temperature multiplies by 1/t instead of dividing. Every vector shape gives the same value for an
// element as the one-element kernel.
#pragma once

#include <cstdint>

#include <cuda_bf16.h>
#include <cuda_runtime_api.h>

namespace kestrune {

struct SiluOp;
struct GeluOp;
struct GeluTanhOp;
struct ReluOp;
struct TanhOp;
struct SigmoidOp;
struct AddOp;
struct MulOp;
struct SwigluOp;

// y = fma(x, a, b)
void launch_axpy(const float* x, float* y, std::int64_t n, float a, float b, cudaStream_t stream);
// out = in * (1/t), 1/t rounded to float once on the host
void launch_temperature(const float* in, float* out, std::int64_t n, float t, cudaStream_t stream);

// Instantiated for SiluOp, GeluOp, GeluTanhOp, ReluOp, TanhOp and SigmoidOp.
template <class Op>
void launch_unary(const float* in, float* out, std::int64_t n, cudaStream_t stream);
template <class Op>
void launch_unary_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, std::int64_t n, cudaStream_t stream);

// Instantiated for AddOp, MulOp and SwigluOp (a = gate, b = up).
template <class Op>
void launch_binary(const float* a, const float* b, float* out, std::int64_t n, cudaStream_t stream);
template <class Op>
void launch_binary_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, std::int64_t n,
                        cudaStream_t stream);

}  // namespace kestrune
