// Configuration 0 of the tensor-core int8 GEMM (every epilogue), in its own unit so the
// configurations compile in parallel.
#include "kernels/qgemm/qgemm_mma.cuh"

namespace kestrune::qgemm {

KESTRUNE_QGEMM_MMA_CONFIG(0)

}  // namespace kestrune::qgemm
