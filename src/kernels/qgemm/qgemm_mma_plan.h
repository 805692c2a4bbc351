// The tensor-core int8 GEMM's tile configurations and its pure launch plan: which configuration a
// shape gets, how many K splits, the grid and the split workspace it needs. Shared by the host
// launcher, the tuner, the kernels and the tests (through _testing).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/qgemm/qgemm_plan.h"

namespace kestrune::qgemm {

// One instance of the m16n8k32 kernel: a rows x cols block tile made of warps_m x warps_n warp
// tiles, K tiles of kBk bytes streamed through `stages` shared-memory stages.
struct MmaTileConfig {
  int rows;
  int cols;
  int warps_m;
  int warps_n;
  int stages;
  bool may_split;  // split-K allowed (small tiles only: their partial slabs stay small)
  bool gathers;    // has the byte-gathering path for k or operands not 16-byte aligned
  bool writes_parts;  // has the register room to route columns to several output arrays

  static constexpr int kBk = 64;  // bytes of k per stage row: four 16-byte chunks, swizzled
  constexpr int threads() const { return 32 * warps_m * warps_n; }
  constexpr int warp_rows() const { return rows / warps_m; }
  constexpr int warp_cols() const { return cols / warps_n; }
  constexpr std::size_t stage_bytes() const { return static_cast<std::size_t>(rows + cols) * kBk; }
  constexpr std::size_t shared_bytes() const { return stages * stage_bytes(); }
  constexpr bool valid() const {
    return rows % warps_m == 0 && cols % warps_n == 0 && warp_rows() % 16 == 0 && warp_cols() % 16 == 0 &&
           stages >= 2 && stages <= 8;
  }
};

inline constexpr MmaTileConfig kMmaConfigs[] = {
    // large products: 64 x 64 warp tiles, 2 blocks per SM; its 255 registers leave no room for
    // the gathering path or the column-part routing (it spills), so unaligned operands and
    // split outputs take configuration 1 instead
    {128, 128, 2, 2, 4, false, false, false},
    {64, 64, 2, 2, 4, true, true, true},     // medium products and 33-64 rows: 32 x 32 warp tiles
    {32, 128, 1, 4, 4, true, true, true},    // 17-32 rows: the whole M in one tile, weights read once
    {16, 128, 1, 4, 4, true, true, true},    // 2-16 rows
};
inline constexpr int kMmaConfigCount = sizeof(kMmaConfigs) / sizeof(kMmaConfigs[0]);
static_assert(kMmaConfigs[0].valid() && kMmaConfigs[1].valid() && kMmaConfigs[2].valid() && kMmaConfigs[3].valid());

struct MmaPolicy {
  static constexpr int fallback_config = 1;  // fits the default shared memory limit, gathers
  static constexpr int min_tiles_per_split = 4;     // K tiles (256 bytes of k) per split at least
  static constexpr int max_splits = 16;
  static constexpr int blocks_per_sm_target = 1;    // split until every SM has a block
  // Partial sums (4 bytes per used row and column per split) may cost at most 1/32 of the weight
  // bytes (n * k): splits <= k / (128 * rows used). Past that, their traffic outweighs the
  // parallelism (a block keeps stages - 1 stages in flight, enough bytes for DRAM latency).
  static constexpr int partial_budget_divisor = 32;
};

// The shape's launch: configuration, K tiles, splits and the K tiles each split covers.
struct MmaPlan {
  int config;
  std::int64_t tiles_m;
  std::int64_t tiles_n;
  int k_tiles;        // ceil(k / kBk)
  int splits;         // 1: no split; the last split may cover fewer tiles
  int tiles_per_split;
  std::int64_t tiles() const { return tiles_m * tiles_n; }
  // Split partials: one int32 slab of rows * cols per (tile, split), plus one ticket per tile.
  std::size_t partial_words() const {
    return splits > 1 ? static_cast<std::size_t>(tiles()) * splits * kMmaConfigs[config].rows * kMmaConfigs[config].cols
                      : 0;
  }
  std::size_t tickets() const { return splits > 1 ? static_cast<std::size_t>(tiles()) : 0; }
  // The same launch without splitting (when no workspace can be had).
  MmaPlan unsplit() const {
    MmaPlan p = *this;
    p.splits = 1;
    p.tiles_per_split = k_tiles;
    return p;
  }
};

// The configuration the shape's rows call for before any timing: skinny tiles for a few rows,
// the large tile once the tile grid of the large tile fills the device, the medium one otherwise.
inline int default_mma_config(std::int64_t m, std::int64_t n, int sm_count) {
  if (m <= 16) return 3;
  if (m <= 32) return 2;
  const std::int64_t large_tiles = ((m + 127) / 128) * ((n + 127) / 128);
  return large_tiles >= sm_count ? 0 : 1;
}

// Splits for a configuration: none when the tile grid already covers blocks_per_sm_target blocks
// per SM or the configuration does not split; otherwise enough to get there, each split keeping
// at least min_tiles_per_split K tiles, within the partial-sum budget, and recomputed so that no
// split is empty.
// `aligned`: k and both operand addresses are multiples of 16 bytes (copy_width == 16); a
// configuration without the gathering path gives way to the fallback otherwise, and so does one
// that cannot route columns when the output has several `parts`.
inline MmaPlan plan_mma(int config, std::int64_t m, std::int64_t n, std::int64_t k, int sm_count, bool aligned = true,
                        int parts = 1) {
  if ((!aligned && !kMmaConfigs[config].gathers) || (parts > 1 && !kMmaConfigs[config].writes_parts))
    config = MmaPolicy::fallback_config;
  const MmaTileConfig& c = kMmaConfigs[config];
  MmaPlan p{config, (m + c.rows - 1) / c.rows, (n + c.cols - 1) / c.cols,
            static_cast<int>((k + MmaTileConfig::kBk - 1) / MmaTileConfig::kBk), 1, 0};
  p.tiles_per_split = p.k_tiles;
  const std::int64_t target = static_cast<std::int64_t>(sm_count) * MmaPolicy::blocks_per_sm_target;
  if (!c.may_split || p.tiles() >= target || p.k_tiles < 2 * MmaPolicy::min_tiles_per_split) return p;
  std::int64_t want = (target + p.tiles() - 1) / p.tiles();
  const std::int64_t most = p.k_tiles / MmaPolicy::min_tiles_per_split;
  if (want > most) want = most;
  const std::int64_t rows_used = m < c.rows ? m : c.rows;
  const std::int64_t budget = k / (4 * MmaPolicy::partial_budget_divisor * rows_used);
  if (want > budget) want = budget;
  if (want > MmaPolicy::max_splits) want = MmaPolicy::max_splits;
  if (want < 2) return p;
  p.tiles_per_split = static_cast<int>((p.k_tiles + want - 1) / want);
  p.splits = (p.k_tiles + p.tiles_per_split - 1) / p.tiles_per_split;
  if (p.splits < 2) p.tiles_per_split = p.k_tiles, p.splits = 1;
  return p;
}

}  // namespace kestrune::qgemm
