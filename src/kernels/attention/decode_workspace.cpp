#include "kernels/attention/decode_workspace.h"

#include <cstddef>
#include <map>

#include <cuda_runtime_api.h>

namespace kestrune {

namespace {
// Heap-held and never destroyed: the buffers live until the process ends.
std::map<DecodeWorkspaceKey, DecodeWorkspace>& cache() {
  static auto* entries = new std::map<DecodeWorkspaceKey, DecodeWorkspace>();
  return *entries;
}
}  // namespace

std::mutex& decode_workspace_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

const DecodeWorkspace* find_decode_workspace(const DecodeWorkspaceKey& key) {
  auto it = cache().find(key);
  return it == cache().end() ? nullptr : &it->second;
}

const DecodeWorkspace* create_decode_workspace(const DecodeWorkspaceKey& key) {
  const std::size_t partials = static_cast<std::size_t>(key.group) * static_cast<std::size_t>(key.splits) *
                               static_cast<std::size_t>(key.heads);
  DecodeWorkspace ws;
  if (cudaMalloc(reinterpret_cast<void**>(&ws.ml), 8 * partials) != cudaSuccess) {
    (void)cudaGetLastError();
    return nullptr;
  }
  if (cudaMalloc(reinterpret_cast<void**>(&ws.acc), 4 * static_cast<std::size_t>(key.dim) * partials) != cudaSuccess) {
    (void)cudaGetLastError();
    (void)cudaFree(ws.ml);  // a half-made entry is not kept
    return nullptr;
  }
  return &cache().emplace(key, ws).first->second;
}

}  // namespace kestrune
