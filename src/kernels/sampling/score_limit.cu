// The overflow probe and the limit-row rewrite (score_limit.h), and the host limit row.
#include "device/device.h"

#include "kernels/sampling/score_limit.h"

#include <algorithm>
#include <cmath>

#include "kernels/sampling/drivers/driver_common.h"
#include "kernels/selection/engine.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"
#include "kernels/selection/workspace.h"
#include "runtime/errors.h"

namespace kestrune::sampling {

using namespace selection;

namespace {

constexpr int kThreads = 256;
constexpr std::int64_t kMaxRewriteBlocks = 4096;

__device__ __forceinline__ const std::uint64_t* row_bitmap(const PenCtxB& ctx, int row) {
  return ctx.enabled != 0u ? ctx.bitmap + static_cast<std::int64_t>(row) * ctx.words : nullptr;
}

// Block b serves row b / G as sub-block b mod G: the largest sortable penalised score (unscaled)
// of the row into maxima[row] (zeroed by the host).
__global__ void __launch_bounds__(kThreads)
    limit_probe_kernel(const float* logits, int n, int G, PenCtxB ctx, unsigned* maxima) {
  const int row = static_cast<int>(blockIdx.x) / G;
  const int sub = static_cast<int>(blockIdx.x) % G;
  const float* x = logits + static_cast<std::int64_t>(row) * n;
  const std::uint64_t* bitmap = row_bitmap(ctx, row);
  unsigned best = 0;
  for (std::int64_t i = static_cast<std::int64_t>(sub) * kThreads + threadIdx.x; i < n;
       i += static_cast<std::int64_t>(G) * kThreads) {
    const unsigned s = sortable_score(penalised_score(x[i], i, bitmap, ctx.penalty, ctx.enabled, 1.0f));
    best = s > best ? s : best;
  }
  __shared__ unsigned slots[kThreads];
  slots[threadIdx.x] = best;
  __syncthreads();
  for (int half = kThreads / 2; half > 0; half >>= 1) {
    if (static_cast<int>(threadIdx.x) < half && slots[threadIdx.x + half] > slots[threadIdx.x])
      slots[threadIdx.x] = slots[threadIdx.x + half];
    __syncthreads();
  }
  if (threadIdx.x == 0) atomicMax(maxima + row, slots[0]);
}

// Limit row j (of batch row which[j]): 0 where the penalised score equals maxima[j], else -gap.
__global__ void __launch_bounds__(kThreads)
    limit_rewrite_kernel(const float* logits, int n, const int* which, const float* maxima, std::int64_t total,
                         PenCtxB ctx, float* out) {
  for (std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * kThreads + threadIdx.x; e < total;
       e += static_cast<std::int64_t>(gridDim.x) * kThreads) {
    const std::int64_t j = e / n;
    const std::int64_t i = e - j * n;
    const int row = which[j];
    const float v = penalised_score(logits[static_cast<std::int64_t>(row) * n + i], i, row_bitmap(ctx, row),
                                    ctx.penalty, ctx.enabled, 1.0f);
    out[e] = v == maxima[j] ? 0.0f : -kLimitGap;
  }
}

// The probe's arrays after the workspace header: row maxima, penalty bitmaps (`bitmap_words` per
// row), then a group's ids and rebased offsets. Maxima and bitmaps are cleared before each probe.
struct ProbeState {
  Span<unsigned> maxima;
  Span<std::uint64_t> bitmaps;
  std::int64_t cleared_words;
  Span<std::int64_t> ids;
  Span<std::int32_t> offsets;
  std::int64_t words;  // the whole layout, header included

  static constexpr ProbeState carve(std::uint64_t* W, int rows, std::int64_t bitmap_words, std::int64_t ids_count) {
    SpanCarver c{W, kHeaderWords};
    ProbeState s{};
    s.maxima = c.take<unsigned>(rows);
    s.bitmaps = c.take<std::uint64_t>(rows * bitmap_words);
    s.cleared_words = c.words() - kHeaderWords;
    s.ids = c.take<std::int64_t>(ids_count);
    s.offsets = c.take<std::int32_t>(rows + 1);
    s.words = c.words();
    return s;
  }
};

}  // namespace

bool takes_score_limit(float x_max, float scale) { return !std::isnan(x_max) && !std::isfinite(x_max * scale); }

std::vector<float> limit_row_reference(const float* x, std::int64_t n, float scale) {
  std::uint32_t best = 0;
  for (std::int64_t i = 0; i < n; ++i) best = std::max(best, sortable_score(x[i]));
  const float x_max = score_from_sortable(best);
  if (n <= 0 || !takes_score_limit(x_max, scale)) return {};
  std::vector<float> limit(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) limit[i] = x[i] == x_max ? 0.0f : -kLimitGap;
  return limit;
}

LimitRows find_limit_rows(const float* logits, int rows, int n, float scale, const LimitPenalty& penalty,
                          cudaStream_t stream) {
  LimitRows found;
  if (rows <= 0 || n <= 0) return found;
  const bool group_ids = penalty.enabled && penalty.host_ids != nullptr;
  const std::int64_t bitmap_words = penalty.enabled ? (static_cast<std::int64_t>(n) + 63) / 64 : 0;
  const std::int64_t ids_count = group_ids ? penalty.count : 0;
  const std::int64_t probe_words = ProbeState::carve(nullptr, rows, bitmap_words, ids_count).words;
  const ProbeState probe =
      ProbeState::carve(acquire_workspace(probe_words - kHeaderWords), rows, bitmap_words, ids_count);
  unsigned* maxima = probe.maxima.data;
  std::uint64_t* bitmaps = probe.bitmaps.data;
  clear_words(maxima, static_cast<std::size_t>(probe.cleared_words) * 8, stream);
  if (group_ids) {
    std::int64_t* ids = probe.ids.data;
    std::int32_t* offsets = probe.offsets.data;
    upload_async(ids, penalty.host_ids, static_cast<std::size_t>(penalty.count) * 8, stream,
                 "score limit upload failed: ");
    upload_async(offsets, penalty.host_offsets, static_cast<std::size_t>(rows + 1) * 4, stream,
                 "score limit upload failed: ");
    launch_penalty_bitmap_b(ids, offsets, rows, static_cast<int>(bitmap_words), static_cast<int>(penalty.count),
                            bitmaps, stream);
  } else if (penalty.enabled) {
    launch_penalty_bitmap(penalty.device_ids, penalty.m, n, bitmaps, stream);
  }
  const PenCtxB ctx{penalty.enabled ? bitmaps : nullptr, penalty.penalty, penalty.enabled ? 1u : 0u,
                    static_cast<std::int32_t>(bitmap_words)};
  const int G = row_blocks(n);
  device::launch(limit_probe_kernel, dim3(static_cast<unsigned>(rows * G)), dim3(kThreads), 0, stream, logits, n, G,
                 ctx, maxima);
  cuda_check_launch("score limit probe launch");
  sync_stream(stream, "score limit probe failed: ");
  std::vector<unsigned> best(static_cast<std::size_t>(rows));
  read_back(best.data(), maxima, best.size() * sizeof(unsigned), "score limit readback failed");

  std::vector<float> x_max;
  for (int r = 0; r < rows; ++r) {
    const float m = score_from_sortable(best[r]);
    if (!takes_score_limit(m, scale)) continue;
    found.which.push_back(r);
    x_max.push_back(m);
  }
  if (found.empty()) return found;
  const auto count = static_cast<std::int64_t>(found.which.size());
  const std::int64_t total = count * n;
  found.rows = DeviceBuffer(static_cast<std::size_t>(total) * sizeof(float));
  DeviceBuffer lists(static_cast<std::size_t>(count) * 8);
  auto* which = lists.as<int>();
  auto* maxima_of = reinterpret_cast<float*>(which + count);
  upload_async(which, found.which.data(), static_cast<std::size_t>(count) * 4, stream, "score limit upload failed: ");
  upload_async(maxima_of, x_max.data(), static_cast<std::size_t>(count) * 4, stream, "score limit upload failed: ");
  const auto blocks = static_cast<unsigned>(std::min<std::int64_t>((total + kThreads - 1) / kThreads, kMaxRewriteBlocks));
  device::launch(limit_rewrite_kernel, dim3(blocks), dim3(kThreads), 0, stream, logits, n, which, maxima_of, total,
                 ctx, found.rows.as<float>());
  cuda_check_launch("score limit rewrite launch");
  sync_stream(stream, "score limit rewrite failed: ");  // before `lists` and the host vectors go
  return found;
}

}  // namespace kestrune::sampling
