// Host references of argmax, top-k and top-p: they define the results of the cpu flavour.
//
// argmax: the first index whose value is strictly greater than every earlier one (a NaN never
// replaces the best; a NaN at index 0 is never replaced). top-k: the literal repeated scan (each
// pick is the first untaken position, replaced by any later untaken value strictly greater), so
// values come in descending order with ties by ascending index, +0.0 and -0.0 tie, and a NaN is
// picked exactly when it is the first untaken position. The implementation reaches the same
// result with a partial sort instead of k scans. top-p: the top-k order of the whole row, summed
// in single precision until the sum reaches p.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune {

struct Selection {
  std::vector<float> values;
  std::vector<std::int64_t> indices;
};

std::int64_t argmax_reference(const float* x, std::int64_t n);
// `size`: elements available at x; rows of n.
std::vector<std::int64_t> argmax_batched_reference(const float* x, std::int64_t size, int rows, int n);
Selection topk_reference(const float* x, std::int64_t n, std::int64_t k);
// p is already in single precision.
Selection topp_reference(const float* x, std::int64_t n, float p);

}  // namespace kestrune
