// Per-row dynamic int8 quantisation of a row-major [rows, cols] float32 matrix, alone or fused
// after RMSNorm: each row r gets its own scale, scales[r] = absmax_r / 127 (1 when the absmax is
// not positive) and q[r, c] = clamp(rint(y[r, c] * (1 / scales[r])), -127, 127), the rounding rule
// of quantize_math.h. Both are written to device memory by one kernel: no synchronisation,
// readback or allocation, so the launch is capture-safe.
//
// The fused form quantises y = ((x + residual) * inv) * weight with
// inv = 1 / sqrt(sum((x + residual)^2) / cols + eps), every operation rounded separately (no
// contraction), and the sum of squares in one stated order: thread t of a block of
// QuantizeRowsPolicy::threads sums columns t, t + threads, ... sequentially, then the partial sums
// combine in device/reduce.h's block tree. The host references follow the same order, so device
// and host agree bit for bit (the absmax is a maximum and exact in any order).
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

namespace kestrune {

struct QuantizeRowsPolicy {
  static constexpr int threads = 256;  // fixed: the sum order depends on it
  static constexpr int max_blocks = 16384;  // one block per row below it; more rows loop
  // The fused kernel holds its row in shared memory up to this size (within the default 48 KiB
  // of a block, so no opt-in); a longer row is re-read from global memory in each pass.
  static constexpr std::int64_t max_held_row_bytes = 47 * 1024;
};

struct QuantizeRowsShape {
  int rows;  // >= 0
  int cols;  // >= 1
};

// The arrays of one launch; residual may be null (and is ignored without a norm).
struct QuantizeRowsIo {
  const float* x;
  const float* residual;
  std::int8_t* q;
  float* scales;
};

// Validates a shape (std::invalid_argument) and returns rows * cols.
std::int64_t quantize_rows_elements(const QuantizeRowsShape& shape);

// Dynamic shared bytes of the fused kernel: the row (cols floats) when it fits, else 0.
constexpr std::int64_t rmsnorm_quantize_rows_shared_bytes(int cols) {
  const std::int64_t bytes = static_cast<std::int64_t>(cols) * 4;
  return bytes <= QuantizeRowsPolicy::max_held_row_bytes ? bytes : 0;
}

constexpr unsigned quantize_rows_blocks(int rows) {
  return static_cast<unsigned>(rows < QuantizeRowsPolicy::max_blocks ? rows : QuantizeRowsPolicy::max_blocks);
}

void launch_quantize_rows(const QuantizeRowsIo& io, const QuantizeRowsShape& shape, cudaStream_t stream);
void launch_rmsnorm_quantize_rows(const QuantizeRowsIo& io, const float* weight, float eps,
                                  const QuantizeRowsShape& shape, cudaStream_t stream);

// Host references (validate the shape first).
void quantize_rows_reference(const QuantizeRowsIo& io, const QuantizeRowsShape& shape);
void rmsnorm_quantize_rows_reference(const QuantizeRowsIo& io, const float* weight, float eps,
                                     const QuantizeRowsShape& shape);

}  // namespace kestrune
