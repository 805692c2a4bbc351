// Device drivers of DRY sampling and their two process-wide buffers: the scratch buffer that
// holds the rewritten rows and the pair buffer of the scans (129 int32 words per row). Both only
// grow; growing frees the old buffer (cudaFree waits for the device). A buffer never grows while
// the caller's stream is capturing a graph: the allocation and the free would break the capture,
// so such a call raises and asks for a warm-up call of that size first.
#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/sampling/checks.h"
#include "kernels/sampling/dry/dry.h"
#include "kernels/sampling/drivers/rule_samplers.h"
#include "runtime/device_buffer.h"
#include "runtime/device_info.h"
#include "kernels/selection/workspace.h"
#include "runtime/errors.h"

namespace kestrune {

using sampling::require;

namespace {

constexpr float kDryMinP = 1e-9f;
constexpr int kGroupRows = 32;

struct GrowOnlyBuffer {
  std::mutex mutex;
  void* address = nullptr;
  std::size_t bytes = 0;
};

// Never destroyed: the buffers live until the process ends.
GrowOnlyBuffer& scratch_buffer() {
  static auto* b = new GrowOnlyBuffer;
  return *b;
}
GrowOnlyBuffer& pair_buffer() {
  static auto* b = new GrowOnlyBuffer;
  return *b;
}

void* acquire(GrowOnlyBuffer& b, std::size_t bytes, cudaStream_t stream, const char* name) {
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.bytes >= bytes) return b.address;
  if (stream_is_capturing(stream))
    throw std::runtime_error(std::string(name) +
                             " must grow outside a CUDA graph capture - make one call of this size before capturing");
  void* grown = nullptr;
  if (cudaMalloc(&grown, bytes) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(std::string(name) + " alloc failed");
  }
  if (b.address != nullptr) cudaFree(b.address);
  b.address = grown;
  b.bytes = bytes;
  return grown;
}

float* acquire_scratch(std::int64_t floats, cudaStream_t stream) {
  return static_cast<float*>(acquire(scratch_buffer(), static_cast<std::size_t>(floats) * sizeof(float), stream,
                                     "dry scratch"));
}

std::int32_t* acquire_pairs(int rows, cudaStream_t stream) {
  return static_cast<std::int32_t*>(acquire(pair_buffer(),
                                            static_cast<std::size_t>(rows) * kDryPairWords * sizeof(std::int32_t),
                                            stream, "dry pairs"));
}

void check_common(int allowed_length, float multiplier, float t) {
  check_dry_parameters(allowed_length, multiplier);
  require(t > 0.0f, "temperature must be > 0");
}

// A temporary device copy of a host array for one call, labelled as the driver reports it.
DeviceBuffer upload_temporary(const void* host, std::size_t bytes, cudaStream_t stream, const char* upload_label) {
  DeviceBuffer buffer;
  try {
    buffer = DeviceBuffer(bytes);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("dry history buffer alloc failed");
  }
  if (bytes != 0 && cudaMemcpyAsync(buffer.get(), host, bytes, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(upload_label);
  }
  return buffer;
}

}  // namespace

std::int32_t launch_sample_dry(const float* logits, int n, const std::int64_t* ids, int m, int allowed_length,
                               float multiplier, float t, std::uint64_t seed, cudaStream_t stream) {
  require_logits(n);
  require(m >= 0, "history length must be >= 0");
  check_common(allowed_length, multiplier, t);
  const auto exclusive = selection::exclusive_workspace_use();  // the DRY buffers too, until min-p has read them
  float* scratch = acquire_scratch(n, stream);
  std::int32_t* pairs = acquire_pairs(1, stream);
  sampling::enqueue_dry_scan(ids, m, allowed_length, pairs, stream);
  sampling::enqueue_dry_apply(logits, scratch, pairs, n, multiplier, stream);
  cuda_check_launch("dry rewrite launch");
  return launch_sample_rule(RuleId::min_p, scratch, n, SamplerParams{.threshold = kDryMinP}, t, seed, stream);
}

void launch_sample_dry_batched(const float* logits, int rows, int n, const RaggedIds& history, int allowed_length,
                               float multiplier, float t, const std::uint64_t* seeds, std::int64_t seed_count,
                               std::int64_t* tokens, cudaStream_t stream) {
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return;
  require_logits(n);
  check_common(allowed_length, multiplier, t);
  require(seed_count == rows, "seeds must have one entry per row");
  check_ragged_offsets(history, rows, "sampled_ids");
  // The kernels take int32 offsets: a history that does not fit is refused, never truncated.
  require(history.count <= INT_MAX, "sampled_ids must hold fewer than 2^31 ids");
  const auto exclusive = selection::exclusive_workspace_use();  // the DRY buffers too, until min-p has read them

  const DeviceBuffer ids = upload_temporary(history.ids, static_cast<std::size_t>(history.count) * 8, stream,
                                            "dry history upload failed");
  std::vector<std::int32_t> offsets32(history.offsets, history.offsets + rows + 1);
  const DeviceBuffer offsets = upload_temporary(offsets32.data(), offsets32.size() * sizeof(std::int32_t), stream,
                                                "dry offsets upload failed");
  for (int first = 0; first < rows; first += kGroupRows) {
    const int b = std::min(kGroupRows, rows - first);
    const std::int64_t total = static_cast<std::int64_t>(b) * n;
    float* scratch = acquire_scratch(total, stream);
    std::int32_t* pairs = acquire_pairs(b, stream);
    sampling::enqueue_dry_scan_b(ids.as<const std::int64_t>(), offsets.as<const std::int32_t>() + first, b,
                                 allowed_length, pairs, stream);
    sampling::enqueue_dry_apply_b(logits + static_cast<std::int64_t>(first) * n, scratch, pairs, total, n,
                                  multiplier, stream);
    cuda_check_launch("dry batched rewrite launch");
    launch_sample_rule_batched(RuleId::min_p, scratch, b, n, SamplerParams{.threshold = kDryMinP}, t, seeds + first,
                               b, tokens + first, stream);
  }
}

}  // namespace kestrune
