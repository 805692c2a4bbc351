// Serial tails of eta, typical and tail-free sampling, single-row and batched. Thread 0 of each
// row's block works; running sums are sequential single-precision additions in candidate order,
// with the checkpoints of the top-p tail where the draw rescans a prefix.
#include <cmath>

#include "device/device.h"

#include "kernels/sampling/tails/entropy_tails.h"
#include "kernels/sampling/tails/serial_scan.cuh"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune::sampling {
namespace {

using selection::key_index;
using selection::seeded_draw;
using selection::StateHeader;

struct Outcome {
  bool covered;
  float mass;    // kept mass, or the candidate mass when uncovered
  int position;  // drawn candidate
};

__device__ __forceinline__ Outcome uncovered(float mass) { return Outcome{false, mass, -1}; }

// Eta: keep the leading candidates whose weight reaches total * min(1, e^-H) * eta, H being the
// entropy ln(total) - sum_ed / total (accurate single-precision logarithm and exponential).
__device__ __forceinline__ Outcome eta_rule(const float* w, int k, int n, float total, float sum_ed, float eta,
                                            std::uint64_t seed) {
  const float H = logf(total) - sum_ed / total;
  const float floor_weight = total * (fminf(1.0f, expf(-H)) * eta);
  KESTRUNE_DYNAMIC_SHARED(float, records);
  RunningSum rs{records, static_cast<int>(checkpoint_span(k))};
  while (rs.length < k && !(w[rs.length] < floor_weight)) rs.add(w[rs.length]);  // a NaN weight passes
  if (rs.length == k && k < n) return uncovered(rs.sum);
  if (rs.length == 0) rs.add(w[0]);
  return Outcome{true, rs.sum, draw_position(w, rs, seeded_draw(seed))};
}

// Distance of a candidate's surprisal from the entropy: |ln e_j - sum_ed / total|; a zero weight
// is infinitely far.
__device__ __forceinline__ float typicality(const float* w, int j, float o) { return fabsf(logf(w[j]) - o); }

// Typical: the window around the most typical candidate, grown towards the nearer neighbour (the
// left one on ties) until it holds `typical` of the mass. A window reaching the last candidate
// could continue past it, so with k < n it is reported uncovered.
__device__ __forceinline__ Outcome typical_rule(const float* w, int k, int n, float total, float sum_ed,
                                                float typical, std::uint64_t seed) {
  const float o = sum_ed / total;
  int g = 0;
  float best = typicality(w, 0, o);
  for (int j = 1; j < k; ++j) {
    const float d = typicality(w, j, o);
    if (d < best) {
      best = d;
      g = j;
    }
  }
  const float target_mass = total * typical;
  int h = g;
  float F = w[g];
  while (F < target_mass) {
    const bool left = g > 0, right = h < k - 1;
    if (!left && !right) break;
    if (right && (!left || typicality(w, h + 1, o) < typicality(w, g - 1, o)))
      F += w[++h];
    else
      F += w[--g];
  }
  if (h == k - 1 && k < n) return uncovered(F);
  const float target = F * seeded_draw(seed);
  float run = 0.0f;
  for (int j = g; j <= h; ++j) {
    run += w[j];
    if (run >= target) return Outcome{true, F, j};
  }
  return Outcome{true, F, h};
}

__device__ __forceinline__ float second_difference(const float* w, int j) {
  return fabsf(((w[j + 1] + w[j + 1]) - w[j]) - w[j + 2]);
}

// Tail-free: cut after the first second difference below (1 - z) of the largest. While k < n the
// candidates beyond hold weights <= w[k-2] only, whose second differences are at most
// 2 * w[k-2]; when that could exceed the largest difference seen, the true maximum (and with it
// the cut) is not known yet and the row is reported uncovered.
__device__ __forceinline__ Outcome tfs_rule(const float* w, int k, int n, float z, std::uint64_t seed) {
  int c = k;
  if (k >= 3) {
    float D = 0.0f;
    for (int j = 0; j + 2 < k; ++j) {
      const float d = second_difference(w, j);
      if (d > D) D = d;
    }
    const bool tail_may_exceed = k < n && w[k - 2] + w[k - 2] >= D;
    if (D > 0.0f && !tail_may_exceed) {
      const float theta = (1.0f - z) * D;
      for (int j = 0; j + 2 < k; ++j)
        if (second_difference(w, j) < theta) {
          c = j + 2;
          break;
        }
    }
  }
  KESTRUNE_DYNAMIC_SHARED(float, records);
  RunningSum rs{records, static_cast<int>(checkpoint_span(k))};
  while (rs.length < c) rs.add(w[rs.length]);
  if (c >= k && k < n) return uncovered(rs.sum);
  return Outcome{true, rs.sum, draw_position(w, rs, seeded_draw(seed))};
}

__device__ __forceinline__ void finish(const Outcome& r, const std::uint64_t* sorted, StateHeader* header,
                                       std::int32_t* token) {
  if (r.covered)
    *token = key_index(sorted[r.position]);
  else
    header->covered_mass.value = r.mass;
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_eta_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                             std::int32_t* token, int k, int n, float eta, std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  finish(eta_rule(weights, k, n, header->total.value, header->sum_ed.value, eta, seed), sorted,
         header, token);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_typical_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                                 std::int32_t* token, int k, int n, float typical, std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  finish(typical_rule(weights, k, n, header->total.value, header->sum_ed.value, typical, seed),
         sorted, header, token);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_tfs_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                             std::int32_t* token, int k, int n, float z, std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  finish(tfs_rule(weights, k, n, z, seed), sorted, header, token);
}

// One row of a batched tail: its sorted keys and weights inside its state block.
struct BatchRowTail {
  const std::uint64_t* sorted;
  const float* weights;
};

__device__ __forceinline__ BatchRowTail batch_row_tail(const BatchTail& t, int row) {
  return BatchRowTail{t.candidates.sorted(row), t.candidates.weights(row)};
}

__device__ __forceinline__ void finish_b(const Outcome& r, const std::uint64_t* sorted, int row,
                                         std::int64_t* tokens, float* cum) {
  if (r.covered)
    tokens[row] = key_index(sorted[r.position]);
  else
    cum[row] = r.mass;
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_eta_serial_b_kernel(BatchTail t, int k, int n, float eta, const std::uint64_t* seeds,
                               std::int64_t* tokens, float* cum, const float* totals, const float* sum_ed) {
  const int row = static_cast<int>(blockIdx.x);
  if (threadIdx.x != 0 || t.active[row] == 0) return;
  const BatchRowTail r = batch_row_tail(t, row);
  finish_b(eta_rule(r.weights, k, n, totals[row], sum_ed[row], eta, seeds[row]), r.sorted, row, tokens, cum);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_typical_serial_b_kernel(BatchTail t, int k, int n, float typical, const std::uint64_t* seeds,
                                   std::int64_t* tokens, float* cum, const float* totals, const float* sum_ed) {
  const int row = static_cast<int>(blockIdx.x);
  if (threadIdx.x != 0 || t.active[row] == 0) return;
  const BatchRowTail r = batch_row_tail(t, row);
  finish_b(typical_rule(r.weights, k, n, totals[row], sum_ed[row], typical, seeds[row]), r.sorted, row, tokens,
           cum);
}

__global__ void __launch_bounds__(kSerialThreads)
    sample_tfs_serial_b_kernel(BatchTail t, int k, int n, float z, const std::uint64_t* seeds, std::int64_t* tokens,
                               float* cum) {
  const int row = static_cast<int>(blockIdx.x);
  if (threadIdx.x != 0 || t.active[row] == 0) return;
  const BatchRowTail r = batch_row_tail(t, row);
  finish_b(tfs_rule(r.weights, k, n, z, seeds[row]), r.sorted, row, tokens, cum);
}

}  // namespace

void enqueue_eta_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state, std::int32_t* token,
                        int k, int n, float eta, std::uint64_t seed, cudaStream_t stream) {
  device::launch(sample_eta_serial_kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted,
                 weights, selection::header_of(state), token, k, n, eta, seed);
}

void enqueue_typical_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                            std::int32_t* token, int k, int n, float typical, std::uint64_t seed,
                            cudaStream_t stream) {
  device::launch(sample_typical_serial_kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted,
                 weights, selection::header_of(state), token, k, n, typical, seed);
}

void enqueue_tfs_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state, std::int32_t* token,
                        int k, int n, float z, std::uint64_t seed, cudaStream_t stream) {
  device::launch(sample_tfs_serial_kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted,
                 weights, selection::header_of(state), token, k, n, z, seed);
}

void enqueue_eta_tail(const TailArgs& a, cudaStream_t stream) {
  device::launch(sample_eta_serial_b_kernel, dim3(static_cast<unsigned>(a.tail.rows)), dim3(kSerialThreads),
                 checkpoint_bytes(a.k), stream, a.tail, a.k, a.n, a.params.threshold, a.seeds, a.tokens, a.cum,
                 a.totals, a.sum_ed);
}

void enqueue_typical_tail(const TailArgs& a, cudaStream_t stream) {
  device::launch(sample_typical_serial_b_kernel, dim3(static_cast<unsigned>(a.tail.rows)), dim3(kSerialThreads),
                 checkpoint_bytes(a.k), stream, a.tail, a.k, a.n, a.params.threshold, a.seeds, a.tokens, a.cum,
                 a.totals, a.sum_ed);
}

void enqueue_tfs_tail(const TailArgs& a, cudaStream_t stream) {
  device::launch(sample_tfs_serial_b_kernel, dim3(static_cast<unsigned>(a.tail.rows)), dim3(kSerialThreads),
                 checkpoint_bytes(a.k), stream, a.tail, a.k, a.n, a.params.threshold, a.seeds, a.tokens, a.cum);
}

}  // namespace kestrune::sampling
