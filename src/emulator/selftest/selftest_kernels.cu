#include "device/device.h"
#include "emulator/selftest/selftest.h"
#include "runtime/errors.h"

namespace kestrune::emu {

namespace {

__global__ void add_one_kernel(float* x, long long n) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) x[i] += 1.0f;
}

}  // namespace

void register_selftests(pybind11::module_& testing) {
  pybind11::module_ s = testing.def_submodule("selftest", "Kernels that test the emulator itself");
  s.def("add_one", [](std::uint64_t x, long long n, std::uint64_t stream) {
    device::launch(add_one_kernel, dim3(static_cast<unsigned>((n + 255) / 256)), dim3(256), 0,
                   reinterpret_cast<cudaStream_t>(stream), reinterpret_cast<float*>(x), n);
    cuda_check_launch("add_one kernel launch");
  }, pybind11::arg("x"), pybind11::arg("n"), pybind11::arg("stream") = 0);
}

}  // namespace kestrune::emu
