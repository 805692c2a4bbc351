// Host launchers of the int8 GEMM: checks, the empty and k = 0 cases, the GEMV for one row and
// the tuned tensor-core GEMM otherwise.
#include "kernels/qgemm/qgemm.h"

#include <stdexcept>
#include <string>

#include "kernels/qgemm/int8_gemm.h"
#include "kernels/qgemm/qgemm_kernels.h"
#include "kernels/qgemm/qgemm_plan.h"
#include "kernels/qgemm/qgemm_tuner.h"
#include "runtime/errors.h"

namespace kestrune {

namespace {

void run(bool per_channel, const qgemm::Operands& o, cudaStream_t stream) {
  if (o.m == 0 || o.n == 0) return;
  if (o.k == 0) {
    const std::size_t bytes = static_cast<std::size_t>(o.m) * static_cast<std::size_t>(o.n) * sizeof(float);
    if (cudaMemsetAsync(o.y, 0, bytes, stream) != cudaSuccess)
      throw std::runtime_error(std::string("qgemm zero-fill failed: ") + cudaGetErrorString(cudaGetLastError()));
    return;
  }
  if (o.m == 1) {
    qgemm::enqueue_gemv(per_channel, o, stream);
    cuda_check_launch(per_channel ? "qgemv per-channel kernel launch" : "qgemv kernel launch");
    return;
  }
  const qgemm::Int8Operands operands{o.a, o.b, o.m, o.n, o.k};
  qgemm::Int8Epilogue e;
  e.kind = per_channel ? qgemm::EpilogueKind::ChannelScale : qgemm::EpilogueKind::TensorScale;
  e.y = o.y;
  e.ldy = o.n;
  e.scale = o.scale;
  e.b_scales = o.sb;
  const int config = qgemm::choose_config(
      qgemm::ShapeKey{o.m, o.n, o.k, per_channel},
      [&](int c) { qgemm::run_int8_gemm(c, operands, e, stream); }, stream);
  qgemm::run_int8_gemm(config, operands, e, stream);
  cuda_check_launch(per_channel ? "qgemm pipe per-channel kernel launch" : "qgemm pipe kernel launch");
}

}  // namespace

void check_qgemm_dims(std::int64_t m, std::int64_t n, std::int64_t k) {
  if (m < 0 || n < 0 || k < 0) throw std::invalid_argument("m, n, k must be >= 0");
  // In 128 bits: three 32-bit factors cannot overflow it.
  const unsigned __int128 product = static_cast<unsigned __int128>(m) * static_cast<unsigned __int128>(n) *
                                    static_cast<unsigned __int128>(k);
  if (product > static_cast<unsigned __int128>(qgemm::Policy::max_product))
    throw std::invalid_argument("qgemm operands too large");
}

void launch_qgemm(const std::int8_t* a, const std::int8_t* b, float* y, int m, int n, int k, float sa, float sb,
                  cudaStream_t stream) {
  check_qgemm_dims(m, n, k);
  run(false, qgemm::Operands{a, b, nullptr, y, m, n, k, sa * sb}, stream);
}

void launch_qgemm_perchannel(const std::int8_t* a, const std::int8_t* b, const float* sb, float* y, int m, int n,
                             int k, float sa, cudaStream_t stream) {
  check_qgemm_dims(m, n, k);
  if (sb == nullptr) throw std::invalid_argument("per-channel scale vector is required");
  run(true, qgemm::Operands{a, b, sb, y, m, n, k, sa}, stream);
}

}  // namespace kestrune
