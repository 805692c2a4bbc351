// Block-wide behaviour: the built-in index variables for 1-D to 3-D shapes, shared-memory
// reductions and scans across many barriers, the voting barriers, and bitonic sorts in static
// and dynamic shared memory.
#include <algorithm>

#include "emulator/selftest/selftest_common.h"

namespace kestrune::emu::selftest {

namespace {

constexpr unsigned kMaxThreads = 1024;
constexpr unsigned kSortKeys = 1024;

__device__ __forceinline__ unsigned linear_thread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
__device__ __forceinline__ unsigned linear_block() {
  return blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
}
__device__ __forceinline__ unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }

// Twelve ints per thread: threadIdx, blockIdx, blockDim, gridDim, at the thread's linear position.
__global__ void index_map_kernel(unsigned* out) {
  unsigned* o = out + (static_cast<std::size_t>(linear_block()) * block_threads() + linear_thread()) * 12;
  const unsigned v[12] = {threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z,
                          blockDim.x,  blockDim.y,  blockDim.z,  gridDim.x,  gridDim.y,  gridDim.z};
  for (int k = 0; k < 12; ++k) o[k] = v[k];
}

// Each block reduces and scans its own segment of block_threads() ints: a tree reduction that
// folds a non-power-of-two size onto the next lower power, and a Hillis-Steele inclusive scan
// ping-ponging between two buffers with one barrier per step.
__global__ void block_scan_kernel(const int* in, int* scan, int* sums) {
  __shared__ int red[kMaxThreads];
  __shared__ int buf[2][kMaxThreads];
  const unsigned n = block_threads();
  const unsigned t = linear_thread();
  const std::size_t base = static_cast<std::size_t>(linear_block()) * n;
  const int v = in[base + t];
  red[t] = v;
  buf[0][t] = v;
  __syncthreads();
  unsigned p = 1;
  while (p < n) p <<= 1;
  for (unsigned s = p / 2; s > 0; s >>= 1) {
    if (t < s && t + s < n) red[t] += red[t + s];
    __syncthreads();
  }
  int src = 0;
  for (unsigned d = 1; d < n; d <<= 1) {
    buf[src ^ 1][t] = buf[src][t] + (t >= d ? buf[src][t - d] : 0);
    src ^= 1;
    __syncthreads();
  }
  scan[base + t] = buf[src][t];
  if (t == 0) sums[linear_block()] = red[0];
}

// Three ints per thread: what __syncthreads_count, _and and _or returned for predicate pred[t].
__global__ void barrier_vote_kernel(const int* pred, int* out) {
  const unsigned t = linear_thread();
  const int p = pred[t];
  const int count = __syncthreads_count(p);
  const int all = __syncthreads_and(p);
  const int any = __syncthreads_or(p);
  out[3 * t] = count;
  out[3 * t + 1] = all;
  out[3 * t + 2] = any;
}

// Ascending bitonic sort of n (a power of two) keys in shared memory by the whole block.
template <class T>
__device__ void bitonic_sort_shared(T* s, unsigned n) {
  for (unsigned k = 2; k <= n; k <<= 1) {
    for (unsigned j = k >> 1; j > 0; j >>= 1) {
      for (unsigned i = threadIdx.x; i < n; i += blockDim.x) {
        const unsigned partner = i ^ j;
        if (partner > i) {
          const bool ascending = (i & k) == 0;
          const T a = s[i];
          const T b = s[partner];
          if ((a > b) == ascending) {
            s[i] = b;
            s[partner] = a;
          }
        }
      }
      __syncthreads();
    }
  }
}

// One segment of kSortKeys keys per block.
__global__ void bitonic_sort_static_kernel(float* keys) {
  __shared__ float s[kSortKeys];
  float* segment = keys + static_cast<std::size_t>(blockIdx.x) * kSortKeys;
  for (unsigned i = threadIdx.x; i < kSortKeys; i += blockDim.x) s[i] = segment[i];
  __syncthreads();
  bitonic_sort_shared(s, kSortKeys);
  for (unsigned i = threadIdx.x; i < kSortKeys; i += blockDim.x) segment[i] = s[i];
}

__global__ void bitonic_sort_dynamic_kernel(float* keys, unsigned n) {
  KESTRUNE_DYNAMIC_SHARED(float, s);
  for (unsigned i = threadIdx.x; i < n; i += blockDim.x) s[i] = keys[i];
  __syncthreads();
  bitonic_sort_shared(s, n);
  for (unsigned i = threadIdx.x; i < n; i += blockDim.x) keys[i] = s[i];
}

bool power_of_two(unsigned long long n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

void register_block(py::module_& s) {
  s.def("index_map", [](std::uint64_t out, py::object grid, py::object block, std::uint64_t stream) {
    device::launch(index_map_kernel, to_dim3(grid), to_dim3(block), 0, stream_of(stream), dev<unsigned>(out));
    cuda_check_launch("index_map kernel launch");
  }, py::arg("out"), py::arg("grid"), py::arg("block"), py::arg("stream") = 0,
     "out: grid volume x block volume x 12 uint32 (threadIdx, blockIdx, blockDim, gridDim).");

  s.def("block_scan", [](std::uint64_t in, std::uint64_t scan, std::uint64_t sums, py::object grid, py::object block,
                         std::uint64_t stream) {
    device::launch(block_scan_kernel, to_dim3(grid), to_dim3(block), 0, stream_of(stream), dev<const int>(in),
                   dev<int>(scan), dev<int>(sums));
    cuda_check_launch("block_scan kernel launch");
  }, py::arg("x"), py::arg("scan"), py::arg("sums"), py::arg("grid"), py::arg("block"), py::arg("stream") = 0,
     "Per block: inclusive scan of its segment of int32 into scan, its total into sums[block].");

  s.def("barrier_vote", [](std::uint64_t pred, std::uint64_t out, py::object block, std::uint64_t stream) {
    device::launch(barrier_vote_kernel, dim3(1), to_dim3(block), 0, stream_of(stream), dev<const int>(pred),
                   dev<int>(out));
    cuda_check_launch("barrier_vote kernel launch");
  }, py::arg("pred"), py::arg("out"), py::arg("block"), py::arg("stream") = 0);

  s.def("sort_static", [](std::uint64_t keys, unsigned segments, unsigned threads, std::uint64_t stream) {
    device::launch(bitonic_sort_static_kernel, dim3(segments), dim3(threads), 0, stream_of(stream), dev<float>(keys));
    cuda_check_launch("bitonic_sort_static kernel launch");
  }, py::arg("keys"), py::arg("segments"), py::arg("threads") = 512, py::arg("stream") = 0,
     "Sorts each segment of 1024 float32 keys in place, one block per segment.");

  s.def("sort_dynamic", [](std::uint64_t keys, unsigned n, py::object shared_bytes, std::uint64_t stream) {
    if (!power_of_two(n)) throw py::value_error("n must be a power of two");
    const std::size_t bytes = shared_bytes.is_none() ? n * sizeof(float) : shared_bytes.cast<std::size_t>();
    if (bytes < n * sizeof(float)) throw py::value_error("shared_bytes must hold n keys");
    device::launch(bitonic_sort_dynamic_kernel, dim3(1), dim3(std::min(n, kMaxThreads)), bytes, stream_of(stream),
                   dev<float>(keys), n);
    cuda_check_launch("bitonic_sort_dynamic kernel launch");
  }, py::arg("keys"), py::arg("n"), py::arg("shared_bytes") = py::none(), py::arg("stream") = 0,
     "Sorts n float32 keys in one block's dynamic shared memory (shared_bytes, default 4 n).");

  s.def("set_sort_dynamic_limit", [](int bytes) {
    if (cudaFuncSetAttribute(reinterpret_cast<const void*>(&bitonic_sort_dynamic_kernel),
                             cudaFuncAttributeMaxDynamicSharedMemorySize, bytes) != cudaSuccess)
      cuda_fail("cudaFuncSetAttribute");
  }, py::arg("nbytes"), "The dynamic sort kernel's cudaFuncAttributeMaxDynamicSharedMemorySize.");
}

}  // namespace kestrune::emu::selftest
