// Serial tails of the entropy and tail-shape samplers (eta, locally typical, tail-free): one
// block of 32 threads per row whose thread 0 applies the sampler's rule to the sorted candidate
// weights exp(v_j - v_0) and draws, or, when the rule may reach past the candidates held (k < n),
// stores the candidate mass it covered and draws nothing, so the host widens k.
//
// Eta and typical read the row's softmax normaliser and sum of e * d (the state's `total` and
// `sum_ed`, or the batched totals and sum_ed arrays); tail-free needs no statistics.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/rule_args.h"
#include "kernels/sampling/tails/tail.h"

namespace kestrune::sampling {

// Single row: `state` holds total and sum_ed and receives covered_mass; the token goes to `token`.
void enqueue_eta_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state, std::int32_t* token,
                        int k, int n, float eta, std::uint64_t seed, cudaStream_t stream);
void enqueue_typical_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state,
                            std::int32_t* token, int k, int n, float typical, std::uint64_t seed,
                            cudaStream_t stream);
void enqueue_tfs_serial(const std::uint64_t* sorted, const float* weights, std::uint64_t* state, std::int32_t* token,
                        int k, int n, float z, std::uint64_t seed, cudaStream_t stream);

// The batched sampling driver's tails of eta, typical and tail-free; params.threshold is eta,
// typical or z.
void enqueue_eta_tail(const TailArgs& args, cudaStream_t stream);
void enqueue_typical_tail(const TailArgs& args, cudaStream_t stream);
void enqueue_tfs_tail(const TailArgs& args, cudaStream_t stream);

// Eta's candidate estimate for a row left uncovered with mass C of its normaliser T: every token
// still kept weighs at least the floor eps * eta * T, so at most (T - C) / (eps * eta * T) more
// are kept. Returns that count + k + 1 (k + 1 when T <= 0 or T - C <= 0).
double eta_candidates_needed(double total, double sum_ed, double covered, int k, double eta);

}  // namespace kestrune::sampling
