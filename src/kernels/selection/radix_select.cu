// Exact radix select over selection keys: eight rounds fix the k-th largest key one byte at a
// time (rounds 7-4 the score, 3-0 the index complement), stopping early once the bucket holding
// it has at most 1024 keys; the finaliser sorts that bucket in shared memory. The batched forms
// run the same bodies per row (rows * G blocks; inactive rows return at once).
#include "device/device.h"

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_batched.h"
#include "kernels/selection/engine_common.cuh"

namespace kestrune::selection {
namespace {

__global__ void set_args_kernel(SelArgs* out, const float* x, float* vals, std::int64_t* idxs, std::int32_t* count,
                                float p) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  out->x = x;
  out->vals = vals;
  out->idxs = idxs;
  out->count = count;
  out->p = p;
}

// Block b of the G blocks of one row.
__device__ __forceinline__ void round_body(const float* x, std::uint64_t* state, int n, int round, int k, float scale,
                                           const PenCtx& ctx, int b, int G) {
  __shared__ unsigned long long sh_hist[256];
  if (state[word::phase] != 0) return;  // the same value in every block: nobody writes it now

  const std::uint64_t wanted = round == 7 ? static_cast<std::uint64_t>(k) : state[word::remaining];
  const std::uint64_t mask = round == 7 ? 0ull : (~0ull << (8 * round + 8));
  const std::uint64_t prefix = state[word::threshold];
  const int shift = 8 * round;
  const int t = threadIdx.x;

  sh_hist[t] = 0;
  __syncthreads();
  const std::int64_t stride = static_cast<std::int64_t>(G) * kBlock;
  for (std::int64_t base = static_cast<std::int64_t>(b) * kBlock; base < n; base += stride) {
    const std::int64_t i = base + t;
    std::uint64_t key = 0;
    bool match = false;
    if (i < n) {
      key = row_key(x, i, ctx, scale);
      match = (key & mask) == prefix;
    }
    const unsigned active = __ballot_sync(kFull, match);
    if (match) {  // one shared atomic per group of lanes with the same digit
      const unsigned digit = static_cast<unsigned>(key >> shift) & 255u;
      const unsigned peers = __match_any_sync(active, digit);
      if ((t & 31) == __ffs(static_cast<int>(peers)) - 1)
        atomicAdd(&sh_hist[digit], static_cast<unsigned long long>(__popc(peers)));
    }
  }
  __syncthreads();
  auto* hist = reinterpret_cast<unsigned long long*>(state + word::hist);
  if (sh_hist[t] != 0) atomicAdd(&hist[t], sh_hist[t]);

  auto* ticket = reinterpret_cast<unsigned long long*>(state + word::ticket);
  if (!last_block_to_arrive(ticket, static_cast<unsigned long long>(G))) return;

  sh_hist[t] = volatile_load(&hist[t]);
  __syncthreads();
  if (t == 0) {
    std::uint64_t above = 0;
    for (int d = 255; d >= 0; --d) {
      if (above + sh_hist[d] >= wanted) {
        state[word::threshold] = prefix | (static_cast<std::uint64_t>(d) << shift);
        state[word::remaining] = wanted - above;
        state[word::stop_round] = static_cast<std::uint64_t>(round);
        if (sh_hist[d] <= kGatherCapacity) state[word::phase] = 1;
        break;
      }
      above += sh_hist[d];
    }
  }
  hist[t] = 0;
  if (t == 0) *ticket = 0;
}

__device__ __forceinline__ void finalize_body(const float* x, std::uint64_t* state, int n, float scale,
                                              const PenCtx& ctx, int b, int G) {
  __shared__ std::uint64_t sk[kSortTile];
  const std::uint64_t phase = state[word::phase];
  if (phase == 2) return;
  if (phase == 0) {  // no digit could be chosen (k > n): leave the threshold as it is
    if (b == 0 && threadIdx.x == 0) state[word::phase] = 2;
    return;
  }
  const std::uint64_t M = ~0ull << (8 * state[word::stop_round]);
  const std::uint64_t prefix = state[word::threshold];
  auto* gather_count = reinterpret_cast<unsigned long long*>(state + word::gather_count);
  const std::int64_t stride = static_cast<std::int64_t>(G) * kBlock;
  for (std::int64_t i = static_cast<std::int64_t>(b) * kBlock + threadIdx.x; i < n; i += stride) {
    const std::uint64_t key = row_key(x, i, ctx, scale);
    if ((key & M) != prefix) continue;
    const unsigned long long slot = atomicAdd(gather_count, 1ull);
    if (slot < static_cast<unsigned long long>(kGatherCapacity)) state[word::gather + slot] = key;
  }

  auto* ticket = reinterpret_cast<unsigned long long*>(state + word::ticket);
  if (!last_block_to_arrive(ticket, static_cast<unsigned long long>(G))) return;

  const unsigned long long gathered = volatile_load(gather_count);
  const int m = static_cast<int>(gathered < kGatherCapacity ? gathered : kGatherCapacity);
  int Q = 1;
  while (Q < m) Q <<= 1;
  for (int i = threadIdx.x; i < Q; i += kBlock) sk[i] = i < m ? volatile_load(state + word::gather + i) : 0ull;
  bitonic_sort_desc(sk, Q);
  if (threadIdx.x == 0) {
    state[word::threshold] = sk[state[word::remaining] - 1];
    state[word::remaining] = 1;
    state[word::phase] = 2;
    *ticket = 0;
  }
}

__global__ void __launch_bounds__(256)
    select_round_kernel(const SelArgs* args, std::uint64_t* state, int n, int round, int k, float scale, PenCtx ctx) {
  round_body(args->x, state, n, round, k, scale, ctx, blockIdx.x, gridDim.x);
}

__global__ void __launch_bounds__(256)
    select_finalize_kernel(const SelArgs* args, std::uint64_t* state, int n, float scale, PenCtx ctx) {
  finalize_body(args->x, state, n, scale, ctx, blockIdx.x, gridDim.x);
}

__global__ void __launch_bounds__(256)
    select_round_b_kernel(const float* scores, std::uint64_t* base, std::int64_t stride, int n, int round, int k,
                          float scale, int G, const std::int32_t* active, PenCtxB ctx) {
  const BatchRow r = batch_row(scores, base, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  round_body(r.x, r.state, n, round, k, scale, r.ctx, r.block, G);
}

__global__ void __launch_bounds__(256)
    select_finalize_b_kernel(const float* scores, std::uint64_t* base, std::int64_t stride, int n, float scale, int G,
                             const std::int32_t* active, PenCtxB ctx) {
  const BatchRow r = batch_row(scores, base, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  finalize_body(r.x, r.state, n, scale, r.ctx, r.block, G);
}

}  // namespace

void enqueue_set_args(SelArgs* out, const SelArgs& a, cudaStream_t stream) {
  device::launch(set_args_kernel, dim3(1), dim3(32), 0, stream, out, a.x, a.vals, a.idxs, a.count, a.p);
}

void enqueue_radix_select(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, PenCtx ctx,
                          cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>(row_blocks(n)));
  for (int round = 7; round >= 0; --round)
    device::launch(select_round_kernel, grid, dim3(kBlock), 0, stream, args, state, n, round, k, scale, ctx);
  device::launch(select_finalize_kernel, grid, dim3(kBlock), 0, stream, args, state, n, scale, ctx);
}

void enqueue_radix_select_b(const BatchGeometry& g, const float* scores, int k, float scale, PenCtxB ctx,
                            cudaStream_t stream) {
  const int G = row_blocks(g.n);
  const dim3 grid(static_cast<unsigned>(static_cast<std::int64_t>(g.rows) * G));
  for (int round = 7; round >= 0; --round)
    device::launch(select_round_b_kernel, grid, dim3(kBlock), 0, stream, scores, g.base, g.stride, g.n, round, k,
                   scale, G, g.active, ctx);
  device::launch(select_finalize_b_kernel, grid, dim3(kBlock), 0, stream, scores, g.base, g.stride, g.n, scale, G,
                 g.active, ctx);
}

}  // namespace kestrune::selection
