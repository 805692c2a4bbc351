// Host reference of the int8 GEMM (the cpu flavour): the wrapping int32 dot product of row i of a
// and row j of b, converted and scaled exactly as the device does. Runs the processor's best
// variant over every core (qgemm_cpu.h); every variant returns the scalar loop's bits.
#pragma once

#include <cstdint>

namespace kestrune {

// scale: sa * sb per tensor (sb null) or sa per channel (sb has n entries).
void qgemm_reference(const std::int8_t* a, const std::int8_t* b, const float* sb, float* y, int m, int n, int k,
                     float scale);

}  // namespace kestrune
