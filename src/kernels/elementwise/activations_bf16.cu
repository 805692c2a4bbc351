// bfloat16 activations and binary operations: launchers and their kernel instances.
#include "device/device.h"

#include "kernels/elementwise/elementwise.h"
#include "kernels/elementwise/elementwise_kernels.cuh"

namespace kestrune {

template <class Op>
void launch_unary_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, std::int64_t n, cudaStream_t stream) {
  run_unary_bf16(in, out, n, Op{}, stream);
}

template <class Op>
void launch_binary_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out, std::int64_t n,
                        cudaStream_t stream) {
  run_binary_bf16(a, b, out, n, Op{}, stream);
}

using Bf16 = __nv_bfloat16;
template void launch_unary_bf16<SiluOp>(const Bf16*, Bf16*, std::int64_t, cudaStream_t);
template void launch_unary_bf16<GeluOp>(const Bf16*, Bf16*, std::int64_t, cudaStream_t);
template void launch_unary_bf16<GeluTanhOp>(const Bf16*, Bf16*, std::int64_t, cudaStream_t);
template void launch_unary_bf16<ReluOp>(const Bf16*, Bf16*, std::int64_t, cudaStream_t);
template void launch_unary_bf16<TanhOp>(const Bf16*, Bf16*, std::int64_t, cudaStream_t);
template void launch_unary_bf16<SigmoidOp>(const Bf16*, Bf16*, std::int64_t, cudaStream_t);

template void launch_binary_bf16<AddOp>(const Bf16*, const Bf16*, Bf16*, std::int64_t, cudaStream_t);
template void launch_binary_bf16<MulOp>(const Bf16*, const Bf16*, Bf16*, std::int64_t, cudaStream_t);
template void launch_binary_bf16<SwigluOp>(const Bf16*, const Bf16*, Bf16*, std::int64_t, cudaStream_t);

}  // namespace kestrune
