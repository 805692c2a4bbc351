// The tiled prefill kernel over token-major sequences of different lengths. The arithmetic is the
// head-major tiled kernel's (TPR threads per query row, key and value rows through shared memory as
// floats, the online softmax with a 0 reference point while every score is -inf); what differs is
// where rows come from, which a key source names (prefill_sources.cuh).
// Each prefill_varlen_<type>.cu includes this and instantiates both sources for one element type.
#pragma once

#include "device/device.h"

#include <cstdint>

#include "device/elements.h"
#include "kernels/attention/prefill_plan.h"
#include "kernels/attention/prefill_sources.cuh"
#include "kernels/attention/prefill_varlen.h"
#include "kernels/attention/prefill_varlen_enqueue.h"

namespace kestrune {
namespace {

constexpr float kVarlenLog2e = 1.4426950408889634f;
constexpr int kVarlenThreads = PrefillPolicy::threads;
constexpr int kVarlenLaneVectors = PrefillPolicy::max_lane_vectors;

// Rows first .. first + count - 1 of a tile as floats; rows at or past `limit` (and null rows) are zeros.
template <class RowOf>
__device__ __forceinline__ void load_tile(float* dst, int first, int count, int limit, int dim, RowOf row_of) {
  const int vectors = dim / 4;
  for (int idx = static_cast<int>(threadIdx.x); idx < count * vectors; idx += kVarlenThreads) {
    const int r = idx / vectors;
    const int c = idx - r * vectors;
    float4 val = make_float4(0.f, 0.f, 0.f, 0.f);
    if (first + r < limit) {
      const auto* src = row_of(first + r);
      if (src != nullptr) val = device::load4(src + 4 * c);
    }
    *reinterpret_cast<float4*>(dst + r * dim + 4 * c) = val;
  }
}

// Block x serves sequence x / (hq * grid_tiles), head (x / grid_tiles) % hq and the query tiles
// x % grid_tiles, + grid_tiles, ... of that sequence (none when it is shorter: the block exits).
template <int BQ, int BK, int TPR, class T, class Keys>
__global__ void __launch_bounds__(kVarlenThreads)
    attn_prefill_varlen_kernel(RaggedBatch<T> batch, Keys keys, int grid_tiles, bool causal) {
  static_assert(BQ * TPR == kVarlenThreads && 32 % TPR == 0, "one row per TPR threads of a warp");
  KESTRUNE_DYNAMIC_SHARED(float, smem);
  const int dim = batch.dim;
  float* sq = smem;
  float* sk = sq + BQ * dim;
  float* sv = sk + BK * dim;

  const int tile0 = static_cast<int>(blockIdx.x % static_cast<unsigned>(grid_tiles));
  const int pair = static_cast<int>(blockIdx.x / static_cast<unsigned>(grid_tiles));  // s * hq + h
  const int s = pair / batch.hq;
  const int h = pair - s * batch.hq;
  const int kv_head = h / (batch.hq / batch.hkv);
  const SeqSpan span = keys.span(batch, s);  // the same for every thread: the loops below are block-uniform
  const int n_tiles = (span.n_queries + BQ - 1) / BQ;

  const int tid = static_cast<int>(threadIdx.x);
  const int r = tid / TPR;
  const int sub = tid % TPR;
  const int vectors = dim / 4;
  const unsigned lane = static_cast<unsigned>(tid) & 31u;
  const unsigned row_mask = (TPR == 32 ? 0xffffffffu : ((1u << TPR) - 1u)) << (lane & ~static_cast<unsigned>(TPR - 1));
  const float scale = __frcp_rn(__fsqrt_rn(static_cast<float>(dim)));
  const auto q_row = [&](int i) {
    return batch.q + keys.query_offset(batch, span, s, h, i);
  };
  const auto key_row = [&](int j) { return keys.key(span, s, kv_head, j); };
  const auto value_row = [&](int j) { return keys.value(span, s, kv_head, j); };

  for (int tile = tile0; tile < n_tiles; tile += grid_tiles) {
    const int q0 = tile * BQ;
    const int row = q0 + r;
    __syncthreads();  // the previous tile's readers of sq are done
    load_tile(sq, q0, BQ, span.n_queries, dim, q_row);
    __syncthreads();

    float4 qv[kVarlenLaneVectors];
    float4 acc[kVarlenLaneVectors];
#pragma unroll
    for (int i = 0; i < kVarlenLaneVectors; ++i) {
      const int c = sub + i * TPR;
      qv[i] = c < vectors ? *reinterpret_cast<const float4*>(sq + r * dim + 4 * c) : make_float4(0.f, 0.f, 0.f, 0.f);
      acc[i] = make_float4(0.f, 0.f, 0.f, 0.f);
    }
    float m = -INFINITY;
    float l = 0.0f;
    // Causal: key tiles past the tile's last row are skipped.
    const std::int64_t tile_keys = causal ? std::int64_t{span.first_pos} + q0 + BQ : std::int64_t{span.n_keys};
    const int kend = static_cast<int>(tile_keys < span.n_keys ? tile_keys : span.n_keys);
    std::int64_t visible = causal ? std::int64_t{span.first_pos} + row + 1 : std::int64_t{span.n_keys};
    if (visible > span.n_keys) visible = span.n_keys;
    const int limit = row < span.n_queries ? static_cast<int>(visible) : 0;

    for (int kt = 0; kt < kend; kt += BK) {  // block-uniform trip count
      load_tile(sk, kt, BK, span.n_keys, dim, key_row);
      load_tile(sv, kt, BK, span.n_keys, dim, value_row);
      __syncthreads();
      const int jend = min(kt + BK, limit);  // the same for the TPR threads of a row
      for (int j = kt; j < jend; ++j) {
        const float* kr = sk + (j - kt) * dim;
        float dot = 0.0f;
#pragma unroll
        for (int i = 0; i < kVarlenLaneVectors; ++i) {
          const int c = sub + i * TPR;
          if (c < vectors) {
            const float4 kk = *reinterpret_cast<const float4*>(kr + 4 * c);
            dot += qv[i].x * kk.x + qv[i].y * kk.y + qv[i].z * kk.z + qv[i].w * kk.w;
          }
        }
#pragma unroll
        for (int offset = TPR / 2; offset > 0; offset >>= 1) dot += __shfl_xor_sync(row_mask, dot, offset);
        const float sc = dot * scale;
        const float m_new = fmaxf(m, sc);
        const float m_ref = m_new == -INFINITY ? 0.0f : m_new;  // -inf - -inf would be NaN
        const float alpha = device::fast_exp2((m - m_ref) * kVarlenLog2e);
        const float p = device::fast_exp2((sc - m_ref) * kVarlenLog2e);
        l = l * alpha + p;
        const float* vr = sv + (j - kt) * dim;
#pragma unroll
        for (int i = 0; i < kVarlenLaneVectors; ++i) {
          const int c = sub + i * TPR;
          if (c < vectors) {
            const float4 vv = *reinterpret_cast<const float4*>(vr + 4 * c);
            acc[i] = make_float4(acc[i].x * alpha + p * vv.x, acc[i].y * alpha + p * vv.y,
                                 acc[i].z * alpha + p * vv.z, acc[i].w * alpha + p * vv.w);
          }
        }
        m = m_new;
      }
      __syncthreads();
    }

    if (row < span.n_queries) {
      T* dst = batch.out + keys.query_offset(batch, span, s, h, row);
#pragma unroll
      for (int i = 0; i < kVarlenLaneVectors; ++i) {
        const int c = sub + i * TPR;
        if (c < vectors)
          device::store4(dst + 4 * c, make_float4(__fdiv_rn(acc[i].x, l), __fdiv_rn(acc[i].y, l),
                                                        __fdiv_rn(acc[i].z, l), __fdiv_rn(acc[i].w, l)));
      }
    }
  }
}

template <int BQ, int BK, int TPR, class T, class Keys>
void enqueue_varlen_tile(const RaggedBatch<T>& batch, const Keys& keys, bool causal, std::size_t shared_bytes,
                         cudaStream_t stream) {
  const int grid_tiles = prefill_grid_tiles(batch.total_tokens, batch.max_seq_len, BQ);
  const std::int64_t blocks = std::int64_t{batch.num_seqs} * batch.hq * grid_tiles;  // bounded by the launcher
  device::launch(attn_prefill_varlen_kernel<BQ, BK, TPR, T, Keys>, dim3(static_cast<unsigned>(blocks)),
                 dim3(kVarlenThreads), shared_bytes, stream, batch, keys, grid_tiles, causal);
}

template <class T, class Keys>
void enqueue_varlen(const PrefillPlan& plan, const RaggedBatch<T>& batch, const Keys& keys, bool causal,
                    cudaStream_t stream) {
  const std::size_t shared = prefill_shared_bytes(plan, batch.dim);
  if (plan.bq == 64)
    enqueue_varlen_tile<64, 16, 4>(batch, keys, causal, shared, stream);
  else if (plan.bq == 32)
    enqueue_varlen_tile<32, 8, 8>(batch, keys, causal, shared, stream);
  else
    enqueue_varlen_tile<16, 4, 16>(batch, keys, causal, shared, stream);
}

}  // namespace

template <class T>
void enqueue_attn_prefill_ragged_tiled(const PrefillPlan& plan, const RaggedBatch<T>& batch, const T* k, const T* v,
                                       bool causal, cudaStream_t stream) {
  enqueue_varlen(plan, batch, RaggedKeys<T>{k, v, batch.hkv, batch.dim}, causal, stream);
}

template <class T>
void enqueue_attn_prefill_paged_tiled(const PrefillPlan& plan, const RaggedBatch<T>& batch,
                                      const PagedCache<T>& cache, cudaStream_t stream) {
  enqueue_varlen(plan, batch, PagedKeys<T>{cache, batch.hkv, batch.dim}, true, stream);
}

#define KESTRUNE_PREFILL_VARLEN(T)                                                                          \
  template void enqueue_attn_prefill_ragged_tiled<T>(const PrefillPlan&, const RaggedBatch<T>&, const T*,  \
                                                     const T*, bool, cudaStream_t);                        \
  template void enqueue_attn_prefill_paged_tiled<T>(const PrefillPlan&, const RaggedBatch<T>&,             \
                                                    const PagedCache<T>&, cudaStream_t);

}  // namespace kestrune
