// The argument ring: 32 pinned SelArgs slots, each with an event, from which the per-call record
// is copied to the device on the caller's stream. A slot is reused every 32 uploads, after its
// event shows that the previous copy out of it has executed.
#pragma once

#include <cuda_runtime_api.h>

#include "kernels/selection/primitives.h"

namespace kestrune::selection {

inline constexpr int kArgRingSlots = 32;

// Copies `fields` to `device_record` on `stream` through the next slot. The ring is created on
// first use; a call whose stream is capturing raises instead of creating it (a pinned allocation
// would break the caller's capture).
void upload_args(cudaStream_t stream, SelArgs* device_record, const SelArgs& fields, bool capturing = false);

}  // namespace kestrune::selection
