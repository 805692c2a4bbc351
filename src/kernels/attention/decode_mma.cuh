// The tensor-core split kernels of decode attention over 16-bit caches, contiguous and paged.
// A block covers one (entry, kv head, split) like the scalar split kernels and writes the same
// partial states. The group's query heads are the 16 rows of mma.m16n8k16 tiles (one pass per 16
// heads; the rows past the group are zero and never published), so the work per key row does not
// grow with the group:
//   S = Q K^T   Q from shared memory (ldmatrix), K as B fragments straight from row-major K (ldmatrix)
//   online softmax per query row on the accumulator layout (each row lives in a quad of lanes)
//   O += P V    P repacked from the S accumulators into A fragments, as a sum of 16-bit parts so
//               the weights keep float precision; V as B fragments through ldmatrix .trans.
// Each warp streams its own tiles of 16 keys (tiles warp, warp + W, ...) through a ring of
// DecodeMmaPolicy::stages stages filled by 16-byte asynchronous copies; rows past the split's end
// are zero in shared memory and their scores -inf. The warps' states are merged per head at the end.
// Included by the decode_mma_<type>.cu files only.
#pragma once

#include "device/device.h"
#include "device/async_copy.h"
#include "device/ldmatrix.h"
#include "device/mma_f16.h"

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "kernels/attention/attention.h"
#include "kernels/attention/decode_split.cuh"
#include "runtime/errors.h"

namespace kestrune {
namespace {

using device::MmaAcc;
using device::MmaFragA;
using device::MmaFragB;

template <int D>
struct MmaGeometry {
  static constexpr int warps = decode_mma_warps(D);
  static constexpr int threads = 32 * warps;
  static constexpr int heads = DecodeMmaPolicy::heads_per_tile;
  static constexpr int keys = DecodeMmaPolicy::tile_keys;
  static constexpr int stages = DecodeMmaPolicy::stages;
  static constexpr int stride = D + DecodeMmaPolicy::row_pad;  // elements per shared row
  static constexpr int tile_elems = keys * stride;
  static constexpr int row_chunks = D / 8;                      // 16-byte pieces of a row
  static constexpr int n_tiles = D / 8;                         // 8-column accumulator tiles of O
};

// The block's shared memory: the staged query tile and the K/V rings while the rows stream, the
// warps' states while they merge.
template <int D>
struct MmaShared {
  using G = MmaGeometry<D>;
  union {
    struct {
      alignas(16) std::uint16_t q[G::heads * G::stride];
      alignas(16) std::uint16_t k[G::warps][G::stages][G::tile_elems];
      alignas(16) std::uint16_t v[G::warps][G::stages][G::tile_elems];
    } ring;
    struct {
      float ml[G::warps][G::heads][2];
      float acc[G::warps][G::heads][D];
    } merge;
  };
};

template <class T>
__device__ __forceinline__ float widen_bits(std::uint32_t bits) {
  if constexpr (std::is_same_v<T, __nv_bfloat16>)
    return __uint_as_float(bits << 16);
  else
    return __half2float(__ushort_as_half(static_cast<unsigned short>(bits)));
}

// A weight p as the sum of WeightParts<T> 16-bit parts, each the rounded rest of the ones before
// (every rest is exact in float): the weight keeps a relative error of at most u^parts, u the
// type's unit roundoff. bf16 (u = 2^-8) takes three parts, fp16 (u = 2^-11) two: both then carry the
// weight to float precision (fp16 weights below its normal range to an absolute 2^-25).
template <class T>
inline constexpr int WeightParts = std::is_same_v<T, __nv_bfloat16> ? 3 : 2;

template <class T>
__device__ __forceinline__ void split_weight(float p, std::uint32_t (&parts)[WeightParts<T>]) {
  float rest = p;
#pragma unroll
  for (int k = 0; k < WeightParts<T>; ++k) {
    parts[k] = device::narrow_bits16<T>(rest);
    if (k + 1 < WeightParts<T>) rest -= widen_bits<T>(parts[k]);
  }
}

// One warp's online softmax state for the 16 rows of its M tile: this lane holds rows g and g + 8
// (g = lane / 4), the maxima shared by the quad, the sums partial over the lane's columns.
template <int D>
struct WarpMmaState {
  MmaAcc o[MmaGeometry<D>::n_tiles];
  float m[2];
  float l[2];
  __device__ __forceinline__ void init() {
#pragma unroll
    for (int n = 0; n < MmaGeometry<D>::n_tiles; ++n) o[n] = MmaAcc{{0.0f, 0.0f, 0.0f, 0.0f}};
    m[0] = m[1] = -INFINITY;
    l[0] = l[1] = 0.0f;
  }
};

// Requests this lane's part of tile `tile` (keys key0 .. key0 + 15) into one ring stage: lane l
// copies row l / 2, the 16-byte pieces l % 2, l % 2 + 2, ..., so a lane pair reads 32 consecutive
// bytes per copy and each lane finds one row (one table lookup on a paged pool). Rows at or past
// `end` are zeros (their scores are masked; zero values keep 0 * V finite).
template <int D, class T, class Rows>
__device__ __forceinline__ void request_tile(const T* __restrict__ k, const T* __restrict__ v, const Rows& rows,
                                             int key0, int end, std::uint16_t* ks, std::uint16_t* vs) {
  using G = MmaGeometry<D>;
  static_assert(G::keys * 2 == 32, "a lane pair per tile row");
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int row = lane >> 1;
  const int first_piece = (lane & 1) * 8;
  std::uint16_t* kd = ks + row * G::stride + first_piece;
  std::uint16_t* vd = vs + row * G::stride + first_piece;
  if (key0 + row < end) {
    const std::int64_t at = rows(key0 + row) + first_piece;
#pragma unroll
    for (int j = 0; j < G::row_chunks / 2; ++j) {
      device::copy_async<16>(kd + 16 * j, k + at + 16 * j);
      device::copy_async<16>(vd + 16 * j, v + at + 16 * j);
    }
  } else {
#pragma unroll
    for (int j = 0; j < G::row_chunks / 2; ++j) {
      *reinterpret_cast<uint4*>(kd + 16 * j) = make_uint4(0u, 0u, 0u, 0u);
      *reinterpret_cast<uint4*>(vd + 16 * j) = make_uint4(0u, 0u, 0u, 0u);
    }
  }
}

// The online softmax step of one staged tile of 16 keys (keys key0 ..; those at or past `end`
// masked) for the warp's 16 query rows.
template <int D, class T>
__device__ __forceinline__ void attend_tile(WarpMmaState<D>& st, const std::uint16_t* sq, const std::uint16_t* ks,
                                            const std::uint16_t* vs, int key0, int end, float scale) {
  using G = MmaGeometry<D>;
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int mat = lane >> 3;     // the 8 x 8 matrix whose row address this lane supplies
  const int mat_row = lane & 7;

  // S = Q K^T: two 8-key accumulator tiles.
  MmaAcc s[2] = {MmaAcc{{0.0f, 0.0f, 0.0f, 0.0f}}, MmaAcc{{0.0f, 0.0f, 0.0f, 0.0f}}};
#pragma unroll
  for (int kk = 0; kk < D / 16; ++kk) {
    MmaFragA qa;  // matrices: rows 0-7 / 8-15 x columns 0-7, then the same for columns 8-15
    device::ldmatrix<4>(qa.r, sq + (mat_row + (mat & 1) * 8) * G::stride + kk * 16 + (mat >> 1) * 8);
    std::uint32_t kb[4];  // matrices: keys 0-7 x d 0-7, d 8-15, then keys 8-15
    device::ldmatrix<4>(kb, ks + (mat_row + (mat >> 1) * 8) * G::stride + kk * 16 + (mat & 1) * 8);
    device::mma_m16n8k16<T>(s[0], qa, MmaFragB{{kb[0], kb[1]}});
    device::mma_m16n8k16<T>(s[1], qa, MmaFragB{{kb[2], kb[3]}});
  }

  // Online softmax per row: element i of s[n] is row g + 8 * (i >= 2), key 8n + 2t + (i & 1).
  const int t = device::mma_thread_in_group(lane);
  float x[2][4];
  float tile_max[2] = {-INFINITY, -INFINITY};
#pragma unroll
  for (int n = 0; n < 2; ++n)
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      const int key = key0 + 8 * n + 2 * t + (i & 1);
      x[n][i] = key < end ? s[n].c[i] * scale : -INFINITY;
      tile_max[i >> 1] = fmaxf(tile_max[i >> 1], x[n][i]);
    }
  float alpha[2];
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(kFullMask, tile_max[r], 1));
    tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(kFullMask, tile_max[r], 2));
    const float m_new = fmaxf(st.m[r], tile_max[r]);
    // No row seen yet (every score -inf): weights 0 and nothing to rescale.
    alpha[r] = m_new == -INFINITY ? 1.0f : expf(st.m[r] - m_new);
    st.m[r] = m_new;
  }
  float p[2][4];
  float row_sum[2] = {0.0f, 0.0f};
#pragma unroll
  for (int n = 0; n < 2; ++n)
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      // With no finite maximum every score is -inf (weight 0) or NaN (which must reach the output).
      const float m = st.m[i >> 1] == -INFINITY ? 0.0f : st.m[i >> 1];
      p[n][i] = expf(x[n][i] - m);
      row_sum[i >> 1] += p[n][i];
    }
#pragma unroll
  for (int r = 0; r < 2; ++r) st.l[r] = st.l[r] * alpha[r] + row_sum[r];
  if (__any_sync(kFullMask, alpha[0] != 1.0f || alpha[1] != 1.0f)) {  // rare once the maxima settle
#pragma unroll
    for (int n = 0; n < G::n_tiles; ++n) {
      st.o[n].c[0] *= alpha[0];
      st.o[n].c[1] *= alpha[0];
      st.o[n].c[2] *= alpha[1];
      st.o[n].c[3] *= alpha[1];
    }
  }

  // P as A fragments, one per weight part: register r holds rows g / g + 8 (r odd) of keys 2t
  // (r < 2) or 8 + 2t.
  constexpr int kParts = WeightParts<T>;
  MmaFragA pa[kParts];
#pragma unroll
  for (int r = 0; r < 4; ++r) {
    const int n = r >> 1;
    const int i = (r & 1) * 2;
    std::uint32_t lo_key[kParts], hi_key[kParts];
    split_weight<T>(p[n][i], lo_key);
    split_weight<T>(p[n][i + 1], hi_key);
#pragma unroll
    for (int k = 0; k < kParts; ++k) pa[k].r[r] = device::pack16(lo_key[k], hi_key[k]);
  }

  // O += P V: per pair of 8-column tiles, one transposed ldmatrix of V.
#pragma unroll
  for (int np = 0; np < G::n_tiles / 2; ++np) {
    std::uint32_t vb[4];  // matrices: keys 0-7 / 8-15 x columns 16np .. +7, then the next 8 columns
    device::ldmatrix_trans<4>(vb, vs + (mat_row + (mat & 1) * 8) * G::stride + np * 16 + (mat >> 1) * 8);
    const MmaFragB b0{{vb[0], vb[1]}};
    const MmaFragB b1{{vb[2], vb[3]}};
#pragma unroll
    for (int k = 0; k < kParts; ++k) {
      device::mma_m16n8k16<T>(st.o[2 * np], pa[k], b0);
      device::mma_m16n8k16<T>(st.o[2 * np + 1], pa[k], b1);
    }
  }
}

// Copies `heads` query rows (the rest zero) of the pass into the shared query tile; the caller's
// barrier publishes it. The query needs no particular alignment: it is read element by element.
template <int D, class T>
__device__ __forceinline__ void stage_query_tile(const T* __restrict__ q, int heads, std::uint16_t* sq) {
  using G = MmaGeometry<D>;
  const std::uint16_t* bits = reinterpret_cast<const std::uint16_t*>(q);
  for (int e = static_cast<int>(threadIdx.x); e < G::heads * D; e += G::threads) {
    const int h = e / D;
    const int d = e % D;
    sq[h * G::stride + d] = h < heads ? bits[static_cast<std::int64_t>(h) * D + d] : std::uint16_t{0};
  }
}

// After the rows: the warp's state per row into the merge area (the sums completed over the quad).
template <int D>
__device__ __forceinline__ void publish_warp_state(WarpMmaState<D>& st, MmaShared<D>& sm) {
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  const int g = device::mma_group(lane);
  const int t = device::mma_thread_in_group(lane);
#pragma unroll
  for (int r = 0; r < 2; ++r) {
    st.l[r] += __shfl_xor_sync(kFullMask, st.l[r], 1);
    st.l[r] += __shfl_xor_sync(kFullMask, st.l[r], 2);
  }
  if (t == 0) {
#pragma unroll
    for (int r = 0; r < 2; ++r) {
      sm.merge.ml[warp][g + 8 * r][0] = st.m[r];
      sm.merge.ml[warp][g + 8 * r][1] = st.l[r];
    }
  }
#pragma unroll
  for (int n = 0; n < MmaGeometry<D>::n_tiles; ++n)
#pragma unroll
    for (int i = 0; i < 4; ++i) sm.merge.acc[warp][g + 8 * (i >> 1)][8 * n + 2 * t + (i & 1)] = st.o[n].c[i];
}

// After a barrier over publish_warp_state: the merged partial state of the first `heads` rows,
// written as partial w = bjs * group + first + h (the scalar split kernels' format).
template <int D>
__device__ __forceinline__ void write_merged(const MmaShared<D>& sm, int heads, int first, std::int64_t bjs,
                                             int group, float* __restrict__ ml, float* __restrict__ acc) {
  using G = MmaGeometry<D>;
  for (int e = static_cast<int>(threadIdx.x); e < heads * D; e += G::threads) {
    const int h = e / D;
    const int d = e % D;
    float big_m = -INFINITY;
#pragma unroll
    for (int w = 0; w < G::warps; ++w)
      if (kept(sm.merge.ml[w][h][1])) big_m = fmaxf(big_m, sm.merge.ml[w][h][0]);
    float big_l = 0.0f, sum = 0.0f;
#pragma unroll
    for (int w = 0; w < G::warps; ++w)
      if (kept(sm.merge.ml[w][h][1])) {
        const float c = expf(sm.merge.ml[w][h][0] - big_m);
        big_l += sm.merge.ml[w][h][1] * c;
        sum += sm.merge.acc[w][h][d] * c;
      }
    const std::int64_t out = bjs * group + first + h;
    if (d == 0) {
      ml[2 * out] = big_m;
      ml[2 * out + 1] = big_l;
    }
    acc[out * D + d] = sum;
  }
}

// One block per (entry, kv head, split), as split_block: the partial states of rows
// [s * chunk, min(len, s * chunk + chunk)) for the group's query heads, 16 per pass.
template <int D, class T, class Rows>
__device__ __forceinline__ void mma_split_block(const T* __restrict__ q, const T* __restrict__ k,
                                                const T* __restrict__ v, const Rows& rows, int len,
                                                float* __restrict__ ml, float* __restrict__ acc, const SplitArgs& a,
                                                MmaShared<D>& sm) {
  using G = MmaGeometry<D>;
  const int bj = static_cast<int>(blockIdx.x) / a.splits;
  const int s = static_cast<int>(blockIdx.x) % a.splits;
  const std::int64_t start = static_cast<std::int64_t>(s) * a.chunk;
  if (start >= len) return;  // block-uniform, before any barrier
  const int begin = static_cast<int>(start);
  const int end = static_cast<int>(start + a.chunk < len ? start + a.chunk : len);
  const int b = bj / a.hkv;
  const int j = bj % a.hkv;
  const std::int64_t bjs = static_cast<std::int64_t>(bj) * a.splits + s;
  const T* q_group = q + (static_cast<std::int64_t>(b) * a.hq + static_cast<std::int64_t>(j) * a.group) * D;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  const float scale = attention_scale_device(D);
  const int tiles = (end - begin + G::keys - 1) / G::keys;
  const int mine = warp < tiles ? (tiles - warp + G::warps - 1) / G::warps : 0;  // warp-uniform
  auto key0_of = [&](int i) { return begin + (warp + i * G::warps) * G::keys; };

  for (int pass = 0; pass < a.passes; ++pass) {  // block-uniform
    const int first = pass * G::heads;
    const int heads = min(G::heads, a.group - first);
    __syncthreads();  // the previous pass's merge is done with the shared memory
    stage_query_tile<D>(q_group + static_cast<std::int64_t>(first) * D, heads, sm.ring.q);
    __syncthreads();

    WarpMmaState<D> st;
    st.init();
#pragma unroll
    for (int i = 0; i < G::stages - 1; ++i) {
      if (i < mine) request_tile<D>(k, v, rows, key0_of(i), end, sm.ring.k[warp][i], sm.ring.v[warp][i]);
      device::copy_commit();
    }
    for (int i = 0; i < mine; ++i) {
      const int ahead = i + G::stages - 1;
      if (ahead < mine)
        request_tile<D>(k, v, rows, key0_of(ahead), end, sm.ring.k[warp][ahead % G::stages],
                        sm.ring.v[warp][ahead % G::stages]);
      device::copy_commit();  // possibly empty: one group per step keeps the wait count fixed
      device::copy_wait<G::stages - 1>();
      __syncwarp();  // every lane's copies and zeros of tile i are in place
      attend_tile<D, T>(st, sm.ring.q, sm.ring.k[warp][i % G::stages], sm.ring.v[warp][i % G::stages], key0_of(i),
                        end, scale);
      __syncwarp();  // the stage is read before the next step refills it
    }
    device::copy_wait<0>();
    __syncthreads();  // every warp is done with the rings before the merge area reuses them
    publish_warp_state<D>(st, sm);
    __syncthreads();
    write_merged<D>(sm, heads, first, bjs, a.group, ml, acc);
  }
}

template <int D, class T>
__global__ void __launch_bounds__(MmaGeometry<D>::threads, kSplitMinBlocks)
    attn_split_mma_kernel(const T* __restrict__ q, const T* __restrict__ k, const T* __restrict__ v,
                          const int* __restrict__ lens, float* __restrict__ ml, float* __restrict__ acc, int t_seq,
                          SplitArgs a) {
  static_assert(sizeof(MmaShared<D>) <= 48 * 1024, "static shared memory is limited to 48 KB per block");
  __shared__ MmaShared<D> sm;
  const int bj = static_cast<int>(blockIdx.x) / a.splits;
  const int len = valid_rows(lens, bj / a.hkv, t_seq);
  const ContiguousRows rows{static_cast<std::int64_t>(bj) * t_seq * D, D};
  mma_split_block<D>(q, k, v, rows, len, ml, acc, a, sm);
}

template <int D, class T>
__global__ void __launch_bounds__(MmaGeometry<D>::threads, kSplitMinBlocks)
    attn_split_mma_paged_kernel(const T* __restrict__ q, const T* __restrict__ k_pool, const T* __restrict__ v_pool,
                                const int* __restrict__ table, const int* __restrict__ lens, float* __restrict__ ml,
                                float* __restrict__ acc, int page, int page_shift, int tbl_width, SplitArgs a) {
  __shared__ MmaShared<D> sm;
  const int bj = static_cast<int>(blockIdx.x) / a.splits;
  const int b = bj / a.hkv;
  const int len = valid_rows(lens, b, page * tbl_width);
  const PagedRows rows{table + static_cast<std::int64_t>(b) * tbl_width, a.hkv, bj % a.hkv, page, page_shift, D};
  mma_split_block<D>(q, k_pool, v_pool, rows, len, ml, acc, a, sm);
}

inline SplitArgs mma_split_args(const DecodeSplitShape& s) {
  return {s.hq, s.hkv, s.dim, s.group, decode_mma_head_tiles(s.group), s.plan.splits, s.plan.chunk};
}

// Calls f with the head dimension as a compile-time constant.
template <class F>
void with_mma_dim(int dim, F&& f) {
  switch (dim) {
    case 64: f(std::integral_constant<int, 64>{}); break;
    case 128: f(std::integral_constant<int, 128>{}); break;
    case 256: f(std::integral_constant<int, 256>{}); break;
    default: throw std::logic_error("decode has no MMA kernel for this head dimension");
  }
}

}  // namespace

template <class T>
void enqueue_attn_split_mma(const DecodeSplitShape& s, const T* q, const T* k, const T* v, const int* lens, int t_seq,
                            float* ml, float* acc, cudaStream_t stream) {
  with_mma_dim(s.dim, [&](auto dim) {
    constexpr int D = decltype(dim)::value;
    device::launch(attn_split_mma_kernel<D, T>, split_grid(s), dim3(MmaGeometry<D>::threads), 0, stream, q, k, v,
                   lens, ml, acc, t_seq, mma_split_args(s));
  });
}

template <class T>
void enqueue_attn_split_mma_paged(const DecodeSplitShape& s, const T* q, const T* k_pool, const T* v_pool,
                                  const int* table, const int* lens, int page, int tbl_width, float* ml, float* acc,
                                  cudaStream_t stream) {
  with_mma_dim(s.dim, [&](auto dim) {
    constexpr int D = decltype(dim)::value;
    device::launch(attn_split_mma_paged_kernel<D, T>, split_grid(s), dim3(MmaGeometry<D>::threads), 0, stream, q,
                   k_pool, v_pool, table, lens, ml, acc, page, page_shift_of(page), tbl_width, mma_split_args(s));
  });
}

#define KESTRUNE_DECODE_SPLIT_MMA(T)                                                                               \
  template void enqueue_attn_split_mma<T>(const DecodeSplitShape&, const T*, const T*, const T*, const int*, int,  \
                                          float*, float*, cudaStream_t);                                           \
  template void enqueue_attn_split_mma_paged<T>(const DecodeSplitShape&, const T*, const T*, const T*, const int*, \
                                                const int*, int, int, float*, float*, cudaStream_t);

}  // namespace kestrune
