#include "kernels/attention/attention_reference.h"

#include <cmath>
#include <math.h>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace kestrune {

float attention_scale(int dim) { return 1.0f / std::sqrt(static_cast<float>(dim)); }

namespace {

std::int64_t head_offset(int b, int hkv, int h) { return static_cast<std::int64_t>(b) * hkv + h; }

// Scratch space reused across the heads of one call.
struct Scratch {
  std::vector<float> scores;  // group x len: scores, then expf(s - M)
  std::vector<float> tile;    // dim x kRowBlock: a block of key rows, transposed
  std::vector<float> totals;  // group sums of the exponentials
};

// Key rows are scored kRowBlock at a time from a transposed tile, so the inner loop runs across
// rows (it vectorises) while every row's dot product is still summed in index order.
constexpr int kRowBlock = 16;
typedef float Vec4 __attribute__((vector_size(16)));  // lane-wise IEEE single-precision arithmetic

// One entry's kv head: the `group` query heads that share it, over `len` rows fetched by `row(r)`.
// The rows are visited once for all heads; every head keeps its own sums in the documented order.
template <class Row>
void attend_group(const float* q, float* out, int group, int dim, std::int64_t len, float scale, Row row,
                  Scratch& scratch) {
  std::memset(out, 0, sizeof(float) * group * dim);
  if (len <= 0) return;
  auto& scores = scratch.scores;
  auto& tile = scratch.tile;
  scores.resize(static_cast<std::size_t>(group) * len);
  tile.assign(static_cast<std::size_t>(dim) * kRowBlock, 0.0f);
  for (std::int64_t r0 = 0; r0 < len; r0 += kRowBlock) {
    const int n = static_cast<int>(std::min<std::int64_t>(kRowBlock, len - r0));
    for (int i = 0; i < n; ++i) {
      const float* k = row(r0 + i, false);
      for (int e = 0; e < dim; ++e) tile[e * kRowBlock + i] = k[e];
    }
    for (int g = 0; g < group; ++g) {
      // Lane i of the vectors is row r0 + i: each lane is its own index-order sum.
      Vec4 acc[kRowBlock / 4] = {};
      const float* qg = q + static_cast<std::int64_t>(g) * dim;
      for (int e = 0; e < dim; ++e) {
        const float qe = qg[e];
        const float* t = tile.data() + e * kRowBlock;
        for (int c = 0; c < kRowBlock / 4; ++c) {
          Vec4 kv;
          std::memcpy(&kv, t + 4 * c, sizeof kv);
          acc[c] += qe * kv;
        }
      }
      float dots[kRowBlock];
      std::memcpy(dots, acc, sizeof dots);
      for (int i = 0; i < n; ++i) scores[g * len + r0 + i] = dots[i] * scale;
    }
  }
  scratch.totals.assign(group, 0.0f);
  for (int g = 0; g < group; ++g) {
    float* s = scores.data() + g * len;
    float m = -std::numeric_limits<float>::infinity();
    for (std::int64_t r = 0; r < len; ++r) m = ::fmaxf(m, s[r]);
    float total = 0.0f;
    for (std::int64_t r = 0; r < len; ++r) {
      s[r] = ::expf(s[r] - m);
      total += s[r];
    }
    scratch.totals[g] = total;
  }
  // dim is a multiple of 4: four elements per step, each lane its own row-order sum.
  for (std::int64_t r = 0; r < len; ++r) {
    const float* __restrict v = row(r, true);
    for (int g = 0; g < group; ++g) {
      const float w = scores[g * len + r] / scratch.totals[g];
      float* __restrict o = out + static_cast<std::int64_t>(g) * dim;
      for (int e = 0; e < dim; e += 4) {
        Vec4 ov, vv;
        std::memcpy(&ov, o + e, sizeof ov);
        std::memcpy(&vv, v + e, sizeof vv);
        ov += w * vv;
        std::memcpy(o + e, &ov, sizeof ov);
      }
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
  Scratch scratch;
  for (int b = 0; b < batch; ++b)
    for (int j = 0; j < hkv; ++j) {
      const std::int64_t base = head_offset(b, hkv, j) * t_seq * dim;
      auto row = [&](std::int64_t r, bool value) { return (value ? v : k) + base + r * dim; };
      const std::int64_t first = (static_cast<std::int64_t>(b) * hq + static_cast<std::int64_t>(j) * group) * dim;
      attend_group(q + first, out + first, group, dim, lens ? lens[b] : t_seq, scale, row, scratch);
    }
}

void attention_decode_paged_reference(const float* q, const float* k_pool, const float* v_pool, const int* table,
                                      const int* lens, float* out, int batch, int hq, int hkv, int page,
                                      int tbl_width, int dim) {
  const int group = hq / hkv;
  const float scale = attention_scale(dim);
  const std::int64_t rows = static_cast<std::int64_t>(page) * tbl_width;
  Scratch scratch;
  for (int b = 0; b < batch; ++b)
    for (int j = 0; j < hkv; ++j) {
      const int* blocks = table + static_cast<std::int64_t>(b) * tbl_width;
      auto row = [&](std::int64_t r, bool value) {
        const std::int64_t slot = (static_cast<std::int64_t>(blocks[r / page]) * hkv + j) * page + r % page;
        return (value ? v_pool : k_pool) + slot * dim;
      };
      const std::int64_t first = (static_cast<std::int64_t>(b) * hq + static_cast<std::int64_t>(j) * group) * dim;
      attend_group(q + first, out + first, group, dim, lens ? lens[b] : rows, scale, row, scratch);
    }
}

}  // namespace kestrune
