// Index arrays of the gather-style operations (positions, token ids): host arrays must be int32 or
// int64 exactly (no float or unsigned conversion that could change an index); launch flavours name
// the element type of their device array with a string.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "runtime/index_type.h"

namespace kestrune {

// A 1-D int32 or int64 host array, C-contiguous, with its element type.
struct HostIndexArray {
  pybind11::array values;
  IndexType type;

  std::int64_t size() const { return values.size(); }
  // The entries widened to int64.
  std::vector<std::int64_t> widened() const {
    std::vector<std::int64_t> out(static_cast<std::size_t>(values.size()));
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = type == IndexType::int32 ? static_cast<const std::int32_t*>(values.data())[i]
                                        : static_cast<const std::int64_t*>(values.data())[i];
    return out;
  }
};

// "<name> must be a 1-D int32 or int64 array" for anything else.
inline HostIndexArray host_index_array(const pybind11::array& a, const std::string& name) {
  namespace py = pybind11;
  const std::string message = name + " must be a 1-D int32 or int64 array";
  if (a.ndim() != 1) throw std::invalid_argument(message);
  if (a.dtype().equal(py::dtype::of<std::int32_t>()))
    return {py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(a), IndexType::int32};
  if (a.dtype().equal(py::dtype::of<std::int64_t>()))
    return {py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a), IndexType::int64};
  throw std::invalid_argument(message);
}

// "int32" or "int64"; anything else is "<parameter> must be 'int32' or 'int64'".
inline IndexType index_type(const std::string& dtype, const char* parameter) {
  if (dtype == "int32") return IndexType::int32;
  if (dtype == "int64") return IndexType::int64;
  throw std::invalid_argument(std::string(parameter) + " must be 'int32' or 'int64'");
}

}  // namespace kestrune
