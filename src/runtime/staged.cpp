/*
 * Implements StagedCall's round trip, in which each requested buffer becomes a slot holding a
 * device buffer, an optional host source and an optional host sink. upload copies every source up,
 * and download_and_sync copies every sink back and then synchronises.
 */
#include "runtime/staged.h"

#include <cuda_runtime_api.h>

#include "runtime/errors.h"

namespace kestrune {

StagedCall::~StagedCall() {
  while (!slots_.empty()) slots_.pop_back();  // release in reverse order of allocation
}

void* StagedCall::add(std::size_t bytes, const void* source, void* sink) {
  slots_.push_back(Slot{DeviceBuffer(bytes), source, sink});
  return slots_.back().buffer.get();
}

void* StagedCall::input(const void* host, std::size_t bytes) { return add(bytes, host, nullptr); }
void* StagedCall::output(void* host, std::size_t bytes) { return add(bytes, nullptr, host); }
void* StagedCall::inout(void* host, std::size_t bytes) { return add(bytes, host, host); }
void* StagedCall::scratch(std::size_t bytes) { return add(bytes, nullptr, nullptr); }

void StagedCall::download(void* host, const void* device, std::size_t bytes) {
  // A zero-byte request returns before any CUDA call, so an empty result never reaches the device.
  if (bytes == 0) return;
  if (cudaMemcpy(host, device, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) cuda_fail("D2H copy failed");
}

void StagedCall::upload() {
  for (const Slot& s : slots_) {
    // Output and scratch slots have no source, and empty buffers are skipped.
    if (s.source == nullptr || s.buffer.bytes() == 0) continue;
    if (cudaMemcpy(s.buffer.get(), s.source, s.buffer.bytes(), cudaMemcpyHostToDevice) != cudaSuccess)
      cuda_fail("H2D copy failed");
  }
}

void StagedCall::download_and_sync(const std::string& sync_label) {
  for (const Slot& s : slots_) {
    // Only output and inout slots carry a sink; scratch contents stay on the device unless read
    // with download.
    if (s.sink != nullptr) download(s.sink, s.buffer.get(), s.buffer.bytes());
  }
  cuda_check_sync(sync_label);
}

}  // namespace kestrune
