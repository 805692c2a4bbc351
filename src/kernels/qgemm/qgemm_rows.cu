// qgemm_rows: the warp-per-column kernel for the few rows of a decode step, the tensor-core int8
// core (qgemm_rows_plan.h decides) for more.
//
// qgemm_rows_kernel: one warp per output column j, 8 columns per block. The warp walks the weight
// row once per tile of QgemmRowsPolicy::row_tile activation rows, keeping one accumulator per row:
// for the few rows of a decode step the weights are read once. Lanes take 4-byte words with the
// 4-way byte dot product when the plan allows, else bytes; accumulation is unsigned and wraps
// modulo 2^32 like the instruction; six shuffles sum the tile's four rows over the lanes.
#include "kernels/qgemm/qgemm_rows.h"

#include <algorithm>
#include <stdexcept>

#include "device/device.h"
#include "device/elements.h"
#include "device/reduce.h"
#include "kernels/qgemm/int8_gemm.h"
#include "kernels/qgemm/qgemm.h"
#include "kernels/qgemm/qgemm_plan.h"
#include "kernels/qgemm/qgemm_rows_plan.h"
#include "runtime/device_info.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

constexpr int kThreads = QgemmRowsPolicy::threads;
constexpr int kTile = QgemmRowsPolicy::row_tile;

// Where output column j of row i goes. Constant indices only: indexing the parameter's arrays by
// a variable would copy them to local memory.
template <class Out>
__device__ __forceinline__ Out* output_at(const QgemmRowsOutput& y, std::int64_t i, std::int64_t j) {
  static_assert(QgemmRowsPolicy::max_output_parts == 3, "output_at walks three parts");
  void* base = y.parts[0];
  std::int64_t width = y.columns[0];
  if (y.count > 1 && j >= width) {
    j -= width;
    base = y.parts[1];
    width = y.columns[1];
    if (y.count > 2 && j >= width) {
      j -= width;
      base = y.parts[2];
      width = y.columns[2];
    }
  }
  return static_cast<Out*>(base) + i * width + j;
}

static_assert(kTile == 4, "reduce_four hands rows over in two halving exchanges");

__device__ __forceinline__ unsigned lane_row(int lane) { return ((lane >> 4) & 1) * 2 + ((lane >> 3) & 1); }

// Sums acc[0..3] over the warp (wrapping); lane l returns the sum of acc[lane_row(l)].
__device__ __forceinline__ unsigned reduce_four(const unsigned (&acc)[4], int lane) {
  const bool upper = (lane & 16) != 0;
  unsigned keep0 = upper ? acc[2] : acc[0], keep1 = upper ? acc[3] : acc[1];
  const unsigned send0 = upper ? acc[0] : acc[2], send1 = upper ? acc[1] : acc[3];
  keep0 += __shfl_xor_sync(device::kFullMask, send0, 16);
  keep1 += __shfl_xor_sync(device::kFullMask, send1, 16);
  const bool odd = (lane & 8) != 0;
  unsigned keep = odd ? keep1 : keep0;
  keep += __shfl_xor_sync(device::kFullMask, odd ? keep0 : keep1, 8);
KESTRUNE_UNROLL
  for (int offset = 4; offset > 0; offset >>= 1) keep += __shfl_xor_sync(device::kFullMask, keep, offset);
  return keep;
}

template <bool Words, class Out>
__global__ void __launch_bounds__(kThreads) qgemm_rows_kernel(QgemmRowsOperands o) {
  const std::int64_t j = (static_cast<std::int64_t>(blockIdx.x) * kThreads + threadIdx.x) / 32;
  if (j >= o.n) return;  // the whole warp: j is uniform over it, and no barrier follows
  const int lane = static_cast<int>(threadIdx.x) & 31;
  const std::int8_t* row = o.b + j * o.k;
  const float sb = o.b_scales[j];
  for (int i0 = 0; i0 < o.m; i0 += kTile) {  // warp-uniform trip count
    unsigned acc[kTile] = {};
    if (Words) {
      const int words = o.k / 4;
      const int* b4 = reinterpret_cast<const int*>(row);
      for (int w = lane; w < words; w += 32) {
        const int bw = __ldg(b4 + w);
KESTRUNE_UNROLL
        for (int r = 0; r < kTile; ++r)
          if (i0 + r < o.m) {
            const int* a4 = reinterpret_cast<const int*>(o.a + static_cast<std::int64_t>(i0 + r) * o.k);
            acc[r] = static_cast<unsigned>(__dp4a(__ldg(a4 + w), bw, static_cast<int>(acc[r])));
          }
      }
    } else {
      for (int p = lane; p < o.k; p += 32) {
        const int bv = __ldg(row + p);
KESTRUNE_UNROLL
        for (int r = 0; r < kTile; ++r)
          if (i0 + r < o.m)
            acc[r] += static_cast<unsigned>(static_cast<int>(__ldg(o.a + static_cast<std::int64_t>(i0 + r) * o.k + p)) * bv);
      }
    }
    // Four sums over the warp in six shuffles: each exchange hands half of the rows still held
    // to the partner lane, so lane l ends with the whole sum of row 2 * bit4(l) + bit3(l).
    const unsigned sum = reduce_four(acc, lane);
    const std::int64_t i = i0 + static_cast<int>(lane_row(lane));
    if ((lane & 7) == 0 && i < o.m) {
      float v = __fmul_rn(__fmul_rn(o.a_scales[i], sb), __int2float_rn(static_cast<int>(sum)));
      if (o.residual != nullptr) v = __fadd_rn(o.residual[i * o.n + j], v);
      *output_at<Out>(o.y, i, j) = device::narrow<Out>(v);
    }
  }
}

template <class Out>
__global__ void __launch_bounds__(kThreads) qgemm_rows_fill_kernel(QgemmRowsOperands o) {
  // k = 0: every sum is 0, so y = scales * 0 (+ residual); still one stated formula.
  const std::int64_t total = static_cast<std::int64_t>(o.m) * o.n;
  for (std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * kThreads + threadIdx.x; e < total;
       e += static_cast<std::int64_t>(gridDim.x) * kThreads) {
    const std::int64_t i = e / o.n, j = e % o.n;
    float v = __fmul_rn(__fmul_rn(o.a_scales[i], o.b_scales[j]), 0.0f);
    if (o.residual != nullptr) v = __fadd_rn(o.residual[e], v);
    *output_at<Out>(o.y, i, j) = device::narrow<Out>(v);
  }
}

}  // namespace

void check_qgemm_rows(const QgemmRowsOperands& o) {
  check_qgemm_dims(o.m, o.n, o.k);
  if (o.y.count < 1 || o.y.count > QgemmRowsPolicy::max_output_parts)
    throw std::invalid_argument("y must have 1 to 3 output parts");
  std::int64_t sum = 0;
  for (int p = 0; p < o.y.count; ++p) {
    if (o.y.columns[p] < 0) throw std::invalid_argument("output part widths must be >= 0");
    sum += o.y.columns[p];
  }
  if (sum != o.n) throw std::invalid_argument("output part widths must sum to n");
  if (o.residual != nullptr && o.y.count != 1) throw std::invalid_argument("residual needs a single output");
}

bool qgemm_rows_uses_words(const void* a, const void* b, std::int64_t k) {
  return k % 4 == 0 && reinterpret_cast<std::uintptr_t>(a) % 4 == 0 && reinterpret_cast<std::uintptr_t>(b) % 4 == 0;
}

namespace {

// The core's row-by-channel epilogue writing the same output parts.
template <class Out>
void launch_gemv_of(const QgemmRowsOperands& o, unsigned grid, cudaStream_t stream) {
  if (qgemm_rows_uses_words(o.a, o.b, o.k))
    device::launch(qgemm_rows_kernel<true, Out>, grid, dim3(kThreads), 0, stream, o);
  else
    device::launch(qgemm_rows_kernel<false, Out>, grid, dim3(kThreads), 0, stream, o);
}

void launch_gemv(const QgemmRowsOperands& o, unsigned grid, cudaStream_t stream) {
  if (o.y.element == QgemmRowsElement::BF16)
    launch_gemv_of<__nv_bfloat16>(o, grid, stream);
  else
    launch_gemv_of<float>(o, grid, stream);
}

qgemm::Int8Epilogue core_epilogue(const QgemmRowsOperands& o) {
  static_assert(QgemmRowsPolicy::max_output_parts == qgemm::kMaxOutputParts, "the core writes every part");
  qgemm::Int8Epilogue e;
  e.kind = qgemm::EpilogueKind::RowChannelScale;
  e.output = o.y.element == QgemmRowsElement::BF16 ? qgemm::OutputType::BF16 : qgemm::OutputType::F32;
  e.y = o.y.parts[0];
  e.ldy = o.y.columns[0];
  e.a_scales = o.a_scales;
  e.b_scales = o.b_scales;
  e.residual = o.residual;
  std::int64_t first = o.y.columns[0];
  for (int p = 1; p < o.y.count; ++p) {
    e.extra_parts[p - 1] = qgemm::OutputPart{o.y.parts[p], o.y.columns[p], first};
    first += o.y.columns[p];
  }
  e.extra_part_count = o.y.count - 1;
  return e;
}

}  // namespace

void launch_qgemm_rows(const QgemmRowsOperands& o, cudaStream_t stream) {
  check_qgemm_rows(o);
  const QgemmRowsRoute route = plan_qgemm_rows(o.m, o.n, o.k, qgemm::copy_width(o.a, o.b, o.k) == 16, o.y.count, sm_count());
  switch (route.path) {
    case QgemmRowsPath::Empty:
      return;
    case QgemmRowsPath::Fill: {
      const std::int64_t total = static_cast<std::int64_t>(o.m) * o.n;
      const unsigned grid = static_cast<unsigned>(std::min<std::int64_t>((total + kThreads - 1) / kThreads, 4096));
      if (o.y.element == QgemmRowsElement::BF16)
        device::launch(qgemm_rows_fill_kernel<__nv_bfloat16>, grid, dim3(kThreads), 0, stream, o);
      else
        device::launch(qgemm_rows_fill_kernel<float>, grid, dim3(kThreads), 0, stream, o);
      cuda_check_launch("qgemm_rows fill kernel launch");
      return;
    }
    case QgemmRowsPath::Gemv: {
      const unsigned grid = static_cast<unsigned>(
          (static_cast<std::int64_t>(o.n) + QgemmRowsPolicy::columns_per_block - 1) / QgemmRowsPolicy::columns_per_block);
      launch_gemv(o, grid, stream);
      cuda_check_launch("qgemm_rows kernel launch");
      return;
    }
    case QgemmRowsPath::Core:
      qgemm::run_int8_gemm(route.core.config, qgemm::Int8Operands{o.a, o.b, o.m, o.n, o.k}, core_epilogue(o), stream);
      cuda_check_launch("qgemm_rows tensor-core kernel launch");
      return;
  }
}

}  // namespace kestrune
