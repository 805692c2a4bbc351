// Emitting the k winners once the k-th key is known, and for k <= 1024 sorting them and finishing
// in the same kernel: values and indices, the nucleus count (mode 0) or a seeded draw (mode 1).
#include "device/device.h"

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_common.cuh"

namespace kestrune::selection {
namespace {

// A[0..k): the k - 1 keys above the threshold in arrival order, then the threshold key.
__device__ __forceinline__ void emit_selected(const float* x, std::uint64_t* state, int n, int k, float scale,
                                              const PenCtx& ctx) {
  __shared__ std::uint64_t sh_keys[kBlock];
  __shared__ unsigned long long sh_cnt;
  __shared__ unsigned long long sh_base;
  std::uint64_t* A = state + word::cand;
  const int G = gridDim.x;
  const int t = threadIdx.x;
  if (k == n) {
    for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * kBlock + t; i < n;
         i += static_cast<std::int64_t>(G) * kBlock)
      A[i] = row_key(x, i, ctx, scale);
    return;
  }
  const std::uint64_t threshold = state[word::threshold];
  const std::uint64_t remaining = state[word::remaining];
  auto* emit_count = reinterpret_cast<unsigned long long*>(state + word::emit_count);
  auto* tie_count = reinterpret_cast<unsigned long long*>(state + word::tie_count);
  if (t == 0) sh_cnt = 0;
  __syncthreads();
  for (std::int64_t chunk = blockIdx.x; chunk * kBlock < n; chunk += G) {
    const std::int64_t i = chunk * kBlock + t;
    if (i < n) {
      const std::uint64_t key = row_key(x, i, ctx, scale);
      if (key > threshold) {
        const unsigned long long s = atomicAdd(&sh_cnt, 1ull);
        sh_keys[s] = key;
      } else if (key == threshold && remaining != 0) {
        const unsigned long long slot = atomicAdd(tie_count, 1ull);
        if (slot < remaining) A[k - remaining + slot] = key;
      }
    }
    __syncthreads();
    const unsigned long long cnt = sh_cnt;
    if (cnt > 0) {
      if (t == 0) {
        __threadfence();
        sh_base = atomicAdd(emit_count, cnt);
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

__global__ void __launch_bounds__(256)
    emit_kernel(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, PenCtx ctx) {
  emit_selected(args->x, state, n, k, scale, ctx);
}

__global__ void __launch_bounds__(256) emit_finish_kernel(const SelArgs* args, std::uint64_t* state, int n, int k,
                                                          float scale, std::uint64_t seed, int mode, PenCtx ctx) {
  __shared__ std::uint64_t sk[kSortTile];
  emit_selected(args->x, state, n, k, scale, ctx);
  __syncthreads();
  auto* ticket = reinterpret_cast<unsigned long long*>(state + word::ticket);
  if (!last_block_to_arrive(ticket, static_cast<unsigned long long>(gridDim.x))) return;

  const std::uint64_t* A = state + word::cand;
  int Q = 1;
  while (Q < k) Q <<= 1;
  for (int i = threadIdx.x; i < Q; i += kBlock) sk[i] = i < k ? volatile_load(A + i) : 0ull;
  bitonic_sort_desc(sk, Q);
  const SelArgs a = *args;
  for (int i = threadIdx.x; i < k; i += kBlock) {
    if (a.vals != nullptr) a.vals[i] = key_score(sk[i]);
    if (a.idxs != nullptr) a.idxs[i] = key_index(sk[i]);
  }
  if (threadIdx.x != 0) return;
  *ticket = 0;
  if (mode == 0) {
    if (!(a.p > 0.0f)) return;
    float sum = 0.0f;
    int c = 0;
    while (c < k) {
      sum += key_score(sk[c]);
      ++c;
      if (sum >= a.p) break;
    }
    *a.count = c;
    return;
  }
  // mode 1: draw from the smallest leading run whose mass reaches p * total.
  const float vmax = key_score(sk[0]);
  const float target = a.p * bits_float(static_cast<std::uint32_t>(state[word::total]));
  float sum = 0.0f;
  int c = 0;
  do {  // a NaN sum never reaches the target and keeps adding
    sum += device_exp(key_score(sk[c]) - vmax);
    ++c;
  } while (c < k && !(sum >= target));
  const bool closed = sum >= target;
  if (!closed && k < n) {
    *reinterpret_cast<float*>(state + word::covered_mass) = sum;
    return;
  }
  const float u = seeded_draw(seed);
  const float threshold = sum * u;
  float run = 0.0f;
  int chosen = c - 1;
  for (int j = 0; j < c; ++j) {
    run += device_exp(key_score(sk[j]) - vmax);
    if (run >= threshold) {
      chosen = j;
      break;
    }
  }
  *reinterpret_cast<std::int32_t*>(state + word::token) = key_index(sk[chosen]);
  if (a.count != nullptr) *a.count = c;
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
  device::launch(emit_kernel, dim3(static_cast<unsigned>(row_blocks(n))), dim3(kBlock), 0, stream, args, state, n, k,
                 scale, ctx);
}

void enqueue_emit_finish(const SelArgs* args, std::uint64_t* state, int n, int k, float scale, std::uint64_t seed,
                         int mode, PenCtx ctx, cudaStream_t stream) {
  device::launch(emit_finish_kernel, dim3(static_cast<unsigned>(row_blocks(n))), dim3(kBlock), 0, stream, args, state,
                 n, k, scale, seed, mode, ctx);
}

void enqueue_decode(const SelArgs* args, const std::uint64_t* sorted, int k, cudaStream_t stream) {
  device::launch(decode_kernel, dim3(static_cast<unsigned>(row_blocks(k))), dim3(kBlock), 0, stream, args, sorted, k);
}

}  // namespace kestrune::selection
