// Atomics from many blocks at once (the emulator spreads blocks over worker threads, so these
// really race), and the last-block ticket pattern for a grid-wide sum in one launch.
#include "emulator/selftest/selftest_common.h"

namespace kestrune::emu::selftest {

namespace {

// A float maximum through the integer compare-and-swap loop kernels use for it.
__device__ __forceinline__ void atomic_max_float(float* address, float value) {
  int* bits = reinterpret_cast<int*>(address);
  int old = *bits;
  while (__int_as_float(old) < value) {
    const int assumed = old;
    old = atomicCAS(bits, assumed, __float_as_int(value));
    if (old == assumed) break;
  }
}

// Every thread i < n folds x[i] into the slots below; the host sets their identities first.
//   ints:   0 add, 1 max, 2 min, 3 ticket counter, 4 CAS claim (-1 = free), 5 claim winners, 6 sub
//   uints:  0 max, 1 min, 2 xor, 3 and, 4 atomicInc wrapping at 99 (counts modulo 100)
//   ulls:   0 add
//   floats: 0 add (exact: multiples of 0.5 well below 2^24), 1 max through CAS
// tickets[i] receives thread i's ticket: the counter's value before its increment.
__global__ void atomics_kernel(const int* x, long long n, int* ints, unsigned* uints, unsigned long long* ulls,
                               float* floats, int* tickets) {
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const int v = x[i];
  const unsigned u = static_cast<unsigned>(v);
  atomicAdd(&ints[0], v);
  atomicMax(&ints[1], v);
  atomicMin(&ints[2], v);
  tickets[i] = atomicAdd(&ints[3], 1);
  if (atomicCAS(&ints[4], -1, static_cast<int>(i)) == -1) atomicAdd(&ints[5], 1);
  atomicSub(&ints[6], v);
  atomicMax(&uints[0], u);
  atomicMin(&uints[1], u);
  atomicXor(&uints[2], u);
  atomicAnd(&uints[3], u);
  atomicInc(&uints[4], 99u);
  atomicAdd(&ulls[0], static_cast<unsigned long long>(u) << 20);
  atomicAdd(&floats[0], static_cast<float>(v & 63) * 0.5f);
  atomic_max_float(&floats[1], static_cast<float>(v) * 0.25f);
}

constexpr unsigned kSumThreads = 256;

// Sum of the block's values in s[0]; every thread of the block calls it.
__device__ void block_sum(long long* s, long long value) {
  s[threadIdx.x] = value;
  __syncthreads();
  for (unsigned stride = kSumThreads / 2; stride > 0; stride >>= 1) {
    if (threadIdx.x < stride) s[threadIdx.x] += s[threadIdx.x + stride];
    __syncthreads();
  }
}

// Grid-wide sum in one launch: each block publishes its partial, fences, and takes a ticket; the
// block that draws the last ticket adds the partials and resets the ticket for the next launch.
__global__ void last_block_sum_kernel(const int* x, long long n, long long* partials, unsigned* ticket,
                                      long long* total) {
  __shared__ long long s[kSumThreads];
  __shared__ bool last;
  long long acc = 0;
  for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += static_cast<long long>(gridDim.x) * blockDim.x)
    acc += x[i];
  block_sum(s, acc);
  if (threadIdx.x == 0) {
    partials[blockIdx.x] = s[0];
    __threadfence();  // the partial is visible before the ticket says so
    last = atomicAdd(ticket, 1u) == gridDim.x - 1;
  }
  __syncthreads();
  if (last) {  // block-uniform, so the barriers inside are reached by the whole block
    long long mine = 0;
    for (unsigned b = threadIdx.x; b < gridDim.x; b += blockDim.x) mine += __ldcg(&partials[b]);
    block_sum(s, mine);
    if (threadIdx.x == 0) {
      *total = s[0];
      *ticket = 0;
    }
  }
}

}  // namespace

void register_atomics(py::module_& s) {
  s.def("atomics", [](std::uint64_t x, long long n, std::uint64_t ints, std::uint64_t uints, std::uint64_t ulls,
                      std::uint64_t floats, std::uint64_t tickets, unsigned threads, std::uint64_t stream) {
    const unsigned blocks = static_cast<unsigned>((n + threads - 1) / threads);
    device::launch(atomics_kernel, dim3(blocks), dim3(threads), 0, stream_of(stream), dev<const int>(x), n,
                   dev<int>(ints), dev<unsigned>(uints), dev<unsigned long long>(ulls), dev<float>(floats),
                   dev<int>(tickets));
    cuda_check_launch("atomics kernel launch");
  }, py::arg("x"), py::arg("n"), py::arg("ints"), py::arg("uints"), py::arg("ulls"), py::arg("floats"),
     py::arg("tickets"), py::arg("threads") = 256, py::arg("stream") = 0);

  s.def("last_block_sum", [](std::uint64_t x, long long n, std::uint64_t partials, std::uint64_t ticket,
                             std::uint64_t total, unsigned blocks, std::uint64_t stream) {
    device::launch(last_block_sum_kernel, dim3(blocks), dim3(kSumThreads), 0, stream_of(stream), dev<const int>(x), n,
                   dev<long long>(partials), dev<unsigned>(ticket), dev<long long>(total));
    cuda_check_launch("last_block_sum kernel launch");
  }, py::arg("x"), py::arg("n"), py::arg("partials"), py::arg("ticket"), py::arg("total"), py::arg("blocks"),
     py::arg("stream") = 0, "int32 x summed into int64 total; partials: blocks int64; ticket: one uint32 at 0.");
}

}  // namespace kestrune::emu::selftest
