// The rule record: everything the single-row and the batched drivers need to know of one rule
// sampler (top-p, min-p, top-a, top-nsigma, XTC, eta, typical, tail-free, mirostat). Each rule
// has one entry in the table of rule_table.cpp; the drivers hold no per-rule code of their own.
#pragma once

#include <optional>

#include <cuda_runtime_api.h>

#include "kernels/sampling/drivers/rule_args.h"
#include "kernels/sampling/messages.h"

namespace kestrune::sampling {

// What a pass computes over the row before the tail: nothing, the softmax normaliser (after the
// maximum), or the normaliser with the sums the entropy and spread rules read.
enum class MassStage { none, total, stats };
// The first pass's candidates: one sort tile (or the row, when shorter), or the whole row.
enum class FirstPass { sort_tile, whole_row };
// The two shapes of a single-row pass. The nucleus rules (top-p, the decode step) check a tail
// pass's launches once, after the tail, and after every uncovered pass read the pass's total and
// covered mass together (their mass stage runs every pass). The keep rules also check the emit on
// its own, and learn the row's total once (after the mass stage they may add) and the covered mass
// every pass.
enum class RowPassShape { nucleus, keep };
// Per-row statistics a batched group reads back for the estimates (besides covered mass and totals).
enum class StatsReadback { none, sum_ed, sum_d };

// Another rule a single row runs instead, with its parameters (XTC without an exclusion).
struct StandIn {
  RuleId rule;
  SamplerParams params;
};

struct SamplerRule {
  RuleId id;
  MassStage mass;
  FirstPass first_pass;
  // A pass within one sort tile (and short of the row) emits, sorts and draws in one kernel.
  bool fused_finish;
  // No mass stage, but the estimate needs the normaliser: computed once, after the first uncovered pass.
  bool totals_on_demand;
  RowPassShape row_pass;
  StatsReadback batched_stats;
  // The driver-side parameter check (std::invalid_argument with the Python layer's message).
  void (*check)(const SamplerParams& params);
  // Enqueue the serial tail of one row / of an active group.
  void (*single_tail)(const SingleTail& tail, cudaStream_t stream);
  void (*batched_tail)(const TailArgs& tail, cudaStream_t stream);  // nullptr: no batched form
  // Candidates an uncovered row will need (the driver grows by at least 8k); nullptr: 8k.
  double (*estimate)(const RowStats& row, int k, int n, const SamplerParams& params);
  // The rule a single row runs instead for these parameters, if any (checked parameters).
  std::optional<StandIn> (*single_row_stand_in)(const SamplerParams& params);
  // The single row's failure messages (a batched group words its own from "batch").
  StepMessages messages;
};

// The table entry of `rule`.
const SamplerRule& sampler_rule(RuleId rule);

}  // namespace kestrune::sampling
