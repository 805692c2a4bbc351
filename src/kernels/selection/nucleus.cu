// Nucleus count over more than 1024 sorted winners: h blocks sum consecutive slices of the sorted
// values, then one block finds the slice where the running sum reaches p and scans it in order.
#include "device/device.h"

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_common.cuh"

namespace kestrune::selection {
namespace {

__global__ void __launch_bounds__(256)
    topp_partial_kernel(const std::uint64_t* sorted, float* partials, int k, int m) {
  __shared__ float warp_sum_slots[kBlock / 32];
  const int begin = blockIdx.x * m;
  const int end = begin + m < k ? begin + m : k;
  float s = 0.0f;
  for (int i = begin + static_cast<int>(threadIdx.x); i < end; i += kBlock) s += key_score(sorted[i]);
  s = block_sum_thread0(s, warp_sum_slots);
  if (threadIdx.x == 0) partials[blockIdx.x] = s;
}

__global__ void __launch_bounds__(256) topp_crossing_kernel(const SelArgs* args, const std::uint64_t* sorted,
                                                            const float* partials, int k, int m, int h) {
  __shared__ float sh_p[kMaxRowBlocks];
  for (int b = threadIdx.x; b < h; b += kBlock) sh_p[b] = partials[b];
  __syncthreads();
  if (threadIdx.x != 0) return;
  const float p = args->p;
  std::int32_t* count = args->count;
  if (count == nullptr) return;  // skipped, not a fault
  float s = 0.0f;
  int crossing = -1;
  for (int b = 0; b < h; ++b) {
    if (s + sh_p[b] >= p) {
      crossing = b;
      break;
    }
    s += sh_p[b];
  }
  if (crossing < 0) {
    *count = k;
    return;
  }
  const int begin = crossing * m;
  const int end = begin + m < k ? begin + m : k;
  for (int i = begin; i < end; ++i) {
    s += key_score(sorted[i]);
    if (s >= p) {
      *count = i + 1;
      return;
    }
  }
  *count = k;
}

}  // namespace

void enqueue_nucleus_count(const SelArgs* args, const std::uint64_t* sorted, float* partials, int k,
                           cudaStream_t stream) {
  int h = (k + kBlock - 1) / kBlock;
  h = h < 1 ? 1 : (h > kMaxRowBlocks ? kMaxRowBlocks : h);
  const int m = (k + h - 1) / h;
  device::launch(topp_partial_kernel, dim3(static_cast<unsigned>(h)), dim3(kBlock), 0, stream, sorted, partials, k, m);
  device::launch(topp_crossing_kernel, dim3(1), dim3(kBlock), 0, stream, args, sorted,
                 static_cast<const float*>(partials), k, m, h);
}

}  // namespace kestrune::selection
