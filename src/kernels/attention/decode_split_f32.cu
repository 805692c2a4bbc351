// Split decode kernels over float caches and pools.
#include "device/device.h"

#include "kernels/attention/decode_split.cuh"

namespace kestrune {
KESTRUNE_DECODE_SPLIT(float)
}  // namespace kestrune
