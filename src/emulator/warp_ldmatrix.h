// The emulated ldmatrix (device/ldmatrix.h calls it on the emulated build).
#pragma once

#include <cstdint>

namespace kestrune::emu {

// Fills this lane's `count` registers r from the rows whose addresses the warp's lanes supply, by
// the layout of device/mma_layout.h. Every lane of the warp calls it at the same site with the same
// count and form; a row address not aligned to 16 bytes fails the launch naming the site.
void ldmatrix(std::uint32_t* r, int count, bool transposed, const void* row_address, const char* file, int line);

}  // namespace kestrune::emu
