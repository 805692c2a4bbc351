// DRY ("don't repeat yourself") sampling: the row's logits are rewritten so that every token that
// would extend a repeat of the history's current ending (a match of at least allowed_length
// tokens within the last 64) is pushed down by multiplier^v, v growing with the repeat's length;
// the rewritten row is then sampled by min-p at 1e-9.
//
// Guarantees: the rewrite is exact and identical on host and device (the same scan, the same
// single-precision divisor); the draw is min-p's. A zero logit stays zero whatever the divisor
// (also when it overflows to infinity, where the product would be NaN). History ids outside the
// vocabulary still take part in matching but are never rewritten (the device does not check them;
// the host flavours refuse them).
//
// Driver: the rewrite is DRY's own kernel; the draw is the min-p rule (launch_sample_rule /
// launch_sample_rule_batched) on the rewritten copy, so DRY runs on the shared single-row and
// batched drivers and holds no widen-and-retry loop of its own.
#pragma once

#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>

#include "kernels/sampling/ragged_ids.h"

namespace kestrune {

inline constexpr int kDryWindow = 64;      // history tokens searched
inline constexpr int kDryPairWords = 129;  // per row: count, then up to 64 (token, record) pairs

// Checks "allowed_length must be in [1, 64]" and "multiplier must be >= 1" (NaN fails).
void check_dry_parameters(int allowed_length, float multiplier);

// The row with every token's logit divided (positive) or multiplied (negative) by multiplier^v
// for its repeat record v. History ids must lie in [0, n).
std::vector<float> dry_rewrite_reference(const float* row, std::int64_t n, const std::int64_t* history,
                                         std::int64_t m, int allowed_length, float multiplier);

// Checks the row, the parameters, the temperature and the ids; rewrite, then min-p at 1e-9.
std::int64_t sample_dry_reference(const float* row, std::int64_t n, const std::int64_t* history, std::int64_t m,
                                  int allowed_length, float multiplier, float t, std::uint64_t seed);

// Row r of `logits` (size floats) with its history history.ids[offsets[r] .. offsets[r+1]).
std::vector<std::int64_t> sample_dry_batched_reference(const float* logits, std::int64_t size, int rows, int n,
                                                       const RaggedIds& history, int allowed_length,
                                                       float multiplier, float t, const std::int64_t* seeds,
                                                       std::int64_t seed_count);

// Device: the m history ids are device-resident and not checked. Returns the token; synchronises.
std::int32_t launch_sample_dry(const float* logits, int n, const std::int64_t* ids, int m, int allowed_length,
                               float multiplier, float t, std::uint64_t seed, cudaStream_t stream);
// Device logits, host history; one token per row into the host array `tokens`.
void launch_sample_dry_batched(const float* logits, int rows, int n, const RaggedIds& history, int allowed_length,
                               float multiplier, float t, const std::uint64_t* seeds, std::int64_t seed_count,
                               std::int64_t* tokens, cudaStream_t stream);

namespace sampling {

// Enqueue helpers of the DRY kernels (launch checks are the caller's). `pairs`: 129 int32 words
// per row.
void enqueue_dry_scan(const std::int64_t* ids, int m, int allowed_length, std::int32_t* pairs, cudaStream_t stream);
void enqueue_dry_apply(const float* logits, float* out, const std::int32_t* pairs, int n, float multiplier,
                       cudaStream_t stream);
// Row r's history is ids[offsets[r] .. offsets[r+1]) (int32 offsets, rows + 1 of them).
void enqueue_dry_scan_b(const std::int64_t* ids, const std::int32_t* offsets, int rows, int allowed_length,
                        std::int32_t* pairs, cudaStream_t stream);
void enqueue_dry_apply_b(const float* logits, float* out, const std::int32_t* pairs, std::int64_t total, int n,
                         float multiplier, cudaStream_t stream);

}  // namespace sampling

}  // namespace kestrune
