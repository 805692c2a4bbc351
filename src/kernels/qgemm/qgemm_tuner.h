// qgemm_tuning_cache: the fastest tile configuration of the tensor-core GEMM (each with its own
// split plan) per (m, n, k, per-channel), measured once per process on the caller's stream and
// output (3 warm-up and 8 timed launches per candidate whose shared memory the device grants) under
// one mutex held for the whole measurement. A capturing stream never tunes nor reads the cache: it
// gets the pure per-shape choice.
#pragma once

#include <compare>
#include <functional>
#include <optional>

#include <cuda_runtime_api.h>

namespace kestrune::qgemm {

struct ShapeKey {
  int m;
  int n;
  int k;
  bool per_channel;
  auto operator<=>(const ShapeKey&) const = default;
};

// The configuration to launch: the untuned choice while `stream` captures, else the cached or
// freshly measured choice (the untuned one when nothing could be timed). `enqueue(config)`
// enqueues one launch of a configuration.
int choose_config(const ShapeKey& key, const std::function<void(int)>& enqueue, cudaStream_t stream);

std::optional<int> cached_config(const ShapeKey& key);

// The pure per-shape choice (default_mma_config), or the fallback configuration when the device
// refuses its shared memory.
int untuned_config(const ShapeKey& key);

}  // namespace kestrune::qgemm
