#include "runtime/device_buffer.h"

#include <cuda_runtime_api.h>

#include "runtime/errors.h"

namespace kestrune {

DeviceBuffer::DeviceBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  void* address = nullptr;
  if (cudaMalloc(&address, bytes) != cudaSuccess) cuda_fail("cudaMalloc failed");
  address_ = address;
  bytes_ = bytes;
}

void DeviceBuffer::release() noexcept {
  if (address_ != nullptr) (void)cudaFree(address_);
  address_ = nullptr;
  bytes_ = 0;
}

}  // namespace kestrune
