// Emulated ldmatrix.sync.aligned.m8n8.x{1,2,4}[.trans].shared.b16: a warp rendezvous whose last
// lane reads the 8 * count rows from the addresses the lanes supplied and hands each lane its
// registers by the layout of device/mma_layout.h. The rows are read when the warp meets, so a row
// still poisoned by an unfinished asynchronous copy reaches the registers as poison.
#include "emulator/warp_ldmatrix.h"

#include <cstring>
#include <string>

#include "device/mma_layout.h"
#include "emulator/device_api.h"

namespace kestrune::emu {
namespace {

struct LdmatrixLane : WarpTask {
  std::uint32_t* r;
  int count;
  bool transposed;
  const void* row_address;
  const char* file;
  int line;
};

std::string where(const LdmatrixLane& t) {
  const char* slash = std::strrchr(t.file, '/');
  return std::string(slash ? slash + 1 : t.file) + ":" + std::to_string(t.line);
}

std::string run(WarpTask* const tasks[32], unsigned mask) {
  const auto* first = static_cast<const LdmatrixLane*>(tasks[__builtin_ctz(mask)]);
  if (mask != 0xffffffffu)
    return "ldmatrix at " + where(*first) + " needs all 32 lanes of the warp, not mask " + std::to_string(mask);
  const LdmatrixLane* lanes[32];
  for (int l = 0; l < 32; ++l) {
    lanes[l] = static_cast<const LdmatrixLane*>(tasks[l]);
    if (lanes[l]->line != first->line || std::strcmp(lanes[l]->file, first->file) != 0)
      return "lanes of one warp meet at ldmatrix at different sites: " + where(*first) + " and " + where(*lanes[l]);
    if (lanes[l]->count != first->count || lanes[l]->transposed != first->transposed)
      return "lanes of one warp call ldmatrix at " + where(*first) + " with different shapes";
  }
  std::uint16_t m[4][8][8];  // [matrix][row][column]
  for (int l = 0; l < 8 * first->count; ++l) {
    const auto address = reinterpret_cast<std::uintptr_t>(lanes[l]->row_address);
    if (address % 16 != 0)
      return "ldmatrix at " + where(*first) + ": lane " + std::to_string(l) + " gives a row address not aligned to 16 bytes";
    std::memcpy(m[device::ldmatrix_source_matrix(l)][device::ldmatrix_source_row(l)], lanes[l]->row_address, 16);
  }
  for (int l = 0; l < 32; ++l)
    for (int i = 0; i < first->count; ++i) {
      std::uint32_t half[2];
      for (int h = 0; h < 2; ++h)
        half[h] = first->transposed ? m[i][device::ldmatrix_col(l, h)][device::ldmatrix_row(l)]
                                    : m[i][device::ldmatrix_row(l)][device::ldmatrix_col(l, h)];
      lanes[l]->r[i] = half[0] | (half[1] << 16);
    }
  return {};
}

}  // namespace

void ldmatrix(std::uint32_t* r, int count, bool transposed, const void* row_address, const char* file, int line) {
  LdmatrixLane self;
  self.run = &run;
  self.r = r;
  self.count = count;
  self.transposed = transposed;
  self.row_address = row_address;
  self.file = file;
  self.line = line;
  warp_operation(0xffffffffu, &self, file, line);
}

}  // namespace kestrune::emu
