// How prefill attention is laid out on the device: the family's tuning numbers and the pure choice
// of kernel and tile that the launchers use and the tests assert through the launch log.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

struct PrefillPolicy {
  static constexpr int threads = 256;        // tiled kernel: BQ * TPR
  static constexpr int max_lane_vectors = 8; // four-element vectors of a row per thread, at most
};

// The flash (tensor-core) kernel: 4 warps of 16 query rows; key and value tiles of
// key_tile rows double-buffered through shared memory by asynchronous copies, every row padded by
// row_pad elements (16 bytes) so that the eight 16-byte rows of each ldmatrix fall in distinct bank
// quads at every head size (an XOR swizzle over 8-chunk groups would not cover 80 and 96). At head
// size 128: 69632 bytes and 204 registers, two blocks per sm_80 multiprocessor.
struct FlashPolicy {
  static constexpr int warps = 4;
  static constexpr int threads = 32 * warps;
  static constexpr int query_tile = 16 * warps;
  static constexpr int row_pad = 8;
  // 64 keys per tile up to head size 128; 32 at 256, where 101376 bytes (the sm_86 limit) hold the
  // stages and the query tile.
  static constexpr int key_tile(int dim) { return dim <= 128 ? 64 : 32; }
  static constexpr bool head_dim(int dim) {
    return dim == 32 || dim == 64 || dim == 80 || dim == 96 || dim == 128 || dim == 256;
  }
  // Query fragments stay in registers up to head size 128 (256 rereads them every key tile).
  static constexpr bool query_in_registers(int dim) { return dim <= 128; }
  // Two stages of key and value tiles, 16-bit elements, plus the query tile at 256 (below, it borrows
  // a value stage until its fragments are in registers).
  static constexpr std::size_t shared_bytes(int dim) {
    return static_cast<std::size_t>((query_in_registers(dim) ? 0 : query_tile) + 4 * key_tile(dim)) *
           static_cast<std::size_t>(dim + row_pad) * 2;
  }
};

enum class PrefillKernel { Tiled, Flash };

struct PrefillPlan {
  PrefillKernel kernel;
  int bq;      // query rows per block
  int bk;      // key rows per shared tile
  int tpr;     // threads per query row (tiled kernel)
  int threads;
};

// fp16 and bf16 at the flash head sizes take the flash kernel when every row is 16-byte aligned (its
// asynchronous copies move 16 bytes); everything else takes the tiled kernel, in bands by head size:
// (64, 16, 4) up to 128, (32, 8, 8) up to 256, (16, 4, 16) above.
inline PrefillPlan prefill_plan(bool sixteen_bit, int dim, bool rows_16_byte_aligned = true) {
  if (sixteen_bit && rows_16_byte_aligned && FlashPolicy::head_dim(dim))
    return {PrefillKernel::Flash, FlashPolicy::query_tile, FlashPolicy::key_tile(dim), 0, FlashPolicy::threads};
  if (dim <= 128) return {PrefillKernel::Tiled, 64, 16, 4, PrefillPolicy::threads};
  if (dim <= 256) return {PrefillKernel::Tiled, 32, 8, 8, PrefillPolicy::threads};
  return {PrefillKernel::Tiled, 16, 4, 16, PrefillPolicy::threads};
}

// The tiled kernel's plan: the fallback of every launch and, having the smaller query tiles, the one
// whose grid the launchers bound.
inline PrefillPlan prefill_tiled_plan(int dim) { return prefill_plan(false, dim); }

// Dynamic shared memory of a launch: the tiled kernel's float query, key and value tiles, or the
// flash kernel's padded 16-bit query tile and two stages of key and value tiles.
inline std::size_t prefill_shared_bytes(const PrefillPlan& plan, int dim) {
  if (plan.kernel == PrefillKernel::Flash) return FlashPolicy::shared_bytes(dim);
  return (static_cast<std::size_t>(plan.bq) + 2 * plan.bk) * static_cast<std::size_t>(dim) * 4;
}

inline int prefill_query_tiles(int seq, int bq) { return static_cast<int>((std::int64_t{seq} + bq - 1) / bq); }

}  // namespace kestrune
