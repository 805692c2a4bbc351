// Int8 GEMM/GEMV with both scales in memory: y[i, j] = (a_scales[i] * b_scales[j]) * float(acc[i, j])
// (plus residual[i, j], added last, when given), acc the wrapping int32 sum over p of
// a[i, p] * b[j, p] for row-major a [m, k] and b [n, k]. Every step is rounded separately in that
// order, which is qgemm_perchannel's formula with its host scale replaced by the row's scale: with
// one value in a_scales the two agree bit for bit. The device equals the host reference bit for bit.
//
// The device path reads the scales where the caller keeps them (per-row activation scales written
// by quantize_rows, per-channel weight scales), so it only enqueues work: no synchronisation,
// readback or allocation, and a captured graph replays it with whatever the scales hold then.
// The output can be one [m, n] array or up to kMaxOutputParts column parts, each its own row-major
// [m, columns] array (the fused q/k/v or gate/up projections writing their separate operands),
// of float or of bf16 (the float result rounded once, to nearest even).
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

namespace kestrune {

struct QgemmRowsPolicy {
  static constexpr int threads = 256;           // 8 warps, one output column each
  static constexpr int columns_per_block = threads / 32;
  static constexpr int row_tile = 4;            // rows accumulated together: one weight pass per 4 rows
  static constexpr int max_output_parts = 3;
};

enum class QgemmRowsElement : int { F32, BF16 };

// Consecutive column ranges of y, each written to its own row-major [m, columns] array.
struct QgemmRowsOutput {
  void* parts[QgemmRowsPolicy::max_output_parts];
  int columns[QgemmRowsPolicy::max_output_parts];  // sum to n
  int count;                                      // 1 .. max_output_parts
  QgemmRowsElement element = QgemmRowsElement::F32;

  static QgemmRowsOutput whole(void* y, int n, QgemmRowsElement element = QgemmRowsElement::F32) {
    return {{y, nullptr, nullptr}, {n, 0, 0}, 1, element};
  }
};

struct QgemmRowsOperands {
  const std::int8_t* a;    // [m, k]
  const float* a_scales;   // [m]
  const std::int8_t* b;    // [n, k]
  const float* b_scales;   // [n]
  const float* residual;   // [m, n] or null (one output part only)
  QgemmRowsOutput y;
  int m, n, k;
};

// Validates dimensions and the output split (std::invalid_argument): m, n, k >= 0, m * n * k
// within the int8 GEMM's bound, part widths >= 0 summing to n, a residual only with one part.
void check_qgemm_rows(const QgemmRowsOperands& o);

// The word-wise (4-way byte dot product) path needs k % 4 == 0 and 4-byte aligned a and b.
bool qgemm_rows_uses_words(const void* a, const void* b, std::int64_t k);

void launch_qgemm_rows(const QgemmRowsOperands& o, cudaStream_t stream);

// Host reference (validates first); the output parts are host float arrays.
void qgemm_rows_reference(const QgemmRowsOperands& o);

}  // namespace kestrune
