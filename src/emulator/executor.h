// Grid execution on the host: blocks are spread over a persistent pool of worker threads (the
// calling thread is one of them) and each block's threads run as fibers under a scheduler that
// turns barriers and warp collectives into rendezvous and reports every way they can go wrong.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <cuda_runtime_api.h>

namespace kestrune::emu {

struct KernelLaunch {
  const void* kernel = nullptr;
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes = 0;
  const char* file = "";  // where the host launched it
  int line = 0;
  std::function<void()> body;  // calls the kernel with its copied parameters
};

struct DeviceFault {
  cudaError_t code = cudaSuccess;
  std::string message;  // names the kernel, the block and the source line
  explicit operator bool() const { return code != cudaSuccess; }
};

// Runs every block of the grid to completion (or to the first fault) before returning.
DeviceFault execute_grid(const KernelLaunch& launch);

// Checks the launch configuration against the device limits; empty when it is acceptable.
DeviceFault check_configuration(const KernelLaunch& launch);

}  // namespace kestrune::emu
