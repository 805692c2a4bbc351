// The limit of the softmax when scaled scores overflow. With s = 1/t, a row whose largest
// penalised score x_max gives a non-finite x_max * s (a +inf logit, a temperature so small that
// the scaling overflows, a repetition penalty that overflows a logit) has no finite softmax: its
// limit gives all the mass, in equal parts, to the tokens whose penalised score equals x_max.
// Every sampler (host and device, single-row and batched) samples such a row as its limit row:
// 0 for those tokens and -kLimitGap for the others (whose weight expf(-kLimitGap) is exactly 0
// on both sides), at t = 1 and with no penalty, so each sampler keeps its own rule and its order
// (equal scores by lower index), and the token is the same on host and device. x_max is taken in
// the selection order of sortable scores; a row whose maximum is a NaN keeps its ordinary path.
#pragma once

#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>

#include "runtime/device_buffer.h"

namespace kestrune::sampling {

inline constexpr float kLimitGap = 1.0e4f;

// Whether a row of maximal penalised score x_max takes its limit at `scale`.
bool takes_score_limit(float x_max, float scale);

// Host: the limit row of the (penalised) row x at `scale`, or an empty vector when its scaled
// maximum is finite.
std::vector<float> limit_row_reference(const float* x, std::int64_t n, float scale);

// The repetition penalty of the rows, as the device drivers receive it: for one row, its ids on
// the device; for a group, the host ids and int32 offsets rebased to the group.
struct LimitPenalty {
  const std::int64_t* device_ids = nullptr;
  int m = 0;
  const std::int64_t* host_ids = nullptr;
  std::int64_t count = 0;
  const std::int32_t* host_offsets = nullptr;
  float penalty = 1.0f;
  bool enabled = false;
};

// The rows of a batch that take their limit, and their limit rows (one after another, n floats
// each) in a buffer of their own.
struct LimitRows {
  DeviceBuffer rows;
  std::vector<int> which;
  bool empty() const { return which.empty(); }
  const float* row(std::size_t j, int n) const { return rows.as<const float>() + static_cast<std::int64_t>(j) * n; }
};

// Device: probes each of `rows` (<= 32) rows of n logits (one pass, one synchronisation) and
// writes the limit rows of those that need them. The caller holds exclusive_workspace_use(): the
// probe keeps its maxima and penalty bitmaps in the selection workspace.
LimitRows find_limit_rows(const float* logits, int rows, int n, float scale, const LimitPenalty& penalty,
                          cudaStream_t stream);

}  // namespace kestrune::sampling
