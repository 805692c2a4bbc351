// Host references of the KV cache and decode attention family: the cpu flavour's results. They take
// arguments already validated by the caller. Decode attention per (entry, query head): scores
// s_r = (q . k_r) * (1 / sqrt(dim)) with each dot product summed in index order, M the running
// fmaxf from -inf, S = sum of expf(s_r - M) in row order, out = sum over rows of
// (expf(s_r - M) / S) * v_r in row order; an entry with no valid rows gives a zero row. dim is a
// multiple of 4 (checked by every caller).
#pragma once

#include <cstdint>

namespace kestrune {

// Row lens[b] of head h of entry b receives row (b, h) of k_new / v_new.
void kv_append_reference(const float* k_new, const float* v_new, const int* lens, float* k_cache, float* v_cache,
                         int batch, int hkv, int dim, int t_rows);
void kv_append_paged_reference(const float* k_new, const float* v_new, const int* table, const int* lens,
                               float* k_pool, float* v_pool, int batch, int hkv, int dim, int page, int tbl_width);

// out is [batch, hq, dim]; lens may be null (all t_seq rows valid).
void attention_decode_reference(const float* q, const float* k, const float* v, const int* lens, float* out,
                                int batch, int hq, int hkv, std::int64_t t_seq, int dim);
void attention_decode_paged_reference(const float* q, const float* k_pool, const float* v_pool, const int* table,
                                      const int* lens, float* out, int batch, int hq, int hkv, int page,
                                      int tbl_width, int dim);

// 1 / sqrt(dim): the correctly rounded reciprocal of the correctly rounded float square root.
float attention_scale(int dim);

}  // namespace kestrune
