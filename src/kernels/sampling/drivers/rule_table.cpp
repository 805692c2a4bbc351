// The rule table: one entry per rule sampler, with its mass stage, pass policy, parameter check,
// serial tails, estimate and messages. The hooks adapt the records the drivers pass to each
// family's enqueue functions and estimates.
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "kernels/sampling/checks.h"
#include "kernels/sampling/drivers/sampler_rule.h"
#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/tails/entropy_tails.h"
#include "kernels/sampling/tails/mass_tails.h"
#include "kernels/sampling/tails/tail.h"

namespace kestrune::sampling {

namespace {

// ---- parameter checks, in the Python layer's order ----
void check_min_p_rule(const SamplerParams& p) { check_min_p(p.threshold); }
void check_top_a_rule(const SamplerParams& p) { check_top_a(p.threshold); }
void check_nsigma_rule(const SamplerParams& p) { check_nsigma(p.threshold); }
// The first failing check throws, so with top_n and the probability both out of range the caller
// sees top_n's message.
void check_xtc(const SamplerParams& p) {
  check_top_n(p.top_n);
  check_probability(p.threshold);
}
// A parameter in (0, 1]; `Message` names it.
template <const char* Message>
void check_unit(const SamplerParams& p) {
  // Both bounds are tested on the float: 1.0f passes, while 0.0f and anything above 1 throw, and a
  // NaN threshold fails both comparisons and throws too.
  require(p.threshold > 0.0f && p.threshold <= 1.0f, Message);
}
// Each wording is its own array with static storage so it can be a template argument:
// check_unit<kPRange> and check_unit<kEtaRange> are distinct functions that differ only in the
// message.
constexpr char kPRange[] = "p must be in (0, 1]", kEtaRange[] = "eta must be in (0, 1]",
               kTypicalRange[] = "typical must be in (0, 1]", kZRange[] = "z must be in (0, 1]";
// Mirostat's mu travels in threshold, so the order is tau, then the learning rate, then mu; the
// first one out of range decides the message.
void check_mirostat(const SamplerParams& p) {
  check_tau(p.tau);
  check_eta(p.learning_rate);
  check_mu(p.threshold);
}

// ---- single-row tails ----
void nucleus_tail(const SingleTail& t, cudaStream_t s) {
  // Only p reaches the nucleus tail, taken from threshold; top_n, tau and the learning rate are
  // not read.
  enqueue_sample_serial(t.sorted, t.weights, t.state, t.k, t.n, t.params.threshold, t.seed, t.token, nullptr, s);
}
template <KeepRule Rule>
void keep_tail(const SingleTail& t, cudaStream_t s) {
  // One template serves min-p, top-a and nsigma: the rule is fixed per instantiation and passed to
  // the shared keep serial, with threshold as that rule's parameter.
  enqueue_keep_serial(Rule, t.sorted, t.weights, t.state, t.token, t.k, t.n, t.params.threshold, t.seed, s);
}
void xtc_tail(const SingleTail& t, cudaStream_t s) {
  // top_n is narrowed to int here; the single-row entry has already capped it at n, which is an
  // int.
  enqueue_xtc_serial(t.sorted, t.weights, t.state, t.token, t.k, t.n, static_cast<int>(t.params.top_n),
                     t.params.threshold, t.seed, s);
}
using EntropySerial = void (*)(const std::uint64_t*, const float*, std::uint64_t*, std::int32_t*, int, int, float,
                               std::uint64_t, cudaStream_t);
// The eta, typical and tail-free serials share one signature, so a single adapter forwards each of
// them with threshold as eta, typical or z.
template <EntropySerial Serial>
void entropy_tail(const SingleTail& t, cudaStream_t s) {
  Serial(t.sorted, t.weights, t.state, t.token, t.k, t.n, t.params.threshold, t.seed, s);
}
void mirostat_tail(const SingleTail& t, cudaStream_t s) {
  // Mirostat is the only tail that reads three parameters: mu from threshold, plus tau and the
  // learning rate.
  enqueue_mirostat_serial(t.sorted, t.weights, t.state, t.token, t.k, t.n, t.params.threshold, t.params.tau,
                          t.params.learning_rate, t.seed, s);
}

// ---- batched tails ----
void nucleus_tail_b(const TailArgs& a, cudaStream_t s) {
  // Reads only p from the parameters and hands the group's seeds, tokens, cumulative masses and
  // totals to the one enqueue.
  enqueue_sample_serial_b(a.tail, a.k, a.n, a.params.threshold, a.seeds, a.tokens, a.cum, a.totals, s);
}

// ---- estimates of the candidates an uncovered row needs ----
double nucleus_needs(const RowStats& row, int k, int, const SamplerParams& p) {
  // k is the candidate count of the pass that fell short; the row size goes unused because the
  // nucleus estimate works from masses alone (nucleus_estimate traces an example).
  return nucleus_estimate(k, p.threshold, row.total, row.covered);
}
double minp_needs(const RowStats& row, int k, int, const SamplerParams& p) {
  // Min-p has no mass stage, so row.total here comes from the on-demand normaliser its entry
  // requests; the threshold is handed to keep_estimate as it stands.
  return keep_estimate(row.total, row.covered, p.threshold, k);
}
double topa_needs(const RowStats& row, int k, int, const SamplerParams& p) {
  // The top-a threshold depends on the row's normaliser, which is why top-a's entry runs the total
  // mass stage on every pass.
  return keep_estimate(row.total, row.covered, topa_threshold(p.threshold, row.total), k);
}
double nsigma_needs(const RowStats& row, int k, int n, const SamplerParams& p) {
  // The only estimate that reads n: the nsigma threshold comes from the sums and squared sums the
  // stats stage leaves in the header.
  return keep_estimate(row.total, row.covered, nsigma_threshold(row.sum_d, row.sum_d2, n, p.threshold), k);
}
double eta_needs(const RowStats& row, int k, int, const SamplerParams& p) {
  // Eta's estimate reads sum_ed, which the stats stage fills, hence eta's MassStage::stats entry.
  return eta_candidates_needed(row.total, row.sum_ed, row.covered, k, p.threshold);
}
// The threshold weight is h = 2^-mu * T; without a positive one the row grows by 8.
double mirostat_needs(const RowStats& row, int k, int, const SamplerParams& p) {
  // Example: mu = 3 and T = 8 give h = 1; a large mu makes exp2 underflow to 0, and then the
  // estimate is k + 1.
  const double h = std::exp2(-static_cast<double>(p.threshold)) * row.total;
  return h > 0.0 ? keep_estimate(row.total, row.covered, h, k) : k + 1.0;
}

// Without an exclusion a single XTC row is min-p at 1e-9: weights below 1e-9 of the maximum are
// never drawn. (A batched group runs its tail with nothing excluded instead.)
std::optional<StandIn> xtc_stand_in(const SamplerParams& p) {
  if (p.top_n == 0 || p.threshold == 0.0f) return StandIn{RuleId::min_p, SamplerParams{.threshold = 1e-9f}};
  return std::nullopt;
}

// ---- single-row messages (historic wordings kept where callers see them) ----
constexpr Wording kNucleusWording[] = {{Step::readback, "sample result readback failed"},
                                       {Step::mass_launch, "sample round launch"}};
// Only the totals readback is reworded for nsigma and eta; their other steps keep the wording
// OperationName builds.
constexpr Wording kNsigmaWording[] = {{Step::totals_readback, "nsigma mass readback failed"}};
constexpr Wording kEtaWording[] = {{Step::totals_readback, "eta mass readback failed"}};

}  // namespace

// The table is a function-local static built on the first call; its entries must stay in RuleId
// order because the enum value is the index.
const SamplerRule& sampler_rule(RuleId rule) {
  // Indexed by RuleId.
  static const SamplerRule kRules[] = {
      {.id = RuleId::top_p, .mass = MassStage::total, .first_pass = FirstPass::sort_tile, .fused_finish = true,
       .totals_on_demand = false, .row_pass = RowPassShape::nucleus, .batched_stats = StatsReadback::none,
       .check = check_unit<kPRange>, .single_tail = nucleus_tail,
       .batched_tail = nucleus_tail_b, .estimate = nucleus_needs, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"sample", "sample", kNucleusWording}}},
      {.id = RuleId::min_p, .mass = MassStage::none, .first_pass = FirstPass::sort_tile, .fused_finish = false,
       .totals_on_demand = true, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::none,
       .check = check_min_p_rule, .single_tail = keep_tail<KeepRule::minp>,
       .batched_tail = enqueue_minp_tail_b, .estimate = minp_needs, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"minp", "min-p"}}},
      {.id = RuleId::top_a, .mass = MassStage::total, .first_pass = FirstPass::sort_tile, .fused_finish = false,
       .totals_on_demand = false, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::none,
       .check = check_top_a_rule, .single_tail = keep_tail<KeepRule::topa>,
       .batched_tail = enqueue_topa_tail_b, .estimate = topa_needs, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"top-a", "top-a"}}},
      {.id = RuleId::top_nsigma, .mass = MassStage::stats, .first_pass = FirstPass::sort_tile, .fused_finish = false,
       .totals_on_demand = false, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::sum_d,
       .check = check_nsigma_rule, .single_tail = keep_tail<KeepRule::nsigma>,
       .batched_tail = enqueue_nsigma_tail_b, .estimate = nsigma_needs, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"nsigma", "nsigma", kNsigmaWording}}},
      {.id = RuleId::xtc, .mass = MassStage::none, .first_pass = FirstPass::whole_row, .fused_finish = false,
       .totals_on_demand = false, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::none,
       .check = check_xtc, .single_tail = xtc_tail,
       .batched_tail = enqueue_xtc_tail_b, .estimate = nullptr, .single_row_stand_in = xtc_stand_in,
       .messages = StepMessages{OperationName{"xtc", "xtc"}}},
      {.id = RuleId::eta, .mass = MassStage::stats, .first_pass = FirstPass::sort_tile, .fused_finish = false,
       .totals_on_demand = false, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::sum_ed,
       .check = check_unit<kEtaRange>, .single_tail = entropy_tail<enqueue_eta_serial>,
       .batched_tail = enqueue_eta_tail, .estimate = eta_needs, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"eta", "eta", kEtaWording}}},
      {.id = RuleId::typical, .mass = MassStage::stats, .first_pass = FirstPass::sort_tile, .fused_finish = false,
       .totals_on_demand = false, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::none,
       .check = check_unit<kTypicalRange>, .single_tail = entropy_tail<enqueue_typical_serial>,
       .batched_tail = enqueue_typical_tail, .estimate = nullptr, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"typical", "typical"}}},
      {.id = RuleId::tail_free, .mass = MassStage::none, .first_pass = FirstPass::sort_tile, .fused_finish = false,
       .totals_on_demand = false, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::none,
       .check = check_unit<kZRange>, .single_tail = entropy_tail<enqueue_tfs_serial>,
       .batched_tail = enqueue_tfs_tail, .estimate = nullptr, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"tfs", "tfs"}}},
      // Mirostat has no batched rule: each row keeps by its own mu and returns the corrected one
      // (mirostat.h), so its batch runs row by row.
      {.id = RuleId::mirostat, .mass = MassStage::total, .first_pass = FirstPass::sort_tile, .fused_finish = false,
       .totals_on_demand = false, .row_pass = RowPassShape::keep, .batched_stats = StatsReadback::none,
       .check = check_mirostat, .single_tail = mirostat_tail,
       .batched_tail = nullptr, .estimate = mirostat_needs, .single_row_stand_in = nullptr,
       .messages = StepMessages{OperationName{"mirostat", "mirostat"}}},
  };
  // Example: RuleId::mirostat converts to 8, the last of the nine entries.
  const auto at = static_cast<std::size_t>(rule);
  // An index past the table, or an entry whose id differs, means the table and the enum have
  // drifted apart; the message names the index.
  if (at >= std::size(kRules) || kRules[at].id != rule)
    throw std::logic_error("sampler rule " + std::to_string(at) + " is not in the table");
  return kRules[at];
}

}  // namespace kestrune::sampling
