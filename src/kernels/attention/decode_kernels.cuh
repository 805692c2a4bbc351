// Device side of decode attention: element loads, the per-warp online softmax over cache rows, the
// merge of the 8 warp states of a block, and the split kernel body shared by the contiguous and
// paged caches. Blocks are 8 warps; lane l holds the four-element vectors l, l+32, l+64, l+96 of
// each query row (dim <= 512); warp w visits rows start+w, start+w+8, ... so every key and value row
// is read once per block and used for all G query heads of its kv head. A dot product is summed
// across the warp with an xor butterfly, which leaves the same bits in every lane.
// Included by the attention .cu files only.
#pragma once

#include "device/device.h"

#include <cstdint>

#include "kernels/attention/decode_plan.h"

namespace kestrune {
namespace {

constexpr int kThreads = DecodePolicy::threads;
constexpr int kWarps = DecodePolicy::warps;
constexpr int kMaxDim = DecodePolicy::max_dim;
constexpr unsigned kFullMask = 0xffffffffu;

// ---- elements ----

__device__ __forceinline__ float bf16_bits_to_float(unsigned bits) {
  return __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(bits)));
}
__device__ __forceinline__ float half_bits_to_float(unsigned bits) {
  return __half2float(__ushort_as_half(static_cast<unsigned short>(bits)));
}

// Four consecutive elements widened to float: one 16-byte (float) or 8-byte (16-bit) load through
// the read-only path. The lower address is the low half of each 32-bit word.
__device__ __forceinline__ float4 load4(const float* p) { return __ldg(reinterpret_cast<const float4*>(p)); }
__device__ __forceinline__ float4 load4(const __nv_bfloat16* p) {
  const uint2 w = __ldg(reinterpret_cast<const uint2*>(p));
  return make_float4(bf16_bits_to_float(w.x & 0xffffu), bf16_bits_to_float(w.x >> 16),
                     bf16_bits_to_float(w.y & 0xffffu), bf16_bits_to_float(w.y >> 16));
}
__device__ __forceinline__ float4 load4(const __half* p) {
  const uint2 w = __ldg(reinterpret_cast<const uint2*>(p));
  return make_float4(half_bits_to_float(w.x & 0xffffu), half_bits_to_float(w.x >> 16),
                     half_bits_to_float(w.y & 0xffffu), half_bits_to_float(w.y >> 16));
}

__device__ __forceinline__ void store(float* p, float v) { *p = v; }
__device__ __forceinline__ void store(__nv_bfloat16* p, float v) { *p = __float2bfloat16_rn(v); }
__device__ __forceinline__ void store(__half* p, float v) { *p = __float2half_rn(v); }

__device__ __forceinline__ float dot4(const float4& a, const float4& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}
__device__ __forceinline__ float4 scale_add(const float4& acc, float a, float p, const float4& v) {
  return make_float4(acc.x * a + p * v.x, acc.y * a + p * v.y, acc.z * a + p * v.z, acc.w * a + p * v.w);
}

__device__ __forceinline__ float warp_sum(float v) {
  for (int offset = 16; offset > 0; offset >>= 1) v += __shfl_xor_sync(kFullMask, v, offset);
  return v;
}

// 1 / sqrt(dim), correctly rounded at both steps (the host reference computes the same bits).
__device__ __forceinline__ float attention_scale_device(int dim) {
  return __frcp_rn(__fsqrt_rn(static_cast<float>(dim)));
}

// Valid rows of entry b: lens[b] (clamped to the cache) or all of them.
__device__ __forceinline__ int valid_rows(const int* lens, int b, int rows) {
  if (lens == nullptr) return rows;
  return min(max(__ldg(lens + b), 0), rows);
}

// ---- where a cache row lives ----

// Row r of one kv head of a contiguous cache: base + r * dim.
struct ContiguousRows {
  std::int64_t base;
  int dim;
  __device__ __forceinline__ std::int64_t operator()(int r) const { return base + static_cast<std::int64_t>(r) * dim; }
};

// Row r of kv head j through the entry's block table.
struct PagedRows {
  const int* blocks;  // the entry's table row
  int hkv;
  int head;
  int page;
  int dim;
  __device__ __forceinline__ std::int64_t operator()(int r) const {
    const int block = __ldg(blocks + r / page);
    return ((static_cast<std::int64_t>(block) * hkv + head) * page + r % page) * dim;
  }
};

// ---- per-warp online softmax over G query heads sharing one kv head ----

// NV = four-element vectors per lane, ceil(dim / 128): the kernels pick the instance for their
// dim at run time so that a short head dimension does not keep registers for 512 elements.
__device__ __forceinline__ int lane_vectors_for(int dim) { return (dim / 4 + 31) / 32; }

template <int G, int NV>
struct WarpState {
  float m[G];
  float l[G];
  float4 acc[G][NV];
};

template <int G, int NV, class T, class Rows>
__device__ __forceinline__ void warp_attend(const T* __restrict__ q, const T* __restrict__ k,
                                            const T* __restrict__ v, Rows rows, int begin, int end, int dim,
                                            WarpState<G, NV>& st) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  const int vectors = dim / 4;
  const float scale = attention_scale_device(dim);
  const float4 zero = make_float4(0.f, 0.f, 0.f, 0.f);

  float4 qv[G][NV];
#pragma unroll
  for (int g = 0; g < G; ++g) {
    st.m[g] = -INFINITY;
    st.l[g] = 0.0f;
#pragma unroll
    for (int i = 0; i < NV; ++i) {
      const int c = lane + 32 * i;
      qv[g][i] = c < vectors ? load4(q + static_cast<std::int64_t>(g) * dim + 4 * c) : zero;
      st.acc[g][i] = zero;
    }
  }

  // Warp-uniform trip count: the shuffles inside are reached by all 32 lanes.
  for (int r = begin + warp; r < end; r += kWarps) {
    const std::int64_t at = rows(r);
    float4 kv[NV];
#pragma unroll
    for (int i = 0; i < NV; ++i) {
      const int c = lane + 32 * i;
      kv[i] = c < vectors ? load4(k + at + 4 * c) : zero;
    }
    float alpha[G], p[G];
#pragma unroll
    for (int g = 0; g < G; ++g) {
      float partial = 0.0f;
#pragma unroll
      for (int i = 0; i < NV; ++i) partial += dot4(qv[g][i], kv[i]);
      const float s = warp_sum(partial) * scale;
      const float m = fmaxf(st.m[g], s);
      alpha[g] = expf(st.m[g] - m);
      p[g] = expf(s - m);
      st.l[g] = st.l[g] * alpha[g] + p[g];
      st.m[g] = m;
    }
#pragma unroll
    for (int i = 0; i < NV; ++i) {
      const int c = lane + 32 * i;
      if (c >= vectors) continue;
      const float4 vv = load4(v + at + 4 * c);
#pragma unroll
      for (int g = 0; g < G; ++g) st.acc[g][i] = scale_add(st.acc[g][i], alpha[g], p[g], vv);
    }
  }
}

// Publishes head g's warp state to shared memory (sm_ml: 2 floats per warp, sm_acc: 512 per warp).
template <int G, int NV>
__device__ __forceinline__ void publish(const WarpState<G, NV>& st, int g, int dim, float* sm_ml, float* sm_acc) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  if (lane == 0) {
    sm_ml[2 * warp] = st.m[g];
    sm_ml[2 * warp + 1] = st.l[g];
  }
  float* dst = sm_acc + warp * kMaxDim;
#pragma unroll
  for (int i = 0; i < NV; ++i) {
    const int c = lane + 32 * i;
    if (4 * c < dim) {
      const float4 a = st.acc[g][i];
      dst[4 * c] = a.x;
      dst[4 * c + 1] = a.y;
      dst[4 * c + 2] = a.z;
      dst[4 * c + 3] = a.w;
    }
  }
}

// Whether a partial state takes part in a merge: empty ones (sum 0) do not; a NaN sum does, so that
// NaN inputs reach the output as they do in the host reference.
__device__ __forceinline__ bool kept(float sum) { return !(sum <= 0.0f); }

// After a barrier over publish(): the merged maximum M and sum L of the warps that saw rows
// (M = -inf, L = 0 when none did).
__device__ __forceinline__ void merged_stats(const float* sm_ml, float& big_m, float& big_l) {
  big_m = -INFINITY;
  for (int w = 0; w < kWarps; ++w)
    if (kept(sm_ml[2 * w + 1])) big_m = fmaxf(big_m, sm_ml[2 * w]);
  big_l = 0.0f;
  for (int w = 0; w < kWarps; ++w)
    if (kept(sm_ml[2 * w + 1])) big_l += sm_ml[2 * w + 1] * expf(sm_ml[2 * w] - big_m);
}

// Element e of the merged unnormalised accumulator.
__device__ __forceinline__ float merged_acc(const float* sm_ml, const float* sm_acc, float big_m, int e) {
  float sum = 0.0f;
  for (int w = 0; w < kWarps; ++w)
    if (kept(sm_ml[2 * w + 1])) sum += sm_acc[w * kMaxDim + e] * expf(sm_ml[2 * w] - big_m);
  return sum;
}

// One block per (entry, kv head, split): the partial state of rows [s*chunk, min(len, s*chunk+chunk))
// for each of the G query heads, written to partial w = ((b*hkv + j)*splits + s)*G + g.
template <int G, int NV, class T, class Rows>
__device__ __forceinline__ void split_block(const T* __restrict__ q, const T* __restrict__ k,
                                            const T* __restrict__ v, Rows rows, int len, float* __restrict__ ml,
                                            float* __restrict__ acc, int hq, int hkv, int dim, int splits,
                                            int chunk, float* sm_ml, float* sm_acc) {
  const int bj = static_cast<int>(blockIdx.x) / splits;
  const int s = static_cast<int>(blockIdx.x) % splits;
  const int b = bj / hkv;
  const int j = bj % hkv;
  const std::int64_t start = static_cast<std::int64_t>(s) * chunk;
  const int begin = static_cast<int>(start < len ? start : len);
  const int end = static_cast<int>(start + chunk < len ? start + chunk : len);

  WarpState<G, NV> st;
  const std::int64_t q_first = (static_cast<std::int64_t>(b) * hq + static_cast<std::int64_t>(j) * G) * dim;
  warp_attend<G, NV>(q + q_first, k, v, rows, begin, end, dim, st);

#pragma unroll
  for (int g = 0; g < G; ++g) {
    publish(st, g, dim, sm_ml, sm_acc);
    __syncthreads();
    float big_m, big_l;
    merged_stats(sm_ml, big_m, big_l);
    const std::int64_t w = (static_cast<std::int64_t>(bj) * splits + s) * G + g;
    if (threadIdx.x == 0) {
      ml[2 * w] = big_m;
      ml[2 * w + 1] = big_l;
    }
    for (int e = static_cast<int>(threadIdx.x); e < dim; e += kThreads)
      acc[w * dim + e] = merged_acc(sm_ml, sm_acc, big_m, e);
    __syncthreads();  // the next head reuses the shared slices
  }
}

}  // namespace
}  // namespace kestrune
