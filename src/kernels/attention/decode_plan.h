// How decode attention is laid out on the device: the tuning numbers of the family and the pure
// split choice that the launchers use and the tests assert through the launch log.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kestrune {

struct DecodePolicy {
  static constexpr int threads = 256;          // 8 warps per block, every kernel
  static constexpr int warps = threads / 32;
  static constexpr int max_dim = 512;          // 4 four-element vectors per lane
  static constexpr int lane_vectors = max_dim / 4 / 32;
  static constexpr int min_split_rows = 512;   // shorter caches run in one pass
  static constexpr int blocks_per_sm = 4;      // the split aims at this many blocks per multiprocessor
  static constexpr int min_chunk = 256;        // rows per split block, at least
  static constexpr int max_splits = 32;        // bounds the reduce work per head
};

// Number of sequence splits for `rows` cached rows (>= 1). Integer arithmetic, truncating; the
// products are formed in 64 bits so extreme shapes cannot wrap.
inline int decode_split_count(int batch, int hkv, int rows, int sms) {
  if (rows < DecodePolicy::min_split_rows) return 1;
  const std::int64_t heads = std::max<std::int64_t>(std::int64_t{batch} * hkv, 1);
  const std::int64_t target = std::max<std::int64_t>(std::int64_t{DecodePolicy::blocks_per_sm} * sms / heads, 1);
  if (target <= 1) return 1;
  const std::int64_t chunk = std::max<std::int64_t>(DecodePolicy::min_chunk, (rows + target - 1) / target);
  return static_cast<int>(std::min<std::int64_t>(DecodePolicy::max_splits, (rows + chunk - 1) / chunk));
}

// Rows per split block: ceil(rows / splits).
inline int decode_chunk(int rows, int splits) {
  return static_cast<int>((std::int64_t{rows} + splits - 1) / splits);
}

// The split kernels exist for these GQA group sizes only.
inline bool split_group_supported(int group) {
  return group == 1 || group == 2 || group == 4 || group == 8 || group == 16;
}

}  // namespace kestrune
