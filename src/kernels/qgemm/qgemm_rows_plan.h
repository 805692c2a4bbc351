// Which kernel a qgemm_rows shape runs on, as a pure function of the shape: the warp-per-column
// kernel while one pass over the weights serves every row (a decode step), the tensor-core int8
// core once more rows would make that kernel read the weights again (a prompt pass). No timing and
// nothing that changes under capture: a captured call takes the same route as a direct one; only
// the core's K split still depends on the stream having its workspace (run_int8_gemm's rule).
#pragma once

#include <cstdint>

#include "kernels/qgemm/qgemm_mma_plan.h"

namespace kestrune {

struct QgemmRowsRoutePolicy {
  // The warp-per-column kernel keeps 4 row accumulators per lane: up to 4 rows it reads each
  // weight once, past that once per 4 rows, while the core reads them once for up to 16 rows
  // (and once per 16..128-row tile beyond).
  static constexpr int max_gemv_rows = 4;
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
  } else if (m <= QgemmRowsRoutePolicy::max_gemv_rows) {
    r.path = QgemmRowsPath::Gemv;
  } else {
    r.path = QgemmRowsPath::Core;
    r.core = qgemm::plan_mma(qgemm::default_mma_config(m, n, sm_count), m, n, k, sm_count, aligned, parts);
  }
  return r;
}

}  // namespace kestrune
