// Mirostat (the direct surprisal cut): keep the leading tokens whose surprisal -log2(e_j / W)
// does not exceed mu, draw one, and correct mu by eta times the difference between the drawn
// token's surprisal and the target tau. The caller carries mu from step to step.
//
// Guarantees: the reference defines the token and the new mu (single precision, in the written
// grouping). The device returns the same token for the same seed unless its base-2 exponentials
// or its differently ordered row total move a weight across the keep threshold or a cumulative
// weight across the draw's threshold; its new mu may differ in the last bits (its total W is
// summed in another order). Arguments are checked with the Python layer's messages.
//
// Driver: one row is the mirostat rule on the single-row driver (its loop is the shared
// widen-and-retry loop). The batch runs that driver row by row instead of the batched group
// driver: each row keeps by its own mu and its pass leaves the corrected mu in the workspace to
// be read back, while a batched group shares one threshold and returns only tokens.
#pragma once

#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>

namespace kestrune {

struct MirostatDraw {
  std::int64_t token;
  float mu;  // the corrected mu
};

struct MirostatBatch {
  std::vector<std::int64_t> tokens;
  std::vector<float> mus;
};

MirostatDraw sample_mirostat_reference(const float* x, std::int64_t n, float mu, float tau, float eta, float t,
                                       std::uint64_t seed);
// Row r of `logits` (size floats) with mus[r] and seeds[r]; rows = 0 gives empty results.
MirostatBatch sample_mirostat_batched_reference(const float* logits, std::int64_t size, int rows, int n,
                                                const float* mus, std::int64_t mu_count, float tau, float eta,
                                                float t, const std::int64_t* seeds, std::int64_t seed_count);

// Device: selects, draws and synchronises `stream`, then returns the token and the new mu.
MirostatDraw launch_sample_mirostat(const float* x, int n, float mu, float tau, float eta, float t,
                                    std::uint64_t seed, cudaStream_t stream);
// The rows one after another through the single-row driver.
MirostatBatch launch_sample_mirostat_batched(const float* logits, int rows, int n, const float* mus,
                                             std::int64_t mu_count, float tau, float eta, float t,
                                             const std::uint64_t* seeds, std::int64_t seed_count,
                                             cudaStream_t stream);

}  // namespace kestrune
