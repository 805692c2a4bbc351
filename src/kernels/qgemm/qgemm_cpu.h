// The cpu flavour's int8 GEMM: one scalar definition and SIMD variants that return the same bits.
// Every variant forms the int32 dot product of row i of a and row j of b with wrapping (modulo 2^32)
// additions — exact partial products in any order give the same residue — converts it to float and
// scales it as the device does. The variant is the best the processor supports, chosen on first
// use (cpuid, with the operating system's consent to save the wide registers); KESTRUNE_CPU_GEMM
// (scalar, avx2, avx512_vnni) or the test hook picks a lower one. Large shapes are split into
// blocks of the output that run on every core (runtime/host_pool.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::cpu_gemm {

enum class Isa : int { Scalar = 0, Avx2 = 1, Avx512Vnni = 2 };

// The operands of one call: y[i, j] = scaled(j, wrap_sum_p a[i, p] * b[j, p]).
struct Problem {
  const std::int8_t* a;  // [m, k]
  const std::int8_t* b;  // [n, k]
  const float* sb;       // n per-channel scales, or null (per tensor)
  float* y;              // [m, n]
  int m, n, k;
  float scale;

  // Exactly the reference's rounding: (scale * sb[j]) * v per channel, v * scale per tensor.
  float scaled(int j, std::int32_t acc) const {
    const float v = static_cast<float>(acc);
    return sb != nullptr ? (scale * sb[j]) * v : v * scale;
  }
};

// Output rows [row0, row1) by columns [col0, col1).
struct Block {
  int row0, row1, col0, col1;
};

using BlockKernel = void (*)(const Problem&, const Block&);

// Each variant's block kernel (defined in its own file, compiled for its instruction set through
// function attributes so that the module loads on any x86-64).
void scalar_block(const Problem& p, const Block& blk);
void avx2_block(const Problem& p, const Block& blk);
void avx512_vnni_block(const Problem& p, const Block& blk);

// Tuning numbers of the cpu GEMM.
struct Policy {
  static constexpr std::int64_t parallel_min_macs = std::int64_t{1} << 17;  // below: the calling thread alone
  static constexpr int tasks_per_thread = 4;  // spare tasks even out a busy machine
  static constexpr int col_align = 16;        // column blocks are whole micro-tiles
  static constexpr int row_block = 64;        // rows whose a-rows stay in L2 while b streams past
  static constexpr int prefetch_tiles = 8;    // software prefetch distance in micro-tiles of b rows
};

// How one call is cut into tasks: blocks of row_block rows by col_block columns.
struct Plan {
  int row_block, col_block;
  std::int64_t row_blocks, col_blocks;
  std::int64_t tasks() const { return row_blocks * col_blocks; }
};

Plan plan(int m, int n, int k, int threads);

const char* isa_name(Isa isa);
std::optional<Isa> isa_from_name(const std::string& name);
bool isa_supported(Isa isa);
std::vector<Isa> supported_isas();
// The variant in use, and forcing another (std::invalid_argument if the processor lacks it).
Isa active_isa();
void force_isa(Isa isa);

// The whole call through the active variant, spread over the host pool when large.
void run(const Problem& p);

}  // namespace kestrune::cpu_gemm
