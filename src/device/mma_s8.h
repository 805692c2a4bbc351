// The warp-level tensor-core matrix multiply-accumulate m16n8k32 with signed 8-bit inputs and int32
// accumulators (mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32, sm_80 and later), with fragments
// whose registers the kernel fills (ldmatrix over 8-bit rows fills them directly) and reads by the
// layout of device/mma_layout.h. Accumulation wraps modulo 2^32 (no .satfinite). On the emulated
// build the same call is a warp rendezvous of the emulator. Include after device/device.h.
#pragma once

#include <cstdint>

#include "device/mma_layout.h"

#if defined(KESTRUNE_EMULATED)
#include "emulator/warp_mma_s8.h"
#endif

namespace kestrune::device {

struct MmaS8FragA {  // a0 .. a15 of a 16 x 32 tile, four bytes per register
  std::uint32_t r[4];
};
struct MmaS8FragB {  // b0 .. b7 of a 32 x 8 tile
  std::uint32_t r[2];
};
struct MmaS32Acc {  // c0 .. c3 of a 16 x 8 int32 tile
  std::int32_t c[4];
};

// d += a * b for the warp's 16 x 8 x 32 tile. Every lane of the warp calls it at the same point.
#if defined(KESTRUNE_EMULATED)
inline void mma_m16n8k32(MmaS32Acc& d, const MmaS8FragA& a, const MmaS8FragB& b, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE()) {
  emu::mma_m16n8k32_s8(a.r, b.r, d.c, file, line);
}
#else
__device__ __forceinline__ void mma_m16n8k32(MmaS32Acc& d, const MmaS8FragA& a, const MmaS8FragB& b) {
  asm("mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0, %1, %2, %3}, {%4, %5, %6, %7}, {%8, %9}, "
      "{%0, %1, %2, %3};"
      : "+r"(d.c[0]), "+r"(d.c[1]), "+r"(d.c[2]), "+r"(d.c[3])
      : "r"(a.r[0]), "r"(a.r[1]), "r"(a.r[2]), "r"(a.r[3]), "r"(b.r[0]), "r"(b.r[1]));
}
#endif

}  // namespace kestrune::device
