// Ragged and paged prefill launchers: shape checks, the tile choice, the grid bound and the launch check.
#include "kernels/attention/prefill_varlen.h"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include "kernels/attention/attention_shapes.h"
#include "kernels/attention/prefill_plan.h"
#include "kernels/attention/prefill_varlen_enqueue.h"
#include "runtime/checked.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

// The tiled kernel's tile for the head size: the grid check covers it and the flash tile alike.
PrefillPlan varlen_plan(int dim) { return prefill_tiled_plan(dim); }

bool aligned16(std::initializer_list<const void*> addresses) {
  for (const void* p : addresses)
    if (reinterpret_cast<std::uintptr_t>(p) % 16 != 0) return false;
  return true;
}

void check_grid(int num_seqs, int total_tokens, int max_seq_len, int hq, int dim) {
  if (max_seq_len < 0) throw std::invalid_argument("max_seq_len must be >= 0");
  if (num_seqs == 0 || total_tokens == 0) return;
  const int tiles = prefill_grid_tiles(total_tokens, max_seq_len, varlen_plan(dim).bq);
  const auto blocks = checked_product({num_seqs, hq, tiles});
  if (!blocks || *blocks > 2147483647) throw std::invalid_argument("attention prefill grid too large");
}

template <class T>
bool has_work(const RaggedBatch<T>& b) {
  return b.num_seqs > 0 && b.total_tokens > 0;
}

}  // namespace

void check_prefill_ragged(int num_seqs, int total_tokens, int max_seq_len, int hq, int hkv, int dim) {
  check_attention_shapes(num_seqs, hq, hkv, total_tokens, dim);
  check_grid(num_seqs, total_tokens, max_seq_len, hq, dim);
}

void check_prefill_paged(int num_seqs, int total_tokens, int max_seq_len, int hq, int hkv, int dim, int page,
                         int tbl_width, int num_blocks) {
  check_attention_shapes(num_seqs, hq, hkv, total_tokens, dim);
  if (max_seq_len < 0) throw std::invalid_argument("max_seq_len must be >= 0");
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  if (tbl_width < 0 || num_blocks < 0) throw std::invalid_argument("tbl_width and num_blocks must be >= 0");
  if (std::int64_t{tbl_width} * page > (std::int64_t{1} << 30)) throw std::invalid_argument("table capacity too large");
  check_grid(num_seqs, total_tokens, max_seq_len, hq, dim);
}

template <class T>
void launch_attention_prefill_ragged(const RaggedBatch<T>& batch, const T* k, const T* v, bool causal,
                                     cudaStream_t stream) {
  check_prefill_ragged(batch.num_seqs, batch.total_tokens, batch.max_seq_len, batch.hq, batch.hkv, batch.dim);
  if (!has_work(batch)) return;
  constexpr bool sixteen_bit = !std::is_same_v<T, float>;
  if constexpr (sixteen_bit) {
    const PrefillPlan plan = prefill_plan(sixteen_bit, batch.dim, aligned16({batch.q, batch.out, k, v}));
    if (plan.kernel == PrefillKernel::Flash && enqueue_attn_prefill_ragged_flash<T>(batch, k, v, causal, stream)) {
      cuda_check_launch("attention prefill ragged flash launch");
      return;
    }
  }
  enqueue_attn_prefill_ragged_tiled<T>(varlen_plan(batch.dim), batch, k, v, causal, stream);
  cuda_check_launch("attention prefill ragged kernel launch");
}

template <class T>
void launch_attention_prefill_paged(const RaggedBatch<T>& batch, const PagedCache<T>& cache, cudaStream_t stream) {
  check_prefill_paged(batch.num_seqs, batch.total_tokens, batch.max_seq_len, batch.hq, batch.hkv, batch.dim,
                      cache.page, cache.tbl_width, cache.num_blocks);
  if (!has_work(batch)) return;
  constexpr bool sixteen_bit = !std::is_same_v<T, float>;
  if constexpr (sixteen_bit) {
    const PrefillPlan plan =
        prefill_plan(sixteen_bit, batch.dim, aligned16({batch.q, batch.out, cache.k_pool, cache.v_pool}));
    if (plan.kernel == PrefillKernel::Flash && enqueue_attn_prefill_paged_flash<T>(batch, cache, stream)) {
      cuda_check_launch("attention prefill paged flash launch");
      return;
    }
  }
  enqueue_attn_prefill_paged_tiled<T>(varlen_plan(batch.dim), batch, cache, stream);
  cuda_check_launch("attention prefill paged kernel launch");
}

#define KESTRUNE_PREFILL_VARLEN_LAUNCH(T)                                                                   \
  template void launch_attention_prefill_ragged<T>(const RaggedBatch<T>&, const T*, const T*, bool,       \
                                                   cudaStream_t);                                          \
  template void launch_attention_prefill_paged<T>(const RaggedBatch<T>&, const PagedCache<T>&, cudaStream_t);
KESTRUNE_PREFILL_VARLEN_LAUNCH(float)
KESTRUNE_PREFILL_VARLEN_LAUNCH(__nv_bfloat16)
KESTRUNE_PREFILL_VARLEN_LAUNCH(__half)
#undef KESTRUNE_PREFILL_VARLEN_LAUNCH

}  // namespace kestrune
