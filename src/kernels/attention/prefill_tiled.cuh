// The tiled prefill kernel: one block of 256 threads per (entry, query head, tile of BQ query rows).
// TPR consecutive threads serve one query row, each holding the four-element vectors t, t + TPR,
// t + 2 TPR, ... of it in registers (at most 8); key and value rows pass through shared memory BK at
// a time, as floats. A row's dot product is summed over its TPR threads with an xor butterfly whose
// mask names only those threads, so rows of one warp may stop at different keys (causal limits).
// Each prefill_tiled_<type>.cu includes this and instantiates the three tiles for one element type.
#pragma once

#include "device/device.h"

#include <cstdint>
#include <stdexcept>

#include "device/elements.h"
#include "kernels/attention/prefill_enqueue.h"
#include "kernels/attention/prefill_plan.h"

namespace kestrune {
namespace {

constexpr float kLog2e = 1.4426950408889634f;
constexpr int kPrefillThreads = PrefillPolicy::threads;
constexpr int kLaneVectors = PrefillPolicy::max_lane_vectors;

// Rows at or beyond seq load as zeros; 16-bit inputs are widened.
template <class T>
__device__ __forceinline__ void load_rows(float* dst, const T* src, int first, int count, int seq, int dim) {
  const int vectors = dim / 4;
  for (int idx = static_cast<int>(threadIdx.x); idx < count * vectors; idx += kPrefillThreads) {
    const int r = idx / vectors;
    const int c = idx - r * vectors;
    float4 val = make_float4(0.f, 0.f, 0.f, 0.f);
    if (first + r < seq) val = device::load4(src + static_cast<std::int64_t>(first + r) * dim + 4 * c);
    *reinterpret_cast<float4*>(dst + r * dim + 4 * c) = val;
  }
}

template <int BQ, int BK, int TPR, class T>
__global__ void __launch_bounds__(kPrefillThreads)
    attn_prefill_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                        T* __restrict__ out, int hq, int hkv, int seq, int dim, int n_qtiles, bool causal) {
  static_assert(BQ * TPR == kPrefillThreads && 32 % TPR == 0, "one row per TPR threads of a warp");
  KESTRUNE_DYNAMIC_SHARED(float, smem);
  float* sq = smem;
  float* sk = sq + BQ * dim;
  float* sv = sk + BK * dim;

  const int tile = static_cast<int>(blockIdx.x % static_cast<unsigned>(n_qtiles));
  const std::int64_t bh = blockIdx.x / static_cast<unsigned>(n_qtiles);  // b * hq + h
  const std::int64_t b = bh / hq;
  const int h = static_cast<int>(bh - b * hq);
  const std::int64_t kv_head = b * hkv + h / (hq / hkv);
  const T* qh = q + bh * seq * dim;
  const T* kh = k + kv_head * seq * dim;
  const T* vh = v + kv_head * seq * dim;
  const int q0 = tile * BQ;

  load_rows(sq, qh, q0, BQ, seq, dim);
  __syncthreads();

  const int tid = static_cast<int>(threadIdx.x);
  const int r = tid / TPR;
  const int sub = tid % TPR;
  const int row = q0 + r;
  const int vectors = dim / 4;
  const unsigned lane = static_cast<unsigned>(tid) & 31u;
  const unsigned row_mask = (TPR == 32 ? 0xffffffffu : ((1u << TPR) - 1u)) << (lane & ~static_cast<unsigned>(TPR - 1));

  float4 qv[kLaneVectors];
  float4 acc[kLaneVectors];
#pragma unroll
  for (int i = 0; i < kLaneVectors; ++i) {
    const int c = sub + i * TPR;
    qv[i] = c < vectors ? *reinterpret_cast<const float4*>(sq + r * dim + 4 * c) : make_float4(0.f, 0.f, 0.f, 0.f);
    acc[i] = make_float4(0.f, 0.f, 0.f, 0.f);
  }
  float m = -INFINITY;
  float l = 0.0f;
  const float scale = __frcp_rn(__fsqrt_rn(static_cast<float>(dim)));
  const int kend = causal ? min(q0 + BQ, seq) : seq;  // causal: tiles above the diagonal are skipped
  const int limit = row < seq ? (causal ? row + 1 : seq) : 0;

  for (int kt = 0; kt < kend; kt += BK) {  // block-uniform trip count
    load_rows(sk, kh, kt, BK, seq, dim);
    load_rows(sv, vh, kt, BK, seq, dim);
    __syncthreads();
    const int jend = min(kt + BK, limit);  // the same for the TPR threads of a row
    for (int j = kt; j < jend; ++j) {
      const float* kr = sk + (j - kt) * dim;
      float dot = 0.0f;
#pragma unroll
      for (int i = 0; i < kLaneVectors; ++i) {
        const int c = sub + i * TPR;
        if (c < vectors) {
          const float4 kk = *reinterpret_cast<const float4*>(kr + 4 * c);
          dot += qv[i].x * kk.x + qv[i].y * kk.y + qv[i].z * kk.z + qv[i].w * kk.w;
        }
      }
#pragma unroll
      for (int offset = TPR / 2; offset > 0; offset >>= 1) dot += __shfl_xor_sync(row_mask, dot, offset);
      const float s = dot * scale;
      // While every score so far is -inf the reference point is 0, not -inf: -inf - -inf would
      // turn the row into NaN although later keys may still carry all of its weight.
      const float m_new = fmaxf(m, s);
      const float m_ref = m_new == -INFINITY ? 0.0f : m_new;
      const float alpha = device::fast_exp2((m - m_ref) * kLog2e);
      const float p = device::fast_exp2((s - m_ref) * kLog2e);
      l = l * alpha + p;
      const float* vr = sv + (j - kt) * dim;
#pragma unroll
      for (int i = 0; i < kLaneVectors; ++i) {
        const int c = sub + i * TPR;
        if (c < vectors) {
          const float4 vv = *reinterpret_cast<const float4*>(vr + 4 * c);
          acc[i] = make_float4(acc[i].x * alpha + p * vv.x, acc[i].y * alpha + p * vv.y, acc[i].z * alpha + p * vv.z,
                               acc[i].w * alpha + p * vv.w);
        }
      }
      m = m_new;
    }
    __syncthreads();
  }

  if (row < seq) {
    T* dst = out + (bh * seq + row) * dim;
#pragma unroll
    for (int i = 0; i < kLaneVectors; ++i) {
      const int c = sub + i * TPR;
      if (c < vectors)
        device::store4(dst + 4 * c, make_float4(__fdiv_rn(acc[i].x, l), __fdiv_rn(acc[i].y, l),
                                                      __fdiv_rn(acc[i].z, l), __fdiv_rn(acc[i].w, l)));
    }
  }
}

template <int BQ, int BK, int TPR, class T>
void enqueue_tile(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq, int dim,
                  bool causal, std::size_t shared_bytes, cudaStream_t stream) {
  const int n_qtiles = prefill_query_tiles(seq, BQ);
  const std::int64_t blocks = std::int64_t{batch} * hq * n_qtiles;  // bounded by the launcher
  device::launch(attn_prefill_kernel<BQ, BK, TPR, T>, dim3(static_cast<unsigned>(blocks)), dim3(kPrefillThreads),
                 shared_bytes, stream, q, k, v, out, hq, hkv, seq, dim, n_qtiles, causal);
}

}  // namespace

template <class T>
void enqueue_attn_prefill_tiled(const PrefillPlan& plan, const T* q, const T* k, const T* v, T* out, int batch,
                                int hq, int hkv, int seq, int dim, bool causal, cudaStream_t stream) {
  const std::size_t shared = prefill_shared_bytes(plan, dim);
  if (plan.bq == 64)
    enqueue_tile<64, 16, 4>(q, k, v, out, batch, hq, hkv, seq, dim, causal, shared, stream);
  else if (plan.bq == 32)
    enqueue_tile<32, 8, 8>(q, k, v, out, batch, hq, hkv, seq, dim, causal, shared, stream);
  else
    enqueue_tile<16, 4, 16>(q, k, v, out, batch, hq, hkv, seq, dim, causal, shared, stream);
}

#define KESTRUNE_PREFILL_TILED(T)                                                                             \
  template void enqueue_attn_prefill_tiled<T>(const PrefillPlan&, const T*, const T*, const T*, T*, int, int, \
                                              int, int, int, bool, cudaStream_t);

}  // namespace kestrune
