// The rotation of one pair on the device, shared by every rope kernel so that they agree bit for
// bit: the frequency in single precision through the hardware base-2 exponential, the angle as
// freq * float(position), the first output's products rounded separately (no contraction), the
// second output fusing its second product.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "device/elements.h"

namespace kestrune::rope_math {

// Rotates pair j of the row at `in` into the row at `out` (which may be `in`): both elements are
// read before either is written.
template <class T, bool Neox>
__device__ __forceinline__ void rotate_pair(const T* in, T* out, int j, int dim, float theta, float position) {
  const int half = dim / 2;
  const float exponent = static_cast<float>(j * -2) / static_cast<float>(dim);
  const float freq = device::fast_exp2(exponent * log2f(theta));
  const float angle = freq * position;
  float sn;
  float cs;
  sincosf(angle, &sn, &cs);
  const int first = Neox ? j : 2 * j;
  const int second = Neox ? j + half : 2 * j + 1;
  const float x0 = device::widen(in[first]);
  const float x1 = device::widen(in[second]);
  out[first] = device::narrow<T>(__fsub_rn(__fmul_rn(x0, cs), __fmul_rn(sn, x1)));
  out[second] = device::narrow<T>(fmaf(x0, sn, __fmul_rn(x1, cs)));
}

}  // namespace kestrune::rope_math
