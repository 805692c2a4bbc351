// Split decode kernels over __half caches and pools.
#include "device/device.h"

#include "kernels/attention/decode_split.cuh"

namespace kestrune {
KESTRUNE_DECODE_SPLIT(__half)
}  // namespace kestrune
