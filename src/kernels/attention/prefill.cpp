// Prefill attention launchers: shape checks, the kernel and tile choice, and the launch check.
#include "kernels/attention/prefill.h"

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "kernels/attention/attention_shapes.h"
#include "kernels/attention/prefill_enqueue.h"
#include "kernels/attention/prefill_plan.h"
#include "runtime/checked.h"
#include "runtime/errors.h"

namespace kestrune {

void check_attention_prefill(bool sixteen_bit, int batch, int hq, int hkv, int seq, int dim) {
  check_attention_shapes(batch, hq, hkv, seq, dim);
  if (batch == 0 || seq == 0) return;
  // One block per (entry, query head, query tile): the count must fit the grid's x extent.
  // The tiled plan's query tile is never larger than the flash kernel's: its grid bounds both.
  (void)sixteen_bit;
  const auto blocks = checked_product({batch, hq, prefill_query_tiles(seq, prefill_tiled_plan(dim).bq)});
  if (!blocks || *blocks > 2147483647) throw std::invalid_argument("attention prefill grid too large");
}

template <class T>
void launch_attention_prefill(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq,
                              int dim, bool causal, cudaStream_t stream) {
  constexpr bool sixteen_bit = !std::is_same_v<T, float>;
  check_attention_prefill(sixteen_bit, batch, hq, hkv, seq, dim);
  if (batch == 0 || seq == 0) return;
  if constexpr (sixteen_bit) {
    const bool aligned = (reinterpret_cast<std::uintptr_t>(q) | reinterpret_cast<std::uintptr_t>(k) |
                          reinterpret_cast<std::uintptr_t>(v) | reinterpret_cast<std::uintptr_t>(out)) % 16 == 0;
    if (prefill_plan(sixteen_bit, dim, aligned).kernel == PrefillKernel::Flash &&
        enqueue_attn_prefill_flash<T>(q, k, v, out, batch, hq, hkv, seq, dim, causal, stream)) {
      cuda_check_launch("attention prefill flash launch");
      return;
    }
  }
  enqueue_attn_prefill_tiled<T>(prefill_tiled_plan(dim), q, k, v, out, batch, hq, hkv, seq, dim, causal, stream);
  cuda_check_launch("attention prefill kernel launch");
}

#define KESTRUNE_PREFILL(T)                                                                                   \
  template void launch_attention_prefill<T>(const T*, const T*, const T*, T*, int, int, int, int, int, bool, \
                                            cudaStream_t);
KESTRUNE_PREFILL(float)
KESTRUNE_PREFILL(__nv_bfloat16)
KESTRUNE_PREFILL(__half)
#undef KESTRUNE_PREFILL

}  // namespace kestrune
