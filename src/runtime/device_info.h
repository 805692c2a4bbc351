// Process-wide facts about the device and the caller's stream.
#pragma once

#include <cuda_runtime_api.h>

namespace kestrune {

// Multiprocessor count of the device current at the first call (28 when the query fails);
// computed once per process and never refreshed.
int sm_count();

// True when `stream` is recording a graph capture. A failing query counts as not capturing.
bool stream_is_capturing(cudaStream_t stream);

// True when a CUDA device can be used (cudaGetDeviceCount succeeds with a count above zero).
bool cuda_available();

}  // namespace kestrune
