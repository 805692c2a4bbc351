// Flash prefill kernels over __half elements: every head size, both key sources.
#include "device/device.h"

#include "kernels/attention/prefill_flash.cuh"

namespace kestrune {
KESTRUNE_PREFILL_FLASH(__half)
}  // namespace kestrune
