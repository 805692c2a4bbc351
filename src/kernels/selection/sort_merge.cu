// Ordering more than 1024 winners: each 1024-key chunk of A[0..P) is sorted in shared memory, then
// merge levels of width 1024, 2048, ... join adjacent descending runs through merge paths with
// 256-position output tiles, alternating between buffers A and B. Padding keys are 0.
#include "device/device.h"

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_common.cuh"
#include "runtime/errors.h"

#include <utility>

namespace kestrune::selection {
namespace {

__global__ void __launch_bounds__(256) chunk_sort_kernel(std::uint64_t* keys, int k, std::int64_t P) {
  __shared__ std::uint64_t sk[kSortTile];
  const std::int64_t chunks = P / kSortTile;
  for (std::int64_t c = blockIdx.x; c < chunks; c += gridDim.x) {
    std::uint64_t* chunk = keys + c * kSortTile;
    for (int i = threadIdx.x; i < kSortTile; i += kBlock) sk[i] = c * kSortTile + i < k ? chunk[i] : 0ull;
    bitonic_sort_desc(sk, kSortTile);
    for (int i = threadIdx.x; i < kSortTile; i += kBlock) chunk[i] = sk[i];
    __syncthreads();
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

__global__ void __launch_bounds__(256)
    merge_level_kernel(const std::uint64_t* src, std::uint64_t* dst, std::int64_t P, std::int64_t width) {
  __shared__ std::uint64_t sA[kMergeTile];
  __shared__ std::uint64_t sB[kMergeTile];
  const std::int64_t tiles = P / kMergeTile;
  const int t = threadIdx.x;
  for (std::int64_t tile = blockIdx.x; tile < tiles; tile += gridDim.x) {
    const std::int64_t out = tile * kMergeTile;
    const std::int64_t pair_start = out / (2 * width) * (2 * width);
    const std::int64_t o = out - pair_start;
    const std::uint64_t* run_a = src + pair_start;
    const std::uint64_t* run_b = run_a + width;
    const std::int64_t lo = o > width ? o - width : 0;
    const std::int64_t hi = o < width ? o : width;
    const std::int64_t a0 = merge_split(run_a, run_b, o, lo, hi);
    const std::int64_t b0 = o - a0;
    sA[t] = a0 + t < width ? run_a[a0 + t] : 0ull;
    sB[t] = b0 + t < width ? run_b[b0 + t] : 0ull;
    __syncthreads();
    const std::int64_t ai = merge_split(sA, sB, t, 0, t);
    const std::int64_t bi = t - ai;
    const std::uint64_t va = sA[ai], vb = sB[bi];
    dst[out + t] = va > vb ? va : vb;
    __syncthreads();
  }
}

}  // namespace

std::uint64_t* sort_candidates(std::uint64_t* state, int k, std::int64_t P, cudaStream_t stream) {
  std::uint64_t* A = state + word::cand;
  std::uint64_t* B = A + P;
  const auto chunks = static_cast<unsigned>(P / kSortTile);
  device::launch(chunk_sort_kernel, dim3(chunks), dim3(kBlock), 0, stream, A, k, P);
  cuda_check_launch("selection chunk sort launch");
  std::uint64_t* src = A;
  std::uint64_t* dst = B;
  const std::int64_t tiles = P / kMergeTile;
  const auto grid = static_cast<unsigned>(tiles < 1 ? 1 : (tiles > kMaxRowBlocks ? kMaxRowBlocks : tiles));
  for (std::int64_t width = kSortTile; width < P; width <<= 1) {
    device::launch(merge_level_kernel, dim3(grid), dim3(kBlock), 0, stream, static_cast<const std::uint64_t*>(src),
                   dst, P, width);
    cuda_check_launch("selection merge launch");
    std::swap(src, dst);
  }
  return src;
}

}  // namespace kestrune::selection
