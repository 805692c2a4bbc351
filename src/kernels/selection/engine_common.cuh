// Device building blocks of the selection engine: row keys, completion by ticket, the shared-
// memory bitonic sort and warp reductions. Every kernel runs with blocks of kBlock threads.
#pragma once

#include "device/device.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune::selection {

inline constexpr unsigned kFull = 0xffffffffu;

// log2(e) rounded to float: the device exponential is 2^(d * log2 e) through the fast unit.
inline constexpr float kLog2e = 1.4426950f;

__device__ __forceinline__ float device_exp(float d) { return device::exp2_approx(d * kLog2e); }

__device__ __forceinline__ std::uint64_t row_key(const float* x, std::int64_t i, const PenCtx& ctx, float scale) {
  return make_key(penalised_score(x[i], i, ctx, scale), i);
}

// Where block blockIdx.x of a batched launch (G blocks per row) works.
struct BatchRow {
  int row;
  int block;  // within the row, 0..G-1
  const float* x;
  StateBlock* state;
  PenCtx ctx;
};

__device__ __forceinline__ BatchRow batch_row(const float* scores, StateBlock* first, std::int64_t stride, int n,
                                              int G, const PenCtxB& c) {
  BatchRow r;
  r.row = static_cast<int>(blockIdx.x) / G;
  r.block = static_cast<int>(blockIdx.x) % G;
  r.x = scores + static_cast<std::int64_t>(r.row) * n;
  r.state = StateRows::row_at(first, stride, r.row);
  r.ctx = PenCtx{c.bitmap != nullptr ? c.bitmap + static_cast<std::int64_t>(r.row) * c.words : nullptr, c.penalty,
                 c.enabled};
  return r;
}

template <class T>
__device__ __forceinline__ T volatile_load(const T* p) {
  return *static_cast<const volatile T*>(p);
}

// Every thread of the block calls it after its own work. Thread 0 publishes the block's work and
// takes a ticket; returns true (in every thread) in the block that arrived last, after a fence
// so that the other blocks' writes are visible to it.
template <class Counter>
__device__ __forceinline__ bool last_block_to_arrive(Counter* ticket, Counter blocks) {
  __shared__ bool sh_last;
  __syncthreads();
  if (threadIdx.x == 0) {
    __threadfence();
    sh_last = atomicAdd(ticket, Counter{1}) == blocks - 1;
  }
  __syncthreads();
  const bool last = sh_last;
  if (last) __threadfence();
  return last;
}

// Sorts sk[0..Q) descending, Q a power of two <= kSortTile. Ends with a barrier.
__device__ __forceinline__ void bitonic_sort_desc(std::uint64_t* sk, int Q) {
  for (int size = 2; size <= Q; size <<= 1) {
    for (int stride = size >> 1; stride > 0; stride >>= 1) {
      __syncthreads();
      for (int i = threadIdx.x; i < Q; i += blockDim.x) {
        const int j = i ^ stride;
        if (j <= i || j >= Q) continue;
        const std::uint64_t a = sk[i], b = sk[j];
        if ((i & size) == 0 ? a < b : a > b) {
          sk[i] = b;
          sk[j] = a;
        }
      }
    }
  }
  __syncthreads();
}

__device__ __forceinline__ std::uint64_t warp_max_u64(std::uint64_t v) {
  for (int off = 16; off > 0; off >>= 1) {
    const std::uint64_t o = __shfl_down_sync(kFull, v, off);
    v = o > v ? o : v;
  }
  return v;
}

__device__ __forceinline__ std::uint32_t warp_max_u32(std::uint32_t v) {
  for (int off = 16; off > 0; off >>= 1) {
    const std::uint32_t o = __shfl_down_sync(kFull, v, off);
    v = o > v ? o : v;
  }
  return v;
}

template <class T>
__device__ __forceinline__ T warp_sum(T v) {
  for (int off = 16; off > 0; off >>= 1) v += __shfl_down_sync(kFull, v, off);
  return v;
}

// Block sum: warp sums by shuffle-down, then thread 0 adds the eight warp sums in warp order
// starting from 0. Only thread 0's result is meaningful. `slots` holds kBlock / 32 entries.
template <class T>
__device__ __forceinline__ T block_sum_thread0(T v, T* slots) {
  v = warp_sum(v);
  if ((threadIdx.x & 31) == 0) slots[threadIdx.x >> 5] = v;
  __syncthreads();
  T s = T(0);
  if (threadIdx.x == 0)
    for (int w = 0; w < kBlock / 32; ++w) s += slots[w];
  __syncthreads();
  return s;
}

}  // namespace kestrune::selection
