#include "kernels/attention/attention_reference.h"

#include <cmath>
#include <math.h>
#include <cstring>
#include <limits>
#include <vector>

namespace kestrune {

float attention_scale(int dim) { return 1.0f / std::sqrt(static_cast<float>(dim)); }

namespace {

std::int64_t head_offset(int b, int hkv, int h) { return static_cast<std::int64_t>(b) * hkv + h; }

// One entry's kv head: the `group` query heads that share it, over `len` rows fetched by `row(r)`.
// The rows are visited once for all heads; every head keeps its own index-order sums.
template <class Row>
void attend_group(const float* q, float* out, int group, int dim, std::int64_t len, float scale, Row row,
                  std::vector<float>& scores) {
  std::memset(out, 0, sizeof(float) * group * dim);
  if (len <= 0) return;
  scores.assign(static_cast<std::size_t>(group) * len, 0.0f);
  std::vector<float> dots(group);
  for (std::int64_t r = 0; r < len; ++r) {
    const float* k = row(r, false);
    for (int g = 0; g < group; ++g) dots[g] = 0.0f;
    for (int e = 0; e < dim; ++e)
      for (int g = 0; g < group; ++g) dots[g] += q[g * dim + e] * k[e];
    for (int g = 0; g < group; ++g) scores[g * len + r] = dots[g] * scale;
  }
  for (int g = 0; g < group; ++g) {
    float* s = scores.data() + g * len;
    float m = -std::numeric_limits<float>::infinity();
    for (std::int64_t r = 0; r < len; ++r) m = ::fmaxf(m, s[r]);
    float total = 0.0f;
    for (std::int64_t r = 0; r < len; ++r) total += ::expf(s[r] - m);
    for (std::int64_t r = 0; r < len; ++r) s[r] = ::expf(s[r] - m) / total;  // weight of row r
  }
  for (std::int64_t r = 0; r < len; ++r) {
    const float* v = row(r, true);
    for (int g = 0; g < group; ++g) {
      const float w = scores[g * len + r];
      float* o = out + g * dim;
      for (int e = 0; e < dim; ++e) o[e] += w * v[e];
    }
  }
}

}  // namespace

void kv_append_reference(const float* k_new, const float* v_new, const int* lens, float* k_cache, float* v_cache,
                         int batch, int hkv, int dim, int t_rows) {
  if (dim <= 0) return;
  for (int b = 0; b < batch; ++b)
    for (int h = 0; h < hkv; ++h) {
      const std::int64_t dst = (head_offset(b, hkv, h) * t_rows + lens[b]) * dim;
      const std::int64_t src = head_offset(b, hkv, h) * dim;
      std::memcpy(k_cache + dst, k_new + src, sizeof(float) * dim);
      std::memcpy(v_cache + dst, v_new + src, sizeof(float) * dim);
    }
}

void kv_append_paged_reference(const float* k_new, const float* v_new, const int* table, const int* lens,
                               float* k_pool, float* v_pool, int batch, int hkv, int dim, int page, int tbl_width) {
  if (dim <= 0) return;
  for (int b = 0; b < batch; ++b) {
    const int pos = lens[b];
    const int block = table[static_cast<std::int64_t>(b) * tbl_width + pos / page];
    for (int h = 0; h < hkv; ++h) {
      const std::int64_t dst = ((static_cast<std::int64_t>(block) * hkv + h) * page + pos % page) * dim;
      const std::int64_t src = head_offset(b, hkv, h) * dim;
      std::memcpy(k_pool + dst, k_new + src, sizeof(float) * dim);
      std::memcpy(v_pool + dst, v_new + src, sizeof(float) * dim);
    }
  }
}

void attention_decode_reference(const float* q, const float* k, const float* v, const int* lens, float* out,
                                int batch, int hq, int hkv, std::int64_t t_seq, int dim) {
  const int group = hq / hkv;
  const float scale = attention_scale(dim);
  std::vector<float> scores;
  for (int b = 0; b < batch; ++b)
    for (int j = 0; j < hkv; ++j) {
      const std::int64_t base = head_offset(b, hkv, j) * t_seq * dim;
      auto row = [&](std::int64_t r, bool value) { return (value ? v : k) + base + r * dim; };
      const std::int64_t first = (static_cast<std::int64_t>(b) * hq + static_cast<std::int64_t>(j) * group) * dim;
      attend_group(q + first, out + first, group, dim, lens ? lens[b] : t_seq, scale, row, scores);
    }
}

void attention_decode_paged_reference(const float* q, const float* k_pool, const float* v_pool, const int* table,
                                      const int* lens, float* out, int batch, int hq, int hkv, int page,
                                      int tbl_width, int dim) {
  const int group = hq / hkv;
  const float scale = attention_scale(dim);
  const std::int64_t rows = static_cast<std::int64_t>(page) * tbl_width;
  std::vector<float> scores;
  for (int b = 0; b < batch; ++b)
    for (int j = 0; j < hkv; ++j) {
      const int* blocks = table + static_cast<std::int64_t>(b) * tbl_width;
      auto row = [&](std::int64_t r, bool value) {
        const std::int64_t slot = (static_cast<std::int64_t>(blocks[r / page]) * hkv + j) * page + r % page;
        return (value ? v_pool : k_pool) + slot * dim;
      };
      const std::int64_t first = (static_cast<std::int64_t>(b) * hq + static_cast<std::int64_t>(j) * group) * dim;
      attend_group(q + first, out + first, group, dim, lens ? lens[b] : rows, scale, row, scores);
    }
}

}  // namespace kestrune
