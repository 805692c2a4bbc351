// int8_mma_kernel: one block per (output tile, K split). Operand rows live in shared memory as
// [rows + cols][64] bytes per stage (A rows, then B rows), each row's four 16-byte chunks swizzled
// (chunk ^ ((row >> 1) & 3)) so the eight row addresses of every ldmatrix, and the 16-byte copies,
// fall on distinct bank groups. K tiles stream through a `stages`-deep cp.async ring with one
// barrier per tile; chunks outside the operands are stored as zeros, and when k or an operand
// address is not 16-byte aligned every chunk is gathered byte by byte instead.
//
// Warps hold warp_rows x warp_cols accumulators in m16n8k32 fragments (A by ldmatrix.x4 over its
// 16 x 32 quarters, B by ldmatrix.x4 over two 8-column groups) and the epilogue functor writes
// each output element straight from its register. With K splits each block stores its partial
// sums to its slab in fragment order (coalesced; rows past m skipped), and the last block of a tile to take
// a ticket adds the other slabs to its registers and runs the epilogue: int32 sums wrap exactly,
// so the result does not depend on which block comes last.
#pragma once

#include "device/device.h"

#include "device/async_copy.h"
#include "device/elements.h"
#include "device/ldmatrix.h"
#include "device/mma_s8.h"
#include "device/reduce.h"
#include "kernels/qgemm/int8_gemm.h"
#include "kernels/qgemm/qgemm_mma_plan.h"

namespace kestrune::qgemm {

// ---- epilogues: (row, column, accumulator) -> output, rounding as the host references do ------

struct TensorScaleStore {
  float* y;
  std::int64_t ldy;
  float scale;
  __device__ __forceinline__ void operator()(std::int64_t i, std::int64_t j, std::int32_t acc) const {
    y[i * ldy + j] = __fmul_rn(__int2float_rn(acc), scale);
  }
};

struct ChannelScaleStore {
  float* y;
  std::int64_t ldy;
  float scale;
  const float* b_scales;
  __device__ __forceinline__ void operator()(std::int64_t i, std::int64_t j, std::int32_t acc) const {
    y[i * ldy + j] = __fmul_rn(__fmul_rn(scale, b_scales[j]), __int2float_rn(acc));
  }
};

// Up to kMaxOutputParts consecutive column ranges, each its own row-major array.
template <class Out>
struct ColumnParts {
  Out* y[kMaxOutputParts];
  std::int64_t ldy[kMaxOutputParts];
  std::int64_t first[kMaxOutputParts];
  int count;

  // Constant indices only: indexing the parameter's arrays by a variable would copy them to
  // local memory.
  __device__ __forceinline__ Out* at(std::int64_t i, std::int64_t j) const {
    static_assert(kMaxOutputParts == 3, "at() walks three parts");
    if (count > 1 && j >= first[1]) {
      if (count > 2 && j >= first[2]) return y[2] + i * ldy[2] + (j - first[2]);
      return y[1] + i * ldy[1] + (j - first[1]);
    }
    return y[0] + i * ldy[0] + j;
  }
};

// Parts: the output may be split into column parts (a compile-time choice: the routing costs the
// large tile the registers it does not have).
template <class Out, bool Parts>
struct RowChannelScaleStore {
  ColumnParts<Out> out;
  const float* a_scales;
  const float* b_scales;
  const float* residual;  // [m, out.ldy[0]] with a single part
  __device__ __forceinline__ void operator()(std::int64_t i, std::int64_t j, std::int32_t acc) const {
    float v = __fmul_rn(__fmul_rn(a_scales[i], b_scales[j]), __int2float_rn(acc));
    if (residual != nullptr) v = __fadd_rn(residual[i * out.ldy[0] + j], v);
    Out* at = Parts ? out.at(i, j) : out.y[0] + i * out.ldy[0] + j;
    *at = device::narrow<Out>(v);
  }

  static RowChannelScaleStore of(const Int8Epilogue& e) {
    RowChannelScaleStore s{{{static_cast<Out*>(e.y)}, {e.ldy}, {0}, 1 + e.extra_part_count},
                           e.a_scales, e.b_scales, e.residual};
    for (int p = 0; p < e.extra_part_count; ++p) {
      s.out.y[p + 1] = static_cast<Out*>(e.extra_parts[p].y);
      s.out.ldy[p + 1] = e.extra_parts[p].ldy;
      s.out.first[p + 1] = e.extra_parts[p].first_column;
    }
    return s;
  }
};

// ---- shared-memory stages ----------------------------------------------------------------------

constexpr int kChunkBytes = 16;
constexpr int kRowChunks = MmaTileConfig::kBk / kChunkBytes;  // 4
static_assert(kRowChunks == 4, "the swizzle permutes four chunks per row");

__device__ __forceinline__ int swizzled(int row, int chunk) {
  return row * MmaTileConfig::kBk + ((chunk ^ ((row >> 1) & 3)) * kChunkBytes);
}

// 16 bytes of row `row` from k = kk, zeros for a row outside the operand or past k.
__device__ __forceinline__ uint4 gather_chunk(const std::int8_t* src, std::int64_t row, bool row_inside,
                                              std::int64_t kk, int k) {
  unsigned w[4] = {0, 0, 0, 0};
  if (row_inside) {
    const std::int8_t* p = src + row * k + kk;
KESTRUNE_UNROLL
    for (int b = 0; b < kChunkBytes; ++b)
      if (kk + b < k) w[b / 4] |= static_cast<unsigned>(static_cast<unsigned char>(p[b])) << (8 * (b % 4));
  }
  return uint4{w[0], w[1], w[2], w[3]};
}

// Async: k and both operands are 16-byte aligned, so a chunk lies wholly inside or outside k.
// Tile origins fit in int (they are below m, n < 2^31): 32-bit bounds checks written so they
// cannot overflow, one 64-bit address.
template <int Config, bool Async>
__device__ __forceinline__ void load_stage(unsigned char* stage, const Int8Operands& o, int row0, int col0,
                                           int k_tile) {
  constexpr MmaTileConfig C = kMmaConfigs[Config];
  constexpr int kChunks = (C.rows + C.cols) * kRowChunks;
  constexpr int kRounds = (kChunks + C.threads() - 1) / C.threads();
KESTRUNE_UNROLL
  for (int round = 0; round < kRounds; ++round) {
    const int c = round * C.threads() + static_cast<int>(threadIdx.x);
    if (kChunks % C.threads() != 0 && c >= kChunks) break;
    const int r = c / kRowChunks;
    const int chunk = c % kRowChunks;
    const bool is_a = r < C.rows;
    const std::int8_t* src = is_a ? o.a : o.b;
    const int base = is_a ? row0 : col0;
    const int offset = is_a ? r : r - C.rows;
    const int limit = is_a ? o.m : o.n;
    const bool row_inside = offset < limit - base;  // base < limit: no overflow near 2^31
    const std::int64_t row = static_cast<std::int64_t>(base) + offset;
    const unsigned kk = static_cast<unsigned>(k_tile) * MmaTileConfig::kBk + chunk * kChunkBytes;  // < 2^32
    unsigned char* dst = stage + swizzled(r, chunk);
    if constexpr (Async) {
      if (row_inside && kk < static_cast<unsigned>(o.k))
        device::copy_async<16>(dst, src + row * o.k + kk);
      else
        *reinterpret_cast<uint4*>(dst) = uint4{0, 0, 0, 0};
    } else {
      *reinterpret_cast<uint4*>(dst) = gather_chunk(src, row, row_inside, kk, o.k);
    }
  }
}

// ---- the warp's accumulators -------------------------------------------------------------------

template <int Config>
struct WarpAccumulators {
  static constexpr MmaTileConfig C = kMmaConfigs[Config];
  static constexpr int kFragsM = C.warp_rows() / 16;
  static constexpr int kFragsN = C.warp_cols() / 8;
  static constexpr int kValues = kFragsM * kFragsN * 4;
  device::MmaS32Acc acc[kFragsM][kFragsN];
  int row;  // first row (A) and column (B) of this warp inside the block tile
  int col;

  // Both 32-byte k steps of one stage.
  __device__ __forceinline__ void multiply(const unsigned char* stage, int lane) {
    const int quarter = device::ldmatrix_source_matrix(lane);
    const int a_row = row + (quarter & 1) * 8 + device::ldmatrix_source_row(lane);
    const int b_row = C.rows + col + (quarter >> 1) * 8 + device::ldmatrix_source_row(lane);
KESTRUNE_UNROLL
    for (int step = 0; step < MmaTileConfig::kBk / 32; ++step) {
      device::MmaS8FragA fa[kFragsM];
KESTRUNE_UNROLL
      for (int i = 0; i < kFragsM; ++i) device::ldmatrix(fa[i].r, stage + swizzled(a_row + 16 * i, 2 * step + (quarter >> 1)));
      device::MmaS8FragB fb[kFragsN];  // two 8-column groups per ldmatrix.x4
KESTRUNE_UNROLL
      for (int j = 0; j < kFragsN / 2; ++j) {
        std::uint32_t r[4];
        device::ldmatrix(r, stage + swizzled(b_row + 16 * j, 2 * step + (quarter & 1)));
        fb[2 * j] = device::MmaS8FragB{{r[0], r[1]}};
        fb[2 * j + 1] = device::MmaS8FragB{{r[2], r[3]}};
      }
KESTRUNE_UNROLL
      for (int i = 0; i < kFragsM; ++i)
KESTRUNE_UNROLL
        for (int j = 0; j < kFragsN; ++j) device::mma_m16n8k32(acc[i][j], fa[i], fb[j]);
    }
  }

  __device__ __forceinline__ std::int32_t& value(int v) { return acc[v / (kFragsN * 4)][(v / 4) % kFragsN].c[v % 4]; }
  // Row of value v inside the block tile.
  __device__ __forceinline__ int value_row(int v, int lane) const {
    return row + 16 * (v / (kFragsN * 4)) + device::mma_c_row(lane, v % 4);
  }
};

// K tiles [first, first + count) through the ring: one barrier per tile, after which the stage
// consumed one tile earlier is refilled while this one is multiplied.
template <int Config, bool Async>
__device__ __forceinline__ void run_pipeline(WarpAccumulators<Config>& w, unsigned char* smem, const Int8Operands& o,
                                             int row0, int col0, int first, int count, int lane) {
  constexpr MmaTileConfig C = kMmaConfigs[Config];
KESTRUNE_UNROLL
  for (int s = 0; s < C.stages - 1; ++s) {
    if (s < count) load_stage<Config, Async>(smem + s * C.stage_bytes(), o, row0, col0, first + s);
    device::copy_commit();
  }
  for (int t = 0; t < count; ++t) {
    device::copy_wait<C.stages - 2>();
    __syncthreads();  // stage t landed for everyone; stage t - 1 is free
    const int ahead = t + C.stages - 1;
    if (ahead < count) load_stage<Config, Async>(smem + (ahead % C.stages) * C.stage_bytes(), o, row0, col0, first + ahead);
    device::copy_commit();
    w.multiply(smem + (t % C.stages) * C.stage_bytes(), lane);
  }
  device::copy_wait<0>();
}

template <int Config, class Epilogue>
__global__ void __launch_bounds__(kMmaConfigs[Config].threads(), 2)
    int8_mma_kernel(Int8Operands o, MmaPlan plan, SplitWorkspace ws, Epilogue epilogue) {
  constexpr MmaTileConfig C = kMmaConfigs[Config];
  constexpr int kThreads = C.threads();
  using Warp = WarpAccumulators<Config>;
  KESTRUNE_DYNAMIC_SHARED(unsigned char, smem);

  const TileCoord tile = tile_of(blockIdx.x, plan.tiles_m, plan.tiles_n);
  const int row0 = static_cast<int>(tile.row * C.rows);  // < m: 32 bits, fewer registers across the K loop
  const int col0 = static_cast<int>(tile.col * C.cols);  // < n
  const int split = static_cast<int>(blockIdx.y);
  const int first = split * plan.tiles_per_split;
  const int count = plan.k_tiles - first < plan.tiles_per_split ? plan.k_tiles - first : plan.tiles_per_split;
  const int warp = static_cast<int>(threadIdx.x) / 32;
  const int lane = static_cast<int>(threadIdx.x) % 32;

  Warp w;
  w.row = (warp / C.warps_n) * C.warp_rows();
  w.col = (warp % C.warps_n) * C.warp_cols();
KESTRUNE_UNROLL
  for (int v = 0; v < Warp::kValues; ++v) w.value(v) = 0;

  if constexpr (C.gathers) {
    if (copy_width(o.a, o.b, o.k) == 16)  // uniform over the grid
      run_pipeline<Config, true>(w, smem, o, row0, col0, first, count, lane);
    else
      run_pipeline<Config, false>(w, smem, o, row0, col0, first, count, lane);
  } else {
    run_pipeline<Config, true>(w, smem, o, row0, col0, first, count, lane);  // the plan sends no other
  }

  bool writes = true;
  if (C.may_split && plan.splits > 1) {
    const std::size_t slab_words = static_cast<std::size_t>(C.rows) * C.cols;
    std::int32_t* slabs = ws.partials + static_cast<std::size_t>(blockIdx.x) * plan.splits * slab_words;
    const int rows_inside = o.m - row0;  // slab rows past m are neither stored nor read
KESTRUNE_UNROLL
    for (int v = 0; v < Warp::kValues; ++v)
      if (w.value_row(v, lane) < rows_inside) slabs[split * slab_words + v * kThreads + threadIdx.x] = w.value(v);
    __threadfence();
    __syncthreads();  // every slab store fenced; every warp done with the stages
    auto* last = reinterpret_cast<unsigned*>(smem);
    if (threadIdx.x == 0) {
      const unsigned ticket = atomicAdd(ws.tickets + blockIdx.x, 1u);
      *last = ticket == static_cast<unsigned>(plan.splits - 1) ? 1u : 0u;
      if (*last != 0u) atomicExch(ws.tickets + blockIdx.x, 0u);  // ready for the next launch
    }
    __syncthreads();
    writes = *last != 0u;
    if (writes) {
      __threadfence();
      for (int s = 0; s < plan.splits; ++s) {
        if (s == split) continue;
KESTRUNE_UNROLL
        for (int v = 0; v < Warp::kValues; ++v)
          if (w.value_row(v, lane) < rows_inside)
            w.value(v) = static_cast<std::int32_t>(static_cast<unsigned>(w.value(v)) +
                                                 static_cast<unsigned>(__ldcg(slabs + s * slab_words + v * kThreads + threadIdx.x)));
      }
    }
  }
  if (writes) {
KESTRUNE_UNROLL
    for (int i = 0; i < Warp::kFragsM; ++i)
KESTRUNE_UNROLL
      for (int j = 0; j < Warp::kFragsN; ++j)
KESTRUNE_UNROLL
        for (int e = 0; e < 4; ++e) {
          const std::int64_t r = static_cast<std::int64_t>(row0) + w.row + 16 * i + device::mma_c_row(lane, e);
          const std::int64_t c = static_cast<std::int64_t>(col0) + w.col + 8 * j + device::mma_c_col(lane, e);
          if (r < o.m && c < o.n) epilogue(r, c, w.acc[i][j].c[e]);
        }
  }
}

// ---- the instances of one configuration --------------------------------------------------------

template <int Config, class Kernel, class Epilogue>
void launch_mma_instance(Kernel kernel, const MmaPlan& plan, const Int8Operands& o, const SplitWorkspace& ws,
                         const Epilogue& epilogue, cudaStream_t stream) {
  constexpr MmaTileConfig C = kMmaConfigs[Config];
  device::launch(kernel, dim3(static_cast<unsigned>(plan.tiles()), static_cast<unsigned>(plan.splits)), dim3(C.threads()),
                 C.shared_bytes(), stream, o, plan, ws, epilogue);
}

template <int Config>
struct MmaInstances {
  static constexpr auto tensor = &int8_mma_kernel<Config, TensorScaleStore>;
  static constexpr auto channel = &int8_mma_kernel<Config, ChannelScaleStore>;
  static constexpr auto rows_f32 = &int8_mma_kernel<Config, RowChannelScaleStore<float, false>>;
  static constexpr auto rows_bf16 = &int8_mma_kernel<Config, RowChannelScaleStore<__nv_bfloat16, false>>;
};

// Raises the dynamic shared memory limit of every instance of the configuration.
template <int Config>
bool allow_mma_instances_shared(std::size_t bytes) {
  using I = MmaInstances<Config>;
  const auto allow = [bytes](const void* kernel) {
    return cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes)) ==
           cudaSuccess;
  };
  bool ok = allow(reinterpret_cast<const void*>(I::tensor)) && allow(reinterpret_cast<const void*>(I::channel)) &&
            allow(reinterpret_cast<const void*>(I::rows_f32)) && allow(reinterpret_cast<const void*>(I::rows_bf16));
  if constexpr (kMmaConfigs[Config].writes_parts)  // the part-routing instances exist only then
    ok = ok && allow(reinterpret_cast<const void*>(&int8_mma_kernel<Config, RowChannelScaleStore<float, true>>)) &&
         allow(reinterpret_cast<const void*>(&int8_mma_kernel<Config, RowChannelScaleStore<__nv_bfloat16, true>>));
  return ok;
}

// The row-by-channel epilogue's instance for the output type and part count (configurations
// without part routing instantiate none: launch_int8_gemm refuses parts for them).
template <int Config, class Out>
void launch_rows_instance(const MmaPlan& plan, const Int8Operands& o, const Int8Epilogue& e, const SplitWorkspace& ws,
                          cudaStream_t stream) {
  using Single = RowChannelScaleStore<Out, false>;
  using Split = RowChannelScaleStore<Out, true>;
  if constexpr (kMmaConfigs[Config].writes_parts) {
    if (e.extra_part_count > 0) {
      launch_mma_instance<Config>(&int8_mma_kernel<Config, Split>, plan, o, ws, Split::of(e), stream);
      return;
    }
  }
  launch_mma_instance<Config>(&int8_mma_kernel<Config, Single>, plan, o, ws, Single::of(e), stream);
}

// Defined by qgemm_mma_c<Config>.cu.
template <int Config>
void enqueue_mma(const MmaPlan& plan, const Int8Operands& o, const Int8Epilogue& e, const SplitWorkspace& ws,
                 cudaStream_t stream);
template <int Config>
bool allow_mma_shared(std::size_t bytes);

#define KESTRUNE_QGEMM_MMA_CONFIG(Config)                                                                      \
  template <>                                                                                                  \
  void enqueue_mma<Config>(const MmaPlan& plan, const Int8Operands& o, const Int8Epilogue& e,                 \
                           const SplitWorkspace& ws, cudaStream_t stream) {                                    \
    using I = MmaInstances<Config>;                                                                            \
    switch (e.kind) {                                                                                          \
      case EpilogueKind::TensorScale:                                                                          \
        launch_mma_instance<Config>(I::tensor, plan, o, ws,                                                    \
                                    TensorScaleStore{static_cast<float*>(e.y), e.ldy, e.scale}, stream);      \
        break;                                                                                                 \
      case EpilogueKind::ChannelScale:                                                                         \
        launch_mma_instance<Config>(I::channel, plan, o, ws,                                                   \
                                    ChannelScaleStore{static_cast<float*>(e.y), e.ldy, e.scale, e.b_scales},  \
                                    stream);                                                                   \
        break;                                                                                                 \
      case EpilogueKind::RowChannelScale:                                                                      \
        if (e.output == OutputType::BF16)                                                                      \
          launch_rows_instance<Config, __nv_bfloat16>(plan, o, e, ws, stream);                                 \
        else                                                                                                   \
          launch_rows_instance<Config, float>(plan, o, e, ws, stream);                                         \
        break;                                                                                                 \
    }                                                                                                          \
  }                                                                                                            \
  template <>                                                                                                  \
  bool allow_mma_shared<Config>(std::size_t bytes) {                                                           \
    return allow_mma_instances_shared<Config>(bytes);                                                          \
  }

}  // namespace kestrune::qgemm
