// Float activations and binary operations: launchers and their kernel instances.
#include "device/device.h"

#include "kernels/elementwise/elementwise.h"
#include "kernels/elementwise/elementwise_kernels.cuh"

namespace kestrune {

template <class Op>
void launch_unary(const float* in, float* out, std::int64_t n, cudaStream_t stream) {
  run_unary(in, out, n, Op{}, stream);
}

template <class Op>
void launch_binary(const float* a, const float* b, float* out, std::int64_t n, cudaStream_t stream) {
  run_binary(a, b, out, n, Op{}, stream);
}

template void launch_unary<SiluOp>(const float*, float*, std::int64_t, cudaStream_t);
template void launch_unary<GeluOp>(const float*, float*, std::int64_t, cudaStream_t);
template void launch_unary<GeluTanhOp>(const float*, float*, std::int64_t, cudaStream_t);
template void launch_unary<ReluOp>(const float*, float*, std::int64_t, cudaStream_t);
template void launch_unary<TanhOp>(const float*, float*, std::int64_t, cudaStream_t);
template void launch_unary<SigmoidOp>(const float*, float*, std::int64_t, cudaStream_t);

template void launch_binary<AddOp>(const float*, const float*, float*, std::int64_t, cudaStream_t);
template void launch_binary<MulOp>(const float*, const float*, float*, std::int64_t, cudaStream_t);
template void launch_binary<SwigluOp>(const float*, const float*, float*, std::int64_t, cudaStream_t);

}  // namespace kestrune
