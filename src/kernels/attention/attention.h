// Host launchers of the KV cache and decode attention family. Each takes device addresses, sizes
// and a stream, validates what it can see on the host, enqueues its kernels and checks the launch.
// Instantiated for float, __nv_bfloat16 and __half; 16-bit values are widened exactly, all
// arithmetic is in float and results are narrowed round-to-nearest-even.
//
// KV append copies rows bit for bit. Decode attention agrees with the host references up to
// floating-point reassociation (the device sums dot products across lanes and merges warp and
// split partial states); exponentials are the accurate expf on both sides. The tensor-core path
// (16-bit caches of head dimension 64, 128, 256, 16-byte aligned: plan_decode_kernel) forms the
// scores as exact 16-bit products summed in float and carries each weight into P.V as a sum of
// 16-bit parts (three for bf16, two for fp16) that holds it to float precision: the same agreement. Device-resident lens
// and block tables are the caller's responsibility; lens entries are clamped to the cache rows so
// a bad entry cannot read outside the cache.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/attention/decode_plan.h"

namespace kestrune {

// Writes row lens[b] of every head of entry b: k_cache/v_cache are [batch, hkv, t_rows, dim].
// batch <= 0 enqueues nothing; otherwise hkv, dim and t_rows (paged: page and tbl_width) below 1
// raise std::invalid_argument before anything is enqueued.
template <class T>
void launch_kv_append(const T* k_new, const T* v_new, const int* lens, T* k_cache, T* v_cache, int batch, int hkv,
                      int dim, int t_rows, cudaStream_t stream);

// Paged form: row lens[b] lives in block table[b * tbl_width + lens[b] / page], slot lens[b] % page
// of pools shaped [blocks, hkv, page, dim].
template <class T>
void launch_kv_append_paged(const T* k_new, const T* v_new, const int* table, const int* lens, T* k_pool, T* v_pool,
                            int batch, int hkv, int dim, int page, int tbl_width, cudaStream_t stream);

// softmax(q k^T / sqrt(dim)) v over the first lens[b] rows (all t_seq when lens is null), for any
// GQA group hq / hkv: every query head of a kv head reads its key and value rows in the same pass.
// Single pass (scalar) for short caches, inside a capture that meets a new shape and when the
// workspace cannot be allocated; otherwise split over the sequence + reduce. The tensor-core
// kernel always takes split + reduce (one split for short caches): it reads a kv head's rows once
// for the whole group.
//
// Split rule. The split count and rows per split come from plan_decode_split: over the longest
// sequence when the host knows the lengths (`longest` >= 0: the staged flavours), over the cache
// capacity when they live on the device only (`longest` = -1: launch flavours and captures, whose
// graphs replay with new lengths). A split block whose first row is at or past its entry's length
// exits at once and writes nothing; the reduction merges only the splits that start before the
// length, in split order, so stale workspace contents are never read.
template <class T>
void launch_attention_decode(const T* q, const T* k, const T* v, const int* lens, T* out, int batch, int hq, int hkv,
                             int t_seq, int dim, cudaStream_t stream, int longest = -1);

// Paged form: always split + reduce; a new shape needs one call outside a capture first.
// The paged launcher's checks (capacity, shapes, page) in its order; returns the group.
int check_paged_decode(int batch, int hq, int hkv, int page, int tbl_width, int dim);

template <class T>
void launch_attention_decode_paged(const T* q, const T* k_pool, const T* v_pool, const int* table, const int* lens,
                                   T* out, int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                   cudaStream_t stream, int longest = -1);

// One split launch: the shapes, the row layout, the heads per pass and the sequence split.
struct DecodeSplitShape {
  int batch;
  int hq;
  int hkv;
  int dim;
  int group;
  DecodeLayout layout;
  DecodeHeadTile tile;
  DecodeSplitPlan plan;
  DecodeKernel kernel;  // scalar rows or tensor-core tiles (16-bit types only)
};

// Split-kernel enqueuers, one per element type (decode_split_*.cu; the tensor-core ones in
// decode_mma_*.cu for the 16-bit types).
template <class T>
void enqueue_attn_split(const DecodeSplitShape& s, const T* q, const T* k, const T* v, const int* lens, int t_seq,
                        float* ml, float* acc, cudaStream_t stream);
template <class T>
void enqueue_attn_split_paged(const DecodeSplitShape& s, const T* q, const T* k_pool, const T* v_pool,
                              const int* table, const int* lens, int page, int tbl_width, float* ml, float* acc,
                              cudaStream_t stream);

template <class T>
void enqueue_attn_split_mma(const DecodeSplitShape& s, const T* q, const T* k, const T* v, const int* lens, int t_seq,
                            float* ml, float* acc, cudaStream_t stream);
template <class T>
void enqueue_attn_split_mma_paged(const DecodeSplitShape& s, const T* q, const T* k_pool, const T* v_pool,
                                  const int* table, const int* lens, int page, int tbl_width, float* ml, float* acc,
                                  cudaStream_t stream);

}  // namespace kestrune
