// Serial tails of min-p, top-a, top-nsigma and XTC, single-row and batched: one block of 32
// threads per row, thread 0 keeps a run of the sorted candidates' weights and draws from it.
#include "device/device.h"

#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/tails/mass_scan.cuh"
#include "kernels/sampling/tails/mass_tails.h"
#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune::sampling {
namespace {

using selection::key_index;
using selection::seeded_draw;
using selection::StateHeader;

// exp(mean - nsigma * sigma) with the accurate exponential; the deviation counts as 0 when the
// variance is negative or NaN, and so does its product with nsigma (an infinite nsigma).
__device__ __forceinline__ float nsigma_weight(double sum_d, double sum_d2, int n, float nsigma) {
  const double mean = sum_d / n;
  const double var = sum_d2 / n - mean * mean;
  const float sigma = static_cast<float>(sqrt(var > 0.0 ? var : 0.0));
  const float width = sigma > 0.0f ? __fmul_rn(sigma, nsigma) : 0.0f;
  return expf(__fsub_rn(static_cast<float>(mean), width));
}

__device__ __forceinline__ float topa_weight(float total, float top_a) { return __fdiv_rn(top_a, total); }

// Thread 0's part of a single-row keep tail.
__device__ __forceinline__ void keep_tail(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                                          std::int32_t* token, int k, int n, float threshold, std::uint64_t seed) {
  const KeptDraw d = keep_and_draw(weights, k, n, threshold, seed);
  if (!d.covered)
    header->covered_mass.value = d.mass;
  else
    *token = key_index(sorted[d.position]);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_minp_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                              std::int32_t* token, int k, int n, float min_p, std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  keep_tail(sorted, weights, header, token, k, n, min_p, seed);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_topa_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                              std::int32_t* token, int k, int n, float top_a, std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  keep_tail(sorted, weights, header, token, k, n, topa_weight(header->total.value, top_a), seed);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_nsigma_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                                std::int32_t* token, int k, int n, float nsigma, std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  const double sum_d = header->sum_d;
  const double sum_d2 = header->sum_d2;
  keep_tail(sorted, weights, header, token, k, n, nsigma_weight(sum_d, sum_d2, n, nsigma), seed);
}

// Skips m = min(k - 1, top_n) leading candidates when u1 (the seed's second stream) is below
// `probability`, then draws over the rest; the weights stay relative to the row's maximum.
__device__ __forceinline__ int xtc_position(const float* w, int k, int top_n, float probability,
                                            std::uint64_t seed) {
  KESTRUNE_DYNAMIC_SHARED(float, records);
  const float u1 = seeded_draw(seed ^ kXtcSeedMask);
  const int m = u1 < probability ? min(k - 1, top_n) : 0;
  RunningSum rs{records, static_cast<int>(checkpoint_span(k))};
  keep_scan(w + m, k - m, -INFINITY, rs);
  return m + draw_position(w + m, rs, seeded_draw(seed));
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_xtc_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                             std::int32_t* token, int k, int n, int top_n, float probability, std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  *token = key_index(sorted[xtc_position(weights, k, top_n, probability, seed)]);
}

// ---- batched: block b serves row b of the group ----

struct RowTail {
  const std::uint64_t* sorted;
  const float* weights;
};

__device__ __forceinline__ RowTail row_tail(const BatchTail& t, int row) {
  return RowTail{t.candidates.sorted(row), t.candidates.weights(row)};
}

__device__ __forceinline__ void keep_tail_b(const TailArgs& a, int row, float threshold) {
  const RowTail t = row_tail(a.tail, row);
  const KeptDraw d = keep_and_draw(t.weights, a.k, a.n, threshold, a.seeds[row]);
  if (!d.covered)
    a.cum[row] = d.mass;
  else
    a.tokens[row] = key_index(t.sorted[d.position]);
}

__device__ __forceinline__ bool serves_row(const TailArgs& a, int row) {
  return threadIdx.x == 0 && a.tail.active[row] != 0;
}

__global__ void __launch_bounds__(kSerialThreads) sample_minp_serial_b_kernel(TailArgs a) {
  const int row = static_cast<int>(blockIdx.x);
  if (!serves_row(a, row)) return;
  keep_tail_b(a, row, a.params.threshold);
}

__global__ void __launch_bounds__(kSerialThreads) sample_topa_serial_b_kernel(TailArgs a) {
  const int row = static_cast<int>(blockIdx.x);
  if (!serves_row(a, row)) return;
  keep_tail_b(a, row, topa_weight(a.totals[row], a.params.threshold));
}

__global__ void __launch_bounds__(kSerialThreads) sample_nsigma_serial_b_kernel(TailArgs a) {
  const int row = static_cast<int>(blockIdx.x);
  if (!serves_row(a, row)) return;
  keep_tail_b(a, row, nsigma_weight(a.sum_d[row], a.sum_d2[row], a.n, a.params.threshold));
}

__global__ void __launch_bounds__(kSerialThreads) sample_xtc_serial_b_kernel(TailArgs a) {
  const int row = static_cast<int>(blockIdx.x);
  if (!serves_row(a, row)) return;
  const RowTail t = row_tail(a.tail, row);
  a.tokens[row] = key_index(t.sorted[xtc_position(t.weights, a.k, a.params.top_n, a.params.threshold, a.seeds[row])]);
}

void launch_tail_b(void (*kernel)(TailArgs), const TailArgs& a, cudaStream_t stream) {
  device::launch(kernel, dim3(static_cast<unsigned>(a.tail.rows)), dim3(kSerialThreads), checkpoint_bytes(a.k),
                 stream, a);
}

}  // namespace

void enqueue_keep_serial(KeepRule rule, const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                         std::int32_t* token, int k, int n, float param, std::uint64_t seed, cudaStream_t stream) {
  auto* kernel = rule == KeepRule::minp   ? sample_minp_serial_kernel
                 : rule == KeepRule::topa ? sample_topa_serial_kernel
                                          : sample_nsigma_serial_kernel;
  device::launch(kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted, weights,
                 selection::header_of(state), token, k, n, param, seed);
}

void enqueue_xtc_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                        std::int32_t* token, int k, int n, int top_n, float probability, std::uint64_t seed,
                        cudaStream_t stream) {
  device::launch(sample_xtc_serial_kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted,
                 weights, selection::header_of(state), token, k, n, top_n, probability, seed);
}

void enqueue_minp_tail_b(const TailArgs& a, cudaStream_t stream) {
  launch_tail_b(sample_minp_serial_b_kernel, a, stream);
}
void enqueue_topa_tail_b(const TailArgs& a, cudaStream_t stream) {
  launch_tail_b(sample_topa_serial_b_kernel, a, stream);
}
void enqueue_nsigma_tail_b(const TailArgs& a, cudaStream_t stream) {
  launch_tail_b(sample_nsigma_serial_b_kernel, a, stream);
}
void enqueue_xtc_tail_b(const TailArgs& a, cudaStream_t stream) {
  launch_tail_b(sample_xtc_serial_b_kernel, a, stream);
}

}  // namespace kestrune::sampling
