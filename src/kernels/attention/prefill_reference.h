// Host reference of prefill attention: the cpu flavour's results. For every entry, query head and
// query row i in order it runs the decode reference's two-pass softmax over keys 0 .. n-1 (n = i + 1
// when causal, else seq): scores (q . k_j) * (1 / sqrt(dim)) with each dot product summed in index
// order, M the running fmaxf from -inf, S = sum of expf(s_j - M) in key order, and
// out = sum over keys of (expf(s_j - M) / S) * v_j in key order, all in float. The arguments are
// validated by the caller (dim a multiple of 4, hq a multiple of hkv).
#pragma once

#include <cstdint>

namespace kestrune {

// q, out: [batch, hq, seq, dim]; k, v: [batch, hkv, seq, dim].
void attention_prefill_reference(const float* q, const float* k, const float* v, float* out, int batch, int hq,
                                 int hkv, int seq, int dim, bool causal);

// Token-major sequences: q, out [total, hq, dim]; k, v [total, hkv, dim]; sequence s holds tokens
// starts[s] .. starts[s + 1] - 1 (validated: starts[0] == 0, non-decreasing). Row i of a sequence sees
// its keys 0 .. i when causal, all of them otherwise; the arithmetic is the one above.
void attention_prefill_ragged_reference(const float* q, const float* k, const float* v, float* out,
                                        const int* starts, int num_seqs, int hq, int hkv, int dim, bool causal);

// New tokens against a paged cache that already holds them: q, out [total_new, hq, dim] with sequence s's
// new tokens at q_starts[s] .. q_starts[s + 1] - 1; its keys and values are rows 0 .. lens[s] - 1 of the
// pool [num_blocks, hkv, page, dim] through table[s * tbl_width + row / page], slot row % page. New
// token i sits at position lens[s] - n_new + i and sees cache rows up to it. Validated by the caller:
// n_new <= lens[s] <= tbl_width * page and every used table entry a pool block.
void attention_prefill_paged_reference(const float* q, const float* k_pool, const float* v_pool, float* out,
                                       const int* q_starts, const int* table, const int* lens, int num_seqs, int hq,
                                       int hkv, int dim, int page, int tbl_width);

}  // namespace kestrune
