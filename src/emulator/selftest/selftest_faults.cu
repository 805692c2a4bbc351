// Deliberately broken kernels: each breaks one rule of kernel code, and the tests check that the
// emulator reports it (kernel, source line, who waits where) instead of hanging, and that the
// device keeps working afterwards. The `// site:` tags let the tests find the reported lines.
// Also the out-of-bounds accesses that only the sanitizer build can see.
#include <map>

#include <pybind11/stl.h>

#include "emulator/selftest/selftest_common.h"

namespace kestrune::emu::selftest {

namespace {

// Odd threads return before the barrier that the even ones then wait at forever.
__global__ void early_exit_barrier_kernel() {
  if (threadIdx.x % 2 == 1) return;
  __syncthreads();  // site: early_exit_barrier
}

// The two halves of the block wait at different barriers.
__global__ void split_barrier_kernel() {
  if (threadIdx.x < 32) {
    __syncthreads();  // site: split_barrier_a
  } else {
    __syncthreads();  // site: split_barrier_b
  }
}

// Lanes 16..31 exit, yet the full-mask shuffle names them.
__global__ void exited_lane_shuffle_kernel() {
  __shared__ int sink[32];
  if (threadIdx.x >= 16) return;
  sink[threadIdx.x] = __shfl_sync(0xffffffffu, static_cast<int>(threadIdx.x), 0);  // site: exited_lane_shuffle
}

// Lane 0 calls a shuffle whose mask leaves it out.
__global__ void foreign_mask_shuffle_kernel() {
  __shared__ int sink[32];
  sink[threadIdx.x] = __shfl_sync(0xfffffffeu, static_cast<int>(threadIdx.x), 1);  // site: foreign_mask_shuffle
}

// A full-mask ballot in a block of 40 threads: warp 1 has only lanes 0..7.
__global__ void partial_warp_ballot_kernel() {
  __shared__ unsigned sink[40];
  sink[threadIdx.x] = __ballot_sync(0xffffffffu, threadIdx.x % 3 == 0);  // site: partial_warp_ballot
}

// One warp's halves meet at different collectives under the same mask.
__global__ void mixed_collectives_kernel() {
  __shared__ int sink[32];
  const int lane = static_cast<int>(threadIdx.x);
  if (lane < 16) {
    sink[lane] = __shfl_sync(0xffffffffu, lane, 0);  // site: mixed_shfl
  } else {
    sink[lane] = static_cast<int>(__ballot_sync(0xffffffffu, 1));  // site: mixed_ballot
  }
}

// Half the warp waits at the block barrier, the other half at a full-mask __syncwarp: neither
// can complete.
__global__ void barrier_syncwarp_deadlock_kernel() {
  if (threadIdx.x < 16) {
    __syncthreads();  // site: deadlock_barrier
  } else {
    __syncwarp();  // site: deadlock_syncwarp
  }
}

// Only the grid's last block traps, so the report comes from whichever worker ran it.
__global__ void trap_kernel() {
  if (blockIdx.x == gridDim.x - 1 && threadIdx.x == 5) __trap();  // site: trap
}

__global__ void device_assert_kernel() {
  KESTRUNE_DEVICE_ASSERT(threadIdx.x < 48);  // site: device_assert
}

// For the sanitizer build: one store just past the end of x (n floats).
__global__ void store_past_end_kernel(float* x, long long n) {
  if (threadIdx.x == 0) x[n] = 1.0f;
}

// For the sanitizer build: a read of a static shared array at a caller-chosen index.
__global__ void shared_index_kernel(int* out, int index) {
  __shared__ int s[64];
  s[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  if (threadIdx.x == 0) out[0] = s[index];  // site: shared_index
}

struct Fault {
  void (*kernel)();
  unsigned blocks;
  unsigned threads;
  const char* doc;
};

const std::map<std::string, Fault>& faults() {
  static const std::map<std::string, Fault> table = {
      {"early_exit_barrier", {early_exit_barrier_kernel, 1, 64, "odd threads return before __syncthreads"}},
      {"split_barrier", {split_barrier_kernel, 1, 64, "the two halves of the block at different __syncthreads"}},
      {"exited_lane_shuffle", {exited_lane_shuffle_kernel, 1, 32, "a full-mask shuffle after lanes 16..31 exited"}},
      {"foreign_mask_shuffle", {foreign_mask_shuffle_kernel, 1, 32, "lane 0 calls a shuffle whose mask leaves it out"}},
      {"partial_warp_ballot", {partial_warp_ballot_kernel, 1, 40, "a full-mask ballot in a 40-thread block"}},
      {"mixed_collectives", {mixed_collectives_kernel, 1, 32, "a shuffle and a ballot under one mask"}},
      {"barrier_syncwarp_deadlock",
       {barrier_syncwarp_deadlock_kernel, 1, 32, "half a warp at __syncthreads, half at __syncwarp"}},
      {"trap", {trap_kernel, 8, 64, "thread 5 of the last of 8 blocks executes __trap()"}},
      {"device_assert", {device_assert_kernel, 1, 64, "KESTRUNE_DEVICE_ASSERT(threadIdx.x < 48) in a 64-thread block"}},
  };
  return table;
}

}  // namespace

void register_faults(py::module_& s) {
  s.def("fault", [](const std::string& name, std::uint64_t stream, bool check) {
    auto it = faults().find(name);
    if (it == faults().end()) throw py::value_error("unknown fault " + name);
    device::launch(it->second.kernel, dim3(it->second.blocks), dim3(it->second.threads), 0, stream_of(stream));
    finish_launch(name, check);
  }, py::arg("name"), py::arg("stream") = 0, py::arg("check") = true,
     "Launches the named faulty kernel; with check, its fault raises RuntimeError.");
  s.def("fault_names", [] {
    std::map<std::string, std::string> out;
    for (const auto& [name, fault] : faults()) out[name] = fault.doc;
    return out;
  });

  s.def("store_past_end", [](std::uint64_t x, long long n, std::uint64_t stream) {
    device::launch(store_past_end_kernel, dim3(1), dim3(32), 0, stream_of(stream), dev<float>(x), n);
    cuda_check_launch("store_past_end kernel launch");
  }, py::arg("x"), py::arg("n"), py::arg("stream") = 0, "Stores x[n] of an n-float buffer.");
  s.def("shared_index", [](std::uint64_t out, int index, std::uint64_t stream) {
    device::launch(shared_index_kernel, dim3(1), dim3(64), 0, stream_of(stream), dev<int>(out), index);
    cuda_check_launch("shared_index kernel launch");
  }, py::arg("out"), py::arg("index"), py::arg("stream") = 0, "out[0] = s[index] of a 64-int static shared array.");
}

}  // namespace kestrune::emu::selftest
