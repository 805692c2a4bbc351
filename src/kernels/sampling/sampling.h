// Host drivers of the seeded samplers and the fused decode step. They take device addresses and
// a stream, run the selection engine on a growing candidate set, synchronise the stream and
// return the sampled token(s); they are therefore not capture-safe.
//
// Guarantees: a token is always a valid index of its row. For the same seed the device returns
// the token of the host reference unless two cumulative weights straddle the draw's threshold
// differently because of the device's base-2 exponential. Seeds of a batch are used unchanged,
// one per row. Arguments are checked again here on their single-precision values, with the
// messages of the Python layer. A row whose scaled maximum overflows (a +inf logit, a tiny t, a
// penalty that overflows a logit) is sampled as the limit of its softmax, identically on host and
// device (score_limit.h). Each driver holds the selection workspace from its first enqueue until
// its tokens are read back, so callers on any threads and streams get their sequential results.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/rule_samplers.h"
#include "kernels/sampling/ragged_ids.h"

namespace kestrune {

// Top-p is the rule samplers' entry points with RuleId::top_p (drivers/rule_samplers.h).
std::int32_t launch_sample_topk(const float* logits, int n, int k, float t, std::uint64_t seed, cudaStream_t stream);

// One token per row into the host array `tokens`; rows are served in groups of 32.
void launch_sample_topk_batched(const float* logits, int rows, int n, int k, float t, const std::uint64_t* seeds,
                                std::int64_t seed_count, std::int64_t* tokens, cudaStream_t stream);

// Repetition penalty over the m device ids (ids outside [0, n) are ignored), temperature and a
// top-p draw.
std::int32_t launch_decode_step(const float* logits, const std::int64_t* ids, int n, int m, float penalty, float p,
                                float t, std::uint64_t seed, cudaStream_t stream);

// `history` is on the host; its ids are not range-checked here (outside [0, n) they are ignored).
void launch_decode_step_batched(const float* logits, int rows, int n, const RaggedIds& history, float penalty,
                                float p, float t, const std::uint64_t* seeds, std::int64_t seed_count,
                                std::int64_t* tokens, cudaStream_t stream);

}  // namespace kestrune
