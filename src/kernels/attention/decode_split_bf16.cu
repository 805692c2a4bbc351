// Split decode kernels over __nv_bfloat16 caches and pools.
#include "device/device.h"

#include "kernels/attention/decode_split.cuh"

namespace kestrune {
KESTRUNE_DECODE_SPLIT(__nv_bfloat16)
}  // namespace kestrune
