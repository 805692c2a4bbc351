// Emulated mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32: a warp rendezvous whose last lane
// rebuilds A (16 x 32) and B (32 x 8) from every lane's registers by the fragment layout of
// device/mma_layout.h and adds the products to each lane's D registers. The sum is exact integer
// arithmetic wrapping modulo 2^32, as the hardware's (no saturation), so the order is immaterial.
#include "emulator/warp_mma_s8.h"

#include <cstring>
#include <string>

#include "device/mma_layout.h"
#include "emulator/device_api.h"

namespace kestrune::emu {
namespace {

struct MmaS8Lane : WarpTask {
  const std::uint32_t* a;
  const std::uint32_t* b;
  std::int32_t* d;
  const char* file;
  int line;
};

std::string where(const MmaS8Lane& t) {
  const char* slash = std::strrchr(t.file, '/');
  return std::string(slash ? slash + 1 : t.file) + ":" + std::to_string(t.line);
}

std::int32_t byte_of(std::uint32_t reg, int i) { return static_cast<std::int8_t>(reg >> (8 * (i & 3))); }

std::string run(WarpTask* const tasks[32], unsigned mask) {
  const auto* first = static_cast<const MmaS8Lane*>(tasks[__builtin_ctz(mask)]);
  if (mask != 0xffffffffu)
    return "mma.m16n8k32 at " + where(*first) + " needs all 32 lanes of the warp, not mask " + std::to_string(mask);
  const MmaS8Lane* lanes[32];
  for (int l = 0; l < 32; ++l) {
    lanes[l] = static_cast<const MmaS8Lane*>(tasks[l]);
    if (lanes[l]->line != first->line || std::strcmp(lanes[l]->file, first->file) != 0)
      return "lanes of one warp meet at mma.m16n8k32 at different sites: " + where(*first) + " and " +
             where(*lanes[l]);
  }
  std::int32_t a[16][32];
  std::int32_t b[32][8];
  for (int l = 0; l < 32; ++l) {
    for (int i = 0; i < 16; ++i) a[device::mma_s8_a_row(l, i)][device::mma_s8_a_col(l, i)] = byte_of(lanes[l]->a[i / 4], i);
    for (int i = 0; i < 8; ++i) b[device::mma_s8_b_row(l, i)][device::mma_s8_b_col(l, i)] = byte_of(lanes[l]->b[i / 4], i);
  }
  for (int l = 0; l < 32; ++l)
    for (int i = 0; i < 4; ++i) {
      const int row = device::mma_c_row(l, i);
      const int col = device::mma_c_col(l, i);
      auto acc = static_cast<std::uint32_t>(lanes[l]->d[i]);
      for (int k = 0; k < 32; ++k) acc += static_cast<std::uint32_t>(a[row][k] * b[k][col]);
      lanes[l]->d[i] = static_cast<std::int32_t>(acc);
    }
  return {};
}

}  // namespace

void mma_m16n8k32_s8(const std::uint32_t a[4], const std::uint32_t b[2], std::int32_t d[4], const char* file,
                     int line) {
  MmaS8Lane self;
  self.run = &run;
  self.a = a;
  self.b = b;
  self.d = d;
  self.file = file;
  self.line = line;
  warp_operation(0xffffffffu, &self, file, line);
}

}  // namespace kestrune::emu
