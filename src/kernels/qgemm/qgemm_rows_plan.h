// Which kernel a qgemm_rows shape runs on, as a pure function of the shape: the warp-per-column
// kernel while few passes over the weights serve every row (a decode step, or small weights it
// re-reads from L2), the tensor-core int8 core once its launch has enough blocks to keep the device
// busy (a prompt pass). No timing and nothing that changes under capture: a captured call takes the
// same route as a direct one; only the core's K split still depends on the stream having its
// workspace (run_int8_gemm's rule).
#pragma once

#include <cstdint>

#include "kernels/qgemm/qgemm_mma_plan.h"

namespace kestrune {

struct QgemmRowsRoutePolicy {
  // The warp-per-column kernel keeps 4 row accumulators per lane: up to 4 rows it reads each
  // weight once, past that once per 4 rows (a pass), while the core reads them once per tile row.
  static constexpr int rows_per_pass = 4;
  // Past one pass the core takes the shape when its blocks (tiles x K splits) times the passes
  // the other kernel would make reach sm_count / core_sm_divisor. Below that its few blocks leave
  // the device waiting on memory latency while the other kernel's n / 8 blocks re-read
  // L2-resident weights: the A100 model of both (bench/int8_model.py) agrees with this line on
  // every shape it was run on, from the demo's 576 x 576 to 11008 x 4096, 5 to 32 rows.
  static constexpr int core_sm_divisor = 2;
};

enum class QgemmRowsPath : int {
  Empty,  // m == 0 or n == 0: nothing to launch
  Fill,   // k == 0: every sum is 0
  Gemv,   // the warp-per-column kernel
  Core,   // the tensor-core int8 GEMM with the row-by-channel epilogue
};

struct QgemmRowsRoute {
  QgemmRowsPath path;
  qgemm::MmaPlan core;  // Core only: the configuration and split it launches with
};

// `aligned`: k and both operand addresses are multiples of 16 bytes (the core's asynchronous
// copies); `parts`: output arrays (the large tile has no register room to route columns to more
// than one, so the core's plan takes the medium tile then).
inline QgemmRowsRoute plan_qgemm_rows(std::int64_t m, std::int64_t n, std::int64_t k, bool aligned, int parts,
                                      int sm_count) {
  QgemmRowsRoute r{QgemmRowsPath::Empty, {}};
  if (m == 0 || n == 0) return r;
  if (k == 0) {
    r.path = QgemmRowsPath::Fill;
    return r;
  }
  r.path = QgemmRowsPath::Gemv;
  const std::int64_t passes = (m + QgemmRowsRoutePolicy::rows_per_pass - 1) / QgemmRowsRoutePolicy::rows_per_pass;
  if (passes < 2) return r;
  const qgemm::MmaPlan core =
      qgemm::plan_mma(qgemm::default_mma_config(m, n, sm_count), m, n, k, sm_count, aligned, parts);
  if (core.tiles() * core.splits * passes >= sm_count / QgemmRowsRoutePolicy::core_sm_divisor) {
    r.path = QgemmRowsPath::Core;
    r.core = core;
  }
  return r;
}

}  // namespace kestrune
