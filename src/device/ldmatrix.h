// Warp-wide loads of 8 x 8 matrices of 16-bit elements (or 8 rows x 16 bytes of 8-bit ones) from
// shared memory straight into MMA fragment registers: ldmatrix.sync.aligned.m8n8.x{1,2,4}[.trans]
// (sm_75+). Which lane supplies which row address and where each element lands is written down in
// device/mma_layout.h. Every lane of the warp calls it at the same point; each row address is a
// shared-memory address aligned to 16 bytes. On the emulated build it is a warp rendezvous.
// Include after device/device.h.
#pragma once

#include <cstdint>

#include "device/mma_layout.h"

#if defined(KESTRUNE_EMULATED)
#include "emulator/warp_ldmatrix.h"
#endif

namespace kestrune::device {

#if defined(KESTRUNE_EMULATED)
template <int Count>
inline void ldmatrix(std::uint32_t (&r)[Count], const void* row_address, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE()) {
  static_assert(Count == 1 || Count == 2 || Count == 4, "ldmatrix moves 1, 2 or 4 matrices");
  emu::ldmatrix(r, Count, false, row_address, file, line);
}
template <int Count>
inline void ldmatrix_trans(std::uint32_t (&r)[Count], const void* row_address, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE()) {
  static_assert(Count == 1 || Count == 2 || Count == 4, "ldmatrix moves 1, 2 or 4 matrices");
  emu::ldmatrix(r, Count, true, row_address, file, line);
}
#else
namespace detail {
template <int Count, bool Transposed>
__device__ __forceinline__ void ldmatrix_x(std::uint32_t (&r)[Count], const void* row_address) {
  static_assert(Count == 1 || Count == 2 || Count == 4, "ldmatrix moves 1, 2 or 4 matrices");
  const unsigned s = static_cast<unsigned>(__cvta_generic_to_shared(row_address));
  // volatile: the same shared address holds new data after the next barrier (pipeline stages).
  if constexpr (Count == 1 && !Transposed)
    asm volatile("ldmatrix.sync.aligned.m8n8.x1.shared.b16 {%0}, [%1];\n" : "=r"(r[0]) : "r"(s));
  else if constexpr (Count == 1)
    asm volatile("ldmatrix.sync.aligned.m8n8.x1.trans.shared.b16 {%0}, [%1];\n" : "=r"(r[0]) : "r"(s));
  else if constexpr (Count == 2 && !Transposed)
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.shared.b16 {%0, %1}, [%2];\n" : "=r"(r[0]), "=r"(r[1]) : "r"(s));
  else if constexpr (Count == 2)
    asm volatile("ldmatrix.sync.aligned.m8n8.x2.trans.shared.b16 {%0, %1}, [%2];\n"
                 : "=r"(r[0]), "=r"(r[1])
                 : "r"(s));
  else if constexpr (!Transposed)
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.shared.b16 {%0, %1, %2, %3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                 : "r"(s));
  else
    asm volatile("ldmatrix.sync.aligned.m8n8.x4.trans.shared.b16 {%0, %1, %2, %3}, [%4];\n"
                 : "=r"(r[0]), "=r"(r[1]), "=r"(r[2]), "=r"(r[3])
                 : "r"(s));
}
}  // namespace detail

template <int Count>
__device__ __forceinline__ void ldmatrix(std::uint32_t (&r)[Count], const void* row_address) {
  detail::ldmatrix_x<Count, false>(r, row_address);
}
template <int Count>
__device__ __forceinline__ void ldmatrix_trans(std::uint32_t (&r)[Count], const void* row_address) {
  detail::ldmatrix_x<Count, true>(r, row_address);
}
#endif

}  // namespace kestrune::device
