// The mirostat tail: one block of 32 threads, thread 0 keeps the leading candidates whose weight
// is at least total * 2^-mu, draws one, and leaves the corrected mu in covered_mass.
#include "device/device.h"

#include "kernels/sampling/tails/mass_scan.cuh"
#include "kernels/sampling/tails/mass_tails.h"
#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"

namespace kestrune::sampling {
namespace {

using selection::key_index;
using selection::StateHeader;

__global__ void __launch_bounds__(kSerialThreads)
    sample_mirostat_serial_kernel(const std::uint64_t* sorted, const float* weights, StateHeader* header,
                                  std::int32_t* token, int k, int n, float mu, float tau, float eta,
                                  std::uint64_t seed) {
  if (threadIdx.x != 0) return;
  const float total = header->total.value;
  const float h = __fmul_rn(total, device::exp2_approx(-mu));
  const KeptDraw d = keep_and_draw(weights, k, n, h, seed);
  float* covered = &header->covered_mass.value;
  if (!d.covered) {
    *covered = d.mass;
    return;
  }
  // mu - ((log2 total - log2 e_j) - tau) * eta with accurate logarithms, one rounding each.
  const float surprise = __fsub_rn(log2f(total), log2f(weights[d.position]));
  *covered = __fsub_rn(mu, __fmul_rn(__fsub_rn(surprise, tau), eta));
  *token = key_index(sorted[d.position]);
}

}  // namespace

void enqueue_mirostat_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                             std::int32_t* token, int k, int n, float mu, float tau, float eta, std::uint64_t seed,
                             cudaStream_t stream) {
  device::launch(sample_mirostat_serial_kernel, dim3(1), dim3(kSerialThreads), checkpoint_bytes(k), stream, sorted,
                 weights, selection::header_of(state), token, k, n, mu, tau, eta, seed);
}

}  // namespace kestrune::sampling
