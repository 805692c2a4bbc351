// Penalty kernels (copy, scatter, count, elementwise rule; single row and batched) and their
// host launchers.
#include "device/device.h"

#include <stdexcept>
#include <string>

#include "kernels/penalties/counts_cache.h"
#include "kernels/penalties/penalties.h"
#include "runtime/errors.h"

namespace kestrune {
namespace {

constexpr int kThreads = PenaltyPolicy::threads;

static_assert(penalty_blocks(0) == 0 && penalty_blocks(1) == 1 && penalty_blocks(257) == 2);
static_assert(penalty_blocks(std::int64_t{65536} * 65536) == 16777216);  // rows * n above 2^31
static_assert(penalty_blocks(std::int64_t{1} << 40) == PenaltyPolicy::max_blocks);  // capped; kernels stride

__device__ __forceinline__ std::int64_t global_thread() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ std::int64_t grid_threads() { return static_cast<std::int64_t>(gridDim.x) * blockDim.x; }

// The whole 64-bit id is compared, so 2^32 + 5 is out of range rather than token 5.
__device__ __forceinline__ bool in_row(std::int64_t id, int n) { return id >= 0 && id < n; }

// Sign-aware repetition penalty: positive logits are divided, zero, negative and NaN ones multiplied.
__device__ __forceinline__ float repetition_rule(float x, float penalty) {
  return x > 0.0f ? __fdiv_rn(x, penalty) : __fmul_rn(x, penalty);
}

// The penalty rule for a token seen c times. Each step is rounded on its own (explicit
// round-to-nearest intrinsics, so nvcc cannot fuse the frequency product into the subtraction);
// a NaN parameter counts as active.
__device__ __forceinline__ float penalty_rule(float x, std::int32_t c, float repetition, float presence,
                                              float frequency) {
  if (c == 0) return x;
  if (repetition != 1.0f) x = repetition_rule(x, repetition);
  if (presence != 0.0f) x = __fsub_rn(x, presence);
  if (frequency != 0.0f) x = __fsub_rn(x, __fmul_rn(__int2float_rn(c), frequency));
  return x;
}

__global__ void __launch_bounds__(kThreads) copy_kernel(const float* logits, float* out, std::int64_t count) {
  for (std::int64_t i = global_thread(); i < count; i += grid_threads()) out[i] = logits[i];
}

// Out of place: every listed id rewrites its slot from the untouched input, so a duplicate writes
// the same value again and never compounds.
__global__ void __launch_bounds__(kThreads) repetition_penalty_kernel(const float* logits, const std::int64_t* ids,
                                                                      int n, int m, float penalty, float* out) {
  for (std::int64_t t = global_thread(); t < m; t += grid_threads()) {
    const std::int64_t id = ids[t];
    if (in_row(id, n)) out[id] = repetition_rule(logits[id], penalty);
  }
}

// In place: the first thread to claim an id (claims zeroed before the launch) is the only one
// that reads and rewrites its logit.
__global__ void __launch_bounds__(kThreads) repetition_penalty_inplace_kernel(float* logits, const std::int64_t* ids,
                                                                              int n, int m, float penalty,
                                                                              std::int32_t* claims) {
  for (std::int64_t t = global_thread(); t < m; t += grid_threads()) {
    const std::int64_t id = ids[t];
    if (in_row(id, n) && atomicExch(&claims[id], 1) == 0) logits[id] = repetition_rule(logits[id], penalty);
  }
}

__global__ void __launch_bounds__(kThreads) penalty_count_kernel(const std::int64_t* ids, int n, int m,
                                                                 std::int32_t* counts) {
  for (std::int64_t t = global_thread(); t < m; t += grid_threads()) {
    const std::int64_t id = ids[t];
    if (in_row(id, n)) atomicAdd(&counts[id], 1);
  }
}

// `counts` may be `out` itself (a borrowed workspace): each thread reads its own count before it
// writes its own result, and no other thread touches that element, so no __restrict__ here.
__global__ void __launch_bounds__(kThreads) logit_penalties_kernel(const float* logits, const std::int32_t* counts,
                                                                   int n, float repetition, float presence,
                                                                   float frequency, float* out) {
  for (std::int64_t i = global_thread(); i < n; i += grid_threads())
    out[i] = penalty_rule(logits[i], counts[i], repetition, presence, frequency);
}

// One block per row: row r counts its ids offsets[r] .. offsets[r+1] into counts[r * n ...].
__global__ void __launch_bounds__(kThreads) penalty_count_b_kernel(const std::int64_t* ids,
                                                                   const std::int64_t* offsets, int n,
                                                                   std::int32_t* counts) {
  const std::int64_t row = blockIdx.x;
  const std::int64_t begin = offsets[row];
  const std::int64_t length = offsets[row + 1] - begin;
  std::int32_t* row_counts = counts + row * n;
  for (std::int64_t t = threadIdx.x; t < length; t += blockDim.x) {
    const std::int64_t id = ids[begin + t];
    if (in_row(id, n)) atomicAdd(&row_counts[id], 1);
  }
}

// One flat pass over all rows * n elements; element e of the matrix owns count e (row e / n,
// column e mod n), so no division is needed.
__global__ void __launch_bounds__(kThreads) logit_penalties_b_kernel(const float* logits, const std::int32_t* counts,
                                                                     std::int64_t total, float repetition,
                                                                     float presence, float frequency, float* out) {
  for (std::int64_t e = global_thread(); e < total; e += grid_threads())
    out[e] = penalty_rule(logits[e], counts[e], repetition, presence, frequency);
}

// The counts workspace of a call: the cached one, or `out` borrowed when there is none. Borrowing
// cannot work in place (the counts would overwrite the logits before they are read), so that case
// raises; under capture the message asks for a warm-up call of the shape outside the capture.
std::int32_t* counts_workspace(const CountsLease& found, const float* logits, float* out, const std::string& op) {
  if (found.miss == CountsMiss::None) return found.counts;
  if (out == logits) {
    if (found.miss == CountsMiss::Capturing)
      throw std::invalid_argument(op +
                                  ": out must not alias logits when capture races first use; call once outside "
                                  "capture first");
    throw std::invalid_argument(op + ": out must not alias logits when the counts workspace cannot be allocated");
  }
  return reinterpret_cast<std::int32_t*>(out);
}

void zero_counts(std::int32_t* counts, std::int64_t count, cudaStream_t stream, const char* label) {
  if (cudaMemsetAsync(counts, 0, static_cast<std::size_t>(count) * sizeof(std::int32_t), stream) != cudaSuccess)
    cuda_fail(label);
}

void check_repetition(float repetition) {
  if (!(repetition > 0.0f)) throw std::invalid_argument("repetition must be > 0");
}

}  // namespace

void launch_repetition_penalty(const float* logits, const std::int64_t* ids, int n, int m, float penalty, float* out,
                               cudaStream_t stream) {
  constexpr const char* label = "repetition_penalty kernel launch";
  if (n <= 0) return;
  if (repetition_path(logits, out) == RepetitionPath::CopyScatter) {
    device::launch(copy_kernel, penalty_blocks(n), kThreads, 0, stream, logits, out, std::int64_t{n});
    cuda_check_launch(label);
    if (m <= 0) return;
    device::launch(repetition_penalty_kernel, penalty_blocks(m), kThreads, 0, stream, logits, ids, n, m, penalty,
                   out);
    cuda_check_launch(label);
    return;
  }
  if (m <= 0) return;  // in place and nothing listed: the row already is the result
  const CountsLease lease = acquire_penalty_counts(1, n, stream);  // held until the claims kernel is queued
  std::int32_t* claims = counts_workspace(lease, logits, out, "repetition_penalty");
  zero_counts(claims, n, stream, label);
  device::launch(repetition_penalty_inplace_kernel, penalty_blocks(m), kThreads, 0, stream, out, ids, n, m, penalty,
                 claims);
  cuda_check_launch(label);
}

void launch_logit_penalties(const float* logits, const std::int64_t* ids, int n, int m, float repetition,
                            float presence, float frequency, float* out, cudaStream_t stream) {
  constexpr const char* label = "logit_penalties kernel launch";
  if (n <= 0) return;
  check_repetition(repetition);
  const CountsLease lease = acquire_penalty_counts(1, n, stream);  // held until the apply kernel is queued
  std::int32_t* counts = counts_workspace(lease, logits, out, "logit_penalties");
  zero_counts(counts, n, stream, label);
  if (m > 0) {
    device::launch(penalty_count_kernel, penalty_blocks(m), kThreads, 0, stream, ids, n, m, counts);
    cuda_check_launch(label);
  }
  device::launch(logit_penalties_kernel, penalty_blocks(n), kThreads, 0, stream, logits, counts, n, repetition,
                 presence, frequency, out);
  cuda_check_launch(label);
}

void launch_logit_penalties_batched(const float* logits, const std::int64_t* ids, const std::int64_t* offsets,
                                    int rows, int n, float repetition, float presence, float frequency, float* out,
                                    cudaStream_t stream) {
  constexpr const char* label = "logit_penalties_batched kernel launch";
  if (rows <= 0 || n <= 0) return;
  check_repetition(repetition);
  const std::int64_t total = std::int64_t{rows} * n;  // < 2^62: two non-negative ints
  const CountsLease lease = acquire_penalty_counts(rows, n, stream);  // held until the apply kernel is queued
  std::int32_t* counts = counts_workspace(lease, logits, out, "logit_penalties_batched");
  zero_counts(counts, total, stream, label);
  device::launch(penalty_count_b_kernel, static_cast<unsigned>(rows), kThreads, 0, stream, ids, offsets, n, counts);
  cuda_check_launch(label);
  device::launch(logit_penalties_b_kernel, penalty_blocks(total), kThreads, 0, stream, logits, counts, total,
                 repetition, presence, frequency, out);
  cuda_check_launch(label);
}

}  // namespace kestrune
