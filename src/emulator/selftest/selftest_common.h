// Shared by the selftest files: argument conversion for the launchers and one registration
// function per file. Launchers take device addresses as Python ints, sizes and a stream handle.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "device/device.h"
#include "runtime/errors.h"

namespace kestrune::emu::selftest {

namespace py = pybind11;

template <class T>
inline T* dev(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

inline cudaStream_t stream_of(std::uint64_t handle) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(handle));
}

// An int n means (n, 1, 1); a sequence of up to three ints fills x, y, z.
inline dim3 to_dim3(const py::handle& obj) {
  if (py::isinstance<py::int_>(obj)) return dim3(obj.cast<unsigned>());
  py::sequence seq = obj.cast<py::sequence>();
  if (seq.size() < 1 || seq.size() > 3) throw py::value_error("expected 1 to 3 dimensions");
  unsigned d[3] = {1, 1, 1};
  for (std::size_t i = 0; i < seq.size(); ++i) d[i] = seq[i].cast<unsigned>();
  return dim3(d[0], d[1], d[2]);
}

inline std::uint64_t volume(dim3 d) { return static_cast<std::uint64_t>(d.x) * d.y * d.z; }

// Faults are left for the caller to read through the runtime's last error when check is false.
inline void finish_launch(const std::string& name, bool check) {
  if (check) cuda_check_launch(name + " kernel launch");
}

void register_basic(py::module_& s);
void register_block(py::module_& s);
void register_warp(py::module_& s);
void register_atomics(py::module_& s);
void register_faults(py::module_& s);
void register_mma_f16(py::module_& s);
void register_ldmatrix(py::module_& s);
void register_int8_ops(py::module_& s);
void register_traffic(py::module_& s);

}  // namespace kestrune::emu::selftest
