// The scalar variant of the cpu GEMM: the definition the SIMD variants reproduce bit for bit.
#include "kernels/qgemm/qgemm_reference.h"

#include <cstddef>

#include "kernels/qgemm/qgemm_cpu.h"

namespace kestrune::cpu_gemm {

namespace {

constexpr int kChunk = 32;  // a chunk's sum fits int32 exactly: 32 * 128 * 128 = 2^19

// Exact int32 partial sums over fixed-size chunks (a loop the compiler vectorises), combined in
// unsigned arithmetic, which wraps modulo 2^32 as the device's int32 accumulators do.
inline std::int32_t dot(const std::int8_t* x, const std::int8_t* w, int k) {
  std::uint32_t s = 0;
  int p = 0;
  for (; p + kChunk <= k; p += kChunk) {
    std::int32_t part = 0;
    for (int q = 0; q < kChunk; ++q) part += static_cast<std::int32_t>(x[p + q]) * w[p + q];
    s += static_cast<std::uint32_t>(part);
  }
  for (; p < k; ++p) s += static_cast<std::uint32_t>(static_cast<std::int32_t>(x[p]) * w[p]);
  return static_cast<std::int32_t>(s);
}

}  // namespace

void scalar_block(const Problem& p, const Block& blk) {
  for (int i = blk.row0; i < blk.row1; ++i) {
    const std::int8_t* x = p.a + static_cast<std::ptrdiff_t>(i) * p.k;
    float* out = p.y + static_cast<std::ptrdiff_t>(i) * p.n;
    for (int j = blk.col0; j < blk.col1; ++j) out[j] = p.scaled(j, dot(x, p.b + static_cast<std::ptrdiff_t>(j) * p.k, p.k));
  }
}

}  // namespace kestrune::cpu_gemm
