// KV cache append: one thread per four consecutive elements of one head's new row, copied to the
// row lens[b] of the contiguous cache or of the paged pool. Rows move as raw 16-byte (float) or
// 8-byte (16-bit types) words, so every value, NaN payloads included, lands bit for bit.
#include "device/device.h"

#include <stdexcept>
#include <type_traits>

#include "kernels/attention/attention.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

constexpr int kAppendThreads = 256;

// Four elements as one machine word: float4 for float, uint2 for the 16-bit types.
template <class T>
using Quad = std::conditional_t<std::is_same_v<T, float>, float4, uint2>;

template <bool Paged, class T>
__global__ void __launch_bounds__(kAppendThreads)
    kv_append_kernel(const T* __restrict__ k_new, const T* __restrict__ v_new, const int* __restrict__ table,
                     const int* __restrict__ lens, T* __restrict__ k_dst, T* __restrict__ v_dst, int hkv, int dim,
                     int rows_or_page, int tbl_width) {
  const int b = static_cast<int>(blockIdx.x);
  const int i = static_cast<int>(blockIdx.y) * kAppendThreads + static_cast<int>(threadIdx.x);
  const int q = dim / 4;
  if (i >= hkv * q) return;
  const int h = i / q;
  const int c = i % q;
  const int pos = __ldg(lens + b);
  std::int64_t row;
  if constexpr (Paged) {
    const int block = __ldg(table + static_cast<std::int64_t>(b) * tbl_width + pos / rows_or_page);
    row = (static_cast<std::int64_t>(block) * hkv + h) * rows_or_page + pos % rows_or_page;
  } else {
    row = (static_cast<std::int64_t>(b) * hkv + h) * rows_or_page + pos;
  }
  const std::int64_t dst = row * dim + 4 * c;
  const std::int64_t src = (static_cast<std::int64_t>(b) * hkv + h) * dim + 4 * c;
  using V = Quad<T>;
  *reinterpret_cast<V*>(k_dst + dst) = __ldg(reinterpret_cast<const V*>(k_new + src));
  *reinterpret_cast<V*>(v_dst + dst) = __ldg(reinterpret_cast<const V*>(v_new + src));
}

template <bool Paged, class T>
void enqueue(const T* k_new, const T* v_new, const int* table, const int* lens, T* k_dst, T* v_dst, int batch, int hkv,
             int dim, int rows_or_page, int tbl_width, cudaStream_t stream, const char* label) {
  const int groups = (hkv * (dim / 4) + kAppendThreads - 1) / kAppendThreads;
  device::launch(kv_append_kernel<Paged, T>, dim3(batch, groups, 1), dim3(kAppendThreads), 0, stream, k_new, v_new,
                 table, lens, k_dst, v_dst, hkv, dim, rows_or_page, tbl_width);
  cuda_check_launch(label);
}

void check_dim(int dim) {
  if (dim % 4 != 0) throw std::invalid_argument("dim must be a multiple of 4");
}

// Geometry of a launch that writes rows (batch > 0), refused before anything is enqueued: no
// heads or an empty row would be an empty grid, and a cache of no rows or a table of no columns
// has no place for any length the device holds.
void check_append_geometry(int hkv, int dim, int extent, const char* extent_message) {
  if (hkv < 1 || dim < 1) throw std::invalid_argument("kv append needs hkv >= 1 and dim >= 1");
  if (extent < 1) throw std::invalid_argument(extent_message);
}

}  // namespace

template <class T>
void launch_kv_append(const T* k_new, const T* v_new, const int* lens, T* k_cache, T* v_cache, int batch, int hkv,
                      int dim, int t_rows, cudaStream_t stream) {
  if (batch <= 0) return;
  check_dim(dim);
  check_append_geometry(hkv, dim, t_rows, "kv append needs t_rows >= 1");
  enqueue<false, T>(k_new, v_new, nullptr, lens, k_cache, v_cache, batch, hkv, dim, t_rows, 0, stream,
                    "kv append kernel launch");
}

template <class T>
void launch_kv_append_paged(const T* k_new, const T* v_new, const int* table, const int* lens, T* k_pool, T* v_pool,
                            int batch, int hkv, int dim, int page, int tbl_width, cudaStream_t stream) {
  if (batch <= 0) return;
  check_dim(dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  check_append_geometry(hkv, dim, tbl_width, "kv append needs tbl_width >= 1");
  enqueue<true, T>(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, tbl_width, stream,
                   "kv append paged kernel launch");
}

#define KESTRUNE_KV_APPEND(T)                                                                                   \
  template void launch_kv_append<T>(const T*, const T*, const int*, T*, T*, int, int, int, int, cudaStream_t); \
  template void launch_kv_append_paged<T>(const T*, const T*, const int*, const int*, T*, T*, int, int, int, int,  \
                                          int, cudaStream_t);
KESTRUNE_KV_APPEND(float)
KESTRUNE_KV_APPEND(__nv_bfloat16)
KESTRUNE_KV_APPEND(__half)
#undef KESTRUNE_KV_APPEND

}  // namespace kestrune
