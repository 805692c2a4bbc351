// Where the rows of a ragged or paged prefill come from, shared by the tiled and the tensor-core
// kernels. A key source turns a sequence index into its span (query rows, keys, the position of
// query 0) and a key index into the address of its key and value rows:
//   RaggedKeys: the sequence's own token-major k/v rows, query i sees keys 0 .. i (causal) or all;
//   PagedKeys:  rows 0 .. lens[s] - 1 of a paged cache, new token i at position lens[s] - n_new + i;
//   HeadMajorKeys: equal sequences of a head-major batch (attention_prefill).
// Each also places the query and output rows (token-major, or head-major).
// Device-held starts and lengths are clamped to the extents the launcher was given.
#pragma once

#include "device/device.h"

#include <cstdint>

#include "kernels/attention/prefill_varlen.h"

namespace kestrune {
namespace {

// One sequence as a block sees it: its query rows, how many keys exist, and the key position of
// query row 0 (a causal row i sees keys 0 .. first_pos + i).
struct SeqSpan {
  int first;      // first token row of q / out
  int n_queries;
  int n_keys;
  int first_pos;
};

// starts[s] .. starts[s + 1] clamped to [0, total]: a wrong device value cannot leave the arrays.
__device__ __forceinline__ void token_range(const int* starts, int s, int total, int& first, int& count) {
  const int b = min(max(__ldg(starts + s), 0), total);
  const int e = min(max(__ldg(starts + s + 1), b), total);
  first = b;
  count = e - b;
}

// The token-major offset of query (and output) row i of a span for head h.
template <class T>
__device__ __forceinline__ std::int64_t token_major_offset(const RaggedBatch<T>& batch, const SeqSpan& sp, int h,
                                                           int i) {
  return (static_cast<std::int64_t>(sp.first + i) * batch.hq + h) * batch.dim;
}

template <class T>
struct RaggedKeys {
  const T* k;
  const T* v;
  int hkv, dim;

  __device__ SeqSpan span(const RaggedBatch<T>& batch, int s) const {
    SeqSpan sp;
    token_range(batch.starts, s, batch.total_tokens, sp.first, sp.n_queries);
    sp.n_keys = sp.n_queries;
    sp.first_pos = 0;
    return sp;
  }
  __device__ std::int64_t query_offset(const RaggedBatch<T>& batch, const SeqSpan& sp, int, int h, int i) const {
    return token_major_offset(batch, sp, h, i);
  }
  __device__ std::int64_t row(const SeqSpan& sp, int, int kv_head, int j) const {
    return (static_cast<std::int64_t>(sp.first + j) * hkv + kv_head) * dim;
  }
  __device__ const T* key(const SeqSpan& sp, int s, int kv_head, int j) const { return k + row(sp, s, kv_head, j); }
  __device__ const T* value(const SeqSpan& sp, int s, int kv_head, int j) const { return v + row(sp, s, kv_head, j); }
};

template <class T>
struct PagedKeys {
  PagedCache<T> cache;
  int hkv, dim;

  __device__ SeqSpan span(const RaggedBatch<T>& batch, int s) const {
    SeqSpan sp;
    token_range(batch.starts, s, batch.total_tokens, sp.first, sp.n_queries);
    const int capacity = cache.tbl_width * cache.page;  // bounded by the launcher
    sp.n_keys = min(max(__ldg(cache.lens + s), 0), capacity);
    sp.first_pos = sp.n_keys - sp.n_queries;
    return sp;
  }
  __device__ std::int64_t query_offset(const RaggedBatch<T>& batch, const SeqSpan& sp, int, int h, int i) const {
    return token_major_offset(batch, sp, h, i);
  }
  // -1 for a row in a block outside the pool (it reads as zeros).
  __device__ std::int64_t row(const SeqSpan&, int s, int kv_head, int j) const {
    const int block = __ldg(cache.table + static_cast<std::int64_t>(s) * cache.tbl_width + j / cache.page);
    if (block < 0 || block >= cache.num_blocks) return -1;
    return ((static_cast<std::int64_t>(block) * hkv + kv_head) * cache.page + j % cache.page) * dim;
  }
  __device__ const T* key(const SeqSpan& sp, int s, int kv_head, int j) const {
    const std::int64_t r = row(sp, s, kv_head, j);
    return r < 0 ? nullptr : cache.k_pool + r;
  }
  __device__ const T* value(const SeqSpan& sp, int s, int kv_head, int j) const {
    const std::int64_t r = row(sp, s, kv_head, j);
    return r < 0 ? nullptr : cache.v_pool + r;
  }
};

// Head-major batches of equal sequences (attention_prefill): q, out [batch, hq, seq, dim], k, v
// [batch, hkv, seq, dim]; the batch's num_seqs is the entry count and total_tokens the rows per entry.
template <class T>
struct HeadMajorKeys {
  const T* k;
  const T* v;
  int hkv, dim;

  __device__ SeqSpan span(const RaggedBatch<T>& batch, int) const { return {0, batch.total_tokens, batch.total_tokens, 0}; }
  __device__ std::int64_t query_offset(const RaggedBatch<T>& batch, const SeqSpan&, int s, int h, int i) const {
    return ((static_cast<std::int64_t>(s) * batch.hq + h) * batch.total_tokens + i) * dim;
  }
  __device__ std::int64_t row(int seq, int s, int kv_head, int j) const {
    return ((static_cast<std::int64_t>(s) * hkv + kv_head) * seq + j) * dim;
  }
  __device__ const T* key(const SeqSpan& sp, int s, int kv_head, int j) const { return k + row(sp.n_keys, s, kv_head, j); }
  __device__ const T* value(const SeqSpan& sp, int s, int kv_head, int j) const {
    return v + row(sp.n_keys, s, kv_head, j);
  }
};

}  // namespace
}  // namespace kestrune
