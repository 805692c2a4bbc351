// DRY kernels: the repeat scan of a row's history into its pair list (one thread per row) and
// the logit rewrite (grid-stride, one element per thread), single-row and batched. A token finds
// its record by a linear search of the row's pair list (at most 63 pairs).
#include <climits>

#include "device/device.h"

#include "kernels/sampling/dry/dry.h"
#include "kernels/sampling/dry/dry_scan.h"

namespace kestrune::sampling {
namespace {

constexpr int kBlock = 256;
constexpr int kScanThreads = 32;
constexpr std::int64_t kMaxApplyBlocks = 4096;

// Pair list: word 0 the count, then (token, record) pairs in the order tokens are first met.
// Ids that are not a token index of any row (negative, or beyond int32) are never recorded, so
// their low 32 bits cannot alias a token.
__device__ __forceinline__ void scan_into_pairs(const std::int64_t* ids, std::int64_t m, int allowed_length,
                                                std::int32_t* pairs) {
  int count = 0;
  dry_scan(ids, m, allowed_length, [&](std::int64_t token, int v) {
    if (token < 0 || token > INT_MAX) return;
    const auto t = static_cast<std::int32_t>(token);
    for (int p = 0; p < count; ++p)
      if (pairs[1 + 2 * p] == t) {
        if (v > pairs[2 + 2 * p]) pairs[2 + 2 * p] = v;
        return;
      }
    if (count < kDryWindow) {
      pairs[1 + 2 * count] = t;
      pairs[2 + 2 * count] = v;
      ++count;
    }
  });
  pairs[0] = count;
}

__device__ __forceinline__ float rewrite_one(float x, std::int64_t token, const std::int32_t* pairs,
                                             float multiplier) {
  const int count = pairs[0];
  for (int p = 0; p < count; ++p)
    if (pairs[1 + 2 * p] == token) return dry_rewrite(x, pairs[2 + 2 * p], multiplier);
  return x;
}

__global__ void __launch_bounds__(kScanThreads)
    dry_scan_kernel(const std::int64_t* ids, int m, int allowed_length, std::int32_t* pairs) {
  if (threadIdx.x == 0) scan_into_pairs(ids, m, allowed_length, pairs);
}

__global__ void __launch_bounds__(kBlock)
    dry_apply_kernel(const float* logits, float* out, const std::int32_t* pairs, int n, float multiplier) {
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * kBlock + threadIdx.x; i < n;
       i += static_cast<std::int64_t>(gridDim.x) * kBlock)
    out[i] = rewrite_one(logits[i], i, pairs, multiplier);
}

__global__ void __launch_bounds__(kScanThreads)
    dry_scan_b_kernel(const std::int64_t* ids, const std::int32_t* offsets, int allowed_length,
                      std::int32_t* pairs) {
  const int row = static_cast<int>(blockIdx.x);
  if (threadIdx.x != 0) return;
  const std::int32_t begin = offsets[row];
  scan_into_pairs(ids + begin, offsets[row + 1] - begin, allowed_length,
                  pairs + static_cast<std::int64_t>(row) * kDryPairWords);
}

__global__ void __launch_bounds__(kBlock)
    dry_apply_b_kernel(const float* logits, float* out, const std::int32_t* pairs, std::int64_t total, int n,
                       float multiplier) {
  for (std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * kBlock + threadIdx.x; e < total;
       e += static_cast<std::int64_t>(gridDim.x) * kBlock) {
    const std::int64_t row = e / n;
    out[e] = rewrite_one(logits[e], e - row * n, pairs + row * kDryPairWords, multiplier);
  }
}

unsigned apply_blocks(std::int64_t elements, std::int64_t cap) {
  const std::int64_t blocks = (elements + kBlock - 1) / kBlock;
  return static_cast<unsigned>(blocks < 1 ? 1 : (blocks > cap ? cap : blocks));
}

}  // namespace

void enqueue_dry_scan(const std::int64_t* ids, int m, int allowed_length, std::int32_t* pairs, cudaStream_t stream) {
  device::launch(dry_scan_kernel, dim3(1), dim3(kScanThreads), 0, stream, ids, m, allowed_length, pairs);
}

void enqueue_dry_apply(const float* logits, float* out, const std::int32_t* pairs, int n, float multiplier,
                       cudaStream_t stream) {
  // ceil(n / 256) blocks; the grid-stride loop also serves a capped grid.
  device::launch(dry_apply_kernel, dim3(apply_blocks(n, INT_MAX / kBlock)), dim3(kBlock), 0, stream, logits, out,
                 pairs, n, multiplier);
}

void enqueue_dry_scan_b(const std::int64_t* ids, const std::int32_t* offsets, int rows, int allowed_length,
                        std::int32_t* pairs, cudaStream_t stream) {
  device::launch(dry_scan_b_kernel, dim3(static_cast<unsigned>(rows)), dim3(kScanThreads), 0, stream, ids, offsets,
                 allowed_length, pairs);
}

void enqueue_dry_apply_b(const float* logits, float* out, const std::int32_t* pairs, std::int64_t total, int n,
                         float multiplier, cudaStream_t stream) {
  device::launch(dry_apply_b_kernel, dim3(apply_blocks(total, kMaxApplyBlocks)), dim3(kBlock), 0, stream, logits, out,
                 pairs, total, n, multiplier);
}

}  // namespace kestrune::sampling
