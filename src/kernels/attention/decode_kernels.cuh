// The split block of decode attention, shared by the contiguous and paged kernels: the rows of
// one (entry, kv head, split) for every query head of the group, in passes of at most H heads,
// each head's warp states merged and written as one partial state. Included by the attention .cu
// files only.
#pragma once

#include "kernels/attention/decode_rows.cuh"

#include <type_traits>

namespace kestrune {
namespace {

// Calls f with the layout as a compile-time constant.
template <class F>
void with_layout(DecodeLayout layout, F&& f) {
  using DL = DecodeLayout;
  switch (layout) {
    case DL::vec8_dim64: f(std::integral_constant<DL, DL::vec8_dim64>{}); break;
    case DL::vec8_dim128: f(std::integral_constant<DL, DL::vec8_dim128>{}); break;
    case DL::vec8_dim256: f(std::integral_constant<DL, DL::vec8_dim256>{}); break;
    case DL::vec4_dim64: f(std::integral_constant<DL, DL::vec4_dim64>{}); break;
    case DL::vec4_upto128: f(std::integral_constant<DL, DL::vec4_upto128>{}); break;
    case DL::vec4_upto256: f(std::integral_constant<DL, DL::vec4_upto256>{}); break;
    case DL::vec4_upto512: f(std::integral_constant<DL, DL::vec4_upto512>{}); break;
  }
}

// The 16-byte layouts exist for 16-bit elements only, the float dim-64 one for float only.
template <class T, DecodeLayout L>
constexpr bool layout_serves() {
  const bool vec8 = L == DecodeLayout::vec8_dim64 || L == DecodeLayout::vec8_dim128 || L == DecodeLayout::vec8_dim256;
  if (vec8) return sizeof(T) == 2;
  if (L == DecodeLayout::vec4_dim64) return sizeof(T) == 4;
  return true;
}

// Merges the 8 warps' states of the first `heads` of H heads (head `first` of the group onwards)
// and writes each as partial w = (bjs * group) + first + h, bjs = (b * hkv + j) * splits + s.
template <DecodeLayout L, int H>
__device__ __forceinline__ void merge_heads(const LaneState<L, H>& st, int heads, int first, std::int64_t bjs,
                                            int group, int dim, float* __restrict__ ml, float* __restrict__ acc,
                                            float* sm_ml, float* sm_acc) {
#pragma unroll  // constant head indices keep the state in registers
  for (int h = 0; h < H; ++h) {
    if (h >= heads) break;  // block-uniform
    publish(st, h, dim, sm_ml, sm_acc);
    __syncthreads();
    float big_m, big_l;
    merged_stats(sm_ml, big_m, big_l);
    const std::int64_t w = bjs * group + first + h;
    if (threadIdx.x == 0) {
      ml[2 * w] = big_m;
      ml[2 * w + 1] = big_l;
    }
    for (int e = static_cast<int>(threadIdx.x); e < dim; e += kThreads)
      acc[w * dim + e] = merged_acc(sm_ml, sm_acc, big_m, e);
    __syncthreads();  // the next head reuses the shared slices
  }
}

// Geometry of a split launch, the same for every block.
struct SplitArgs {
  int hq;
  int hkv;
  int dim;
  int group;
  int passes;  // passes of H heads over the rows
  int splits;
  int chunk;   // rows per split
};

// One block per (entry, kv head, split): the partial state of rows [s*chunk, min(len, s*chunk+chunk))
// for each of the group's query heads. A split that starts at or past the entry's length exits at
// once and writes nothing: the reduction reads only the splits that start before the length.
template <DecodeLayout L, int H, class T, class Rows>
__device__ __forceinline__ void split_block(const T* __restrict__ q, const T* __restrict__ k,
                                            const T* __restrict__ v, Rows rows, int len, float* __restrict__ ml,
                                            float* __restrict__ acc, const SplitArgs& a, float* sm_ml,
                                            float* sm_acc) {
  const int bj = static_cast<int>(blockIdx.x) / a.splits;
  const int s = static_cast<int>(blockIdx.x) % a.splits;
  const std::int64_t start = static_cast<std::int64_t>(s) * a.chunk;
  if (start >= len) return;  // block-uniform, before any barrier
  const int begin = static_cast<int>(start);
  const int end = static_cast<int>(start + a.chunk < len ? start + a.chunk : len);
  const int b = bj / a.hkv;
  const int j = bj % a.hkv;
  const std::int64_t bjs = static_cast<std::int64_t>(bj) * a.splits + s;
  const T* q_group = q + (static_cast<std::int64_t>(b) * a.hq + static_cast<std::int64_t>(j) * a.group) * a.dim;

  for (int pass = 0; pass < a.passes; ++pass) {  // block-uniform
    const int first = pass * H;
    const int heads = min(H, a.group - first);
    const T* q_pass = q_group + static_cast<std::int64_t>(first) * a.dim;
    LaneState<L, H> st;
    if constexpr (query_in_registers<L, H>()) {
      RegisterQuery<L, H> qv;
      qv.load(q_pass, heads, a.dim);
      attend_rows<L, H>(qv, k, v, rows, begin, end, a.dim, st);
    } else {
      // The pass's query rows live in shared memory (in sm_acc, free until the first publish) so
      // the registers hold the accumulators and the loads in flight.
      stage_query<L>(q_pass, heads, H, a.dim, sm_acc);
      __syncthreads();
      attend_rows<L, H>(SharedQuery<L>{sm_acc}, k, v, rows, begin, end, a.dim, st);
      __syncthreads();  // every warp is done with the staged rows before publish reuses sm_acc
    }
    merge_row_slots(st);
    merge_heads(st, heads, first, bjs, a.group, a.dim, ml, acc, sm_ml, sm_acc);
  }
}

}  // namespace
}  // namespace kestrune
