// Serial sampling tails for top-p and top-k, single-row and batched: one block of 32 threads per
// row, thread 0 walks the sorted candidates' weights with checkpointed running sums.
#include "device/device.h"

#include "kernels/sampling/tails/serial_scan.cuh"
#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune::sampling {
namespace {

using selection::key_index;
using selection::seeded_draw;
using selection::SortedRows;
using selection::StateHeader;

struct TailResult {
  bool covered;
  int count;
  float mass;
  int position;
};

// target = +inf keeps every candidate (top-k); a nucleus that never closes is all k when the
// candidates are the whole row, else it is reported uncovered with its mass.
__device__ __forceinline__ TailResult nucleus_draw(const float* weights, int k, bool whole_row, float target,
                                                   std::uint64_t seed) {
  KESTRUNE_DYNAMIC_SHARED(float, records);
  RunningSum rs{records, static_cast<int>(checkpoint_span(k))};
  scan_to_target(weights, k, target, rs);
  if (!(rs.sum >= target) && !whole_row) return TailResult{false, rs.length, rs.sum, -1};
  return TailResult{true, rs.length, rs.sum, draw_position(weights, rs, seeded_draw(seed))};
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header, int k, int n,
                         float p, std::uint64_t seed, std::int32_t* token, std::int32_t* count) {
  if (threadIdx.x != 0) return;
  const TailResult r = nucleus_draw(weights, k, k >= n, header->total.value * p, seed);
  if (!r.covered) {
    header->covered_mass.value = r.mass;
    return;
  }
  *token = key_index(sorted[r.position]);
  if (count != nullptr) *count = r.count;
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_topk_serial_kernel(const std::uint64_t* sorted, const float* weights, std::int32_t* token, int k,
                              std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  *token = key_index(sorted[nucleus_draw(weights, k, true, INFINITY, seed).position]);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_serial_b_kernel(SortedRows candidates, int k, int n, float p, const std::uint64_t* seeds,
                           std::int64_t* tokens, float* cum, const float* totals, const std::int32_t* active) {
  const int row = static_cast<int>(blockIdx.x);
  if (threadIdx.x != 0 || active[row] == 0) return;
  const TailResult r = nucleus_draw(candidates.weights(row), k, k >= n, totals[row] * p, seeds[row]);
  if (!r.covered)
    cum[row] = r.mass;
  else
    tokens[row] = key_index(candidates.sorted(row)[r.position]);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_topk_serial_b_kernel(SortedRows candidates, int k, const std::uint64_t* seeds, std::int64_t* tokens,
                                const std::int32_t* active) {
  const int row = static_cast<int>(blockIdx.x);
  if (threadIdx.x != 0 || active[row] == 0) return;
  const TailResult r = nucleus_draw(candidates.weights(row), k, true, INFINITY, seeds[row]);
  tokens[row] = key_index(candidates.sorted(row)[r.position]);
}

}  // namespace

void enqueue_sample_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state, int k, int n,
                           float p, std::uint64_t seed, std::int32_t* token, std::int32_t* count,
                           cudaStream_t stream) {
  device::launch(sample_serial_kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted, weights,
                 selection::header_of(state), k, n, p, seed, token, count);
}

void enqueue_sample_topk_serial(const std::uint64_t* sorted, const float* weights, std::int32_t* token, int k,
                                std::uint64_t seed, cudaStream_t stream) {
  device::launch(sample_topk_serial_kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted,
                 weights, token, k, seed);
}

void enqueue_sample_serial_b(const BatchTail& t, int k, int n, float p, const std::uint64_t* seeds,
                             std::int64_t* tokens, float* cum, const float* totals, cudaStream_t stream) {
  device::launch(sample_serial_b_kernel, dim3(static_cast<unsigned>(t.rows)), dim3(kSerialThreads),
                 checkpoint_bytes(k), stream, t.candidates, k, n, p, seeds, tokens, cum, totals, t.active);
}

void enqueue_sample_topk_serial_b(const BatchTail& t, int k, const std::uint64_t* seeds, std::int64_t* tokens,
                                  cudaStream_t stream) {
  device::launch(sample_topk_serial_b_kernel, dim3(static_cast<unsigned>(t.rows)), dim3(kSerialThreads),
                 checkpoint_bytes(k), stream, t.candidates, k, seeds, tokens, t.active);
}

}  // namespace kestrune::sampling
