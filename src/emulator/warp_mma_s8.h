// The emulated warp-level matrix multiply-accumulate m16n8k32 with signed 8-bit inputs and int32
// accumulation (device/mma_s8.h calls it on the emulated build).
#pragma once

#include <cstdint>

namespace kestrune::emu {

// d (this lane's four accumulators, in/out) += A * B, where A (16 x 32) and B (32 x 8) are gathered
// from the a and b registers of all 32 lanes by the documented fragment layout. Every lane of the
// warp must call it at the same site; otherwise the launch fails naming the site.
void mma_m16n8k32_s8(const std::uint32_t a[4], const std::uint32_t b[2], std::int32_t d[4], const char* file,
                     int line);

}  // namespace kestrune::emu
