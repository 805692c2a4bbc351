#include "kernels/selection/graph_cache.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrune::selection {

namespace {

struct GraphCache {
  std::mutex mutex;  // held for the whole capture: captures are serialised
  std::map<GraphKey, cudaGraphExec_t> graphs;
  cudaStream_t capture_stream = nullptr;  // created once, never destroyed
};

GraphCache& cache() {
  static GraphCache c;  // at exit only the map's memory is released
  return c;
}

[[noreturn]] void fail(const char* prefix) {
  throw std::runtime_error(std::string(prefix) + cudaGetErrorString(cudaGetLastError()));
}

cudaGraph_t capture(cudaStream_t stream, const std::function<void(cudaStream_t)>& body) {
  if (cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess)
    fail("graph capture begin failed: ");
  try {
    body(stream);
  } catch (...) {
    cudaGraph_t partial = nullptr;  // leave the capture stream usable for the next call
    if (cudaStreamEndCapture(stream, &partial) == cudaSuccess && partial != nullptr) (void)cudaGraphDestroy(partial);
    (void)cudaGetLastError();
    throw;
  }
  cudaGraph_t graph = nullptr;
  if (cudaStreamEndCapture(stream, &graph) != cudaSuccess || graph == nullptr) fail("graph capture end failed: ");
  return graph;
}

}  // namespace

cudaGraphExec_t get_selection_graph(const GraphKey& key, const std::function<void(cudaStream_t)>& body) {
  GraphCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (auto it = c.graphs.find(key); it != c.graphs.end()) return it->second;

  if (c.graphs.size() >= kGraphCacheLimit) {
    for (auto& entry : c.graphs) (void)cudaGraphExecDestroy(entry.second);
    c.graphs.clear();
  }
  if (c.capture_stream == nullptr && cudaStreamCreate(&c.capture_stream) != cudaSuccess) {
    c.capture_stream = nullptr;
    fail("capture stream create failed: ");
  }
  cudaGraph_t graph = capture(c.capture_stream, body);
  cudaGraphExec_t exec = nullptr;
  if (cudaGraphInstantiate(&exec, graph, 0) != cudaSuccess || exec == nullptr) {
    const std::string text = cudaGetErrorString(cudaGetLastError());
    (void)cudaGraphDestroy(graph);
    throw std::runtime_error("graph instantiate failed: " + text);
  }
  (void)cudaGraphDestroy(graph);
  c.graphs.emplace(key, exec);
  return exec;
}

}  // namespace kestrune::selection
