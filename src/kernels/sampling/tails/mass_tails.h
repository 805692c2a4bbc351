// Serial tails of the mass-filter samplers and mirostat (one block of 32 threads per row, thread
// 0 keeps and draws over the sorted candidates' weights), and the candidate estimates that grow
// a pass whose kept run did not close inside its candidates.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/rule_args.h"

namespace kestrune::sampling {

// Which threshold weight ends the kept run: min_p; top_a / total; exp(mean - nsigma * sigma).
enum class KeepRule { minp, topa, nsigma };

// Single row: `state` holds total (top-a), sum_d and sum_d2 (top-nsigma). A kept run reaching
// all k < n candidates stores its mass in covered_mass and writes no token.
void enqueue_keep_serial(KeepRule rule, const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                         std::int32_t* token, int k, int n, float param, std::uint64_t seed, cudaStream_t stream);
// XTC over all n candidates (k = n); top_n already capped at n.
void enqueue_xtc_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                        std::int32_t* token, int k, int n, int top_n, float probability, std::uint64_t seed,
                        cudaStream_t stream);
// Mirostat: keeps weights >= total * 2^-mu; with a token, the corrected mu goes to covered_mass.
void enqueue_mirostat_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                             std::int32_t* token, int k, int n, float mu, float tau, float eta, std::uint64_t seed,
                             cudaStream_t stream);

// Batched tails of min-p, top-a, top-nsigma (params.threshold) and XTC (probability
// params.threshold, params.top_n capped at n).
void enqueue_minp_tail_b(const TailArgs& a, cudaStream_t stream);
void enqueue_topa_tail_b(const TailArgs& a, cudaStream_t stream);
void enqueue_nsigma_tail_b(const TailArgs& a, cudaStream_t stream);
void enqueue_xtc_tail_b(const TailArgs& a, cudaStream_t stream);

// Candidates an uncovered row will need, A + 1 (double): A = ceil((T - C) / w) + k, where w is
// the rule's threshold weight, T the row total and C the mass the k candidates covered; A = k
// when T <= 0, T - C <= 0 or w is not positive. The next count is at least 8k (the driver's).
double keep_estimate(double T, double C, double w, int k);
// w of each rule from the host's view of a row.
double topa_threshold(double top_a, double T);
double nsigma_threshold(double sum_d, double sum_d2, double n, double nsigma);

}  // namespace kestrune::sampling
