// Small kernels that exercise the emulated device itself (barriers, warp collectives, atomics,
// shared memory, fault reports), bound into `_kestrune._testing.selftest`.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrune::emu {

void register_selftests(pybind11::module_& testing);

}  // namespace kestrune::emu
