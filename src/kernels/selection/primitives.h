// Primitives shared by the host references and the device kernels of selection and sampling:
// the selection key, the penalised score, the seeded draw and the records handed to kernels.
//
// Key order: comparing keys as unsigned 64-bit integers orders candidates by score (higher first)
// and, among identical score bits, by lower index. Keys of one row are all distinct. Special
// values: a positive NaN ranks above +inf, a negative NaN below -inf, and -0.0 just below +0.0.
// The host references order with float comparisons instead, so they differ from the device only
// in where NaNs go and in treating +0.0 and -0.0 as equal.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define KESTRUNE_HD __host__ __device__ __forceinline__
#else
#define KESTRUNE_HD inline
#endif

namespace kestrune::selection {

KESTRUNE_HD std::uint32_t float_bits(float v) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(v);
#else
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
#endif
}

KESTRUNE_HD float bits_float(std::uint32_t b) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(b);
#else
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
#endif
}

// High half of the key: an unsigned 32-bit value that orders scores; 0 is below all of them.
KESTRUNE_HD std::uint32_t sortable_score(float v) {
  const std::uint32_t b = float_bits(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

KESTRUNE_HD float score_from_sortable(std::uint32_t h) {
  return bits_float((h & 0x80000000u) ? (h & 0x7FFFFFFFu) : ~h);
}

// The low half is the complemented index, so a lower index makes a larger key. 0 <= i < 2^31.
KESTRUNE_HD std::uint64_t make_key(float v, std::int64_t i) {
  return (static_cast<std::uint64_t>(sortable_score(v)) << 32) | (~static_cast<std::uint32_t>(i) & 0xFFFFFFFFu);
}

KESTRUNE_HD float key_score(std::uint64_t key) { return score_from_sortable(static_cast<std::uint32_t>(key >> 32)); }

KESTRUNE_HD std::int32_t key_index(std::uint64_t key) {
  return static_cast<std::int32_t>(~static_cast<std::uint32_t>(key));
}

// Penalty context of one row: token i is bit (i & 63) of word (i >> 6) of `bitmap`.
struct PenCtx {
  const std::uint64_t* bitmap;
  float penalty;
  std::uint32_t enabled;
};

// Batched form: row r's bitmap starts `words` 64-bit words after row r - 1's.
struct PenCtxB {
  const std::uint64_t* bitmap;
  float penalty;
  std::uint32_t enabled;
  std::int32_t words;
};

inline constexpr PenCtx kNoPenalty{nullptr, 1.0f, 0u};

// Repetition penalty fold (only for tokens in the bitmap), then the temperature scale s = 1/t.
KESTRUNE_HD float penalised_score(float x, std::int64_t i, const std::uint64_t* bitmap, float penalty,
                                  std::uint32_t enabled, float scale) {
  if (enabled != 0u && ((bitmap[i >> 6] >> (i & 63)) & 1u)) x = x > 0.0f ? x / penalty : penalty * x;
  return x * scale;
}

KESTRUNE_HD float penalised_score(float x, std::int64_t i, const PenCtx& ctx, float scale) {
  return penalised_score(x, i, ctx.bitmap, ctx.penalty, ctx.enabled, scale);
}

// One SplitMix64 step on the seed, as a float in [0, 1] (1.0 only through final rounding).
KESTRUNE_HD float seeded_draw(std::uint64_t seed) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53);
}

// Per-call arguments of the single-row pipeline, read by the kernels through a device pointer.
struct SelArgs {
  const float* x;       // input scores of the row
  float* vals;          // selected values in key order, may be null
  std::int64_t* idxs;   // selected indices in key order, may be null
  std::int32_t* count;  // nucleus count or candidate count, may be null
  float p;              // nucleus mass; <= 0: no count wanted
};
static_assert(sizeof(SelArgs) == 40, "SelArgs occupies five 64-bit words");

}  // namespace kestrune::selection
