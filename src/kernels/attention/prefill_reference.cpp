#include "kernels/attention/prefill_reference.h"

#include <math.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/attention/attention_reference.h"

namespace kestrune {
namespace {

// Query rows are handled kRows at a time so that every key and value load serves several rows.
// Scores are formed from a transposed copy of the kv head's keys, kKeys rows per step, so the
// inner loop runs across keys (one vector lane per key) while each lane is still its own
// index-order sum. Every lane does exactly the scalar IEEE operations of the written formula
// (no contraction), so the vector width changes speed only, never a bit of the result.
constexpr int kRows = 6;
constexpr int kKeys = 16;
typedef float V8 __attribute__((vector_size(32)));
typedef float V4 __attribute__((vector_size(16)));

#define KESTRUNE_INLINE inline __attribute__((always_inline))

template <class V>
KESTRUNE_INLINE V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
KESTRUNE_INLINE void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

struct RowBlock {
  const float* q[kRows];  // query rows (rows past the block repeat its first row)
  float* out[kRows];
  int n[kRows];           // visible keys of each row
  int rows;               // real rows in the block
  int n_min, n_max;
};

// scores[r][j] = (q_r . k_j) * scale for j < n_max (padded to kKeys), index-order sums.
KESTRUNE_INLINE void score_block(const RowBlock& blk, const float* kt, std::int64_t kt_ld, int dim, float scale,
                                 float* scores, std::int64_t s_ld) {
  for (int j0 = 0; j0 < blk.n_max; j0 += kKeys) {
    V8 acc[kRows][2] = {};
    const float* col = kt + j0;
    for (int e = 0; e < dim; ++e) {
      const V8 k0 = load<V8>(col + e * kt_ld);
      const V8 k1 = load<V8>(col + e * kt_ld + 8);
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) {
        const float qe = blk.q[r][e];
        acc[r][0] += qe * k0;
        acc[r][1] += qe * k1;
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      store(scores + r * s_ld + j0, acc[r][0] * scale);
      store(scores + r * s_ld + j0 + 8, acc[r][1] * scale);
    }
  }
}

// Turns row r's scores into the weights expf(s_j - M) / S.
KESTRUNE_INLINE void softmax_row(float* s, int n) {
  float m = -std::numeric_limits<float>::infinity();
  for (int j = 0; j < n; ++j) m = s[j] > m ? s[j] : m;  // fmaxf: a NaN score never becomes the maximum
  float total = 0.0f;
  for (int j = 0; j < n; ++j) {
    s[j] = ::expf(s[j] - m);
    total += s[j];
  }
  for (int j = 0; j < n; ++j) s[j] = s[j] / total;
}

// out_r[e0 .. e0 + W) = sum over j < n_r of w_r[j] * v_j[e0 .. e0 + W), in key order.
template <class V, int C>
KESTRUNE_INLINE void weigh_values(const RowBlock& blk, const float* scores, std::int64_t s_ld, const float* v,
                                  std::int64_t v_ld, int e0) {
  constexpr int W = static_cast<int>(sizeof(V) / sizeof(float));
  V acc[kRows][C] = {};
  int j = 0;
  for (; j < blk.n_min; ++j) {
    const float* row = v + j * v_ld + e0;
    V vv[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) vv[c] = load<V>(row + c * W);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      const float w = scores[r * s_ld + j];
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) acc[r][c] += w * vv[c];
    }
  }
  for (int r = 0; r < blk.rows; ++r) {
    for (int jr = j; jr < blk.n[r]; ++jr) {
      const float* row = v + jr * v_ld + e0;
      const float w = scores[r * s_ld + jr];
      for (int c = 0; c < C; ++c) acc[r][c] += w * load<V>(row + c * W);
    }
    for (int c = 0; c < C; ++c) store(blk.out[r] + e0 + c * W, acc[r][c]);
  }
}

// One block of query rows against its kv head: scores, softmax, weighted values. Compiled for
// AVX2 and for the baseline; the loader picks the one the processor supports.
__attribute__((target_clones("avx2", "default"))) void attend_rows(const RowBlock& blk, const float* kt,
                                                                   std::int64_t kt_ld, const float* v,
                                                                   std::int64_t v_ld, int dim, float scale,
                                                                   float* scores) {
  const std::int64_t s_ld = kt_ld;
  score_block(blk, kt, kt_ld, dim, scale, scores, s_ld);
  for (int r = 0; r < blk.rows; ++r) softmax_row(scores + r * s_ld, blk.n[r]);
  int e0 = 0;
  for (; e0 + 16 <= dim; e0 += 16) weigh_values<V8, 2>(blk, scores, s_ld, v, v_ld, e0);
  for (; e0 < dim; e0 += 4) weigh_values<V4, 1>(blk, scores, s_ld, v, v_ld, e0);
}

// One kv head's keys, transposed and zero padded to whole key steps (the layout score_block reads),
// gathered once per (sequence, kv head) from any source layout; values are read in place through a
// row stride, or gathered into contiguous rows when they are scattered (a paged pool).
class GatheredHead {
 public:
  GatheredHead(int max_keys, int dim, bool gathers_values)
      : padded_((static_cast<std::int64_t>(max_keys) + kKeys - 1) / kKeys * kKeys), dim_(dim),
        kt_(static_cast<std::size_t>(padded_ * dim), 0.0f),
        v_(gathers_values ? static_cast<std::size_t>(max_keys) * static_cast<std::size_t>(dim) : 0),
        scores_(static_cast<std::size_t>(padded_ * kRows), 0.0f) {}

  // Keys 0 .. n - 1; row_of(j) returns the offset of key row j in k.
  template <class RowOf>
  void gather_keys(const float* k, int n, RowOf row_of) {
    n_ = n;
    for (int r = 0; r < n; ++r) {
      const float* row = k + row_of(r);
      for (int e = 0; e < dim_; ++e) kt_[e * padded_ + r] = row[e];
    }
    // Keys past n inside the last step are scored but never weighed: zeros keep those scores finite.
    const std::int64_t step_end = std::min<std::int64_t>(padded_, (static_cast<std::int64_t>(n) + kKeys - 1) / kKeys * kKeys);
    for (int e = 0; e < dim_; ++e)
      for (std::int64_t r = n; r < step_end; ++r) kt_[e * padded_ + r] = 0.0f;
  }

  // Values 0 .. n - 1 copied to contiguous rows; returns them.
  template <class RowOf>
  const float* gather_values(const float* v, int n, RowOf row_of) {
    for (int r = 0; r < n; ++r)
      std::memcpy(v_.data() + static_cast<std::int64_t>(r) * dim_, v + row_of(r), sizeof(float) * dim_);
    return v_.data();
  }

  // Query rows 0 .. rows - 1 at q + i * q_ld (results at out + i * q_ld) against value rows at
  // v + j * v_ld; row i sees keys 0 .. first_pos + i when causal, else all gathered keys.
  void attend(const float* q, float* out, std::int64_t q_ld, int rows, int first_pos, bool causal, const float* v,
              std::int64_t v_ld, float scale) {
    for (int i0 = 0; i0 < rows; i0 += kRows) {
      RowBlock blk;
      blk.rows = std::min(kRows, rows - i0);
      for (int r = 0; r < kRows; ++r) {
        const int i = i0 + (r < blk.rows ? r : 0);
        blk.q[r] = q + static_cast<std::int64_t>(i) * q_ld;
        blk.out[r] = out + static_cast<std::int64_t>(i) * q_ld;
        blk.n[r] = causal ? first_pos + i + 1 : n_;
      }
      blk.n_min = *std::min_element(blk.n, blk.n + blk.rows);
      blk.n_max = *std::max_element(blk.n, blk.n + blk.rows);
      attend_rows(blk, kt_.data(), padded_, v, v_ld, dim_, scale, scores_.data());
    }
  }

 private:
  std::int64_t padded_;
  int dim_;
  int n_ = 0;
  std::vector<float> kt_;
  std::vector<float> v_;
  std::vector<float> scores_;
};

int longest_sequence(const int* starts, int num_seqs) {
  int longest = 0;
  for (int s = 0; s < num_seqs; ++s) longest = std::max(longest, starts[s + 1] - starts[s]);
  return longest;
}

}  // namespace

void attention_prefill_reference(const float* q, const float* k, const float* v, float* out, int batch, int hq,
                                 int hkv, int seq, int dim, bool causal) {
  if (batch <= 0 || seq <= 0) return;
  const int group = hq / hkv;
  const float scale = attention_scale(dim);
  const std::int64_t head = static_cast<std::int64_t>(seq) * dim;
  GatheredHead gathered(seq, dim, false);
  for (int b = 0; b < batch; ++b)
    for (int j = 0; j < hkv; ++j) {
      const std::int64_t kv = (static_cast<std::int64_t>(b) * hkv + j) * head;
      gathered.gather_keys(k + kv, seq, [dim](int r) { return static_cast<std::int64_t>(r) * dim; });
      for (int g = 0; g < group; ++g) {
        const std::int64_t qh = (static_cast<std::int64_t>(b) * hq + static_cast<std::int64_t>(j) * group + g) * head;
        gathered.attend(q + qh, out + qh, dim, seq, 0, causal, v + kv, dim, scale);
      }
    }
}

void attention_prefill_ragged_reference(const float* q, const float* k, const float* v, float* out,
                                        const int* starts, int num_seqs, int hq, int hkv, int dim, bool causal) {
  const int longest = longest_sequence(starts, num_seqs);
  if (longest == 0 || hq <= 0) return;
  const int group = hq / hkv;
  const float scale = attention_scale(dim);
  const std::int64_t q_ld = static_cast<std::int64_t>(hq) * dim;
  const std::int64_t kv_ld = static_cast<std::int64_t>(hkv) * dim;
  // Token-major value rows are hkv * dim apart (often a multiple of 4 KiB, where strided reads
  // collide in the cache): they are gathered into contiguous rows like the keys.
  GatheredHead gathered(longest, dim, true);
  for (int s = 0; s < num_seqs; ++s) {
    const int n = starts[s + 1] - starts[s];
    if (n == 0) continue;
    for (int j = 0; j < hkv; ++j) {
      const std::int64_t kv0 = static_cast<std::int64_t>(starts[s]) * kv_ld + static_cast<std::int64_t>(j) * dim;
      const auto row_of = [kv_ld](int r) { return r * kv_ld; };
      gathered.gather_keys(k + kv0, n, row_of);
      const float* values = gathered.gather_values(v + kv0, n, row_of);
      for (int g = 0; g < group; ++g) {
        const std::int64_t q0 = static_cast<std::int64_t>(starts[s]) * q_ld +
                                (static_cast<std::int64_t>(j) * group + g) * dim;
        gathered.attend(q + q0, out + q0, q_ld, n, 0, causal, values, dim, scale);
      }
    }
  }
}

void attention_prefill_paged_reference(const float* q, const float* k_pool, const float* v_pool, float* out,
                                       const int* q_starts, const int* table, const int* lens, int num_seqs, int hq,
                                       int hkv, int dim, int page, int tbl_width) {
  int longest = 0;
  for (int s = 0; s < num_seqs; ++s) longest = std::max(longest, lens[s]);
  if (longest_sequence(q_starts, num_seqs) == 0 || hq <= 0) return;
  const int group = hq / hkv;
  const float scale = attention_scale(dim);
  const std::int64_t q_ld = static_cast<std::int64_t>(hq) * dim;
  GatheredHead gathered(longest, dim, true);
  for (int s = 0; s < num_seqs; ++s) {
    const int n_new = q_starts[s + 1] - q_starts[s];
    if (n_new == 0) continue;
    const int* blocks = table + static_cast<std::int64_t>(s) * tbl_width;
    for (int j = 0; j < hkv; ++j) {
      const auto row_of = [=](int r) {
        return ((static_cast<std::int64_t>(blocks[r / page]) * hkv + j) * page + r % page) * dim;
      };
      gathered.gather_keys(k_pool, lens[s], row_of);
      const float* values = gathered.gather_values(v_pool, lens[s], row_of);
      for (int g = 0; g < group; ++g) {
        const std::int64_t q0 = static_cast<std::int64_t>(q_starts[s]) * q_ld +
                                (static_cast<std::int64_t>(j) * group + g) * dim;
        gathered.attend(q + q0, out + q0, q_ld, n_new, lens[s] - n_new, true, values, dim, scale);
      }
    }
  }
}

}  // namespace kestrune
