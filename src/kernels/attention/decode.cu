// Decode attention launchers: the single-pass kernel, the reduce kernel that merges split partial
// states, and the host logic that picks the path and manages the shared workspace.
#include "device/device.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "kernels/attention/attention.h"
#include "kernels/attention/attention_shapes.h"
#include "kernels/attention/decode_kernels.cuh"
#include "kernels/attention/decode_plan.h"
#include "kernels/attention/decode_workspace.h"
#include "runtime/device_info.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

// One block per (entry, query head): the 8 warps' states over all valid rows, merged and divided.
template <DecodeLayout L, class T>
__global__ void __launch_bounds__(kThreads)
    attn_decode_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                       const int* __restrict__ lens, T* __restrict__ out, int hq, int hkv, int t_seq, int dim) {
  __shared__ float sm_ml[kWarps * 2];
  __shared__ float sm_acc[kWarps * kMaxDim];
  const int bh = static_cast<int>(blockIdx.x);
  const int b = bh / hq;
  const int h = bh % hq;
  const int len = valid_rows(lens, b, t_seq);
  T* dst = out + static_cast<std::int64_t>(bh) * dim;
  if (len == 0) {  // block-uniform: no barrier is skipped by part of the block
    for (int e = static_cast<int>(threadIdx.x); e < dim; e += kThreads) store(dst + e, 0.0f);
    return;
  }
  const int j = h / (hq / hkv);
  const ContiguousRows rows{(static_cast<std::int64_t>(b) * hkv + j) * t_seq * dim, dim};
  RegisterQuery<L, 1> qv;
  qv.load(q + static_cast<std::int64_t>(bh) * dim, 1, dim);
  LaneState<L, 1> st;
  attend_rows<L, 1>(qv, k, v, rows, 0, len, dim, st);
  merge_row_slots(st);
  publish(st, 0, dim, sm_ml, sm_acc);
  __syncthreads();
  float big_m, big_l;
  merged_stats(sm_ml, big_m, big_l);
  for (int e = static_cast<int>(threadIdx.x); e < dim; e += kThreads) {
    const float a = merged_acc(sm_ml, sm_acc, big_m, e);
    store(dst + e, __fdiv_rn(a, big_l));  // len > 0: warp 0 saw rows
  }
}

// One block per (entry, query head): merges the head's split partials in split order, reading
// only the splits that start before the entry's length (the others exited without writing), and
// writes the normalised row (zeros when the entry is empty).
template <class T>
__global__ void __launch_bounds__(kThreads)
    attn_reduce_kernel(const float* __restrict__ ml, const float* __restrict__ acc, const int* __restrict__ lens,
                       T* __restrict__ out, int hq, int hkv, int dim, int group, int splits, int chunk, int rows) {
  constexpr int kPerThread = kMaxDim / kThreads;
  const int bh = static_cast<int>(blockIdx.x);
  const int b = bh / hq;
  const int h = bh % hq;
  const int len = valid_rows(lens, b, rows);
  const std::int64_t started = (static_cast<std::int64_t>(len) + chunk - 1) / chunk;
  const int live = started < splits ? static_cast<int>(started) : splits;
  const std::int64_t first = (static_cast<std::int64_t>(b) * hkv + h / group) * splits;
  const int g = h % group;
  const int tid = static_cast<int>(threadIdx.x);
  float big_m = -INFINITY, big_l = 0.0f;
  float a[kPerThread] = {};
  bool any = false;
  for (int s = 0; s < live; ++s) {
    const std::int64_t w = (first + s) * group + g;
    const float m = __ldg(ml + 2 * w);
    const float l = __ldg(ml + 2 * w + 1);
    if (!kept(l)) continue;
    const float* part = acc + w * dim;
    if (!any) {
      any = true;
      big_m = m;
      big_l = l;
#pragma unroll
      for (int i = 0; i < kPerThread; ++i)
        if (tid + i * kThreads < dim) a[i] = __ldg(part + tid + i * kThreads);
      continue;
    }
    const float m_new = fmaxf(big_m, m);
    const float alpha = expf(big_m - m_new);
    const float c = expf(m - m_new);
    big_l = big_l * alpha + l * c;
#pragma unroll
    for (int i = 0; i < kPerThread; ++i)
      if (tid + i * kThreads < dim) a[i] = a[i] * alpha + __ldg(part + tid + i * kThreads) * c;
    big_m = m_new;
  }
  T* dst = out + static_cast<std::int64_t>(bh) * dim;
#pragma unroll
  for (int i = 0; i < kPerThread; ++i)
    if (tid + i * kThreads < dim) store(dst + tid + i * kThreads, any ? __fdiv_rn(a[i], big_l) : 0.0f);
}

bool aligned16(const void* a, const void* b) {
  return ((reinterpret_cast<std::uintptr_t>(a) | reinterpret_cast<std::uintptr_t>(b)) & 15u) == 0;
}

template <class T>
void single_pass(const T* q, const T* k, const T* v, const int* lens, T* out, int batch, int hq, int hkv, int t_seq,
                 int dim, cudaStream_t stream) {
  with_layout(plan_decode_layout(dim, sizeof(T), aligned16(k, v), 1), [&](auto layout) {
    constexpr DecodeLayout L = decltype(layout)::value;
    if constexpr (layout_serves<T, L>())
      device::launch(attn_decode_kernel<L, T>, dim3(static_cast<unsigned>(static_cast<std::int64_t>(batch) * hq)),
                     dim3(kThreads), 0, stream, q, k, v, lens, out, hq, hkv, t_seq, dim);
    else
      throw std::logic_error("decode has no kernel for this layout and element type");
  });
  cuda_check_launch("attention decode kernel launch");
}

template <class T>
void reduce(const DecodeWorkspace& ws, const DecodeSplitShape& s, const int* lens, int rows, T* out,
            cudaStream_t stream) {
  device::launch(attn_reduce_kernel<T>, dim3(static_cast<unsigned>(static_cast<std::int64_t>(s.batch) * s.hq)),
                 dim3(kThreads), 0, stream, static_cast<const float*>(ws.ml), static_cast<const float*>(ws.acc), lens,
                 out, s.hq, s.hkv, s.dim, s.group, s.plan.splits, s.plan.chunk, rows);
  cuda_check_launch("attention reduce kernel launch");
}

template <class T>
DecodeSplitShape split_shape(int batch, int hq, int hkv, int dim, int group, const T* k, const T* v,
                             DecodeSplitPlan plan) {
  const DecodeLayout layout = plan_decode_layout(dim, sizeof(T), aligned16(k, v), group);
  return {batch, hq, hkv, dim, group, layout, plan_decode_heads(group, layout, sizeof(T)), plan,
          plan_decode_kernel(dim, sizeof(T), aligned16(k, v))};
}

// The split kernels the shape's plan names: tensor-core tiles or scalar rows.
template <class T>
void enqueue_split(const DecodeSplitShape& s, const T* q, const T* k, const T* v, const int* lens, int t_seq,
                   const DecodeWorkspace& ws, cudaStream_t stream) {
  if constexpr (sizeof(T) == 2) {
    if (s.kernel == DecodeKernel::mma) {
      enqueue_attn_split_mma<T>(s, q, k, v, lens, t_seq, ws.ml, ws.acc, stream);
      return;
    }
  }
  enqueue_attn_split<T>(s, q, k, v, lens, t_seq, ws.ml, ws.acc, stream);
}

template <class T>
void enqueue_split_paged(const DecodeSplitShape& s, const T* q, const T* k_pool, const T* v_pool, const int* table,
                         const int* lens, int page, int tbl_width, const DecodeWorkspace& ws, cudaStream_t stream) {
  if constexpr (sizeof(T) == 2) {
    if (s.kernel == DecodeKernel::mma) {
      enqueue_attn_split_mma_paged<T>(s, q, k_pool, v_pool, table, lens, page, tbl_width, ws.ml, ws.acc, stream);
      return;
    }
  }
  enqueue_attn_split_paged<T>(s, q, k_pool, v_pool, table, lens, page, tbl_width, ws.ml, ws.acc, stream);
}

std::int64_t paged_capacity(int page, int tbl_width) { return static_cast<std::int64_t>(page) * tbl_width; }

}  // namespace

template <class T>
void launch_attention_decode(const T* q, const T* k, const T* v, const int* lens, T* out, int batch, int hq, int hkv,
                             int t_seq, int dim, cudaStream_t stream, int longest) {
  const int group = check_attention_shapes(batch, hq, hkv, t_seq, dim);
  if (batch == 0) return;
  const DecodeSplitPlan plan = plan_decode_split(batch, hkv, t_seq, longest, sm_count());
  // One split still takes the split kernel when it is the tensor-core one: it reads each kv head's
  // rows once for the whole group, where the single pass reads them once per query head.
  if (plan.splits <= 1 && plan_decode_kernel(dim, sizeof(T), aligned16(k, v)) == DecodeKernel::scalar) {
    single_pass(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
    return;
  }
  const DecodeWorkspaceKey key{dim, group, plan.splits, batch * hkv};
  DecodeWorkspace ws;
  {
    std::unique_lock lock(decode_workspace_mutex());
    const DecodeWorkspace* found = find_decode_workspace(key);
    // Inside a capture nothing may be allocated; an allocation failure is not an error either: both
    // take the single pass, still under the lock.
    if (found == nullptr && !stream_is_capturing(stream)) found = create_decode_workspace(key);
    if (found == nullptr) {
      single_pass(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
      return;
    }
    ws = *found;
  }
  const DecodeSplitShape shape = split_shape(batch, hq, hkv, dim, group, k, v, plan);
  enqueue_split(shape, q, k, v, lens, t_seq, ws, stream);
  cuda_check_launch("attention split kernel launch");
  reduce(ws, shape, lens, t_seq, out, stream);
}

int check_paged_decode(int batch, int hq, int hkv, int page, int tbl_width, int dim) {
  const std::int64_t capacity = paged_capacity(page, tbl_width);
  if (capacity > (std::int64_t{1} << 30)) throw std::invalid_argument("table capacity too large");
  const int group = check_attention_shapes(batch, hq, hkv, capacity, dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  return group;
}

template <class T>
void launch_attention_decode_paged(const T* q, const T* k_pool, const T* v_pool, const int* table, const int* lens,
                                   T* out, int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                   cudaStream_t stream, int longest) {
  const int group = check_paged_decode(batch, hq, hkv, page, tbl_width, dim);
  const std::int64_t capacity = paged_capacity(page, tbl_width);
  if (batch == 0) return;
  const int rows = static_cast<int>(capacity);
  const DecodeSplitPlan plan = plan_decode_split(batch, hkv, rows, longest, sm_count());
  const DecodeWorkspaceKey key{dim, group, plan.splits, batch * hkv};
  DecodeWorkspace ws;
  {
    std::unique_lock lock(decode_workspace_mutex());
    const DecodeWorkspace* found = find_decode_workspace(key);
    if (found == nullptr) {
      if (stream_is_capturing(stream))
        throw std::runtime_error(
            "paged decode workspace must be allocated outside a CUDA graph capture - warm the shape up once before "
            "capturing");
      found = create_decode_workspace(key);
      if (found == nullptr) throw std::runtime_error("paged decode workspace allocation failed");
    }
    ws = *found;
  }
  const DecodeSplitShape shape = split_shape(batch, hq, hkv, dim, group, k_pool, v_pool, plan);
  enqueue_split_paged(shape, q, k_pool, v_pool, table, lens, page, tbl_width, ws, stream);
  cuda_check_launch("attention split paged kernel launch");
  reduce(ws, shape, lens, rows, out, stream);
}

#define KESTRUNE_DECODE(T)                                                                                         \
  template void launch_attention_decode<T>(const T*, const T*, const T*, const int*, T*, int, int, int, int, int,    \
                                           cudaStream_t, int);                                                      \
  template void launch_attention_decode_paged<T>(const T*, const T*, const T*, const int*, const int*, T*, int, int, \
                                                 int, int, int, int, cudaStream_t, int);
KESTRUNE_DECODE(float)
KESTRUNE_DECODE(__nv_bfloat16)
KESTRUNE_DECODE(__half)
#undef KESTRUNE_DECODE

}  // namespace kestrune
