#include "runtime/errors.h"

#include <stdexcept>

#include <cuda_runtime_api.h>

namespace kestrune {

namespace {
[[noreturn]] void raise_with(const std::string& prefix, cudaError_t err) {
  throw std::runtime_error(prefix + cudaGetErrorString(err));
}
}  // namespace

void cuda_fail(const std::string& label) { raise_with(label + ": ", cudaGetLastError()); }

void cuda_check_launch(const std::string& label) {
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) raise_with(label + ": ", err);
}

void cuda_check_sync(const std::string& label) {
  if (cudaDeviceSynchronize() == cudaSuccess) return;
  raise_with(label + " failed: ", cudaGetLastError());
}

}  // namespace kestrune
