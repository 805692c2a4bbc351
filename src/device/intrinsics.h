// Hardware fast paths that have no portable CUDA C++ spelling. Each has an emulator twin with the
// same rounding model.
#pragma once

namespace kestrune::device {

// 2^x through the special-function unit (ex2.approx.ftz). The emulator models it with exp2f.
__device__ __forceinline__ float fast_exp2(float x) {
#if defined(KESTRUNE_EMULATED)
  return exp2f(x);
#else
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
#endif
}

// 2^x through the special-function unit without flushing denormal inputs or results
// (ex2.approx.f32), as the selection engine's exponentials require. Emulator: exp2f.
__device__ __forceinline__ float exp2_approx(float x) {
#if defined(KESTRUNE_EMULATED)
  return exp2f(x);
#else
  float y;
  asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
#endif
}

}  // namespace kestrune::device
