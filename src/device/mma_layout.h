// Where the warp-level matrix multiply-accumulate mma.sync.aligned.m16n8k16.row.col with .f16 or
// .bf16 inputs and .f32 accumulators keeps each matrix element: the lane and the fragment element,
// as the PTX ISA documents it ("Matrix Fragments for mma.m16n8k16 with floating point type"). The
// emulator places elements by exactly this table and the kernels address registers by it, so it is
// written down once, here:
//
//   groupID = laneid >> 2, threadID_in_group = laneid % 4
//
//   A, 16 x 16, row-major: four .f16x2 registers per lane holding a0 .. a7, two per register, the
//   lower-numbered element in the low 16 bits.
//     row = groupID       for a_i with 0 <= i < 2 or 4 <= i < 6
//           groupID + 8   otherwise
//     col = threadID_in_group * 2 + (i & 1)       for i < 4
//           threadID_in_group * 2 + (i & 1) + 8   for i >= 4
//
//   B, 16 x 8 (K x N), column-major: two .f16x2 registers holding b0 .. b3.
//     row (k) = threadID_in_group * 2 + (i & 1)       for i < 2
//               threadID_in_group * 2 + (i & 1) + 8   for i >= 2
//     col (n) = groupID
//
//   C and D, 16 x 8 (M x N): four .f32 registers holding c0 .. c3.
//     row = groupID       for c0, c1
//           groupID + 8   for c2, c3
//     col = threadID_in_group * 2 + (i & 1)
//
// So register r of A holds elements 2r and 2r + 1: rows g, g + 8, g, g + 8 and columns 2t, 2t, 2t + 8,
// 2t + 8 (plus one for the high half); register r of B holds k = 2t + 8r and 2t + 8r + 1 of column g.
#pragma once

namespace kestrune::device {

constexpr int mma_group(int lane) { return lane >> 2; }
constexpr int mma_thread_in_group(int lane) { return lane & 3; }

constexpr int mma_a_row(int lane, int i) { return mma_group(lane) + ((i & 2) ? 8 : 0); }
constexpr int mma_a_col(int lane, int i) { return mma_thread_in_group(lane) * 2 + (i & 1) + (i >= 4 ? 8 : 0); }
constexpr int mma_b_row(int lane, int i) { return mma_thread_in_group(lane) * 2 + (i & 1) + (i >= 2 ? 8 : 0); }
constexpr int mma_b_col(int lane, int i) { return mma_group(lane); }
constexpr int mma_c_row(int lane, int i) { return mma_group(lane) + (i >= 2 ? 8 : 0); }
constexpr int mma_c_col(int lane, int i) { return mma_thread_in_group(lane) * 2 + (i & 1); }

static_assert(mma_a_row(5, 0) == 1 && mma_a_col(5, 0) == 2 && mma_a_row(5, 3) == 9 && mma_a_col(5, 3) == 3 &&
                  mma_a_row(5, 4) == 1 && mma_a_col(5, 4) == 10 && mma_a_row(5, 7) == 9 && mma_a_col(5, 7) == 11,
              "A layout of lane 5 (group 1, thread 1)");
static_assert(mma_b_row(30, 1) == 5 && mma_b_row(30, 2) == 12 && mma_b_col(30, 3) == 7, "B layout of lane 30");
static_assert(mma_c_row(13, 2) == 11 && mma_c_col(13, 3) == 3, "C layout of lane 13");

// ldmatrix.sync.aligned.m8n8.x{1,2,4}[.trans].shared.b16 moves up to four 8 x 8 matrices of 16-bit
// elements from shared memory into fragment registers (device/ldmatrix.h). Lane l supplies the
// address of one 16-byte row: row l % 8 of matrix l / 8 (for .x1 and .x2 only lanes 0-7 and 0-15
// are read). Register i of lane l then holds matrix i's
//     row l / 4, columns 2 (l % 4) and 2 (l % 4) + 1          (plain; the lower column in bits 0-15)
//     column l / 4, rows 2 (l % 4) and 2 (l % 4) + 1          (.trans)
// which is exactly one register of the m16n8k16 A, B or C layouts above: with .x4 over the four
// 8 x 8 quarters of a row-major 16 x 16 tile (top-left, bottom-left, top-right, bottom-right) the
// lanes receive a0 .. a7; .trans over a row-major [k][n] tile gives the B operand directly. For
// 8-bit data the same instruction moves 8 rows x 16 bytes: register i holds bytes 4 (l % 4) ..
// 4 (l % 4) + 3 of row l / 4.
constexpr int ldmatrix_source_matrix(int lane) { return lane >> 3; }
constexpr int ldmatrix_source_row(int lane) { return lane & 7; }
constexpr int ldmatrix_row(int lane) { return lane >> 2; }
constexpr int ldmatrix_col(int lane, int half) { return (lane & 3) * 2 + half; }

// A register from ldmatrix over the quarters (top-left, bottom-left, top-right, bottom-right) is
// the A register of the same index: element 2r + h sits at row ldmatrix_row + 8 (r & 1) and column
// ldmatrix_col + 8 (r >> 1), as the A table says.
static_assert(mma_a_row(5, 2) == ldmatrix_row(5) + 8 && mma_a_col(5, 2) == ldmatrix_col(5, 0) &&
                  mma_a_row(22, 5) == ldmatrix_row(22) && mma_a_col(22, 5) == ldmatrix_col(22, 1) + 8,
              "ldmatrix quarters are the A registers");
// .trans over a row-major [k][n] tile: register r of lane l holds k = 2 (l % 4) + 8 r (+1) of column
// l / 4, which is the B table's register r.
static_assert(mma_b_row(13, 2) == ldmatrix_col(13, 0) + 8 && mma_b_col(13, 2) == ldmatrix_row(13),
              "ldmatrix.trans rows are the B registers");

}  // namespace kestrune::device
