// The filtered sampler: per row, top-k, then top-p, then min-p (with temperature), then one seeded
// draw; one token per row written to device memory. Capture-safe: one kernel launch per call
// whatever the rows hold, no synchronisation, no readback, no allocation, no workspace.
//
// Definition (the reference below; the device gives the same token for the same seed, bit for bit):
// - candidates in descending score, equal scores by lower index (scores and weights as in
//   row_rules.h); integer weights q with the top token at 2^32;
// - top-k keeps the first K candidates (k <= 0 or k >= n: all);
// - top-p keeps the shortest prefix of those whose weight reaches ceil(p * mass) (p = 1: all);
// - min-p then keeps the kept tokens with q >= ceil(min_p * 2^32) (0: all; 1: the tokens whose
//   weight equals the top token's), which always include the top token;
// - the draw takes the token at position floor(z * M / 2^64) of the cumulative kept weight M,
//   z the seed's SplitMix64 output: the renormalised kept set, exactly up to 2^-64.
#pragma once

#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>

namespace kestrune {

enum class LogitType { f32, bf16, f16 };

// Per-row parameters; a null array leaves that filter off for every row (temperature: 1).
struct FilterParams {
  const std::int32_t* top_k = nullptr;
  const float* top_p = nullptr;
  const float* min_p = nullptr;
  const float* temperature = nullptr;
};

// One call of the device flavour: every address is a device address.
struct FilteredDraw {
  const void* logits = nullptr;  // rows x n of `logit_type`
  LogitType logit_type = LogitType::f32;
  int rows = 0;
  int n = 0;
  FilterParams params;                  // device arrays of `rows` entries, or null
  const std::uint64_t* seeds = nullptr;  // one per row
  void* tokens = nullptr;                // rows int32 or int64 tokens
  int token_bits = 64;                   // 32 or 64
};

// The host reference of one row (n >= 1; parameters as the device rules read them).
std::int64_t sample_filtered_row_reference(const float* x, std::int64_t n, std::int32_t k, float p, float min_p,
                                           float t, std::uint64_t seed);

// Every row of a host batch (arrays on the host, null as above); rows >= 0, n >= 1 when rows > 0.
std::vector<std::int64_t> sample_filtered_reference(const float* logits, int rows, int n, const FilterParams& params,
                                                    const std::uint64_t* seeds);

// Enqueues the one kernel on `stream` and checks the launch; rows = 0 enqueues nothing. The caller
// has validated the geometry and addresses; device parameter values are made safe by the rules.
void launch_sample_filtered(const FilteredDraw& call, cudaStream_t stream);

// The longest row every flavour accepts (the kernel's 32-bit row loops stay far from overflow).
inline constexpr int kFilteredMaxRow = 1 << 30;

}  // namespace kestrune
