// The plain selection driver behind topk and topp: graph replay outside a capture, direct
// enqueue (with the record written by a kernel) under the caller's capture.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <cuda_runtime_api.h>

#include "kernels/selection/arg_ring.h"
#include "kernels/selection/engine.h"
#include "kernels/selection/graph_cache.h"
#include "kernels/selection/selection.h"
#include "kernels/selection/selection_state.h"
#include "kernels/selection/workspace.h"
#include "runtime/device_info.h"
#include "runtime/errors.h"

namespace kestrune {

using namespace selection;

namespace {

// The pipeline on one state block; `captured_fields` non-null writes the record first.
void enqueue_plain_pipeline(const SingleRowState& row, int n, int k, bool nucleus, cudaStream_t stream,
                            const SelArgs* captured_fields) {
  SelArgs* args = row.args;
  std::uint64_t* state = row.base();
  if (captured_fields != nullptr) enqueue_set_args(args, *captured_fields, stream);
  if (cudaMemsetAsync(state, 0, kHeaderBytes, stream) != cudaSuccess)
    throw std::runtime_error(std::string("workspace memset memset failed: ") + cudaGetErrorString(cudaGetLastError()));
  enqueue_radix_select(args, state, n, k, 1.0f, kNoPenalty, stream);
  cuda_check_launch("selection round launch");
  if (k <= kSortTile) {
    enqueue_emit_finish(args, state, n, k, 1.0f, 0, 0, kNoPenalty, stream);
    cuda_check_launch("selection emit+finish launch");
    return;
  }
  enqueue_emit(args, state, n, k, 1.0f, kNoPenalty, stream);
  const std::uint64_t* sorted = sort_candidates(state, k, row.capacity(), stream);
  enqueue_decode(args, sorted, k, stream);
  cuda_check_launch("selection decode launch");
  if (nucleus) {
    enqueue_nucleus_count(args, sorted, row.partials.data, k, stream);
    cuda_check_launch("selection nucleus count launch");
  }
}

}  // namespace

void run_selection(const float* x, float* vals, std::int64_t* idxs, std::int32_t* count, int n, int k, float p,
                   cudaStream_t stream) {
  const std::int64_t P = candidate_capacity(k);
  const bool capturing = stream_is_capturing(stream);
  const auto exclusive = exclusive_workspace_use();
  const SingleRowState row = acquire_single_row(P, 0, capturing);
  SelArgs* args = row.args;
  const bool nucleus = p > 0.0f;
  const SelArgs fields{x, vals, idxs, count, p};

  if (capturing) {
    enqueue_plain_pipeline(row, n, k, nucleus, stream, &fields);
    return;
  }
  upload_args(stream, args, fields);
  const GraphKey key{n, k, nucleus ? 1 : 0, reinterpret_cast<std::uint64_t>(row.base())};
  cudaGraphExec_t exec = get_selection_graph(key, [&](cudaStream_t capture_stream) {
    enqueue_plain_pipeline(row, n, k, nucleus, capture_stream, nullptr);
  });
  if (cudaGraphLaunch(exec, stream) != cudaSuccess)
    throw std::runtime_error(std::string("selection graph launch failed: ") + cudaGetErrorString(cudaGetLastError()));
}

void launch_topk(const float* x, float* vals, std::int64_t* idxs, int n, int k, cudaStream_t stream) {
  run_selection(x, vals, idxs, nullptr, n, k, 0.0f, stream);
}

void launch_topp_select(const float* x, float* vals, std::int64_t* idxs, int n, float p, std::int32_t* count,
                        cudaStream_t stream) {
  if (n >= 1) {
    run_selection(x, vals, idxs, count, n, n, p, stream);
    return;
  }
  if (count == nullptr) return;
  static const std::int32_t zero = 0;
  if (cudaMemcpyAsync(count, &zero, sizeof zero, cudaMemcpyHostToDevice, stream) != cudaSuccess)
    throw std::runtime_error(std::string("topp zero-count upload failed: ") + cudaGetErrorString(cudaGetLastError()));
}

}  // namespace kestrune
