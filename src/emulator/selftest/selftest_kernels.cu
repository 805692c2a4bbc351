// Entry point of `_testing.selftest` and the plain kernels the other tests lean on: a known-good
// kernel to show the device still works after a fault, a fill whose launch errors the caller may
// leave unchecked, and a clock spin for event timing.
#include <algorithm>

#include "emulator/selftest/selftest.h"
#include "emulator/selftest/selftest_common.h"

namespace kestrune::emu {

namespace selftest {

namespace {

__global__ void add_one_kernel(float* x, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) x[i] += 1.0f;
}

__global__ void fill_kernel(int* x, long long n, int value) {
  const long long threads = static_cast<long long>(blockDim.x) * blockDim.y * blockDim.z;
  const long long t = threadIdx.x + static_cast<long long>(blockDim.x) * (threadIdx.y + blockDim.y * threadIdx.z);
  for (long long i = blockIdx.x * threads + t; i < n; i += threads * gridDim.x) x[i] = value;
}

// One thread waits until the device clock has advanced by `ticks`.
__global__ void spin_kernel(long long ticks) {
  if (threadIdx.x != 0) return;
  const long long start = clock64();
  while (clock64() - start < ticks) {}
}

}  // namespace

void register_basic(py::module_& s) {
  s.def("add_one", [](std::uint64_t x, long long n, std::uint64_t stream) {
    const dim3 grid(static_cast<unsigned>((n + 255) / 256));
    device::launch(add_one_kernel, grid, dim3(256), 0, stream_of(stream), dev<float>(x), n);  // site: add_one_launch
    cuda_check_launch("add_one kernel launch");
  }, py::arg("x"), py::arg("n"), py::arg("stream") = 0);

  s.def("fill", [](std::uint64_t x, long long n, int value, py::object block, std::uint64_t stream, bool check) {
    const dim3 b = to_dim3(block);
    const std::uint64_t threads = std::max<std::uint64_t>(1, volume(b));
    const unsigned grid = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(
        1024, (static_cast<std::uint64_t>(n) + threads - 1) / threads)));
    device::launch(fill_kernel, dim3(grid), b, 0, stream_of(stream), dev<int>(x), n, value);  // site: fill_launch
    finish_launch("fill", check);
  }, py::arg("x"), py::arg("n"), py::arg("value"), py::arg("block") = 256, py::arg("stream") = 0,
     py::arg("check") = true);

  s.def("spin", [](long long ticks, std::uint64_t stream) {
    device::launch(spin_kernel, dim3(1), dim3(32), 0, stream_of(stream), ticks);
    cuda_check_launch("spin kernel launch");
  }, py::arg("ticks"), py::arg("stream") = 0, "Busy-waits `ticks` of clock64 (nanoseconds on the emulator).");
}

}  // namespace selftest

void register_selftests(pybind11::module_& testing) {
  pybind11::module_ s = testing.def_submodule("selftest", "Kernels that test the emulator itself");
  selftest::register_basic(s);
  selftest::register_block(s);
  selftest::register_warp(s);
  selftest::register_atomics(s);
  selftest::register_faults(s);
  selftest::register_mma_f16(s);
  selftest::register_ldmatrix(s);
  selftest::register_int8_ops(s);
  selftest::register_traffic(s);
}

}  // namespace kestrune::emu
