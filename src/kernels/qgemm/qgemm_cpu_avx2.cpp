// AVX2 variant of the cpu GEMM: 16 int8 of each operand widened to int16, multiplied and summed in
// pairs into int32 lanes (vpmaddwd: two products of at most 2^14 each, never saturating), the lanes
// added with wrapping. Every partial sum is exact, so the wrapped total is the scalar one.
#include <cstddef>
#include <cstdint>

#include "kernels/qgemm/qgemm_cpu.h"
#include "kernels/qgemm/qgemm_cpu_tiles.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define KESTRUNE_AVX2 __attribute__((target("avx2")))

namespace kestrune::cpu_gemm {

namespace {

KESTRUNE_AVX2 inline std::uint32_t lane_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

KESTRUNE_AVX2 inline __m256i widen16(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

struct Avx2 {
  static constexpr int MaxRows = 2, MaxCols = 4;  // 8 accumulators + 3 operands of 16 registers
  struct RowState {};
  static RowState prepare(const Problem&, int, int) { return {}; }

  template <int R, int C>
  KESTRUNE_AVX2 static void tile(const Problem& p, const RowState&, int i, int j) {
    const std::int8_t* a[R];
    const std::int8_t* b[C];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r] = p.a + static_cast<std::ptrdiff_t>(i + r) * p.k;
    #pragma GCC unroll 4
    for (int c = 0; c < C; ++c) b[c] = p.b + static_cast<std::ptrdiff_t>(j + c) * p.k;
    __m256i acc[R][C];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_si256();
    const std::ptrdiff_t ahead = prefetch_distance_for(MaxCols, p.k);
    int q = 0;
    for (; q + 16 <= p.k; q += 16) {
      __m256i av[R];
      #pragma GCC unroll 4
      for (int r = 0; r < R; ++r) av[r] = widen16(a[r] + q);
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        if ((q & 63) == 0) prefetch_ahead(b[c] + q, ahead);
        const __m256i bv = widen16(b[c] + q);
        #pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc[r][c] = _mm256_add_epi32(acc[r][c], _mm256_madd_epi16(av[r], bv));
      }
    }
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      float* out = p.y + static_cast<std::ptrdiff_t>(i + r) * p.n + j;
      #pragma GCC unroll 4
      for (int c = 0; c < C; ++c) {
        std::uint32_t s = lane_sum(acc[r][c]);
        for (int t = q; t < p.k; ++t) s += static_cast<std::uint32_t>(std::int32_t{a[r][t]} * b[c][t]);
        out[c] = p.scaled(j + c, static_cast<std::int32_t>(s));
      }
    }
  }
};

}  // namespace

void avx2_block(const Problem& p, const Block& blk) { walk_block<Avx2>(p, blk); }

}  // namespace kestrune::cpu_gemm

#else

namespace kestrune::cpu_gemm {
void avx2_block(const Problem& p, const Block& blk) { scalar_block(p, blk); }
}  // namespace kestrune::cpu_gemm

#endif
