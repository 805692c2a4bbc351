// Argument kinds shared by every registration file: array kinds, device addresses and streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/array_checks.h"

namespace kestrune {

namespace py = pybind11;

// A device address parameter: a Python int or any other integer object (one with __index__,
// such as numpy's integers). bool, float and str do not convert, so pybind11 raises its TypeError
// before anything runs. The value is read with CPython's unsigned 64-bit conversion: a negative
// or too-large value raises OverflowError.
struct DeviceAddress {
  py::object value;
};

// A device address from a Python integer (OverflowError when negative or too large).
std::uint64_t device_address(py::handle obj);
// None gives the null address; anything else converts as a DeviceAddress does (an integer or an
// __index__ object), and bool, float, str and the rest raise TypeError.
std::uint64_t optional_device_address(py::handle obj);

template <class T = void>
inline T* device_ptr(py::handle obj) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(device_address(obj)));
}
template <class T = void>
inline T* device_ptr(const DeviceAddress& a) {
  return device_ptr<T>(a.value);
}
template <class T = void>
inline T* optional_device_ptr(py::handle obj) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(optional_device_address(obj)));
}

// An address that the call will dereference: 0 raises ValueError "<name> must not be a null
// device address"; an address that is not a multiple of `alignment` bytes raises ValueError
// "<name> must be <alignment>-byte aligned" (vector loads fault on a misaligned address).
void require_address(const void* p, const char* name, std::size_t alignment = 1);
struct NamedAddress {
  const void* address;
  const char* name;
};
inline void require_addresses(std::initializer_list<NamedAddress> addresses) {
  for (const NamedAddress& a : addresses) require_address(a.address, a.name);
}

inline cudaStream_t as_stream(std::uint64_t handle) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(handle));
}

// An integer index array (lens, block tables): integer arrays whose values fit int32, and float
// arrays holding only integral values, convert as numpy converts them; a value that is not an
// integer or does not fit raises ValueError ("<name> entries must be integers that fit in 32
// bits") instead of becoming a different index.
Int32Array int32_index_array(py::handle obj, const char* name);

// A new C-contiguous float32 array with `like`'s shape.
FloatArray empty_like(const py::array& like);

}  // namespace kestrune

namespace pybind11::detail {

template <>
struct type_caster<kestrune::DeviceAddress> {
  PYBIND11_TYPE_CASTER(kestrune::DeviceAddress, const_name("int"));

  bool load(handle src, bool) {
    PyObject* o = src.ptr();
    if (o == nullptr || PyBool_Check(o) || PyFloat_Check(o) || !PyIndex_Check(o)) return false;
    object index = reinterpret_steal<object>(PyNumber_Index(o));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    value.value = std::move(index);
    return true;
  }

  static handle cast(const kestrune::DeviceAddress& a, return_value_policy, handle) {
    return a.value.inc_ref();
  }
};

}  // namespace pybind11::detail
