#include "kernels/attention/decode_workspace.h"

#include <cstddef>
#include <map>
#include <tuple>

#include <cuda_runtime_api.h>

namespace kestrune {

namespace {
using ClassKey = std::tuple<int, int, std::int64_t>;  // dim, group, size class

// Heap-held and never destroyed: the buffers live until the process ends.
std::map<ClassKey, DecodeWorkspace>& cache() {
  static auto* entries = new std::map<ClassKey, DecodeWorkspace>();
  return *entries;
}
}  // namespace

std::int64_t decode_workspace_class(const DecodeWorkspaceKey& key) {
  const std::int64_t needed = static_cast<std::int64_t>(key.splits) * key.heads;
  std::int64_t size_class = 1;
  while (size_class < needed) size_class *= 2;
  return size_class;
}

std::mutex& decode_workspace_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

const DecodeWorkspace* find_decode_workspace(const DecodeWorkspaceKey& key) {
  auto it = cache().lower_bound(ClassKey{key.dim, key.group, decode_workspace_class(key)});
  if (it == cache().end() || std::get<0>(it->first) != key.dim || std::get<1>(it->first) != key.group) return nullptr;
  return &it->second;
}

const DecodeWorkspace* create_decode_workspace(const DecodeWorkspaceKey& key) {
  const std::int64_t size_class = decode_workspace_class(key);
  const std::size_t partials = static_cast<std::size_t>(key.group) * static_cast<std::size_t>(size_class);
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
  return &cache().emplace(ClassKey{key.dim, key.group, size_class}, ws).first->second;
}

}  // namespace kestrune
