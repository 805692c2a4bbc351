// The int8 GEMM's tuning numbers and its small pure choices (copy width, tile order; the tile
// configurations are in qgemm_mma_plan.h), shared by the host launcher, the kernels and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define KESTRUNE_QGEMM_HD __host__ __device__
#else
#define KESTRUNE_QGEMM_HD
#endif

namespace kestrune::qgemm {

struct Policy {
  static constexpr std::int64_t max_product = std::int64_t{1} << 38;  // m * n * k
  static constexpr int warmup_runs = 3;
  static constexpr int timed_runs = 8;
  static constexpr int group_rows = 4;        // tile order: groups of 4 tile-rows
  static constexpr int gemv_threads = 256;    // 8 warps, one output column each
  static constexpr int gemv_columns = gemv_threads / 32;
  static constexpr int default_shared_limit = 48 * 1024;
};

// The widest of 16, 8, 4 bytes that divides k and both base addresses; 0 when none does. The GEMM
// copies 16-byte chunks asynchronously only at width 16 and gathers bytes otherwise.
KESTRUNE_QGEMM_HD inline int copy_width(const void* a, const void* b, std::int64_t k) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  for (int w = 16; w >= 4; w /= 2)
    if (k % w == 0 && pa % w == 0 && pb % w == 0) return w;
  return 0;
}

struct TileCoord {
  std::int64_t row;
  std::int64_t col;
};

// Linear tile id -> (tile-row, tile-column): ids walk down the (up to) 4 tile-rows of a group in
// one tile-column, then move to the next column, so neighbouring blocks share operand rows.
KESTRUNE_QGEMM_HD inline TileCoord tile_of(std::int64_t id, std::int64_t tiles_m, std::int64_t tiles_n) {
  const std::int64_t per_group = Policy::group_rows * tiles_n;
  const std::int64_t group = id / per_group;
  const std::int64_t first_row = group * Policy::group_rows;
  const std::int64_t left = tiles_m - first_row;
  const std::int64_t height = left < Policy::group_rows ? left : Policy::group_rows;
  return {first_row + id % height, (id - group * per_group) / height};
}

}  // namespace kestrune::qgemm
