// Ordering more than a tile of winners: each 1024-key chunk of A[0..P) is sorted in shared memory
// (the whole of A when P < 1024), then merge levels of width 1024, 2048, ... join adjacent
// descending runs through merge paths with 256-position output tiles, alternating between
// buffers A and B. Padding keys are 0, below every real key. Batched forms walk (row, chunk) and
// (row, tile) pairs with a grid of at most 4096 blocks.
#include "device/device.h"

#include <utility>

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_batched.h"
#include "kernels/selection/engine_common.cuh"
#include "runtime/errors.h"

namespace kestrune::selection {
namespace {

inline constexpr int kMaxBatchBlocks = 4096;

// Sorts chunk c (of `span` keys) of one row's A; positions >= k read as 0.
__device__ __forceinline__ void sort_chunk(std::uint64_t* A, int k, std::int64_t c, int span, std::uint64_t* sk) {
  std::uint64_t* chunk = A + c * span;
  for (int i = threadIdx.x; i < span; i += kBlock) sk[i] = c * span + i < k ? chunk[i] : 0ull;
  bitonic_sort_desc(sk, span);
  for (int i = threadIdx.x; i < span; i += kBlock) chunk[i] = sk[i];
  __syncthreads();
}

__global__ void __launch_bounds__(256) chunk_sort_kernel(std::uint64_t* keys, int k, std::int64_t P) {
  __shared__ std::uint64_t sk[kSortTile];
  const int span = P < kSortTile ? static_cast<int>(P) : kSortTile;
  const std::int64_t chunks = P / span;
  for (std::int64_t c = blockIdx.x; c < chunks; c += gridDim.x) sort_chunk(keys, k, c, span, sk);
}

__global__ void __launch_bounds__(256) chunk_sort_b_kernel(StateBlock* first, std::int64_t stride, int k,
                                                           std::int64_t P, int rows, const std::int32_t* active) {
  __shared__ std::uint64_t sk[kSortTile];
  const int span = P < kSortTile ? static_cast<int>(P) : kSortTile;
  const std::int64_t chunks = P / span;
  for (std::int64_t j = blockIdx.x; j < chunks * rows; j += gridDim.x) {
    const std::int64_t row = j / chunks;
    if (active[row] == 0) continue;  // the same for the whole block
    sort_chunk(StateRows::row_at(first, stride, row)->candidates_a(), k, j % chunks, span, sk);
  }
}

// How many of the first `diag` outputs of merging descending runs a and b come from a, when a's
// head is taken only if strictly greater. lo..hi bounds the answer.
__device__ __forceinline__ std::int64_t merge_split(const std::uint64_t* a, const std::uint64_t* b, std::int64_t diag,
                                                    std::int64_t lo, std::int64_t hi) {
  while (lo < hi) {
    const std::int64_t mid = (lo + hi) >> 1;
    if (a[mid] > b[diag - 1 - mid])
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Output tile starting at position `out` of one row's merge level.
__device__ __forceinline__ void merge_tile(const std::uint64_t* src, std::uint64_t* dst, std::int64_t out,
                                           std::int64_t width, std::uint64_t* sA, std::uint64_t* sB) {
  const int t = threadIdx.x;
  const std::int64_t pair_start = out / (2 * width) * (2 * width);
  const std::int64_t o = out - pair_start;
  const std::uint64_t* run_a = src + pair_start;
  const std::uint64_t* run_b = run_a + width;
  const std::int64_t a0 = merge_split(run_a, run_b, o, o > width ? o - width : 0, o < width ? o : width);
  const std::int64_t b0 = o - a0;
  sA[t] = a0 + t < width ? run_a[a0 + t] : 0ull;
  sB[t] = b0 + t < width ? run_b[b0 + t] : 0ull;
  __syncthreads();
  const std::int64_t ai = merge_split(sA, sB, t, 0, t);
  const std::uint64_t va = sA[ai], vb = sB[t - ai];
  dst[out + t] = va > vb ? va : vb;
  __syncthreads();
}

__global__ void __launch_bounds__(256)
    merge_level_kernel(const std::uint64_t* src, std::uint64_t* dst, std::int64_t P, std::int64_t width) {
  __shared__ std::uint64_t sA[kMergeTile];
  __shared__ std::uint64_t sB[kMergeTile];
  for (std::int64_t tile = blockIdx.x; tile < P / kMergeTile; tile += gridDim.x)
    merge_tile(src, dst, tile * kMergeTile, width, sA, sB);
}

__global__ void __launch_bounds__(256)
    merge_level_b_kernel(StateBlock* first, std::int64_t stride, std::int64_t P, CandidateBuffer src,
                         std::int64_t width, int rows, const std::int32_t* active) {
  __shared__ std::uint64_t sA[kMergeTile];
  __shared__ std::uint64_t sB[kMergeTile];
  const std::int64_t tiles = P / kMergeTile;
  for (std::int64_t j = blockIdx.x; j < tiles * rows; j += gridDim.x) {
    const std::int64_t row = j / tiles;
    if (active[row] == 0) continue;
    StateBlock* block = StateRows::row_at(first, stride, row);
    merge_tile(block->candidates(src, P), block->candidates(other_buffer(src), P), (j % tiles) * kMergeTile, width,
               sA, sB);
  }
}

unsigned capped(std::int64_t blocks, std::int64_t cap) {
  return static_cast<unsigned>(blocks < 1 ? 1 : (blocks > cap ? cap : blocks));
}

}  // namespace

std::uint64_t* sort_candidates(std::uint64_t* state, int k, std::int64_t P, cudaStream_t stream) {
  StateBlock* block = state_block(state);
  std::uint64_t* src = block->candidates(CandidateBuffer::a, P);
  std::uint64_t* dst = block->candidates(CandidateBuffer::b, P);
  device::launch(chunk_sort_kernel, dim3(capped((P + kSortTile - 1) / kSortTile, P)), dim3(kBlock), 0, stream, src, k,
                 P);
  cuda_check_launch("selection chunk sort launch");
  for (std::int64_t width = kSortTile; width < P; width <<= 1) {
    device::launch(merge_level_kernel, dim3(capped(P / kMergeTile, kMaxRowBlocks)), dim3(kBlock), 0, stream,
                   static_cast<const std::uint64_t*>(src), dst, P, width);
    cuda_check_launch("selection merge launch");
    std::swap(src, dst);
  }
  return src;
}

CandidateBuffer sort_candidates_b(const BatchGeometry& g, int k, cudaStream_t stream) {
  const std::int64_t P = g.blocks.P;
  CandidateBuffer src = CandidateBuffer::a;
  const std::int64_t chunks = (P + kSortTile - 1) / kSortTile;
  device::launch(chunk_sort_b_kernel, dim3(capped(chunks * g.rows, kMaxBatchBlocks)), dim3(kBlock), 0, stream,
                 g.blocks.first, g.blocks.stride, k, P, g.rows, g.active);
  for (std::int64_t width = kSortTile; width < P; width <<= 1) {
    device::launch(merge_level_b_kernel, dim3(capped(P / kMergeTile * g.rows, kMaxBatchBlocks)), dim3(kBlock), 0,
                   stream, g.blocks.first, g.blocks.stride, P, src, width, g.rows, g.active);
    src = other_buffer(src);
  }
  return src;
}

}  // namespace kestrune::selection
