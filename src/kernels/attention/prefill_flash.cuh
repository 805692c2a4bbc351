// The flash prefill kernel on tensor cores (fp16 / bf16, head sizes 32, 64, 80, 96, 128, 256): one
// block of 4 warps per (sequence, query head, 64-row query tile), each warp owning 16 query rows,
// for every key source (ragged, paged, head-major).
//
// Per key tile of BK rows:
//   - keys and values arrive in shared memory by 16-byte asynchronous copies, double-buffered: tile
//     t + 1 is in flight while tile t is used;
//   - S = Q K^T: query fragments (ldmatrix, kept in registers up to head size 128) against key
//     fragments read by ldmatrix from the row-major key tile (its rows are the B operand as stored);
//   - masking (causal limit, keys past the sequence), the online softmax per row with the row
//     statistics reduced over the four lanes that share a row;
//   - O += P V with the probabilities never leaving registers: the score accumulators of two
//     adjacent 8-key blocks are, element for element, the A fragment of a 16-key chunk (see
//     device/mma_layout.h), rounded to the element type; value fragments come from ldmatrix.trans.
// The row sums l stay per lane (over the lane's own columns) until the end, then one quad reduction.
// Each prefill_flash_<type>.cu includes this and instantiates every head size and key source.
#pragma once

#include "device/device.h"
#include "device/async_copy.h"
#include "device/ldmatrix.h"
#include "device/mma_f16.h"

#include <cstdint>
#include <type_traits>

#include "device/elements.h"
#include "kernels/attention/prefill_enqueue.h"
#include "kernels/attention/prefill_plan.h"
#include "kernels/attention/prefill_sources.cuh"
#include "kernels/attention/prefill_varlen.h"
#include "kernels/attention/prefill_varlen_enqueue.h"

namespace kestrune {
namespace {

constexpr float kFlashLog2e = 1.4426950408889634f;
constexpr unsigned kFlashFullMask = 0xffffffffu;

template <int D>
struct FlashShape {
  static_assert(FlashPolicy::head_dim(D), "a flash head size");
  static constexpr int bq = FlashPolicy::query_tile;
  static constexpr int bk = FlashPolicy::key_tile(D);
  static constexpr int row = D + FlashPolicy::row_pad;  // elements per shared row
  static constexpr int chunks = D / 8;                  // 16-byte chunks per row
  static constexpr int dim_steps = D / 16;              // k steps of S = Q K^T
  static constexpr int key_blocks = bk / 8;             // n blocks of S
  static constexpr int dim_blocks = D / 8;              // n blocks of O
  static constexpr bool q_in_registers = FlashPolicy::query_in_registers(D);  // 256: 64 more registers per lane
};

// Copies rows first .. first + Rows - 1 of a tile into shared rows of `row` elements. Each row is
// served by threads / Rows adjacent threads (2 or 4) that take its 16-byte chunks in turn, so one
// warp instruction reads whole 32-byte sectors of 16 or 8 rows and each thread resolves its row's
// address once. Rows at or past `limit`, and rows the source does not have, are zero-filled with
// plain stores, so masked keys carry no NaN into P V.
template <int D, int Rows, class T, class RowOf>
__device__ __forceinline__ void stage_rows(T* dst, int first, int limit, RowOf row_of) {
  using Shape = FlashShape<D>;
  constexpr int per_row = FlashPolicy::threads / Rows;
  static_assert(FlashPolicy::threads % Rows == 0 && Shape::chunks % per_row == 0, "whole rows per thread group");
  const int r = static_cast<int>(threadIdx.x) / per_row;
  const int sub = static_cast<int>(threadIdx.x) % per_row;
  T* d = dst + r * Shape::row + 8 * sub;
  const T* src = first + r < limit ? row_of(first + r) : nullptr;
  if (src != nullptr) {
    src += 8 * sub;
#pragma unroll
    for (int k = 0; k < Shape::chunks / per_row; ++k) device::copy_async<16>(d + 8 * per_row * k, src + 8 * per_row * k);
  } else {
#pragma unroll
    for (int k = 0; k < Shape::chunks / per_row; ++k)
      *reinterpret_cast<uint4*>(d + 8 * per_row * k) = make_uint4(0u, 0u, 0u, 0u);
  }
}

// The A fragment of rows 16w .. 16w + 15, columns 16 kc .. 16 kc + 15 of a row-major tile: lane l
// points at row l % 8 of quarter l / 8 (top-left, bottom-left, top-right, bottom-right).
template <int D, class T>
__device__ __forceinline__ void load_a(device::MmaFragA& a, const T* tile, int first_row, int kc, int lane) {
  const int quarter = lane >> 3;
  const T* p = tile + (first_row + (quarter & 1) * 8 + (lane & 7)) * FlashShape<D>::row + kc * 16 + (quarter >> 1) * 8;
  device::ldmatrix<4>(a.r, p);
}

template <int D, class T, class Keys>
__global__ void __launch_bounds__(FlashPolicy::threads, 1)
    attn_prefill_flash_kernel(RaggedBatch<T> batch, Keys keys, int grid_tiles, bool causal) {
  using Shape = FlashShape<D>;
  constexpr int BQ = Shape::bq;
  constexpr int BK = Shape::bk;
  KESTRUNE_DYNAMIC_SHARED(T, smem);
  // Keys of stages 0 and 1, then values of stages 0 and 1 (computed, not indexed from an array: a
  // dynamically indexed pointer array would live in local memory). The query tile has its own rows in
  // front when the fragments are reread every tile (head size 256); when they stay in registers it
  // borrows value stage 1 until they are loaded, so two blocks fit a multiprocessor up to size 128.
  constexpr int q_rows = Shape::q_in_registers ? 0 : BQ;
  static_assert(!Shape::q_in_registers || BQ <= BK, "the query tile fits a value stage");
  const auto sk = [&](int stage) { return smem + (q_rows + stage * BK) * Shape::row; };
  const auto sv = [&](int stage) { return smem + (q_rows + (2 + stage) * BK) * Shape::row; };
  T* const sq = Shape::q_in_registers ? sv(1) : smem;

  const int tile0 = static_cast<int>(blockIdx.x % static_cast<unsigned>(grid_tiles));
  const int pair = static_cast<int>(blockIdx.x / static_cast<unsigned>(grid_tiles));  // s * hq + h
  const int s = pair / batch.hq;
  const int h = pair - s * batch.hq;
  const int kv_head = h / (batch.hq / batch.hkv);
  const SeqSpan span = keys.span(batch, s);  // block-uniform: every loop below has a block-uniform trip count
  const int n_tiles = (span.n_queries + BQ - 1) / BQ;

  const int lane = static_cast<int>(threadIdx.x) & 31;
  const int warp = static_cast<int>(threadIdx.x) >> 5;
  const int g = device::mma_group(lane);
  const int t = device::mma_thread_in_group(lane);
  const float scale = __frcp_rn(__fsqrt_rn(static_cast<float>(D)));
  const auto q_row = [&](int i) { return batch.q + keys.query_offset(batch, span, s, h, i); };
  const auto key_row = [&](int j) { return keys.key(span, s, kv_head, j); };
  const auto value_row = [&](int j) { return keys.value(span, s, kv_head, j); };

  for (int tile = tile0; tile < n_tiles; tile += grid_tiles) {
    const int q0 = tile * BQ;
    const std::int64_t tile_keys = causal ? std::int64_t{span.first_pos} + q0 + BQ : std::int64_t{span.n_keys};
    const int kend = static_cast<int>(tile_keys < span.n_keys ? tile_keys : span.n_keys);
    const int n_kt = (kend + BK - 1) / BK;
    // Visible keys of this lane's two rows (g and g + 8 of the warp's 16): keys j < limit[r].
    int limit[2];
#pragma unroll
    for (int r = 0; r < 2; ++r) {
      const int row = q0 + warp * 16 + g + 8 * r;
      std::int64_t visible = causal ? std::int64_t{span.first_pos} + row + 1 : std::int64_t{span.n_keys};
      if (visible > span.n_keys) visible = span.n_keys;
      limit[r] = static_cast<int>(visible < 0 ? 0 : visible);
    }

    __syncthreads();  // the previous tile's readers of shared memory are done
    stage_rows<D, BQ>(sq, q0, span.n_queries, q_row);
    stage_rows<D, BK>(sk(0), 0, kend, key_row);
    stage_rows<D, BK>(sv(0), 0, kend, value_row);
    device::copy_commit();

    device::MmaFragA qf[Shape::q_in_registers ? Shape::dim_steps : 1];
    device::MmaAcc acc_o[Shape::dim_blocks];
#pragma unroll
    for (int b = 0; b < Shape::dim_blocks; ++b) acc_o[b] = device::MmaAcc{{0.f, 0.f, 0.f, 0.f}};
    float m[2] = {-INFINITY, -INFINITY};
    float l[2] = {0.f, 0.f};  // this lane's columns only

    if constexpr (Shape::q_in_registers) {
      // The query tile occupies value stage 1: its fragments go to registers before tile 1 lands there.
      device::copy_wait<0>();
      __syncthreads();
#pragma unroll
      for (int kc = 0; kc < Shape::dim_steps; ++kc) load_a<D>(qf[kc], sq, warp * 16, kc, lane);
      __syncthreads();
    }

    for (int it = 0; it < n_kt; ++it) {
      const int stage = it & 1;
      if (it + 1 < n_kt) {  // the other stage was released by the barrier that ended iteration it - 1
        stage_rows<D, BK>(sk(stage ^ 1), (it + 1) * BK, kend, key_row);
        stage_rows<D, BK>(sv(stage ^ 1), (it + 1) * BK, kend, value_row);
        device::copy_commit();
        device::copy_wait<1>();
      } else {
        device::copy_wait<0>();
      }
      __syncthreads();

      // S = Q K^T for the warp's 16 rows and the tile's BK keys.
      device::MmaAcc acc_s[Shape::key_blocks];
#pragma unroll
      for (int nb = 0; nb < Shape::key_blocks; ++nb) acc_s[nb] = device::MmaAcc{{0.f, 0.f, 0.f, 0.f}};
      const T* kt = sk(stage);
#pragma unroll
      for (int kc = 0; kc < Shape::dim_steps; ++kc) {
        device::MmaFragA a;
        if constexpr (Shape::q_in_registers)
          a = qf[kc];
        else
          load_a<D>(a, sq, warp * 16, kc, lane);
#pragma unroll
        for (int nb = 0; nb < Shape::key_blocks; nb += 2) {
          // Matrices: keys 8 nb.. x dims 16 kc.., dims + 8; keys 8 (nb + 1).. likewise.
          const int quarter = lane >> 3;
          std::uint32_t r[4];
          device::ldmatrix<4>(r, kt + ((nb + (quarter >> 1)) * 8 + (lane & 7)) * Shape::row + kc * 16 +
                                     (quarter & 1) * 8);
          const device::MmaFragB b0{{r[0], r[1]}}, b1{{r[2], r[3]}};
          device::mma_m16n8k16<T>(acc_s[nb], a, b0);
          device::mma_m16n8k16<T>(acc_s[nb + 1], a, b1);
        }
      }

      // Masking and the online softmax; c0, c1 belong to row g, c2, c3 to row g + 8.
      const int key0 = it * BK;
      float tile_max[2] = {-INFINITY, -INFINITY};
#pragma unroll
      for (int nb = 0; nb < Shape::key_blocks; ++nb)
#pragma unroll
        for (int i = 0; i < 4; ++i) {
          const int r = i >> 1;
          const int j = key0 + nb * 8 + 2 * t + (i & 1);
          const float sc = j < limit[r] ? acc_s[nb].c[i] * scale : -INFINITY;
          acc_s[nb].c[i] = sc;
          tile_max[r] = fmaxf(tile_max[r], sc);
        }
      float alpha[2];
      float m_ref[2];
#pragma unroll
      for (int r = 0; r < 2; ++r) {
        tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(kFlashFullMask, tile_max[r], 1));
        tile_max[r] = fmaxf(tile_max[r], __shfl_xor_sync(kFlashFullMask, tile_max[r], 2));
        const float m_new = fmaxf(m[r], tile_max[r]);
        m_ref[r] = m_new == -INFINITY ? 0.0f : m_new;  // -inf - -inf would be NaN
        alpha[r] = device::fast_exp2((m[r] - m_ref[r]) * kFlashLog2e);
        m[r] = m_new;
        l[r] *= alpha[r];
      }
#pragma unroll
      for (int b = 0; b < Shape::dim_blocks; ++b)
#pragma unroll
        for (int i = 0; i < 4; ++i) acc_o[b].c[i] *= alpha[i >> 1];

      // O += P V, sixteen keys at a time: blocks 2 kk and 2 kk + 1 of S are the A fragment.
      const T* vt = sv(stage);
#pragma unroll
      for (int kk = 0; kk < BK / 16; ++kk) {
        device::MmaFragA p;
#pragma unroll
        for (int half = 0; half < 2; ++half) {
          const device::MmaAcc& sb = acc_s[2 * kk + half];
          float pv[4];
#pragma unroll
          for (int i = 0; i < 4; ++i) {
            pv[i] = device::fast_exp2((sb.c[i] - m_ref[i >> 1]) * kFlashLog2e);
            l[i >> 1] += pv[i];
          }
          p.r[2 * half] = device::pack16(device::narrow_bits16<T>(pv[0]), device::narrow_bits16<T>(pv[1]));
          p.r[2 * half + 1] = device::pack16(device::narrow_bits16<T>(pv[2]), device::narrow_bits16<T>(pv[3]));
        }
#pragma unroll
        for (int db = 0; db < Shape::dim_blocks; db += 2) {
          // Matrices (transposed): keys 16 kk.., 16 kk + 8.. x dims 8 db..; the same for dims 8 (db + 1)...
          const int quarter = lane >> 3;
          std::uint32_t r[4];
          device::ldmatrix_trans<4>(r, vt + (kk * 16 + (quarter & 1) * 8 + (lane & 7)) * Shape::row +
                                           (db + (quarter >> 1)) * 8);
          const device::MmaFragB b0{{r[0], r[1]}}, b1{{r[2], r[3]}};
          device::mma_m16n8k16<T>(acc_o[db], p, b0);
          device::mma_m16n8k16<T>(acc_o[db + 1], p, b1);
        }
      }
      __syncthreads();  // this stage is refilled at iteration it + 2 (issued at it + 1)
    }
    device::copy_wait<0>();  // no copy outlives the tile (a tile without keys waits here)

#pragma unroll
    for (int r = 0; r < 2; ++r) {
      l[r] += __shfl_xor_sync(kFlashFullMask, l[r], 1);
      l[r] += __shfl_xor_sync(kFlashFullMask, l[r], 2);
    }
#pragma unroll
    for (int r = 0; r < 2; ++r) {
      const int row = q0 + warp * 16 + g + 8 * r;
      if (row < span.n_queries) {
        T* dst = batch.out + keys.query_offset(batch, span, s, h, row);
#pragma unroll
        for (int b = 0; b < Shape::dim_blocks; ++b) {
          device::store(dst + b * 8 + 2 * t, __fdiv_rn(acc_o[b].c[2 * r], l[r]));
          device::store(dst + b * 8 + 2 * t + 1, __fdiv_rn(acc_o[b].c[2 * r + 1], l[r]));
        }
      }
    }
  }
}

// Grants the kernel its dynamic shared memory above the default 48 KiB once per process; false when
// the device refuses (the launcher then takes the tiled kernel).
template <int D, class T, class Keys>
bool flash_shared_granted() {
  static const bool granted = [] {
    const std::size_t bytes = FlashPolicy::shared_bytes(D);
    if (bytes <= 48 * 1024) return true;
    if (cudaFuncSetAttribute(reinterpret_cast<const void*>(&attn_prefill_flash_kernel<D, T, Keys>),
                             cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes)) == cudaSuccess)
      return true;
    (void)cudaGetLastError();
    return false;
  }();
  return granted;
}

template <int D, class T, class Keys>
bool enqueue_flash_dim(const RaggedBatch<T>& batch, const Keys& keys, bool causal, cudaStream_t stream) {
  if (!flash_shared_granted<D, T, Keys>()) return false;
  const int grid_tiles = prefill_grid_tiles(batch.total_tokens, batch.max_seq_len, FlashPolicy::query_tile);
  const std::int64_t blocks = std::int64_t{batch.num_seqs} * batch.hq * grid_tiles;  // bounded by the launcher
  device::launch(attn_prefill_flash_kernel<D, T, Keys>, dim3(static_cast<unsigned>(blocks)),
                 dim3(FlashPolicy::threads), FlashPolicy::shared_bytes(D), stream, batch, keys, grid_tiles, causal);
  return true;
}

template <class T, class Keys>
bool enqueue_flash(const RaggedBatch<T>& batch, const Keys& keys, bool causal, cudaStream_t stream) {
  switch (batch.dim) {
    case 32: return enqueue_flash_dim<32>(batch, keys, causal, stream);
    case 64: return enqueue_flash_dim<64>(batch, keys, causal, stream);
    case 80: return enqueue_flash_dim<80>(batch, keys, causal, stream);
    case 96: return enqueue_flash_dim<96>(batch, keys, causal, stream);
    case 128: return enqueue_flash_dim<128>(batch, keys, causal, stream);
    case 256: return enqueue_flash_dim<256>(batch, keys, causal, stream);
    default: return false;
  }
}

}  // namespace

template <class T>
bool enqueue_attn_prefill_ragged_flash(const RaggedBatch<T>& batch, const T* k, const T* v, bool causal,
                                       cudaStream_t stream) {
  return enqueue_flash(batch, RaggedKeys<T>{k, v, batch.hkv, batch.dim}, causal, stream);
}

template <class T>
bool enqueue_attn_prefill_paged_flash(const RaggedBatch<T>& batch, const PagedCache<T>& cache, cudaStream_t stream) {
  return enqueue_flash(batch, PagedKeys<T>{cache, batch.hkv, batch.dim}, true, stream);
}

template <class T>
bool enqueue_attn_prefill_flash(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq,
                                int dim, bool causal, cudaStream_t stream) {
  const RaggedBatch<T> rows{q, out, nullptr, batch, seq, seq, hq, hkv, dim};  // seq rows per entry
  return enqueue_flash(rows, HeadMajorKeys<T>{k, v, hkv, dim}, causal, stream);
}

#define KESTRUNE_PREFILL_FLASH(T)                                                                          \
  template bool enqueue_attn_prefill_flash<T>(const T*, const T*, const T*, T*, int, int, int, int, int, bool, \
                                              cudaStream_t);                                              \
  template bool enqueue_attn_prefill_ragged_flash<T>(const RaggedBatch<T>&, const T*, const T*, bool,     \
                                                     cudaStream_t);                                       \
  template bool enqueue_attn_prefill_paged_flash<T>(const RaggedBatch<T>&, const PagedCache<T>&, cudaStream_t);

}  // namespace kestrune
