// Embedding gather kernels: one block per token (grid-stride beyond the cap), the block's threads
// along the row, so every warp reads and writes consecutive elements.
#include "device/device.h"

#include "kernels/embedding/embedding.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

// A table whose rows are copied as they are.
template <class T>
struct CopiedRows {
  using Out = T;
  const T* table;
  __device__ __forceinline__ T load(std::int64_t row, int c, int dim) const { return table[row * dim + c]; }
  __device__ __forceinline__ static T zero() { return T{}; }
};

// An int8 table with one scale per row, dequantised to float.
struct ScaledInt8Rows {
  using Out = float;
  const std::int8_t* table;
  const float* scales;
  __device__ __forceinline__ float load(std::int64_t row, int c, int dim) const {
    return static_cast<float>(table[row * dim + c]) * scales[row];
  }
  __device__ __forceinline__ static float zero() { return 0.0f; }
};

template <class Rows, class Id>
__global__ void __launch_bounds__(EmbeddingPolicy::threads)
    embedding_kernel(Rows rows, const Id* ids, typename Rows::Out* out, EmbeddingShape shape) {
  for (std::int64_t t = blockIdx.x; t < shape.tokens; t += gridDim.x) {
    const std::int64_t id = static_cast<std::int64_t>(ids[t]);
    const bool valid = id >= 0 && id < shape.vocab;
    typename Rows::Out* dst = out + t * shape.dim;
    for (int c = threadIdx.x; c < shape.dim; c += blockDim.x) dst[c] = valid ? rows.load(id, c, shape.dim) : Rows::zero();
  }
}

template <class Rows>
void run(const Rows& rows, const void* ids, IndexType type, typename Rows::Out* out, const EmbeddingShape& shape,
         cudaStream_t stream) {
  if (embedding_elements(shape) == 0) return;
  const dim3 grid(embedding_blocks(shape.tokens));
  const dim3 block(EmbeddingPolicy::threads);
  if (type == IndexType::int32)
    device::launch(embedding_kernel<Rows, std::int32_t>, grid, block, 0, stream, rows,
                   static_cast<const std::int32_t*>(ids), out, shape);
  else
    device::launch(embedding_kernel<Rows, std::int64_t>, grid, block, 0, stream, rows,
                   static_cast<const std::int64_t*>(ids), out, shape);
  cuda_check_launch("embedding kernel launch");
}

}  // namespace

void launch_embedding(const float* table, const void* ids, IndexType type, float* out, const EmbeddingShape& shape,
                      cudaStream_t stream) {
  run(CopiedRows<float>{table}, ids, type, out, shape, stream);
}

void launch_embedding(const __nv_bfloat16* table, const void* ids, IndexType type, __nv_bfloat16* out,
                      const EmbeddingShape& shape, cudaStream_t stream) {
  run(CopiedRows<__nv_bfloat16>{table}, ids, type, out, shape, stream);
}

void launch_embedding(const __half* table, const void* ids, IndexType type, __half* out, const EmbeddingShape& shape,
                      cudaStream_t stream) {
  run(CopiedRows<__half>{table}, ids, type, out, shape, stream);
}

void launch_embedding_int8(const std::int8_t* table, const float* scales, const void* ids, IndexType type, float* out,
                           const EmbeddingShape& shape, cudaStream_t stream) {
  run(ScaledInt8Rows{table, scales}, ids, type, out, shape, stream);
}

}  // namespace kestrune
