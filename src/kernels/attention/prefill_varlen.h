// Prefill over real batches: token-major sequences of different lengths (ragged), and new tokens
// against a paged cache (chunked prefill, prefix reuse). The kernels are attention_prefill's, with
// other key sources: fp16 and bf16 at the flash head sizes take the flash tensor-core kernel when every
// array is 16-byte aligned (its probabilities are rounded to the 16-bit type before weighting the
// values); everything else takes the tiled kernel, which agrees with the host reference up to float
// reassociation and the fast base-2 exponential.
//
// Capture-safe: sequence starts and cache lengths live in device memory and are read by the kernel;
// the host passes only bounds. One block serves a (sequence, query head) pair for every query tile
// that is a multiple of the grid's tile count apart, so a max-length bound below the real longest
// sequence costs parallelism, never rows. Device-held values are clamped to the given extents
// (starts to [0, total], lengths to the table's capacity; rows of blocks outside the pool read as
// zeros), so wrong device data gives wrong numbers, never a stray access.
#pragma once

#include <cuda_runtime_api.h>

namespace kestrune {

// Where the sequences' tokens and keys live. q and out are [total_tokens, hq, dim] rows; sequence s owns
// rows starts[s] .. starts[s + 1] - 1 (device memory, num_seqs + 1 entries).
template <class T>
struct RaggedBatch {
  const T* q;
  T* out;
  const int* starts;
  int num_seqs;
  int total_tokens;
  int max_seq_len;  // grid bound: query tiles per (sequence, head) pair
  int hq, hkv, dim;
};

// The paged cache of a batch: pools [num_blocks, hkv, page, dim], table [num_seqs, tbl_width], lens
// [num_seqs] (total lengths, new tokens included; device memory).
template <class T>
struct PagedCache {
  const T* k_pool;
  const T* v_pool;
  const int* table;
  const int* lens;
  int page, tbl_width, num_blocks;
};

// The launchers' checks, in order: shapes (num_seqs as the batch, total_tokens as the rows), the
// bound, (paged) the pool geometry, then the grid.
void check_prefill_ragged(int num_seqs, int total_tokens, int max_seq_len, int hq, int hkv, int dim);
void check_prefill_paged(int num_seqs, int total_tokens, int max_seq_len, int hq, int hkv, int dim, int page,
                         int tbl_width, int num_blocks);

// k, v: [total_tokens, hkv, dim], rows as q's.
template <class T>
void launch_attention_prefill_ragged(const RaggedBatch<T>& batch, const T* k, const T* v, bool causal,
                                     cudaStream_t stream);

// Causal: new token i of sequence s sits at cache position lens[s] - n_new + i.
template <class T>
void launch_attention_prefill_paged(const RaggedBatch<T>& batch, const PagedCache<T>& cache, cudaStream_t stream);

}  // namespace kestrune
