// Argument kinds shared by every registration file: array kinds, device addresses and streams.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "runtime/validators.h"

namespace kestrune {

namespace py = pybind11;

// A device address from a Python int (CPython's unsigned 64-bit conversion: a negative or
// too-large value raises OverflowError before anything is launched).
std::uint64_t device_address(py::handle obj);
// None gives the null address; a non-int goes through int(obj) first.
std::uint64_t optional_device_address(py::handle obj);

template <class T = void>
inline T* device_ptr(py::handle obj) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(device_address(obj)));
}
template <class T = void>
inline T* optional_device_ptr(py::handle obj) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(optional_device_address(obj)));
}

inline cudaStream_t as_stream(std::uint64_t handle) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(handle));
}

// A new C-contiguous float32 array with `like`'s shape.
FloatArray empty_like(const py::array& like);

}  // namespace kestrune
