// Tensor-core split decode kernels over __nv_bfloat16 caches and pools.
#include "device/device.h"

#include "kernels/attention/decode_mma.cuh"

namespace kestrune {
KESTRUNE_DECODE_SPLIT_MMA(__nv_bfloat16)
}  // namespace kestrune
