// AVX-512 VNNI variant of the cpu GEMM. vpdpbusd multiplies unsigned by signed bytes and adds each
// group of four products (at most 4 * 255 * 128 < 2^17, exact) to an int32 lane with wrapping. The
// b operand is made unsigned by flipping its sign bit, u = b + 128, so the accumulated sum is
// a . b + 128 * sum(a); subtracting 128 * sum(a) modulo 2^32 leaves exactly the wrapped a . b.
// The k tail is read with masked loads, whose masked-off bytes are zero in a (contributing 0).
#include <cstddef>
#include <cstdint>

#include "kernels/qgemm/qgemm_cpu.h"
#include "kernels/qgemm/qgemm_cpu_tiles.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define KESTRUNE_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

namespace kestrune::cpu_gemm {

namespace {

KESTRUNE_AVX512_VNNI inline __mmask64 tail_mask(int bytes) {
  return bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
}

// The sum of a row of a, modulo 2^32 (only the residue matters).
KESTRUNE_AVX512_VNNI std::uint32_t row_sum(const std::int8_t* a, int k) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i acc = _mm512_setzero_si512();
  for (int q = 0; q < k; q += 64) {
    const __m512i v = _mm512_maskz_loadu_epi8(tail_mask(k - q), a + q);
    acc = _mm512_dpbusd_epi32(acc, ones, v);
  }
  return static_cast<std::uint32_t>(_mm512_reduce_add_epi32(acc));
}

struct Avx512Vnni {
  static constexpr int MaxRows = 4, MaxCols = 4;  // 16 accumulators + 8 operands of 32 registers
  struct RowState {
    int row0;
    std::uint32_t offset[Policy::row_block];  // 128 * sum(a[i]) modulo 2^32
  };

  KESTRUNE_AVX512_VNNI static RowState prepare(const Problem& p, int row0, int row1) {
    RowState s;
    s.row0 = row0;
    for (int i = row0; i < row1; ++i)
      s.offset[i - row0] = 128u * row_sum(p.a + static_cast<std::ptrdiff_t>(i) * p.k, p.k);
    return s;
  }

  // One 64-byte step of k over the tile (mask: the bytes of the step that exist).
  template <int R, int C>
  KESTRUNE_AVX512_VNNI __attribute__((always_inline)) static inline void accumulate(
      __m512i (&acc)[R][C], const std::int8_t* const* a, const std::int8_t* const* b, int q,
      std::ptrdiff_t ahead, __mmask64 mask) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    __m512i av[R];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) av[r] = _mm512_maskz_loadu_epi8(mask, a[r] + q);
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) {
      prefetch_ahead(b[c] + q, ahead);
      const __m512i bu = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, b[c] + q), flip);
      #pragma GCC unroll 4
      for (int r = 0; r < R; ++r) acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], bu, av[r]);
    }
  }

  template <int R, int C>
  KESTRUNE_AVX512_VNNI static void tile(const Problem& p, const RowState& rows, int i, int j) {
    const std::int8_t* a[R];
    const std::int8_t* b[C];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r] = p.a + static_cast<std::ptrdiff_t>(i + r) * p.k;
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) b[c] = p.b + static_cast<std::ptrdiff_t>(j + c) * p.k;
    __m512i acc[R][C];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_si512();
    int q = 0;
    const std::ptrdiff_t ahead = prefetch_distance_for(MaxCols, p.k);
    for (; q + 64 <= p.k; q += 64) accumulate<R, C>(acc, a, b, q, ahead, ~__mmask64{0});
    if (q < p.k) accumulate<R, C>(acc, a, b, q, ahead, tail_mask(p.k - q));
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      float* out = p.y + static_cast<std::ptrdiff_t>(i + r) * p.n + j;
      const std::uint32_t offset = rows.offset[i + r - rows.row0];
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        const auto s = static_cast<std::uint32_t>(_mm512_reduce_add_epi32(acc[r][c])) - offset;
        out[c] = p.scaled(j + c, static_cast<std::int32_t>(s));
      }
    }
  }
};

}  // namespace

void avx512_vnni_block(const Problem& p, const Block& blk) { walk_block<Avx512Vnni>(p, blk); }

}  // namespace kestrune::cpu_gemm

#else

namespace kestrune::cpu_gemm {
void avx512_vnni_block(const Problem& p, const Block& blk) { scalar_block(p, blk); }
}  // namespace kestrune::cpu_gemm

#endif
