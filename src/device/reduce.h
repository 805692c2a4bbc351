// Warp and block reductions shared by the row-wise kernels. Every lane of every warp of the block
// takes part (block sizes are multiples of 32), so the full-mask collectives are exact. The order
// of combination is fixed: a shuffle-down tree with offsets 16, 8, 4, 2, 1 inside each warp, then
// warp 0 combines the per-warp results with the same tree. The result is therefore deterministic
// for a given block size, but not the sequential order of the host references.
#pragma once

// Full unrolling of fixed-count loops, so per-thread arrays stay in registers on the GPU; the
// host compiler of the emulated build chooses for itself.
#if defined(KESTRUNE_EMULATED)
#define KESTRUNE_UNROLL
#else
#define KESTRUNE_UNROLL _Pragma("unroll")
#endif

namespace kestrune::device {

inline constexpr unsigned kFullMask = 0xffffffffu;

struct SumOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a + b; }
};
// fmaxf: a NaN operand loses to a number, so one NaN does not take over the maximum.
struct MaxOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return fmaxf(a, b); }
};

__device__ __forceinline__ float shfl_down(float v, int offset) { return __shfl_down_sync(kFullMask, v, offset); }

// One float per warp, in a shared array of at least B/32 slots.
struct FloatSlots {
  float* slot;
  __device__ __forceinline__ void put(int i, float v) const { slot[i] = v; }
  __device__ __forceinline__ float get(int i) const { return slot[i]; }
};

// Lane 0 ends with the combination of all 32 lanes' values.
template <class V, class Op>
__device__ __forceinline__ V warp_reduce(V v, Op op) {
KESTRUNE_UNROLL
  for (int offset = 16; offset > 0; offset >>= 1) v = op(v, shfl_down(v, offset));
  return v;
}

// Combines one value per thread over a block of B threads and returns the total to every thread.
// `identity` fills the lanes of warp 0 beyond the warp count. Two barriers; the slots may be
// written again only after a further barrier (every thread reads slot 0 on the way out).
template <int B, class V, class Op, class Slots>
__device__ __forceinline__ V block_reduce(V v, Slots slots, Op op, V identity) {
  static_assert(B % 32 == 0 && B <= 1024, "block size must be a multiple of 32, at most 1024");
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  v = warp_reduce(v, op);
  if (lane == 0) slots.put(warp, v);
  __syncthreads();
  if (warp == 0) {
    v = lane < B / 32 ? slots.get(lane) : identity;
    v = warp_reduce(v, op);
    if (lane == 0) slots.put(0, v);
  }
  __syncthreads();
  return slots.get(0);
}

template <int B>
__device__ __forceinline__ float block_sum(float v, float* slots) {
  return block_reduce<B>(v, FloatSlots{slots}, SumOp{}, 0.0f);
}

template <int B>
__device__ __forceinline__ float block_max(float v, float* slots) {
  return block_reduce<B>(v, FloatSlots{slots}, MaxOp{}, -INFINITY);
}

}  // namespace kestrune::device
