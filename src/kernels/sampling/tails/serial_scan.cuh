// Device building blocks of the serial sampling tails: a running sum over sorted candidate
// weights that keeps checkpoints, and the seeded draw over the prefix it covered. The draw is
// exactly the sequential scan "first j whose running sum is >= threshold, else the last": the
// running sums of non-negative weights never decrease (a NaN weight makes the whole prefix sum
// NaN, and then no comparison succeeds), so the first record at or above the threshold bounds
// the answer and the scan restarts from the record before it with the identical partial sum.
#pragma once

#include "device/device.h"
#include "kernels/sampling/tails/tail.h"

namespace kestrune::sampling {

struct RunningSum {
  float* records;  // dynamic shared memory, checkpoint_bytes(k)
  int span;
  int recorded = 0;
  int length = 0;  // weights added so far
  float sum = 0.0f;

  __device__ __forceinline__ void add(float w) {
    sum += w;
    if (++length % span == 0) records[recorded++] = sum;
  }
};

// The candidate mass reaching `target` in order: adds weights until the sum is >= target or all
// k are in (a NaN sum keeps adding).
__device__ __forceinline__ void scan_to_target(const float* w, int k, float target, RunningSum& rs) {
  do rs.add(w[rs.length]);
  while (rs.length < k && !(rs.sum >= target));
}

// Position (< rs.length) of the seeded draw over the prefix rs has summed.
__device__ __forceinline__ int draw_position(const float* w, const RunningSum& rs, float u) {
  const float threshold = rs.sum * u;
  int lo = 0, hi = rs.recorded;  // the first record >= threshold
  while (lo < hi) {
    const int mid = (lo + hi) >> 1;
    if (rs.records[mid] >= threshold)
      hi = mid;
    else
      lo = mid + 1;
  }
  float run = lo > 0 ? rs.records[lo - 1] : 0.0f;
  for (int j = lo * rs.span; j < rs.length; ++j) {
    run += w[j];
    if (run >= threshold) return j;
  }
  return rs.length - 1;
}

}  // namespace kestrune::sampling
