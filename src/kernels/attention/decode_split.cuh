// The split kernels over contiguous caches and paged pools, and their enqueuers. Each
// decode_split_<type>.cu includes this and instantiates one element type: one kernel per (row
// layout, heads per pass) that the plan can choose, for each cache form.
#pragma once

#include "kernels/attention/decode_kernels.cuh"

#include <stdexcept>
#include <type_traits>

#include "kernels/attention/attention.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

// Two blocks per multiprocessor at least: the accumulators are bounded by
// DecodePolicy::max_lane_floats per lane, which leaves ptxas room under 128 registers.
constexpr int kSplitMinBlocks = 2;

template <DecodeLayout L, int H, class T>
__global__ void __launch_bounds__(kThreads, kSplitMinBlocks)
    attn_split_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                      const int* __restrict__ lens, float* __restrict__ ml, float* __restrict__ acc, int t_seq,
                      SplitArgs a) {
  __shared__ float sm_ml[kWarps * 2];
  __shared__ __align__(16) float sm_acc[kWarps * kMaxDim];
  const int bj = static_cast<int>(blockIdx.x) / a.splits;
  const int len = valid_rows(lens, bj / a.hkv, t_seq);
  const ContiguousRows rows{static_cast<std::int64_t>(bj) * t_seq * a.dim, a.dim};
  split_block<L, H>(q, k, v, rows, len, ml, acc, a, sm_ml, sm_acc);
}

template <DecodeLayout L, int H, class T>
__global__ void __launch_bounds__(kThreads, kSplitMinBlocks)
    attn_split_paged_kernel(const T* __restrict__ q, const T* __restrict__ k_pool, const T* __restrict__ v_pool,
                            const int* __restrict__ table, const int* __restrict__ lens, float* __restrict__ ml,
                            float* __restrict__ acc, int page, int page_shift, int tbl_width, SplitArgs a) {
  __shared__ float sm_ml[kWarps * 2];
  __shared__ __align__(16) float sm_acc[kWarps * kMaxDim];
  const int bj = static_cast<int>(blockIdx.x) / a.splits;
  const int b = bj / a.hkv;
  const int len = valid_rows(lens, b, page * tbl_width);
  const PagedRows rows{table + static_cast<std::int64_t>(b) * tbl_width, a.hkv, bj % a.hkv, page, page_shift, a.dim};
  split_block<L, H>(q, k_pool, v_pool, rows, len, ml, acc, a, sm_ml, sm_acc);
}

inline dim3 split_grid(const DecodeSplitShape& s) {
  return dim3(static_cast<unsigned>(static_cast<std::int64_t>(s.batch) * s.hkv * s.plan.splits));
}

inline SplitArgs split_args(const DecodeSplitShape& s) {
  return {s.hq, s.hkv, s.dim, s.group, s.tile.passes, s.plan.splits, s.plan.chunk};
}

// log2(page) for a power of two, else -1.
inline int page_shift_of(int page) {
  if (page <= 0 || (page & (page - 1)) != 0) return -1;
  int shift = 0;
  while ((1 << shift) < page) ++shift;
  return shift;
}

// Calls f with the compile-time layout and heads per pass the shape's plan names.
template <class T, class F>
void with_variant(const DecodeSplitShape& s, F&& f) {
  with_layout(s.layout, [&](auto layout) {
    constexpr DecodeLayout L = decltype(layout)::value;
    auto pick = [&](auto h) {
      if constexpr (decltype(h)::value <= decode_max_heads(L, sizeof(T))) f(layout, h);
      else throw std::logic_error("split decode has no kernel for this head tile");
    };
    switch (s.tile.heads) {
      case 1: pick(std::integral_constant<int, 1>{}); break;
      case 2: pick(std::integral_constant<int, 2>{}); break;
      case 4: pick(std::integral_constant<int, 4>{}); break;
      case 8: pick(std::integral_constant<int, 8>{}); break;
      default: throw std::logic_error("split decode has no kernel for this head tile");
    }
  });
}

}  // namespace

template <class T>
void enqueue_attn_split(const DecodeSplitShape& s, const T* q, const T* k, const T* v, const int* lens, int t_seq,
                        float* ml, float* acc, cudaStream_t stream) {
  with_variant<T>(s, [&](auto layout, auto h) {
    constexpr DecodeLayout L = decltype(layout)::value;
    if constexpr (layout_serves<T, L>())
      device::launch(attn_split_kernel<L, decltype(h)::value, T>, split_grid(s), dim3(kThreads), 0, stream, q, k, v,
                     lens, ml, acc, t_seq, split_args(s));
    else
      throw std::logic_error("split decode has no kernel for this layout and element type");
  });
}

template <class T>
void enqueue_attn_split_paged(const DecodeSplitShape& s, const T* q, const T* k_pool, const T* v_pool,
                              const int* table, const int* lens, int page, int tbl_width, float* ml, float* acc,
                              cudaStream_t stream) {
  with_variant<T>(s, [&](auto layout, auto h) {
    constexpr DecodeLayout L = decltype(layout)::value;
    if constexpr (layout_serves<T, L>())
      device::launch(attn_split_paged_kernel<L, decltype(h)::value, T>, split_grid(s), dim3(kThreads), 0, stream, q,
                     k_pool, v_pool, table, lens, ml, acc, page, page_shift_of(page), tbl_width, split_args(s));
    else
      throw std::logic_error("split decode has no kernel for this layout and element type");
  });
}

#define KESTRUNE_DECODE_SPLIT(T)                                                                                  \
  template void enqueue_attn_split<T>(const DecodeSplitShape&, const T*, const T*, const T*, const int*, int,     \
                                      float*, float*, cudaStream_t);                                              \
  template void enqueue_attn_split_paged<T>(const DecodeSplitShape&, const T*, const T*, const T*, const int*,    \
                                            const int*, int, int, float*, float*, cudaStream_t);

}  // namespace kestrune
