// Embedding gather: row ids[t] of a [vocab, dim] table into row t of a [tokens, dim] output, with
// the token ids read from device memory (int32 or int64) so a captured graph replays with new
// tokens. Float, bfloat16 and half tables are copied bit for bit; an int8 table with one float
// scale per row is dequantised to float32 as out[t, c] = float(table[id, c]) * scales[id] (one
// rounding, the dequantize formula), so every flavour agrees bit for bit. An id outside
// [0, vocab) is never read on the device: its output row is written with zeros. The host
// references refuse such an id instead (std::invalid_argument) before writing anything. The
// launch only enqueues (capture-safe).
#pragma once

#include <cstdint>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include "runtime/index_type.h"

namespace kestrune {

struct EmbeddingPolicy {
  static constexpr int threads = 256;  // along a row
  // Grid cap (one block per token below it); more tokens loop in the kernel.
  static constexpr int max_blocks = 16384;
};

struct EmbeddingShape {
  int tokens;
  int vocab;
  int dim;
};

// Validates a shape (std::invalid_argument) and returns the output's element count.
std::int64_t embedding_elements(const EmbeddingShape& shape);

constexpr unsigned embedding_blocks(int tokens) {
  return static_cast<unsigned>(tokens < EmbeddingPolicy::max_blocks ? tokens : EmbeddingPolicy::max_blocks);
}

void launch_embedding(const float* table, const void* ids, IndexType type, float* out, const EmbeddingShape& shape,
                      cudaStream_t stream);
void launch_embedding(const __nv_bfloat16* table, const void* ids, IndexType type, __nv_bfloat16* out,
                      const EmbeddingShape& shape, cudaStream_t stream);
void launch_embedding(const __half* table, const void* ids, IndexType type, __half* out, const EmbeddingShape& shape,
                      cudaStream_t stream);
void launch_embedding_int8(const std::int8_t* table, const float* scales, const void* ids, IndexType type, float* out,
                           const EmbeddingShape& shape, cudaStream_t stream);

// Every id in [0, vocab), else std::invalid_argument naming the first one outside.
void check_embedding_ids(const std::int64_t* ids, const EmbeddingShape& shape);

// Host references: the ids widened to int64 and checked before anything is written.
void embedding_reference(const float* table, const std::int64_t* ids, float* out, const EmbeddingShape& shape);
void embedding_int8_reference(const std::int8_t* table, const float* scales, const std::int64_t* ids, float* out,
                              const EmbeddingShape& shape);

}  // namespace kestrune
