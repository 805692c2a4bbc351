// Host side of the tensor-core int8 GEMM core: dispatch to a configuration's instances, its shared
// memory limit, and the per-stream split-K workspaces.
#include "kernels/qgemm/int8_gemm.h"

#include <map>
#include <stdexcept>
#include <mutex>
#include <utility>

#include "kernels/qgemm/qgemm_plan.h"
#include "runtime/device_info.h"

namespace kestrune::qgemm {

template <int Config>
void enqueue_mma(const MmaPlan& plan, const Int8Operands& o, const Int8Epilogue& e, const SplitWorkspace& ws,
                 cudaStream_t stream);
template <int Config>
bool allow_mma_shared(std::size_t bytes);

void launch_int8_gemm(const MmaPlan& plan, const Int8Operands& o, const Int8Epilogue& e, const SplitWorkspace& ws,
                      cudaStream_t stream) {
  if (plan.splits > 1 && (!kMmaConfigs[plan.config].may_split || ws.partials == nullptr || ws.tickets == nullptr))
    throw std::invalid_argument("this int8 GEMM plan splits K without a splitting configuration and workspace");
  if (e.extra_part_count != 0) {
    if (e.kind != EpilogueKind::RowChannelScale || e.extra_part_count < 0 || e.extra_part_count >= kMaxOutputParts ||
        e.residual != nullptr || !kMmaConfigs[plan.config].writes_parts)
      throw std::invalid_argument(
          "int8 GEMM output parts need the row-by-channel epilogue, no residual and a configuration that writes parts");
    std::int64_t previous = 0;
    for (int p = 0; p < e.extra_part_count; ++p) {
      if (e.extra_parts[p].first_column < previous)
        throw std::invalid_argument("int8 GEMM output parts must start in ascending columns");
      previous = e.extra_parts[p].first_column;
    }
  }
  switch (plan.config) {
    case 0: enqueue_mma<0>(plan, o, e, ws, stream); break;
    case 1: enqueue_mma<1>(plan, o, e, ws, stream); break;
    case 2: enqueue_mma<2>(plan, o, e, ws, stream); break;
    default: enqueue_mma<3>(plan, o, e, ws, stream); break;
  }
}

bool allow_mma_shared_memory(int config) {
  const std::size_t bytes = kMmaConfigs[config].shared_bytes();
  if (bytes <= static_cast<std::size_t>(Policy::default_shared_limit)) return true;
  bool ok = false;
  switch (config) {
    case 0: ok = allow_mma_shared<0>(bytes); break;
    case 1: ok = allow_mma_shared<1>(bytes); break;
    case 2: ok = allow_mma_shared<2>(bytes); break;
    default: ok = allow_mma_shared<3>(bytes); break;
  }
  if (!ok) (void)cudaGetLastError();
  return ok;
}

namespace {

// Size class: partial words rounded up to a power of two; the tickets that go with it are bounded
// by it (a split slab holds at least 2048 words, and a split tile at least two slabs).
std::size_t workspace_class(std::size_t words) {
  std::size_t c = 4096;
  while (c < words) c *= 2;
  return c;
}
std::size_t tickets_of_class(std::size_t size_class) { return size_class / 4096 + 1; }

struct SplitWorkspaces {
  std::mutex mutex;
  std::map<std::pair<std::uintptr_t, std::size_t>, SplitWorkspace> entries;  // (stream, class)
};

SplitWorkspaces& split_workspaces() {
  static auto* cache = new SplitWorkspaces();  // never destroyed: graphs may hold the buffers
  return *cache;
}

}  // namespace

SplitWorkspaceLookup split_workspace(const MmaPlan& plan, cudaStream_t stream, bool capturing) {
  if (plan.splits < 2) return {{}, true};
  const auto key = reinterpret_cast<std::uintptr_t>(stream);
  const std::size_t size_class = workspace_class(plan.partial_words());
  if (tickets_of_class(size_class) < plan.tickets()) return {{}, false};  // cannot happen with the configurations
  SplitWorkspaces& cache = split_workspaces();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.entries.lower_bound({key, size_class});
  if (it != cache.entries.end() && it->first.first == key) return {it->second, true};
  if (capturing) return {{}, false};
  SplitWorkspace ws;
  if (cudaMalloc(reinterpret_cast<void**>(&ws.partials), size_class * sizeof(std::int32_t)) != cudaSuccess) {
    (void)cudaGetLastError();
    return {{}, false};
  }
  const std::size_t ticket_bytes = tickets_of_class(size_class) * sizeof(unsigned);
  if (cudaMalloc(reinterpret_cast<void**>(&ws.tickets), ticket_bytes) != cudaSuccess ||
      cudaMemset(ws.tickets, 0, ticket_bytes) != cudaSuccess) {
    (void)cudaGetLastError();
    if (ws.tickets != nullptr) (void)cudaFree(ws.tickets);
    (void)cudaFree(ws.partials);  // a half-made entry is not kept
    return {{}, false};
  }
  cache.entries.emplace(std::make_pair(key, size_class), ws);
  return {ws, true};
}

void run_int8_gemm(int config, const Int8Operands& o, const Int8Epilogue& e, cudaStream_t stream) {
  if (!allow_mma_shared_memory(config)) config = MmaPolicy::fallback_config;
  MmaPlan plan = plan_mma(config, o.m, o.n, o.k, sm_count(), copy_width(o.a, o.b, o.k) == 16, 1 + e.extra_part_count);
  const SplitWorkspaceLookup found = split_workspace(plan, stream, stream_is_capturing(stream));
  if (!found.ok) plan = plan.unsplit();
  launch_int8_gemm(plan, o, e, found.ws, stream);
}

}  // namespace kestrune::qgemm
