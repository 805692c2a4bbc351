// Host drivers of eta, locally typical and tail-free sampling. They take device addresses and a
// stream, select the best candidates of the scaled row (1024 at first), apply the sampler's rule
// in a serial tail and widen the candidate set when the rule may reach past it; they synchronise
// the stream and return the token(s), so they are not capture-safe.
//
// For the same seed the device returns the token of the host reference unless a weight, a
// distance, a second difference or a running sum lies within rounding of the rule's threshold or
// the draw's (device exponential, statistics summed in another order). Arguments are checked
// again on their single-precision values, with the messages of the Python layer.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

namespace kestrune {

std::int32_t launch_sample_eta(const float* logits, int n, float eta, float t, std::uint64_t seed,
                               cudaStream_t stream);
std::int32_t launch_sample_typical(const float* logits, int n, float typical, float t, std::uint64_t seed,
                                   cudaStream_t stream);
std::int32_t launch_sample_tfs(const float* logits, int n, float z, float t, std::uint64_t seed, cudaStream_t stream);

// One token per row into the host array `tokens`; rows are served in groups of 32.
void launch_sample_eta_batched(const float* logits, int rows, int n, float eta, float t, const std::uint64_t* seeds,
                               std::int64_t seed_count, std::int64_t* tokens, cudaStream_t stream);
void launch_sample_typical_batched(const float* logits, int rows, int n, float typical, float t,
                                   const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                   cudaStream_t stream);
void launch_sample_tfs_batched(const float* logits, int rows, int n, float z, float t, const std::uint64_t* seeds,
                               std::int64_t seed_count, std::int64_t* tokens, cudaStream_t stream);

}  // namespace kestrune
