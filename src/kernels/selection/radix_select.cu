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
__device__ __forceinline__ void round_body(const float* x, StateHeader& h, int n, int round, int k, float scale,
                                           const PenCtx& ctx, int b, int G) {
  __shared__ unsigned long long sh_hist[256];
  if (h.phase != SelectPhase::rounds) return;  // the same value in every block: nobody writes it now

  const std::uint64_t wanted = round == 7 ? static_cast<std::uint64_t>(k) : h.remaining;
  const std::uint64_t mask = round == 7 ? 0ull : (~0ull << (8 * round + 8));
  const std::uint64_t prefix = h.threshold;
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
  if (sh_hist[t] != 0) atomicAdd(&h.hist[t], sh_hist[t]);
  if (!last_block_to_arrive(&h.ticket, static_cast<AtomicWord>(G))) return;

  sh_hist[t] = volatile_load(&h.hist[t]);
  __syncthreads();
  if (t == 0) {
    std::uint64_t above = 0;
    for (int d = 255; d >= 0; --d) {
      if (above + sh_hist[d] >= wanted) {
        h.threshold = prefix | (static_cast<std::uint64_t>(d) << shift);
        h.remaining = wanted - above;
        h.stop_round = static_cast<std::uint64_t>(round);
        if (sh_hist[d] <= kGatherCapacity) h.phase = SelectPhase::small_bucket;
        break;
      }
      above += sh_hist[d];
    }
  }
  h.hist[t] = 0;
  if (t == 0) h.ticket = 0;
}

__device__ __forceinline__ void finalize_body(const float* x, StateBlock& s, int n, float scale, const PenCtx& ctx,
                                              int b, int G) {
  __shared__ std::uint64_t sk[kSortTile];
  StateHeader& h = s.header;
  const SelectPhase phase = h.phase;
  if (phase == SelectPhase::final) return;
  if (phase == SelectPhase::rounds) {  // no digit could be chosen (k > n): leave the threshold as it is
    if (b == 0 && threadIdx.x == 0) h.phase = SelectPhase::final;
    return;
  }
  const std::uint64_t M = ~0ull << (8 * h.stop_round);
  const std::uint64_t prefix = h.threshold;
  const std::int64_t stride = static_cast<std::int64_t>(G) * kBlock;
  for (std::int64_t i = static_cast<std::int64_t>(b) * kBlock + threadIdx.x; i < n; i += stride) {
    const std::uint64_t key = row_key(x, i, ctx, scale);
    if ((key & M) != prefix) continue;
    const AtomicWord slot = atomicAdd(&h.gather_count, 1ull);
    if (slot < static_cast<AtomicWord>(kGatherCapacity)) s.gather[slot] = key;
  }

  if (!last_block_to_arrive(&h.ticket, static_cast<AtomicWord>(G))) return;

  const AtomicWord gathered = volatile_load(&h.gather_count);
  const int m = static_cast<int>(gathered < kGatherCapacity ? gathered : kGatherCapacity);
  int Q = 1;
  while (Q < m) Q <<= 1;
  for (int i = threadIdx.x; i < Q; i += kBlock) sk[i] = i < m ? volatile_load(&s.gather[i]) : 0ull;
  bitonic_sort_desc(sk, Q);
  if (threadIdx.x == 0) {
    h.threshold = sk[h.remaining - 1];
    h.remaining = 1;
    h.phase = SelectPhase::final;
    h.ticket = 0;
  }
}

__global__ void __launch_bounds__(256)
    select_round_kernel(const SelArgs* args, StateHeader* header, int n, int round, int k, float scale, PenCtx ctx) {
  round_body(args->x, *header, n, round, k, scale, ctx, blockIdx.x, gridDim.x);
}

__global__ void __launch_bounds__(256)
    select_finalize_kernel(const SelArgs* args, StateBlock* state, int n, float scale, PenCtx ctx) {
  finalize_body(args->x, *state, n, scale, ctx, blockIdx.x, gridDim.x);
}

__global__ void __launch_bounds__(256)
    select_round_b_kernel(const float* scores, StateBlock* first, std::int64_t stride, int n, int round, int k,
                          float scale, int G, const std::int32_t* active, PenCtxB ctx) {
  const BatchRow r = batch_row(scores, first, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  round_body(r.x, r.state->header, n, round, k, scale, r.ctx, r.block, G);
}

__global__ void __launch_bounds__(256)
    select_finalize_b_kernel(const float* scores, StateBlock* first, std::int64_t stride, int n, float scale, int G,
                             const std::int32_t* active, PenCtxB ctx) {
  const BatchRow r = batch_row(scores, first, stride, n, G, ctx);
  if (active[r.row] == 0) return;
  finalize_body(r.x, *r.state, n, scale, r.ctx, r.block, G);
}

}  // namespace

void enqueue_set_args(SelArgs* out, const SelArgs& a, cudaStream_t stream) {
  device::launch(set_args_kernel, dim3(1), dim3(32), 0, stream, out, a.x, a.vals, a.idxs, a.count, a.p);
}

void enqueue_radix_select(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, PenCtx ctx,
                          cudaStream_t stream) {
  const dim3 grid(static_cast<unsigned>(row_blocks(n)));
  StateBlock* block = state_block(state);
  for (int round = 7; round >= 0; --round)
    device::launch(select_round_kernel, grid, dim3(kBlock), 0, stream, args, &block->header, n, round, k, scale, ctx);
  device::launch(select_finalize_kernel, grid, dim3(kBlock), 0, stream, args, block, n, scale, ctx);
}

void enqueue_radix_select_b(const BatchGeometry& g, const float* scores, int k, float scale, PenCtxB ctx,
                            cudaStream_t stream) {
  const int G = row_blocks(g.n);
  const dim3 grid(static_cast<unsigned>(static_cast<std::int64_t>(g.rows) * G));
  for (int round = 7; round >= 0; --round)
    device::launch(select_round_b_kernel, grid, dim3(kBlock), 0, stream, scores, g.blocks.first, g.blocks.stride, g.n,
                   round, k, scale, G, g.active, ctx);
  device::launch(select_finalize_b_kernel, grid, dim3(kBlock), 0, stream, scores, g.blocks.first, g.blocks.stride, g.n,
                 scale, G, g.active, ctx);
}

}  // namespace kestrune::selection
