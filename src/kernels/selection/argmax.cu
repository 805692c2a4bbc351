// Argmax as a one-pass reduction over selection keys (raw scores, no scale): the first index of
// the largest key wins, a positive NaN beats +inf. The single-row form keeps its best key and
// arrival counter in the workspace header (zero when idle, reset by the last block); the batched
// form keeps them per row after the header and clears them before each launch.
#include "device/device.h"

#include <stdexcept>
#include <string>

#include "kernels/selection/engine_common.cuh"
#include "kernels/selection/selection.h"
#include "kernels/selection/workspace.h"
#include "runtime/device_info.h"
#include "runtime/errors.h"

namespace kestrune {

using namespace selection;

namespace {

// Block maximum folded into *best; true in the block of the row that arrived last.
__device__ __forceinline__ bool fold_row_max(const float* x, std::int64_t n, std::int64_t first, std::int64_t stride,
                                             unsigned long long* best, unsigned* ticket, unsigned blocks) {
  __shared__ std::uint64_t warp_best[kBlock / 32];
  std::uint64_t m = 0;
  for (std::int64_t i = first + threadIdx.x; i < n; i += stride) {
    const std::uint64_t key = make_key(x[i], i);
    m = key > m ? key : m;
  }
  m = warp_max_u64(m);
  if ((threadIdx.x & 31) == 0) warp_best[threadIdx.x >> 5] = m;
  __syncthreads();
  if (threadIdx.x == 0) {
    std::uint64_t b = 0;
    for (int w = 0; w < kBlock / 32; ++w) b = warp_best[w] > b ? warp_best[w] : b;
    atomicMax(best, static_cast<unsigned long long>(b));
  }
  return last_block_to_arrive(ticket, blocks);
}

__global__ void __launch_bounds__(256)
    argmax_kernel(const float* x, unsigned long long* best, unsigned* ticket, int n, std::int32_t* out) {
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * kBlock;
  if (!fold_row_max(x, n, static_cast<std::int64_t>(blockIdx.x) * kBlock, stride, best, ticket, gridDim.x)) return;
  if (threadIdx.x == 0) {
    *out = key_index(volatile_load(best));
    *best = 0;
    *ticket = 0;
  }
}

__global__ void __launch_bounds__(256)
    argmax_b_kernel(const float* x, unsigned long long* best, unsigned* ticket, int n, int G, std::int64_t* out) {
  const int row = blockIdx.x / G;
  const int sub = blockIdx.x % G;
  const float* xr = x + static_cast<std::int64_t>(row) * n;
  const std::int64_t stride = static_cast<std::int64_t>(G) * kBlock;
  if (!fold_row_max(xr, n, static_cast<std::int64_t>(sub) * kBlock, stride, best + row, ticket + row,
                    static_cast<unsigned>(G)))
    return;
  if (threadIdx.x == 0) {
    out[row] = key_index(volatile_load(best + row));
    best[row] = 0;
    ticket[row] = 0;
  }
}

}  // namespace

void launch_argmax(const float* x, int n, std::int32_t* out, cudaStream_t stream) {
  if (n <= 0) return;
  const auto exclusive = exclusive_workspace_use();
  StateHeader& h = *header_of(acquire_workspace(0, stream_is_capturing(stream)));
  AtomicWord* best = &h.argmax_best;
  unsigned* ticket = &h.argmax_ticket.value;
  const auto blocks = static_cast<unsigned>((static_cast<std::int64_t>(n) + kBlock - 1) / kBlock);
  device::launch(argmax_kernel, dim3(blocks), dim3(kBlock), 0, stream, x, best, ticket, n, out);
  cuda_check_launch("argmax kernel launch");
}

void launch_argmax_batched(const float* x, int rows, int n, std::int64_t* out, cudaStream_t stream) {
  if (rows <= 0 || n <= 0) return;
  const auto exclusive = exclusive_workspace_use();
  // Per-row best keys, then arrival counters, after the header (2 * rows words asked for, all cleared).
  SpanCarver after_header{acquire_workspace(2 * static_cast<std::int64_t>(rows), stream_is_capturing(stream)),
                          kHeaderWords};
  AtomicWord* best = after_header.take<AtomicWord>(rows).data;
  unsigned* ticket = after_header.region<unsigned>(rows);
  if (cudaMemsetAsync(best, 0, 16 * static_cast<std::size_t>(rows), stream) != cudaSuccess)
    throw std::runtime_error(std::string("argmax workspace memset memset failed: ") +
                             cudaGetErrorString(cudaGetLastError()));
  const std::int64_t per_row = (static_cast<std::int64_t>(n) + kBlock - 1) / kBlock;
  const int G = static_cast<int>(per_row < kMaxRowBlocks ? per_row : kMaxRowBlocks);
  const auto blocks = static_cast<unsigned>(static_cast<std::int64_t>(rows) * G);
  device::launch(argmax_b_kernel, dim3(blocks), dim3(kBlock), 0, stream, x, best, ticket, n, G, out);
  cuda_check_launch("batch argmax launch");
}

}  // namespace kestrune
