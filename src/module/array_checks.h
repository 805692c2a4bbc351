// Argument checks shared by the batched sampling and penalty operations. Each raises
// std::invalid_argument (ValueError) with a fixed message, in the documented order.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/numpy.h>

namespace kestrune {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using Int32Array = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using Int64Array = pybind11::array_t<std::int64_t, pybind11::array::c_style>;
using Int8Array = pybind11::array_t<std::int8_t, pybind11::array::c_style>;

// logits is [rows, n], rows >= 0, n > 0.
void check_logits_matrix(const FloatArray& logits, int rows, int n);
// One seed per row (the array's rank is not checked).
void check_seeds(const Int64Array& seeds, int rows);
// 0 < value <= 1; NaN fails. The message starts with the parameter name.
void check_unit_interval(const std::string& name, double value);
// Row r owns ids[offsets[r] .. offsets[r+1]); every id is in [0, vocab).
void check_ragged_ids(const Int64Array& ids, const Int64Array& offsets, int rows, int vocab,
                      const std::string& name);

}  // namespace kestrune
