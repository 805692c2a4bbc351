// The loop nest every SIMD variant of the cpu GEMM shares: a block of the output is walked in
// micro-tiles of up to MaxRows x MaxCols outputs, columns outermost so that a tile's NR rows of b
// stay in L1 while every row of the block passes over them. `Variant` supplies
//   template <int R, int C> static void tile(const Problem&, const RowState&, int i, int j);
// (R rows from i, C columns from j, R <= MaxRows, C <= MaxCols) and
//   static RowState prepare(const Problem&, int row0, int row1) for per-row data (may be empty).
// Edge tiles are instantiated for every smaller size, so no tile reads past its operands.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/qgemm/qgemm_cpu.h"

namespace kestrune::cpu_gemm {

// Rows of b are consecutive in memory, so a tile's columns are followed by the next tiles'. Short
// rows (a few cache lines) give the hardware prefetcher too little to lock on to: each load also
// asks for the line Policy::prefetch_tiles tiles of MaxCols rows ahead (prefetches never fault,
// so running past the end of b is harmless).
inline std::ptrdiff_t prefetch_distance_for(int cols, int k) {
  return static_cast<std::ptrdiff_t>(Policy::prefetch_tiles) * cols * k;
}

inline void prefetch_ahead(const std::int8_t* p, std::ptrdiff_t ahead) {
  __builtin_prefetch(p + ahead, 0, 3);
}

template <class Variant>
struct TileTable {
  static constexpr int R = Variant::MaxRows, C = Variant::MaxCols;
  using Fn = void (*)(const Problem&, const typename Variant::RowState&, int, int);

  template <int... I>
  static constexpr std::array<Fn, R * C> make(std::integer_sequence<int, I...>) {
    return {&Variant::template tile<I / C + 1, I % C + 1>...};
  }
  static constexpr std::array<Fn, R * C> fns = make(std::make_integer_sequence<int, R * C>{});

  static Fn at(int rows, int cols) { return fns[static_cast<std::size_t>((rows - 1) * C + (cols - 1))]; }
};

template <class Variant>
void walk_block(const Problem& p, const Block& blk) {
  using Table = TileTable<Variant>;
  for (int row0 = blk.row0; row0 < blk.row1; row0 += Policy::row_block) {
    const int row1 = std::min(blk.row1, row0 + Policy::row_block);
    const typename Variant::RowState rows = Variant::prepare(p, row0, row1);
    for (int j = blk.col0; j < blk.col1; j += Table::C) {
      const int cols = std::min(Table::C, blk.col1 - j);
      for (int i = row0; i < row1; i += Table::R) Table::at(std::min(Table::R, row1 - i), cols)(p, rows, i, j);
    }
  }
}

}  // namespace kestrune::cpu_gemm
