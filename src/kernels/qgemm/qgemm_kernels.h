// The GEMV's enqueuer (the GEMM's is int8_gemm.h). It launches and returns; the caller reads
// launch errors.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/qgemm/qgemm_plan.h"

namespace kestrune::qgemm {

struct Operands {
  const std::int8_t* a;
  const std::int8_t* b;
  const float* sb;  // per-channel scales, null per tensor
  float* y;
  int m;
  int n;
  int k;
  float scale;  // sa * sb per tensor, sa per channel
};

void enqueue_gemv(bool per_channel, const Operands& o, cudaStream_t stream);

}  // namespace kestrune::qgemm
