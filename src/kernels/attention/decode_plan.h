// How decode attention is laid out on the device: the tuning numbers of the family and the pure
// variant choices (scalar rows or tensor-core tiles, row layout by head dimension, heads per pass,
// sequence splits) that the launchers use and the tests assert through the launch log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kestrune {

struct DecodePolicy {
  static constexpr int threads = 256;          // 8 warps per block, every kernel
  static constexpr int warps = threads / 32;
  static constexpr int max_dim = 512;          // the widest row any layout serves
  static constexpr int min_split_rows = 512;   // shorter caches run in one pass
  static constexpr int blocks_per_sm = 4;      // the split aims at this many blocks per multiprocessor
  static constexpr int min_chunk = 256;        // rows per split block, at least
  static constexpr int max_splits = 32;        // bounds the reduce work per head
  static constexpr int max_heads = 8;          // query heads per pass over the rows
  static constexpr int max_lane_floats = 32;     // accumulator floats per lane of one pass (more spill)
  static constexpr int max_lane_registers = 64;  // accumulators + loads in flight per lane
  static constexpr int max_deep_registers = 48;  // ... with rows requested two steps ahead
};

// How a warp covers a cache row: `lanes` lanes share one row, each loading `chunks` vectors of
// `vec` elements; a warp thus reads 32 / lanes rows at once. The specialised layouts fit the head
// dimension exactly with 16-byte loads; the general ones cover any multiple of 4 up to 512 with
// four-element loads, masking the lanes past the row.
enum class DecodeLayout : int {
  vec8_dim64,    // 16-bit elements, dim 64: 8 lanes per row, 4 rows per warp
  vec8_dim128,   // 16-bit elements, dim 128: 16 lanes per row, 2 rows per warp
  vec8_dim256,   // 16-bit elements, dim 256: 32 lanes per row
  vec4_dim64,    // float, dim 64: 16 lanes per row, 2 rows per warp
  vec4_upto128,  // any element type, dim <= 128 (float dim 128 is exact)
  vec4_upto256,  // dim <= 256 (float dim 256 is exact)
  vec4_upto512,  // dim <= 512
};

struct DecodeLayoutShape {
  int vec;
  int lanes;
  int chunks;
  constexpr int rows_per_warp() const { return 32 / lanes; }
  constexpr int lane_floats() const { return vec * chunks; }
  constexpr int span() const { return vec * lanes * chunks; }
};

constexpr DecodeLayoutShape decode_layout_shape(DecodeLayout l) {
  switch (l) {
    case DecodeLayout::vec8_dim64: return {8, 8, 1};
    case DecodeLayout::vec8_dim128: return {8, 16, 1};
    case DecodeLayout::vec8_dim256: return {8, 32, 1};
    case DecodeLayout::vec4_dim64: return {4, 16, 1};
    case DecodeLayout::vec4_upto128: return {4, 32, 1};
    case DecodeLayout::vec4_upto256: return {4, 32, 2};
    case DecodeLayout::vec4_upto512: break;
  }
  return {4, 32, 4};
}

// The general layout for a head dimension (a multiple of 4, at most 512).
constexpr DecodeLayout general_decode_layout(int dim) {
  if (dim <= 128) return DecodeLayout::vec4_upto128;
  if (dim <= 256) return DecodeLayout::vec4_upto256;
  return DecodeLayout::vec4_upto512;
}

// The layout specialised for a head dimension and element size, or the general one. The 16-byte
// layouts of 16-bit elements need the cache base addresses 16-byte aligned (`aligned16`); every
// row then is, as dim is a multiple of 8.
constexpr DecodeLayout exact_decode_layout(int dim, std::size_t element_bytes, bool aligned16) {
  if (element_bytes == 2 && aligned16) {
    if (dim == 64) return DecodeLayout::vec8_dim64;
    if (dim == 128) return DecodeLayout::vec8_dim128;
    if (dim == 256) return DecodeLayout::vec8_dim256;
  }
  if (element_bytes == 4 && dim == 64) return DecodeLayout::vec4_dim64;
  return general_decode_layout(dim);
}

// A GQA group visits the rows in `passes` passes of at most `heads` query heads each (a power of
// two; the last pass may leave some of its heads idle): as few passes as the accumulator
// registers allow, then the smallest head count that covers the group.
struct DecodeHeadTile {
  int heads;
  int passes;
  auto operator<=>(const DecodeHeadTile&) const = default;
};

// Heads per pass a layout holds in registers: the accumulators (heads x lane floats) within
// max_lane_floats, and with the raw key and value vectors of two rows in flight (4 x lane floats x
// element bytes / 4 registers) within max_lane_registers; at least one.
constexpr int decode_max_heads(DecodeLayout l, std::size_t element_bytes) {
  const int floats = decode_layout_shape(l).lane_floats();
  const int in_flight = 4 * floats * static_cast<int>(element_bytes) / 4;
  int heads = DecodePolicy::max_heads;
  while (heads > 1 && (heads * floats > DecodePolicy::max_lane_floats ||
                       heads * floats + in_flight > DecodePolicy::max_lane_registers))
    heads /= 2;
  return heads;
}

// Steps of rows a warp has requested ahead of the one it computes: two where the accumulators and
// three steps of key and value vectors (6 x lane floats x element bytes / 4 registers) stay within
// max_deep_registers, else one.
constexpr int decode_steps_ahead(DecodeLayout l, int heads, std::size_t element_bytes) {
  const int floats = decode_layout_shape(l).lane_floats();
  const int raw = floats * static_cast<int>(element_bytes) / 4;
  return heads * floats + 6 * raw <= DecodePolicy::max_deep_registers ? 2 : 1;
}

constexpr DecodeHeadTile plan_decode_heads(int group, DecodeLayout l, std::size_t element_bytes) {
  const int cap = decode_max_heads(l, element_bytes);
  const int passes = (std::max(group, 1) + cap - 1) / cap;
  const int per_pass = (std::max(group, 1) + passes - 1) / passes;
  int heads = 1;
  while (heads < per_pass) heads *= 2;
  return {heads, passes};
}

// The row layout of a call: the specialised one, unless the general one reads the rows in fewer
// passes (a wide layout holds more accumulator floats per lane, so fewer heads per pass): every
// extra pass reads the key and value rows again.
constexpr DecodeLayout plan_decode_layout(int dim, std::size_t element_bytes, bool aligned16, int group) {
  const DecodeLayout exact = exact_decode_layout(dim, element_bytes, aligned16);
  const DecodeLayout general = general_decode_layout(dim);
  return plan_decode_heads(group, general, element_bytes).passes < plan_decode_heads(group, exact, element_bytes).passes
             ? general
             : exact;
}

// The tensor-core path: the query heads of a group fill the 16 rows of mma.m16n8k16 tiles (the
// rows past the group are zero and never published), keys stream in tiles of 16 rows through a
// per-warp ring of asynchronous copies in shared memory, and P is carried into P.V as a sum of
// 16-bit parts so the weights keep float precision.
struct DecodeMmaPolicy {
  static constexpr int heads_per_tile = 16;  // the M of the MMA
  static constexpr int tile_keys = 16;       // keys per ring stage: the K of the P.V MMA
  static constexpr int stages = 2;           // ring stages per warp (one computed, one in flight)
  static constexpr int row_pad = 8;          // elements after each shared row: ldmatrix rows hit distinct banks
  static constexpr int ring_bytes = 36 * 1024;  // the K and V rings of a block, all warps
  static constexpr int max_warps = 4;
};

enum class DecodeKernel : int { scalar, mma };

// The MMA path serves 16-bit caches of head dimension 64, 128 or 256 whose base addresses are
// 16-byte aligned (16-byte asynchronous copies); its per-row cost does not grow with the group, and
// at these dimensions it issues fewer instructions per row than the scalar loop even for one head.
// float stays on the scalar path, whose arithmetic is the reference's.
constexpr DecodeKernel plan_decode_kernel(int dim, std::size_t element_bytes, bool aligned16) {
  const bool mma_dim = dim == 64 || dim == 128 || dim == 256;
  return element_bytes == 2 && aligned16 && mma_dim ? DecodeKernel::mma : DecodeKernel::scalar;
}

// Warps of an MMA block: as many as the K and V rings fit in DecodeMmaPolicy::ring_bytes.
constexpr int decode_mma_warps(int dim) {
  const int per_warp = DecodeMmaPolicy::stages * DecodeMmaPolicy::tile_keys * (dim + DecodeMmaPolicy::row_pad) * 2 * 2;
  return std::clamp(DecodeMmaPolicy::ring_bytes / per_warp, 1, DecodeMmaPolicy::max_warps);
}

// M tiles of 16 heads a group takes on the MMA path: each is one pass over the rows.
constexpr int decode_mma_head_tiles(int group) {
  return (std::max(group, 1) + DecodeMmaPolicy::heads_per_tile - 1) / DecodeMmaPolicy::heads_per_tile;
}

// Sequence splits of a split launch and the rows each split block covers.
struct DecodeSplitPlan {
  int splits;
  int chunk;
  auto operator<=>(const DecodeSplitPlan&) const = default;
};

// Number of sequence splits for `rows` rows to cover (>= 1). Integer arithmetic, truncating; the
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

// The split plan. `capacity` is the rows the cache holds (t_seq, or page * table width);
// `longest` is the largest valid length when the host knows the lengths, or -1 when they live on
// the device only (launch flavours, captures). Known lengths plan over the longest sequence, so a
// short sequence in a large table gets no split blocks without work; unknown ones plan over the
// whole capacity, and the blocks past a sequence's end exit at once.
inline DecodeSplitPlan plan_decode_split(int batch, int hkv, int capacity, int longest, int sms) {
  const int rows = longest >= 0 ? std::min(longest, capacity) : capacity;
  const int splits = decode_split_count(batch, hkv, rows, sms);
  return {splits, decode_chunk(std::max(rows, 1), splits)};
}

}  // namespace kestrune
