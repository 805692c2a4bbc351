#include "module/arg_kinds.h"

#include <vector>

namespace kestrune {

std::uint64_t device_address(py::handle obj) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(obj.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

std::uint64_t optional_device_address(py::handle obj) {
  if (obj.is_none()) return 0;
  if (PyLong_Check(obj.ptr())) return device_address(obj);
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(obj.ptr()));
  if (!as_int) throw py::error_already_set();
  return device_address(as_int);
}

FloatArray empty_like(const py::array& like) {
  std::vector<py::ssize_t> shape(like.shape(), like.shape() + like.ndim());
  return FloatArray(shape);
}

}  // namespace kestrune
