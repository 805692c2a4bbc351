// The row loop of decode attention: one warp's online softmax over cache rows for up to H query
// heads that share a kv head, in the layout a DecodeLayout names (lanes per row, vectors per
// lane). A warp reads 32 / lanes rows per step, each lane its vectors of one row, and has the key
// and value rows of one or two steps ahead requested while it computes the current ones
// (decode_steps_ahead). The H dot products of a row
// are summed over its lanes together (reduce_scatter), after which each lane runs the softmax step
// of one head and the weights reach the accumulators by shuffles. The rows' states of a warp are
// merged at the end (merge_row_slots) and published per head.
// Included by the attention .cu files only.
#pragma once

#include "device/device.h"
#include "device/elements.h"

#include <cstdint>
#include <type_traits>

#include "kernels/attention/decode_plan.h"

namespace kestrune {
namespace {

constexpr int kThreads = DecodePolicy::threads;
constexpr int kWarps = DecodePolicy::warps;
constexpr int kMaxDim = DecodePolicy::max_dim;
constexpr unsigned kFullMask = 0xffffffffu;

// ---- elements ----

// One vector of Vec elements of T as raw 32-bit words, loaded with one 16- or 8-byte load
// through the read-only path and widened to float only when used.
template <int Words>
struct RawWords;
template <>
struct RawWords<2> {
  uint2 w;
  __device__ __forceinline__ unsigned operator[](int i) const { return i == 0 ? w.x : w.y; }
};
template <>
struct RawWords<4> {
  uint4 w;
  __device__ __forceinline__ unsigned operator[](int i) const {
    return i == 0 ? w.x : i == 1 ? w.y : i == 2 ? w.z : w.w;
  }
};

template <class T, int Vec>
using RawVec = RawWords<static_cast<int>(Vec * sizeof(T) / 4)>;

template <class T, int Vec>
__device__ __forceinline__ RawVec<T, Vec> load_raw(const T* p) {
  RawVec<T, Vec> r;
  if constexpr (Vec * sizeof(T) == 16)
    r.w = __ldg(reinterpret_cast<const uint4*>(p));
  else
    r.w = __ldg(reinterpret_cast<const uint2*>(p));
  return r;
}
template <class T, int Vec>
__device__ __forceinline__ RawVec<T, Vec> zero_raw() {
  return RawVec<T, Vec>{};  // all-zero bits: +0.0 in every element type
}

// Element e of a raw vector, widened exactly (the lower address is the low half of each word).
template <class T, int Vec>
__device__ __forceinline__ float widen_at(const RawVec<T, Vec>& r, int e) {
  if constexpr (sizeof(T) == 4) {
    return __uint_as_float(r[e]);
  } else {
    const unsigned w = r[e / 2];
    const unsigned bits = (e % 2 == 0) ? (w & 0xffffu) : (w >> 16);
    if constexpr (std::is_same_v<T, __nv_bfloat16>)
      return __uint_as_float(bits << 16);  // a bfloat16 is the upper half of a float
    else
      return device::half_bits(bits);
  }
}

using device::store;
using device::widen;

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

// Row r of kv head `head` through the entry's block table; a power-of-two page (page_shift >= 0)
// is found with a shift instead of a division.
struct PagedRows {
  const int* blocks;  // the entry's table row
  int hkv;
  int head;
  int page;
  int page_shift;
  int dim;
  __device__ __forceinline__ std::int64_t operator()(int r) const {
    const int col = page_shift >= 0 ? r >> page_shift : r / page;
    const int slot = page_shift >= 0 ? r & (page - 1) : r % page;
    const int block = __ldg(blocks + col);
    return ((static_cast<std::int64_t>(block) * hkv + head) * page + slot) * dim;
  }
};

// ---- one lane's part of a row ----

template <DecodeLayout L>
struct Lane {
  static constexpr DecodeLayoutShape shape = decode_layout_shape(L);
  static constexpr int vec = shape.vec;
  static constexpr int lanes = shape.lanes;
  static constexpr int chunks = shape.chunks;
  static constexpr int rows = shape.rows_per_warp();
  static constexpr int floats = shape.lane_floats();
  // The specialised layouts serve exactly one dim (their span): no lane is ever past the row.
  static constexpr bool exact = L == DecodeLayout::vec8_dim64 || L == DecodeLayout::vec8_dim128 ||
                                L == DecodeLayout::vec8_dim256 || L == DecodeLayout::vec4_dim64;
  static __device__ __forceinline__ bool inside(int o, int dim) { return exact || o < dim; }
  // Element offset of this lane's vector c in a row (lane l serves row slot l / lanes).
  static __device__ __forceinline__ int offset(int c) {
    return (c * lanes + (static_cast<int>(threadIdx.x) & (lanes - 1))) * vec;
  }
  static __device__ __forceinline__ int slot() { return (static_cast<int>(threadIdx.x) & 31) / lanes; }
};

// This lane's vectors of the row at `base` (zero past the row or when !valid).
template <DecodeLayout L, class T>
struct LaneRow {
  RawVec<T, Lane<L>::vec> v[Lane<L>::chunks];
  __device__ __forceinline__ void load(const T* __restrict__ base, int dim, bool valid) {
#pragma unroll
    for (int c = 0; c < Lane<L>::chunks; ++c) {
      const int o = Lane<L>::offset(c);
      v[c] = valid && Lane<L>::inside(o, dim) ? load_raw<T, Lane<L>::vec>(base + o) : zero_raw<T, Lane<L>::vec>();
    }
  }
  __device__ __forceinline__ float at(int i) const {
    return widen_at<T, Lane<L>::vec>(v[i / Lane<L>::vec], i % Lane<L>::vec);
  }
};

// The query vectors of H heads as the row loop reads them (float, zero past the row): in
// registers, or read from the block's float copy in shared memory when H heads' values would take
// the registers the accumulators need.
template <DecodeLayout L, int H>
struct RegisterQuery {
  float q[H][Lane<L>::floats];
  // The first `count` of H rows of dim elements at `heads`; the others stay zero.
  template <class T>
  __device__ __forceinline__ void load(const T* __restrict__ heads, int count, int dim) {
#pragma unroll
    for (int g = 0; g < H; ++g)
#pragma unroll
      for (int c = 0; c < Lane<L>::chunks; ++c) {
        const int o = Lane<L>::offset(c);
#pragma unroll
        for (int e = 0; e < Lane<L>::vec; ++e)
          q[g][c * Lane<L>::vec + e] =
              g < count && o < dim ? widen(heads[static_cast<std::int64_t>(g) * dim + o + e]) : 0.0f;
      }
  }
  __device__ __forceinline__ float operator()(int g, int i) const { return q[g][i]; }
};

// Query rows staged in shared memory as float, each padded with zeros to the layout's span so
// that every lane reads its vectors unconditionally, four floats at a time.
template <DecodeLayout L>
struct SharedQuery {
  static constexpr int span = Lane<L>::shape.span();
  const float* heads;  // H rows of `span` floats
  __device__ __forceinline__ float operator()(int g, int i) const {
    const float4 q4 = *reinterpret_cast<const float4*>(heads + g * span + Lane<L>::offset(i / Lane<L>::vec) +
                                                       (i % Lane<L>::vec) / 4 * 4);
    const int e = i % 4;
    return e == 0 ? q4.x : e == 1 ? q4.y : e == 2 ? q4.z : q4.w;
  }
};

// Copies `heads` query rows of dim elements to shared memory as `rows` float rows of the layout's
// span, zero past dim and past `heads` (the idle heads of a pass score 0 and stay finite); the
// caller's barrier publishes them.
template <DecodeLayout L, class T>
__device__ __forceinline__ void stage_query(const T* __restrict__ q, int heads, int rows, int dim, float* dst) {
  constexpr int span = SharedQuery<L>::span;
  for (int e = static_cast<int>(threadIdx.x); e < rows * span; e += kThreads) {
    const int g = e / span;
    const int c = e % span;
    dst[e] = g < heads && c < dim ? widen(__ldg(q + static_cast<std::int64_t>(g) * dim + c)) : 0.0f;
  }
}

template <DecodeLayout L, int H>
constexpr bool query_in_registers() {
  return H * Lane<L>::floats <= 32;
}

// ---- the online softmax state of a lane ----

template <DecodeLayout L, int H>
struct LaneState {
  float m[H];
  float l[H];
  float acc[H][Lane<L>::floats];
};

// Whether a partial state takes part in a merge: empty ones (sum 0) do not; a NaN sum does, so that
// NaN inputs reach the output as they do in the host reference.
__device__ __forceinline__ bool kept(float sum) { return !(sum <= 0.0f); }

// Sums v[g] over the `Lanes` lanes of a row slot for all H values at once (all 32 lanes take part)
// and returns the sum of value head_of_lane<Lanes, H>(): a reduce-scatter whose exchanges each
// halve the values a lane carries (log2 H exchanges of H/2, H/4, ... values), then an xor
// butterfly over the Lanes / H lanes that share a value, which leaves the same bits in all of them.
// H - 1 + log2(Lanes / H) shuffles instead of H log2(Lanes).
template <int Lanes, int H>
__device__ __forceinline__ float reduce_scatter(float (&v)[H]) {
  static_assert(H <= Lanes, "at most one value per lane");
  const int lane = static_cast<int>(threadIdx.x) & 31;
#pragma unroll
  for (int n = H, offset = Lanes / 2; n > 1; n /= 2, offset /= 2) {
    const bool upper = (lane & offset) != 0;  // keeps the upper half, sends the lower one
#pragma unroll
    for (int i = 0; i < n / 2; ++i) {
      const float send = upper ? v[i] : v[i + n / 2];
      const float keep = upper ? v[i + n / 2] : v[i];
      v[i] = keep + __shfl_xor_sync(kFullMask, send, offset);
    }
  }
  float sum = v[0];
#pragma unroll
  for (int offset = Lanes / H / 2; offset > 0; offset >>= 1) sum += __shfl_xor_sync(kFullMask, sum, offset);
  return sum;
}

// The value of reduce_scatter<Lanes, H> that this lane holds, and the first lane that holds value
// g in this lane's row slot.
template <int Lanes, int H>
__device__ __forceinline__ int head_of_lane() {
  return (static_cast<int>(threadIdx.x) & (Lanes - 1)) / (Lanes / H);
}
template <int Lanes, int H>
__device__ __forceinline__ int lane_of_head(int g) {
  return (static_cast<int>(threadIdx.x) & 31 & ~(Lanes - 1)) + g * (Lanes / H);
}

// The online softmax of one warp over rows begin + warp * rows_per_warp + slot, stepping by the
// block's rows per step, for H query heads (a pass's idle heads have zero query rows). The H scores of a
// row are summed together (reduce_scatter), so each lane runs the softmax step of one head, and
// the row's weights p (and, when a maximum moved, the rescale factors) reach the accumulators of
// every lane by shuffles.
template <DecodeLayout L, int H, class T, class Rows, class Query>
__device__ __forceinline__ void attend_rows(const Query& qv, const T* __restrict__ k,
                                            const T* __restrict__ v, Rows rows, int begin, int end, int dim,
                                            LaneState<L, H>& st) {
  using LaneL = Lane<L>;
  constexpr int kStep = kWarps * LaneL::rows;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  const float scale = attention_scale_device(dim);
#pragma unroll
  for (int g = 0; g < H; ++g) {
    st.m[g] = -INFINITY;
    st.l[g] = 0.0f;
#pragma unroll
    for (int i = 0; i < LaneL::floats; ++i) st.acc[g][i] = 0.0f;
  }

  int r = begin + warp * LaneL::rows + LaneL::slot();
  if (begin + warp * LaneL::rows >= end) return;  // warp-uniform
  // A ring of the steps requested ahead: slot 0 is the step computed now.
  constexpr int kAhead = decode_steps_ahead(L, H, sizeof(T));
  LaneRow<L, T> kq[kAhead], vq[kAhead];
#pragma unroll
  for (int j = 0; j < kAhead; ++j) {
    const int rj = r + j * kStep;
    const std::int64_t at = rj < end ? rows(rj) : 0;
    kq[j].load(k + at, dim, rj < end);
    vq[j].load(v + at, dim, rj < end);
  }
  float m = -INFINITY, l = 0.0f;  // the state of head head_of_lane() of this lane's row slot
  // Warp-uniform trip count: the shuffles inside are reached by all 32 lanes.
  for (int first = begin + warp * LaneL::rows; first < end; first += kStep) {
    const bool valid = r < end;
    const int ahead = r + kAhead * kStep;
    const std::int64_t at_ahead = ahead < end ? rows(ahead) : 0;
    LaneRow<L, T> kn, vn;
    kn.load(k + at_ahead, dim, ahead < end);
    vn.load(v + at_ahead, dim, ahead < end);
    const LaneRow<L, T>& kr = kq[0];
    const LaneRow<L, T>& vr = vq[0];

    float partial[H];
#pragma unroll
    for (int g = 0; g < H; ++g) {  // idle heads have zero query rows: their sums are 0
      partial[g] = 0.0f;
#pragma unroll
      for (int i = 0; i < LaneL::floats; ++i) partial[g] += qv(g, i) * kr.at(i);
    }
    const float s = reduce_scatter<LaneL::lanes, H>(partial) * scale;
    // One exponential per row: the larger of the old maximum and s gets weight 1. A NaN score
    // keeps the maximum and makes p NaN, as the reference's fmaxf and expf do.
    const bool up = s > m;
    const float e = expf(up ? m - s : s - m);
    const float alpha = valid ? (up ? e : 1.0f) : 1.0f;
    const float p = valid ? (up ? 1.0f : e) : 0.0f;
    if (valid && up) m = s;
    l = l * alpha + p;
    if (__any_sync(kFullMask, alpha != 1.0f)) {  // rare once the maxima settle
#pragma unroll
      for (int g = 0; g < H; ++g) {
        const float a = H == 1 ? alpha : __shfl_sync(kFullMask, alpha, lane_of_head<LaneL::lanes, H>(g));
#pragma unroll
        for (int i = 0; i < LaneL::floats; ++i) st.acc[g][i] *= a;
      }
    }
#pragma unroll
    for (int g = 0; g < H; ++g) {  // idle heads too: cheaper than a branch per head, never published
      const float pg = H == 1 ? p : __shfl_sync(kFullMask, p, lane_of_head<LaneL::lanes, H>(g));
#pragma unroll
      for (int i = 0; i < LaneL::floats; ++i) st.acc[g][i] += pg * vr.at(i);
    }
    r += kStep;
#pragma unroll
    for (int j = 0; j + 1 < kAhead; ++j) {
      kq[j] = kq[j + 1];
      vq[j] = vq[j + 1];
    }
    kq[kAhead - 1] = kn;
    vq[kAhead - 1] = vn;
  }
#pragma unroll
  for (int g = 0; g < H; ++g) {  // every lane of a row slot gets the maxima and sums of all heads
    st.m[g] = H == 1 ? m : __shfl_sync(kFullMask, m, lane_of_head<LaneL::lanes, H>(g));
    st.l[g] = H == 1 ? l : __shfl_sync(kFullMask, l, lane_of_head<LaneL::lanes, H>(g));
  }
}

// Merges state (m2, l2, acc2) into (m, l, acc); empty states take no part.
template <int N>
__device__ __forceinline__ void merge_state(float& m, float& l, float (&acc)[N], float m2, float l2,
                                            const float (&acc2)[N]) {
  if (!kept(l2)) return;
  if (!kept(l)) {
    m = m2;
    l = l2;
#pragma unroll
    for (int i = 0; i < N; ++i) acc[i] = acc2[i];
    return;
  }
  const float big = fmaxf(m, m2);
  const float a = expf(m - big);
  const float b = expf(m2 - big);
  l = l * a + l2 * b;
#pragma unroll
  for (int i = 0; i < N; ++i) acc[i] = acc[i] * a + acc2[i] * b;
  m = big;
}

// After attend_rows: the warp's row slots merged, so that the lanes of slot 0 hold the warp's state.
template <DecodeLayout L, int H>
__device__ __forceinline__ void merge_row_slots(LaneState<L, H>& st) {
  using LaneL = Lane<L>;
#pragma unroll
  for (int offset = LaneL::lanes; offset < 32; offset <<= 1)
#pragma unroll
    for (int g = 0; g < H; ++g) {
      const float m2 = __shfl_xor_sync(kFullMask, st.m[g], offset);
      const float l2 = __shfl_xor_sync(kFullMask, st.l[g], offset);
      float acc2[LaneL::floats];
#pragma unroll
      for (int i = 0; i < LaneL::floats; ++i) acc2[i] = __shfl_xor_sync(kFullMask, st.acc[g][i], offset);
      merge_state(st.m[g], st.l[g], st.acc[g], m2, l2, acc2);
    }
}

// Publishes head g's warp state to shared memory (sm_ml: 2 floats per warp, sm_acc: kMaxDim per
// warp), from the lanes of row slot 0.
template <DecodeLayout L, int H>
__device__ __forceinline__ void publish(const LaneState<L, H>& st, int g, int dim, float* sm_ml, float* sm_acc) {
  using LaneL = Lane<L>;
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  if (lane == 0) {
    sm_ml[2 * warp] = st.m[g];
    sm_ml[2 * warp + 1] = st.l[g];
  }
  if (lane < LaneL::lanes) {
    float* dst = sm_acc + warp * kMaxDim;
#pragma unroll
    for (int c = 0; c < LaneL::chunks; ++c) {
      const int o = LaneL::offset(c);
      if (LaneL::inside(o, dim))
#pragma unroll
        for (int e = 0; e < LaneL::vec; ++e) dst[o + e] = st.acc[g][c * LaneL::vec + e];
    }
  }
}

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

}  // namespace
}  // namespace kestrune
