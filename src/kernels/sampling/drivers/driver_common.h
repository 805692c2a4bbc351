// Host steps shared by the sampling drivers: clearing workspace words, presetting the token word,
// synchronising and reading results back, each failing with its driver's label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <cuda_runtime_api.h>

#include "kernels/selection/selection_state.h"

namespace kestrune::sampling {

[[noreturn]] inline void fail(const std::string& label) {
  throw std::runtime_error(label + cudaGetErrorString(cudaGetLastError()));
}

// Zeroes `bytes` of workspace on the stream ("workspace memset memset failed: <error>").
inline void clear_words(void* words, std::size_t bytes, cudaStream_t stream) {
  if (cudaMemsetAsync(words, 0, bytes, stream) != cudaSuccess) fail("workspace memset memset failed: ");
}

// The token word is preset to -1 on the stream, so a pass that draws nothing reads back -1.
inline void preset_token(std::int32_t* token, cudaStream_t stream) {
  static const std::int32_t none = -1;
  if (cudaMemcpyAsync(token, &none, sizeof none, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error("token preset upload failed");
  }
}

inline void upload_async(void* device, const void* host, std::size_t bytes, cudaStream_t stream,
                         const char* label) {
  if (bytes != 0 && cudaMemcpyAsync(device, host, bytes, cudaMemcpyHostToDevice, stream) != cudaSuccess) fail(label);
}

// Waits for the stream; `label` is followed by the CUDA error text.
inline void sync_stream(cudaStream_t stream, const char* label) {
  if (cudaStreamSynchronize(stream) != cudaSuccess) fail(label);
}

// Blocking device-to-host copy of results that the stream has finished; `label` is the whole
// message of a failure.
inline void read_back(void* host, const void* device, std::size_t bytes, const char* label) {
  if (cudaMemcpy(host, device, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(label);
  }
}

template <class T>
T read_back(const void* device, const char* label) {
  T value{};
  read_back(&value, device, sizeof value, label);
  return value;
}

}  // namespace kestrune::sampling
