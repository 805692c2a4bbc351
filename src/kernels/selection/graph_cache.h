// Instantiated graphs of the plain selection pipeline, keyed by (n, k, nucleus flag, workspace
// address), captured on a private stream and replayed on the caller's. At most 64 entries: an
// insertion that finds 64 purges them all first.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>

#include <cuda_runtime_api.h>

namespace kestrune::selection {

inline constexpr std::size_t kGraphCacheLimit = 64;

struct GraphKey {
  int n;
  int k;
  int nucleus;
  std::uint64_t workspace;
  bool operator<(const GraphKey& o) const {
    return std::tie(n, k, nucleus, workspace) < std::tie(o.n, o.k, o.nucleus, o.workspace);
  }
};

// The cached graph for `key`, or a new one recorded by running `body` on the capture stream.
cudaGraphExec_t get_selection_graph(const GraphKey& key, const std::function<void(cudaStream_t)>& body);

}  // namespace kestrune::selection
