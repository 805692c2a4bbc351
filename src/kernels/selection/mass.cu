// Softmax normaliser and mass statistics of a penalised, scaled row, the exponential window over
// sorted candidates and the batch preset. Exponentials are the device's base-2 approximation of
// d * log2(e); block sums combine warp shuffle-down trees in warp order, and blocks meet through
// atomics, so totals may differ in their last bits between runs.
#include "device/device.h"

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_batched.h"
#include "kernels/selection/engine_common.cuh"

namespace kestrune::selection {
namespace {

__device__ __forceinline__ void expmax_body(const float* x, StateHeader& h, int n, float scale,
                                            const PenCtx& ctx, int b, int G) {
  __shared__ std::uint32_t warp_best[kBlock / 32];
  std::uint32_t m = 0;
  for (std::int64_t i = static_cast<std::int64_t>(b) * kBlock + threadIdx.x; i < n;
       i += static_cast<std::int64_t>(G) * kBlock) {
    const std::uint32_t s = sortable_score(penalised_score(x[i], i, ctx, scale));
    m = s > m ? s : m;
  }
  m = warp_max_u32(m);
  if ((threadIdx.x & 31) == 0) warp_best[threadIdx.x >> 5] = m;
  __syncthreads();
  if (threadIdx.x == 0) {
    std::uint32_t best = 0;
    for (int w = 0; w < kBlock / 32; ++w) best = warp_best[w] > best ? warp_best[w] : best;
    atomicMax(&h.max_score, static_cast<AtomicWord>(best));
  }
}

__device__ __forceinline__ float row_max(const StateHeader& h) {
  return score_from_sortable(static_cast<std::uint32_t>(h.max_score));
}

// Thread 0 returns the block's sum of exp(v - vmax).
__device__ __forceinline__ float exptotal_body(const float* x, const StateHeader& h, int n, float scale,
                                               const PenCtx& ctx, int b, int G) {
  __shared__ float warp_total[kBlock / 32];
  const float vmax = row_max(h);
  float s = 0.0f;
  for (std::int64_t i = static_cast<std::int64_t>(b) * kBlock + threadIdx.x; i < n;
       i += static_cast<std::int64_t>(G) * kBlock)
    s += device_exp(penalised_score(x[i], i, ctx, scale) - vmax);
  return block_sum_thread0(s, warp_total);
}

struct MassSums {
  float e, ed, d, d2;
};

__device__ __forceinline__ MassSums mass_body(const float* x, const StateHeader& h, int n, float scale,
                                              const PenCtx& ctx, int b, int G) {
  __shared__ float warp_s[kBlock / 32];
  __shared__ float warp_s1[kBlock / 32];
  __shared__ float warp_s2[kBlock / 32];
  __shared__ float sh_warp[kBlock / 32];
  const float vmax = row_max(h);
  MassSums m{0.0f, 0.0f, 0.0f, 0.0f};
  for (std::int64_t i = static_cast<std::int64_t>(b) * kBlock + threadIdx.x; i < n;
       i += static_cast<std::int64_t>(G) * kBlock) {
    const float d = penalised_score(x[i], i, ctx, scale) - vmax;
    const float e = device_exp(d);
    m.e += e;
    // A zero weight adds nothing: the limit of d * exp(d) as d -> -inf, where the product of a
    // masked -inf score would be NaN.
    if (e != 0.0f) m.ed = fmaf(e, d, m.ed);
    m.d += d;
    m.d2 = fmaf(d, d, m.d2);
  }
  return MassSums{block_sum_thread0(m.e, warp_s), block_sum_thread0(m.ed, warp_s1), block_sum_thread0(m.d, warp_s2),
                  block_sum_thread0(m.d2, sh_warp)};
}

__global__ void __launch_bounds__(256)
    expmax_kernel(const float* scores, StateHeader* header, int n, float scale, PenCtx ctx) {
  expmax_body(scores, *header, n, scale, ctx, blockIdx.x, gridDim.x);
}

__global__ void __launch_bounds__(256)
    exptotal_kernel(const float* scores, StateHeader* header, int n, float scale, PenCtx ctx) {
  const float s = exptotal_body(scores, *header, n, scale, ctx, blockIdx.x, gridDim.x);
  if (threadIdx.x == 0) atomicAdd(&header->total.value, s);
}

__global__ void __launch_bounds__(256)
    mass_stats_kernel(const float* scores, StateHeader* header, int n, float scale, PenCtx ctx) {
  const MassSums m = mass_body(scores, *header, n, scale, ctx, blockIdx.x, gridDim.x);
  if (threadIdx.x != 0) return;
  atomicAdd(&header->total.value, m.e);
  atomicAdd(&header->sum_ed.value, m.ed);
  atomicAdd(&header->sum_d, static_cast<double>(m.d));
  atomicAdd(&header->sum_d2, static_cast<double>(m.d2));
}

__global__ void __launch_bounds__(256)
    expmax_b_kernel(const float* scores, StateBlock* first, std::int64_t stride, int n, float scale, int G,
                    const std::int32_t* active, PenCtxB ctx) {
  const BatchRow r = batch_row(scores, first, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  expmax_body(r.x, r.state->header, n, scale, r.ctx, r.block, G);
}

__global__ void __launch_bounds__(256)
    exptotal_b_kernel(const float* scores, StateBlock* first, std::int64_t stride, int n, float scale, float* totals,
                      int G, const std::int32_t* active, PenCtxB ctx) {
  const BatchRow r = batch_row(scores, first, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  const float s = exptotal_body(r.x, r.state->header, n, scale, r.ctx, r.block, G);
  if (threadIdx.x == 0) atomicAdd(totals + r.row, s);
}

__global__ void __launch_bounds__(256)
    mass_stats_b_kernel(const float* scores, StateBlock* first, std::int64_t stride, int n, float scale, float* totals,
                        float* sum_ed, double* sum_d, double* sum_d2, int G, const std::int32_t* active) {
  const BatchRow r = batch_row(scores, first, stride, n, G, PenCtxB{nullptr, 1.0f, 0u, 0});
  if (active[r.row] == 0) return;
  const MassSums m = mass_body(r.x, r.state->header, n, scale, r.ctx, r.block, G);
  if (threadIdx.x != 0) return;
  atomicAdd(totals + r.row, m.e);
  atomicAdd(sum_ed + r.row, m.ed);
  atomicAdd(sum_d + r.row, static_cast<double>(m.d));
  atomicAdd(sum_d2 + r.row, static_cast<double>(m.d2));
}

__device__ __forceinline__ void exp_window_body(const std::uint64_t* sorted, float* out, int k, int b, int G) {
  const float v0 = key_score(sorted[0]);
  for (int i = b * kBlock + threadIdx.x; i < k; i += G * kBlock) out[i] = device_exp(key_score(sorted[i]) - v0);
}

__global__ void __launch_bounds__(256) exp_window_kernel(const std::uint64_t* sorted, float* out, int k) {
  exp_window_body(sorted, out, k, blockIdx.x, gridDim.x);
}

__global__ void __launch_bounds__(256) exp_window_b_kernel(SortedRows sorted, int k, int Gk,
                                                           const std::int32_t* active) {
  const int row = static_cast<int>(blockIdx.x) / Gk;
  if (active[row] == 0) return;
  exp_window_body(sorted.sorted(row), sorted.weights(row), k, static_cast<int>(blockIdx.x) % Gk, Gk);
}

__global__ void __launch_bounds__(256) batch_preset_kernel(std::int64_t* tokens, float* f0, float* f1, float* f2,
                                                           double* d0, double* d1, const std::int32_t* active,
                                                           int rows) {
  for (int r = threadIdx.x; r < rows; r += kBlock) {
    if (active[r] == 0) continue;
    tokens[r] = -1;
    f0[r] = 0.0f;
    f1[r] = 0.0f;
    f2[r] = 0.0f;
    d0[r] = 0.0;
    d1[r] = 0.0;
  }
}

dim3 row_grid(int n) { return dim3(static_cast<unsigned>(row_blocks(n))); }
dim3 batch_grid(int rows, int n) {
  return dim3(static_cast<unsigned>(static_cast<std::int64_t>(rows) * row_blocks(n)));
}

}  // namespace

void enqueue_expmax(const float* scores, std::uint64_t* state, int n, float scale, PenCtx ctx, cudaStream_t stream) {
  device::launch(expmax_kernel, row_grid(n), dim3(kBlock), 0, stream, scores, header_of(state), n, scale, ctx);
}

void enqueue_exptotal(const float* scores, std::uint64_t* state, int n, float scale, PenCtx ctx,
                      cudaStream_t stream) {
  device::launch(exptotal_kernel, row_grid(n), dim3(kBlock), 0, stream, scores, header_of(state), n, scale, ctx);
}

void enqueue_mass_stats(const float* scores, std::uint64_t* state, int n, float scale, PenCtx ctx,
                        cudaStream_t stream) {
  device::launch(mass_stats_kernel, row_grid(n), dim3(kBlock), 0, stream, scores, header_of(state), n, scale, ctx);
}

void enqueue_exp_window(const std::uint64_t* sorted, float* out, int k, cudaStream_t stream) {
  device::launch(exp_window_kernel, row_grid(k), dim3(kBlock), 0, stream, sorted, out, k);
}

void enqueue_expmax_b(const BatchGeometry& g, const float* scores, float scale, PenCtxB ctx, cudaStream_t stream) {
  device::launch(expmax_b_kernel, batch_grid(g.rows, g.n), dim3(kBlock), 0, stream, scores, g.blocks.first,
                 g.blocks.stride, g.n, scale, row_blocks(g.n), g.active, ctx);
}

void enqueue_exptotal_b(const BatchGeometry& g, const float* scores, float scale, float* totals, PenCtxB ctx,
                        cudaStream_t stream) {
  device::launch(exptotal_b_kernel, batch_grid(g.rows, g.n), dim3(kBlock), 0, stream, scores, g.blocks.first,
                 g.blocks.stride, g.n, scale, totals, row_blocks(g.n), g.active, ctx);
}

void enqueue_mass_stats_b(const BatchGeometry& g, const float* scores, float scale, float* totals, float* sum_ed,
                          double* sum_d, double* sum_d2, cudaStream_t stream) {
  device::launch(mass_stats_b_kernel, batch_grid(g.rows, g.n), dim3(kBlock), 0, stream, scores, g.blocks.first,
                 g.blocks.stride, g.n, scale, totals, sum_ed, sum_d, sum_d2, row_blocks(g.n), g.active);
}

void enqueue_exp_window_b(const SortedRows& sorted, int k, int rows, const std::int32_t* active, cudaStream_t stream) {
  const int Gk = row_blocks(k);
  device::launch(exp_window_b_kernel, batch_grid(rows, k), dim3(kBlock), 0, stream, sorted, k, Gk, active);
}

void enqueue_batch_preset(std::int64_t* tokens, float* f0, float* f1, float* f2, double* d0, double* d1,
                          const std::int32_t* active, int rows, cudaStream_t stream) {
  device::launch(batch_preset_kernel, dim3(1), dim3(kBlock), 0, stream, tokens, f0, f1, f2, d0, d1, active, rows);
}

}  // namespace kestrune::selection
