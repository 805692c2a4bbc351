// Shape rules shared by the decode attention launchers and their Python flavours.
#pragma once

#include <cstdint>

namespace kestrune {

// Checks batch >= 0, heads >= 1, rows >= 0, dim >= 1, hq a multiple of hkv and dim a multiple of 4
// no larger than 512, in that order (std::invalid_argument). Returns the GQA group hq / hkv: query
// head h reads key/value head h / group.
int check_attention_shapes(std::int64_t batch, std::int64_t hq, std::int64_t hkv, std::int64_t rows,
                           std::int64_t dim);

}  // namespace kestrune
