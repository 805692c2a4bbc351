// Warp collectives one at a time, so the tests can compare every lane's result with a reference:
// each lane of `mask` (restricted to the lanes the block really has) calls the collective, the
// others record a sentinel. Plus the usual warp and block sums built from shuffles.
#include <map>

#include "emulator/selftest/selftest_common.h"

namespace kestrune::emu::selftest {

namespace {

enum WarpOp : int {
  kShflIdx, kShflUp, kShflDown, kShflXor, kShflIdx64, kBallot, kAny, kAll, kMatchAny, kMatchAll,
  kReduceAdd, kReduceMin, kReduceMax, kReduceMinU, kReduceMaxU, kReduceAnd, kReduceOr, kReduceXor,
  kSyncWarp,
};

const std::map<std::string, WarpOp>& warp_ops() {
  static const std::map<std::string, WarpOp> ops = {
      {"shfl", kShflIdx},         {"shfl_up", kShflUp},         {"shfl_down", kShflDown},
      {"shfl_xor", kShflXor},     {"shfl64", kShflIdx64},       {"ballot", kBallot},
      {"any", kAny},              {"all", kAll},                {"match_any", kMatchAny},
      {"match_all", kMatchAll},   {"reduce_add", kReduceAdd},   {"reduce_min", kReduceMin},
      {"reduce_max", kReduceMax}, {"reduce_min_u", kReduceMinU}, {"reduce_max_u", kReduceMaxU},
      {"reduce_and", kReduceAnd}, {"reduce_or", kReduceOr},     {"reduce_xor", kReduceXor},
      {"syncwarp", kSyncWarp},
  };
  return ops;
}

constexpr unsigned kNotCalled = 0xdeadbeefu;

// out[i]: the collective's value for thread i (kNotCalled outside the mask); pred[i]: its
// predicate output where it has one (any, all, match_all, shfl64's low word), else -1.
__global__ void warp_op_kernel(int op, const int* in, unsigned* out, int* pred, unsigned mask, int arg, int width) {
  __shared__ int exchange[1024];
  const unsigned t = threadIdx.x;
  const unsigned lane = t % 32;
  const unsigned lanes = min(32u, blockDim.x - (t - lane));
  const unsigned present = lanes == 32 ? 0xffffffffu : (1u << lanes) - 1u;
  const unsigned m = mask & present;
  const std::size_t i = static_cast<std::size_t>(blockIdx.x) * blockDim.x + t;
  unsigned r = kNotCalled;
  int p = -1;
  if ((m >> lane) & 1u) {
    const int v = in[i];
    switch (op) {
      case kShflIdx: r = static_cast<unsigned>(__shfl_sync(m, v, arg, width)); break;  // site: shfl
      case kShflUp: r = static_cast<unsigned>(__shfl_up_sync(m, v, static_cast<unsigned>(arg), width)); break;
      case kShflDown: r = static_cast<unsigned>(__shfl_down_sync(m, v, static_cast<unsigned>(arg), width)); break;
      case kShflXor: r = static_cast<unsigned>(__shfl_xor_sync(m, v, arg, width)); break;
      case kShflIdx64: {
        // Both halves must come from the same lane.
        const long long w = static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(v)) << 32) |
                                                   static_cast<unsigned>(~v));
        const long long got = __shfl_sync(m, w, arg, width);
        r = static_cast<unsigned>(static_cast<unsigned long long>(got) >> 32);
        p = static_cast<int>(static_cast<unsigned>(got));
        break;
      }
      case kBallot: r = __ballot_sync(m, v != 0); break;
      case kAny: p = __any_sync(m, v != 0) ? 1 : 0; r = 0; break;
      case kAll: p = __all_sync(m, v != 0) ? 1 : 0; r = 0; break;
      case kMatchAny: r = __match_any_sync(m, v); break;
      case kMatchAll: r = __match_all_sync(m, v, &p); break;
      case kReduceAdd: r = static_cast<unsigned>(__reduce_add_sync(m, v)); break;
      case kReduceMin: r = static_cast<unsigned>(__reduce_min_sync(m, v)); break;
      case kReduceMax: r = static_cast<unsigned>(__reduce_max_sync(m, v)); break;
      case kReduceMinU: r = __reduce_min_sync(m, static_cast<unsigned>(v)); break;
      case kReduceMaxU: r = __reduce_max_sync(m, static_cast<unsigned>(v)); break;
      case kReduceAnd: r = __reduce_and_sync(m, static_cast<unsigned>(v)); break;
      case kReduceOr: r = __reduce_or_sync(m, static_cast<unsigned>(v)); break;
      case kReduceXor: r = __reduce_xor_sync(m, static_cast<unsigned>(v)); break;
      case kSyncWarp:
        // Shared-memory exchange ordered by __syncwarp: read lane ^ arg's store.
        exchange[t] = v;
        __syncwarp(m);
        r = static_cast<unsigned>(exchange[(t - lane) + (lane ^ static_cast<unsigned>(arg))]);
        break;
    }
  }
  out[i] = r;
  pred[i] = p;
}

// warp_sums[i]: the butterfly (xor) sum of thread i's warp, as every lane sees it;
// block_sums[b]: the block's sum through shfl_down per warp and then across warp totals.
// blockDim.x is a multiple of 32.
__global__ void warp_sum_kernel(const float* in, long long n, float* warp_sums, float* block_sums) {
  __shared__ float warp_totals[32];
  const unsigned lane = threadIdx.x % 32;
  const unsigned warp = threadIdx.x / 32;
  const long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const float v = i < n ? in[i] : 0.0f;
  float x = v;
  for (int offset = 16; offset > 0; offset >>= 1) x += __shfl_xor_sync(0xffffffffu, x, offset);
  warp_sums[i] = x;
  float y = v;
  for (int offset = 16; offset > 0; offset >>= 1) y += __shfl_down_sync(0xffffffffu, y, offset);
  if (lane == 0) warp_totals[warp] = y;
  __syncthreads();
  if (warp == 0) {
    float z = lane < blockDim.x / 32 ? warp_totals[lane] : 0.0f;
    for (int offset = 16; offset > 0; offset >>= 1) z += __shfl_down_sync(0xffffffffu, z, offset);
    if (lane == 0) block_sums[blockIdx.x] = z;
  }
}

}  // namespace

void register_warp(py::module_& s) {
  s.def("warp_op", [](const std::string& op, std::uint64_t in, std::uint64_t out, std::uint64_t pred, unsigned blocks,
                      unsigned threads, unsigned mask, int arg, int width, std::uint64_t stream) {
    auto it = warp_ops().find(op);
    if (it == warp_ops().end()) throw py::value_error("unknown warp op " + op);
    device::launch(warp_op_kernel, dim3(blocks), dim3(threads), 0, stream_of(stream), static_cast<int>(it->second),
                   dev<const int>(in), dev<unsigned>(out), dev<int>(pred), mask, arg, width);
    cuda_check_launch("warp_op kernel launch");
  }, py::arg("op"), py::arg("x"), py::arg("out"), py::arg("pred"), py::arg("blocks"), py::arg("threads"),
     py::arg("mask") = 0xffffffffu, py::arg("arg") = 0, py::arg("width") = 32, py::arg("stream") = 0,
     "One warp collective per lane of mask; int32 x, uint32 out and int32 pred per thread.");

  s.def("warp_sum", [](std::uint64_t in, long long n, std::uint64_t warp_sums, std::uint64_t block_sums,
                       unsigned blocks, unsigned threads, std::uint64_t stream) {
    if (threads % 32 != 0) throw py::value_error("threads must be a multiple of 32");
    device::launch(warp_sum_kernel, dim3(blocks), dim3(threads), 0, stream_of(stream), dev<const float>(in), n,
                   dev<float>(warp_sums), dev<float>(block_sums));
    cuda_check_launch("warp_sum kernel launch");
  }, py::arg("x"), py::arg("n"), py::arg("warp_sums"), py::arg("block_sums"), py::arg("blocks"),
     py::arg("threads"), py::arg("stream") = 0);
}

}  // namespace kestrune::emu::selftest
