// Emitting the k winners once the k-th key is known, and for k <= 1024 sorting them and finishing
// in the same kernel: values and indices, the nucleus count (mode 0) or a seeded draw (mode 1).
#include "device/device.h"

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_batched.h"
#include "kernels/selection/engine_common.cuh"

namespace kestrune::selection {
namespace {

// A[0..k): the k - 1 keys above the threshold in arrival order, then the threshold key.
// Block b of the row's G blocks handles chunks of 256 indices starting at (b + c * G) * 256.
__device__ __forceinline__ void emit_selected(const float* x, StateBlock& s, int n, int k, float scale,
                                              const PenCtx& ctx, int b, int G) {
  __shared__ std::uint64_t sh_keys[kBlock];
  __shared__ unsigned long long sh_cnt;
  __shared__ unsigned long long sh_base;
  std::uint64_t* A = s.candidates_a();
  const int t = threadIdx.x;
  if (k == n) {
    for (std::int64_t i = static_cast<std::int64_t>(b) * kBlock + t; i < n; i += static_cast<std::int64_t>(G) * kBlock)
      A[i] = row_key(x, i, ctx, scale);
    return;
  }
  StateHeader& h = s.header;
  const std::uint64_t threshold = h.threshold;
  const std::uint64_t remaining = h.remaining;
  if (t == 0) sh_cnt = 0;
  __syncthreads();
  for (std::int64_t chunk = b; chunk * kBlock < n; chunk += G) {
    const std::int64_t i = chunk * kBlock + t;
    if (i < n) {
      const std::uint64_t key = row_key(x, i, ctx, scale);
      if (key > threshold) {
        const unsigned long long s = atomicAdd(&sh_cnt, 1ull);
        sh_keys[s] = key;
      } else if (key == threshold && remaining != 0) {
        const unsigned long long slot = atomicAdd(&h.tie_count, 1ull);
        if (slot < remaining) A[k - remaining + slot] = key;
      }
    }
    __syncthreads();
    const unsigned long long cnt = sh_cnt;
    if (cnt > 0) {
      if (t == 0) {
        __threadfence();
        sh_base = atomicAdd(&h.emit_count, cnt);
      }
      __syncthreads();
      if (static_cast<unsigned long long>(t) < cnt && sh_base + t < static_cast<unsigned long long>(k))
        A[sh_base + t] = sh_keys[t];
    }
    __syncthreads();  // every thread has read sh_cnt before it is reset for the next chunk
    if (t == 0) sh_cnt = 0;
    __syncthreads();
  }
}

// The last block of the row: A[0..k) into sk (k <= 1024), sorted descending.
__device__ __forceinline__ void load_sorted(const StateBlock& s, int k, std::uint64_t* sk) {
  const std::uint64_t* A = s.candidates_a();
  int Q = 1;
  while (Q < k) Q <<= 1;
  for (int i = threadIdx.x; i < Q; i += kBlock) sk[i] = i < k ? volatile_load(A + i) : 0ull;
  bitonic_sort_desc(sk, Q);
}

struct Draw {
  bool covered;  // the nucleus closed inside the candidates (or they are the whole row)
  int count;     // nucleus size
  float mass;    // candidate mass reached when not covered
  std::int32_t token;
};

// Seeded draw from the leading run of sorted candidates whose mass exp(v - v_0) reaches target.
__device__ __forceinline__ Draw draw_from_sorted(const std::uint64_t* sk, int k, int n, float target,
                                                 std::uint64_t seed) {
  const float vmax = key_score(sk[0]);
  float sum = 0.0f;
  int c = 0;
  do {  // a NaN sum never reaches the target and keeps adding
    sum += device_exp(key_score(sk[c]) - vmax);
    ++c;
  } while (c < k && !(sum >= target));
  Draw d{true, c, sum, -1};
  if (!(sum >= target) && k < n) {
    d.covered = false;
    return d;
  }
  const float threshold = sum * seeded_draw(seed);
  float run = 0.0f;
  int chosen = c - 1;  // a draw of 1.0 (or a NaN mass) takes the last nucleus candidate
  for (int j = 0; j < c; ++j) {
    run += device_exp(key_score(sk[j]) - vmax);
    if (run >= threshold) {
      chosen = j;
      break;
    }
  }
  d.token = key_index(sk[chosen]);
  return d;
}

__global__ void __launch_bounds__(256)
    emit_kernel(const SelArgs* args, StateBlock* state, int n, int k, float scale, PenCtx ctx) {
  emit_selected(args->x, *state, n, k, scale, ctx, blockIdx.x, gridDim.x);
}

__global__ void __launch_bounds__(256) emit_finish_kernel(const SelArgs* args, StateBlock* state, int n, int k,
                                                          float scale, std::uint64_t seed, int mode, PenCtx ctx) {
  __shared__ std::uint64_t sk[kSortTile];
  StateHeader& h = state->header;
  emit_selected(args->x, *state, n, k, scale, ctx, blockIdx.x, gridDim.x);
  if (!last_block_to_arrive(&h.ticket, static_cast<AtomicWord>(gridDim.x))) return;

  load_sorted(*state, k, sk);
  const SelArgs a = *args;
  for (int i = threadIdx.x; i < k; i += kBlock) {
    if (a.vals != nullptr) a.vals[i] = key_score(sk[i]);
    if (a.idxs != nullptr) a.idxs[i] = key_index(sk[i]);
  }
  if (threadIdx.x != 0) return;
  h.ticket = 0;
  if (mode == 0) {
    if (!(a.p > 0.0f) || a.count == nullptr) return;  // a null count is skipped, not a fault
    float sum = 0.0f;
    int c = 0;
    do {
      sum += key_score(sk[c]);
      ++c;
    } while (c < k && !(sum >= a.p));
    *a.count = c;
    return;
  }
  const Draw d = draw_from_sorted(sk, k, n, a.p * h.total.value, seed);
  if (!d.covered) {
    h.covered_mass.value = d.mass;
    return;
  }
  h.token.value = d.token;
  if (a.count != nullptr) *a.count = d.count;
}

__global__ void __launch_bounds__(256)
    emit_b_kernel(const float* scores, StateBlock* first, std::int64_t stride, int n, int k, float scale, int G,
                  const std::int32_t* active, PenCtxB ctx) {
  const BatchRow r = batch_row(scores, first, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  emit_selected(r.x, *r.state, n, k, scale, r.ctx, r.block, G);
}

__global__ void __launch_bounds__(256)
    emit_finish_b_kernel(const float* scores, StateBlock* first, std::int64_t stride, int n, int k, float scale,
                         float p, const std::uint64_t* seeds, std::int64_t* tokens, float* cum, const float* totals,
                         int G, const std::int32_t* active, PenCtxB ctx) {
  __shared__ std::uint64_t sk[kSortTile];
  const BatchRow r = batch_row(scores, first, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  emit_selected(r.x, *r.state, n, k, scale, r.ctx, r.block, G);
  AtomicWord* ticket = &r.state->header.ticket;
  if (!last_block_to_arrive(ticket, static_cast<AtomicWord>(G))) return;

  load_sorted(*r.state, k, sk);
  if (threadIdx.x != 0) return;
  *ticket = 0;
  const Draw d = draw_from_sorted(sk, k, n, totals[r.row] * p, seeds[r.row]);
  if (!d.covered)
    cum[r.row] = d.mass;
  else
    tokens[r.row] = d.token;
}

__global__ void __launch_bounds__(256) decode_kernel(const SelArgs* args, const std::uint64_t* sorted, int k) {
  const SelArgs a = *args;
  for (int i = blockIdx.x * kBlock + threadIdx.x; i < k; i += gridDim.x * kBlock) {
    const std::uint64_t key = sorted[i];
    if (a.vals != nullptr) a.vals[i] = key_score(key);
    if (a.idxs != nullptr) a.idxs[i] = key_index(key);
  }
}

}  // namespace

void enqueue_emit(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, PenCtx ctx,
                  cudaStream_t stream) {
  device::launch(emit_kernel, dim3(static_cast<unsigned>(row_blocks(n))), dim3(kBlock), 0, stream, args,
                 state_block(state), n, k, scale, ctx);
}

void enqueue_emit_finish(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, std::uint64_t seed,
                         int mode, PenCtx ctx, cudaStream_t stream) {
  device::launch(emit_finish_kernel, dim3(static_cast<unsigned>(row_blocks(n))), dim3(kBlock), 0, stream, args,
                 state_block(state), n, k, scale, seed, mode, ctx);
}

void enqueue_decode(const SelArgs* args, const std::uint64_t* sorted, int k, cudaStream_t stream) {
  device::launch(decode_kernel, dim3(static_cast<unsigned>(row_blocks(k))), dim3(kBlock), 0, stream, args, sorted, k);
}

void enqueue_emit_b(const BatchGeometry& g, const float* scores, int k, float scale, PenCtxB ctx,
                    cudaStream_t stream) {
  const int G = row_blocks(g.n);
  device::launch(emit_b_kernel, dim3(static_cast<unsigned>(static_cast<std::int64_t>(g.rows) * G)), dim3(kBlock), 0,
                 stream, scores, g.blocks.first, g.blocks.stride, g.n, k, scale, G, g.active, ctx);
}

void enqueue_emit_finish_b(const BatchGeometry& g, const float* scores, int k, float scale, float p,
                           const std::uint64_t* seeds, std::int64_t* tokens, float* cum, const float* totals,
                           PenCtxB ctx, cudaStream_t stream) {
  const int G = row_blocks(g.n);
  device::launch(emit_finish_b_kernel, dim3(static_cast<unsigned>(static_cast<std::int64_t>(g.rows) * G)), dim3(kBlock),
                 0, stream, scores, g.blocks.first, g.blocks.stride, g.n, k, scale, p, seeds, tokens, cum, totals, G,
                 g.active, ctx);
}

}  // namespace kestrune::selection
