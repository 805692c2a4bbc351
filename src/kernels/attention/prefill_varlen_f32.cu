// Ragged and paged prefill kernels over float elements: the three tiles, both key sources.
#include "device/device.h"

#include "kernels/attention/prefill_varlen.cuh"

namespace kestrune {
KESTRUNE_PREFILL_VARLEN(float)
}  // namespace kestrune
