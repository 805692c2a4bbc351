// Host launchers of the row-wise softmax over a row-major [rows, cols] matrix of float or
// bfloat16, one thread block per row. Rows of up to 8192 columns keep each thread's values in
// registers and read the row once; longer rows use a single-sweep max-and-sum kernel and read the
// row twice. Exponentials are the hardware base-2 form of d * log2 e and every output is
// e * (1 / sum), so results agree with softmax_reference within a few float ulps (plus bfloat16
// rounding), not bit for bit. -infinity entries (masked logits) give 0; a row containing NaN or
// +infinity, or made only of -infinity, gives NaN throughout on every path. `out` may be `in` itself; such a call launches with 256 threads
// and is not tuned. rows <= 0 or cols <= 0 enqueues nothing.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime_api.h>

#include "kernels/norms/block_size_tuner.h"

namespace kestrune {

// Tuning numbers and variant choices of softmax; pure, asserted by tests through the launch log.
struct SoftmaxPolicy {
  static constexpr int register_slots = 32;  // values held per thread by the register kernel
  static constexpr int register_max_cols = 8192;
};

enum class SoftmaxPath { registers, online };

constexpr SoftmaxPath softmax_path(int cols) {
  return cols > SoftmaxPolicy::register_max_cols ? SoftmaxPath::online : SoftmaxPath::registers;
}

struct BlockRange {
  int lo;
  int hi;
};

// Admissible block sizes: the register kernel needs B * 32 >= cols and runs with at most 512.
constexpr BlockRange softmax_block_range(int cols) {
  if (softmax_path(cols) == SoftmaxPath::online) return {1, 1024};
  return {(cols + SoftmaxPolicy::register_slots - 1) / SoftmaxPolicy::register_slots, 512};
}

void launch_softmax(const float* in, float* out, int rows, int cols, cudaStream_t stream);
void launch_softmax(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols, cudaStream_t stream);

// Launch with `threads` per block (128, 512 or 1024 as given, anything else 256) and the kernel of
// softmax_path(cols); rows >= 1, cols >= 1, and threads * 32 >= cols when cols <= 8192.
void launch_softmax_block(const float* in, float* out, int rows, int cols, int threads, cudaStream_t stream);
void launch_softmax_block(const __nv_bfloat16* in, __nv_bfloat16* out, int rows, int cols, int threads,
                          cudaStream_t stream);

}  // namespace kestrune
