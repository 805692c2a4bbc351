// The keep scan of the mass-filter tails: one thread adds sorted candidate weights to a
// checkpointed running sum while they pass a threshold weight, 32 at a time through aligned
// 16-byte loads, one at a time before the first aligned address and around the crossing. The
// sum is the plain sequential single-precision sum in candidate order, so the draw that follows
// (draw_position) is exactly the sequential scan's.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/sampling/tails/serial_scan.cuh"
#include "kernels/selection/primitives.h"

namespace kestrune::sampling {

inline constexpr int kKeepChunk = 32;  // weights per vector step (eight 16-byte loads)

// Keeps weights while !(w < threshold) (a NaN weight passes; a NaN threshold passes every
// weight); the kept run is [0, rs.length). Returns true when all k passed.
__device__ __forceinline__ bool keep_scan(const float* w, int k, float threshold, RunningSum& rs) {
  int j = rs.length;
  for (; j < k && (reinterpret_cast<std::uintptr_t>(w + j) & 15u) != 0u; ++j) {
    if (w[j] < threshold) return false;
    rs.add(w[j]);
  }
  for (; j + kKeepChunk <= k; j += kKeepChunk) {
    float4 q[kKeepChunk / 4];
    bool below = false;
#pragma unroll
    for (int i = 0; i < kKeepChunk / 4; ++i) {
      q[i] = reinterpret_cast<const float4*>(w + j)[i];
      below = below || q[i].x < threshold || q[i].y < threshold || q[i].z < threshold || q[i].w < threshold;
    }
    if (below) break;  // the crossing is in this chunk: finish one weight at a time
#pragma unroll
    for (int i = 0; i < kKeepChunk / 4; ++i) {
      rs.add(q[i].x);
      rs.add(q[i].y);
      rs.add(q[i].z);
      rs.add(q[i].w);
    }
  }
  for (; j < k; ++j) {
    if (w[j] < threshold) return false;
    rs.add(w[j]);
  }
  return true;
}

struct KeptDraw {
  bool covered;  // the kept run closed inside the k candidates, or they are the whole row
  float mass;    // the kept run's mass (the candidates' mass when not covered)
  int position;  // drawn position, -1 when not covered
};

// The leading run of weights passing `threshold` (at least the first) and the seeded draw from
// it. A run that takes all k candidates of a row with more is reported uncovered.
__device__ __forceinline__ KeptDraw keep_and_draw(const float* w, int k, int n, float threshold,
                                                  std::uint64_t seed) {
  KESTRUNE_DYNAMIC_SHARED(float, records);
  RunningSum rs{records, static_cast<int>(checkpoint_span(k))};
  if (keep_scan(w, k, threshold, rs) && k < n) return KeptDraw{false, rs.sum, -1};
  if (rs.length == 0) rs.add(w[0]);
  return KeptDraw{true, rs.sum, draw_position(w, rs, selection::seeded_draw(seed))};
}

}  // namespace kestrune::sampling
