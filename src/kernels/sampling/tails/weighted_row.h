// A row in sampling order with its weights, as the references of the mass-filter samplers and
// mirostat use it: order o_j, scaled scores v, vmax = v[o_0] and e_j = expf(v[o_j] - vmax).
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune::sampling {

struct WeightedRow {
  std::vector<float> v;             // scaled scores by token index
  std::vector<std::int64_t> order;  // token of each position
  std::vector<float> e;             // weight of each position
  float vmax;
};

WeightedRow weighted_row(const float* x, std::int64_t n, float t);

// The seeded draw over positions [first, end) whose weights sum to `mass`: the first position
// whose running sum (from `first`) reaches u * mass, else end - 1. Returns its token.
std::int64_t draw_run(const WeightedRow& row, std::int64_t first, std::int64_t end, float mass, std::uint64_t seed);

}  // namespace kestrune::sampling
