// Host reference of rotary embedding: the rotation in double precision (pow, cos, sin of the C
// library), each result rounded to float once. Validates its sizes (std::invalid_argument) in a
// fixed order before writing anything.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune {

// theta^(-2j/dim) in double for each pair j of a row of `dim`.
std::vector<double> rope_frequencies(int dim, float theta);
// Rotates the pairs of one row of `dim` (dim / 2 pairs) at `position` into `dst` (which may be
// `row`); each result is rounded to float once.
void rope_rotate_row(bool neox, const float* row, float* dst, int dim, double position,
                     const std::vector<double>& freq);

// Rotates `q` (and `k` when not null, with the same positions) into q_out (k_out).
void rope_reference(bool neox, const float* q, std::int64_t q_size, const float* k, std::int64_t k_size,
                    float* q_out, float* k_out, int seq, int dim, float theta, int pos_offset);

}  // namespace kestrune
