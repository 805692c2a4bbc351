// The single-row driver (one pass per candidate count on the widen-and-retry loop), the rule
// samplers' single-row entry point, the decode step and top-k (one pass over k candidates).
#include "kernels/sampling/drivers/single_row.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "kernels/sampling/checks.h"
#include "kernels/sampling/drivers/driver_common.h"
#include "kernels/sampling/drivers/rule_samplers.h"
#include "kernels/sampling/drivers/widen.h"
#include "kernels/sampling/sampling.h"
#include "kernels/sampling/score_limit.h"
#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/arg_ring.h"
#include "kernels/selection/engine.h"
#include "kernels/selection/selection_state.h"
#include "kernels/selection/workspace.h"
#include "runtime/errors.h"

namespace kestrune::sampling {

using namespace selection;

namespace {

// Acquires the single-row state for capacity P with `bitmap_words` of history bitmap after it,
// clears its header (and the bitmap, when there is one), presets the token and uploads the pass's
// arguments (`p`: the fused finish's nucleus).
SingleRowState open_row_pass(std::int64_t P, std::int64_t bitmap_words, const float* logits, float p,
                             cudaStream_t stream) {
  const SingleRowState row = acquire_single_row(P, bitmap_words);
  // With a bitmap the clear spans every state word plus the bitmap, 8 bytes each (n = 100 adds 2
  // words, 16 bytes); without one only the header bytes are zeroed.
  clear_words(row.base(), bitmap_words > 0 ? static_cast<std::size_t>(row.words + bitmap_words) * 8 : kHeaderBytes,
              stream);
  // run() reads this word back after the pass and treats a negative value as a pass that drew no
  // token.
  preset_token(row.token(), stream);
  upload_args(stream, row.args, SelArgs{logits, nullptr, nullptr, nullptr, p});
  return row;
}

// The maximum is enqueued before the normaliser; the stats stage stands in for the plain total
// rather than running beside it.
void enqueue_mass(const SingleRowCall& call, std::uint64_t* W, MassStage stage, PenCtx ctx, cudaStream_t stream) {
  enqueue_expmax(call.logits, W, call.n, call.scale, ctx, stream);
  if (stage == MassStage::stats)
    enqueue_mass_stats(call.logits, W, call.n, call.scale, ctx, stream);
  else
    enqueue_exptotal(call.logits, W, call.n, call.scale, ctx, stream);
}

// One row under one rule, a pass per candidate count (the widen-and-retry loop's pass).
class RowPasses {
 public:
  // bitmap_words_ is ceil(n / 64) whenever a history is given, even a disabled one: n = 50000
  // gives 782 words. Without a history it is 0.
  RowPasses(const SamplerRule& rule, const SingleRowCall& call, const StepMessages& messages, cudaStream_t stream)
      : rule_(rule), call_(call), messages_(messages), stream_(stream),
        bitmap_words_(call.history != nullptr ? (static_cast<std::int64_t>(call.n) + 63) / 64 : 0) {}

  // One pass over k candidates; true when the tail drew a token, false when the kept run did not
  // close inside them, leaving the state for candidates_needed.
  bool run(int k) {
    const int n = call_.n;
    const std::int64_t P = candidate_capacity(k);
    const SingleRowState w =
        open_row_pass(P, bitmap_words_, call_.logits, rule_.fused_finish ? call_.params.threshold : 0.0f, stream_);
    // The penalty context is rebuilt each pass because each pass opens a new state and rebuilds
    // the penalty bitmap at that state's w.caller.
    ctx_ = kNoPenalty;
    if (call_.history != nullptr && call_.history->enabled) {
      launch_penalty_bitmap(call_.history->ids, call_.history->m, n, w.caller, stream_);
      ctx_ = PenCtx{w.caller, call_.history->penalty, 1u};
    }
    // With k == n every logit is already a candidate, so the radix select is skipped.
    if (k < n) enqueue_radix_select(w.args, w.base(), n, k, call_.scale, ctx_, stream_);
    if (rule_.mass != MassStage::none) {
      enqueue_mass(call_, w.base(), rule_.mass, ctx_, stream_);
      cuda_check_launch(messages_[Step::mass_launch]);
    }
    // The fused path needs a real selection (k < n) small enough for one sort tile; a whole-row
    // pass always takes the emit, sort and tail path.
    if (rule_.fused_finish && k < n && k <= kSortTile) {
      enqueue_emit_finish(w.args, w.base(), n, k, call_.scale, call_.seed, 1, ctx_, stream_);
      cuda_check_launch(messages_[Step::finish_launch]);
    } else {
      enqueue_emit(w.args, w.base(), n, k, call_.scale, ctx_, stream_);
      // A nucleus rule's emit failure is not checked here; it surfaces at the tail launch check
      // below instead.
      if (rule_.row_pass == RowPassShape::keep) cuda_check_launch(messages_[Step::selection_launch]);
      const std::uint64_t* sorted = sort_candidates(w.base(), k, P, stream_);
      float* weights = w.weights_beside(sorted);
      enqueue_exp_window(sorted, weights, k, stream_);
      rule_.single_tail(SingleTail{sorted, weights, w.base(), w.token(), k, n, call_.params, call_.seed}, stream_);
      cuda_check_launch(messages_[Step::tail_launch]);
    }
    // The sync must precede the readback; state_ is kept even when no token was drawn, so
    // candidates_needed can read this pass's header.
    sync_stream(stream_, messages_[Step::failed]);
    state_ = w.base();
    token_ = read_back<std::int32_t>(w.token(), messages_[Step::readback]);
    return token_ >= 0;
  }

  // A keep rule learns the row's mass once (after the first uncovered pass) and the covered mass
  // every time; a nucleus rule reads both, as this pass computed them, in one copy.
  double candidates_needed(int k) {
    // Without an estimate the result is 0.0, leaving the growth to the driver's 8k floor.
    if (rule_.estimate == nullptr) return 0.0;
    const StateHeader* header = header_of(state_);
    if (rule_.row_pass == RowPassShape::nucleus) {
      struct RowMassWords {
        Word<float> total;
        Word<float> covered;
      };
      // The pair struct is copied in one readback, so total and covered must be adjacent words;
      // reordering StateHeader breaks the build here instead of reading the wrong field.
      static_assert(offsetof(StateHeader, covered_mass) == offsetof(StateHeader, total) + sizeof(Word<float>));
      const auto mass = read_back<RowMassWords>(&header->total, messages_[Step::covered_readback]);
      row_.total = mass.total.value;
      row_.covered = mass.covered.value;
      return rule_.estimate(row_, k, call_.n, call_.params);
    }
    // Later passes reuse the first total and sums even though their headers were cleared; with a
    // mass stage each pass recomputes them, but they are read only once.
    if (!mass_known_) {
      if (rule_.totals_on_demand) {
        // The on-demand normaliser is computed into the state of the pass that just fell short,
        // with that pass's penalty context.
        enqueue_mass(call_, state_, MassStage::total, ctx_, stream_);
        cuda_check_launch(messages_[Step::mass_launch]);
      }
      sync_stream(stream_, messages_[Step::mass_failed]);
      row_.total = read_back<Word<float>>(&header->total, messages_[Step::totals_readback]).value;
      if (rule_.mass == MassStage::stats) {
        double sums[2];  // sum_d, sum_d2
        read_back(sums, &header->sum_d, sizeof sums, messages_[Step::totals_readback]);
        row_.sum_d = sums[0];
        row_.sum_d2 = sums[1];
        row_.sum_ed = read_back<Word<float>>(&header->sum_ed, messages_[Step::totals_readback]).value;
      }
      mass_known_ = true;
    }
    row_.covered = read_back<Word<float>>(&header->covered_mass, messages_[Step::covered_readback]).value;
    return rule_.estimate(row_, k, call_.n, call_.params);
  }

  KeptToken kept() const { return KeptToken{token_, state_}; }

 private:
  const SamplerRule& rule_;
  const SingleRowCall& call_;
  const StepMessages& messages_;
  cudaStream_t stream_;
  std::int64_t bitmap_words_;
  PenCtx ctx_ = kNoPenalty;
  std::uint64_t* state_ = nullptr;
  std::int32_t token_ = -1;
  bool mass_known_ = false;
  RowStats row_{0.0, 0.0, 0.0, 0.0, 0.0};
};

// Example: with a row shorter than kSortTile the first pass already takes every logit, as XTC's
// whole-row policy always does.
int first_candidates(const SamplerRule& rule, int n) {
  return rule.first_pass == FirstPass::whole_row ? n : std::min(n, kSortTile);
}

constexpr Wording kDecodeWording[] = {{Step::finish_launch, "decode step finish launch"},
                                      {Step::mass_launch, "decode step round launch"},
                                      {Step::covered_readback, "sample mass readback failed"}};
const StepMessages kDecodeMessages{OperationName{"decode step", "decode step", kDecodeWording}};

void check_temperature(float t) { require(t > 0.0f, "temperature must be > 0"); }

}  // namespace

KeptToken run_single_row(const SamplerRule& rule, const SingleRowCall& call, const StepMessages& messages,
                         cudaStream_t stream) {
  const auto exclusive = exclusive_workspace_use();
  LimitPenalty penalty;
  if (call.history != nullptr && call.history->enabled)
    penalty = LimitPenalty{call.history->ids, call.history->m, nullptr, 0, nullptr, call.history->penalty, true};
  // When limit rows are found, the row is resampled from the returned copy at scale 1 with no
  // history, so the penalty is not applied a second time.
  if (const LimitRows limit = find_limit_rows(call.logits, 1, call.n, call.scale, penalty, stream); !limit.empty()) {
    SingleRowCall at_limit = call;  // the limit row at t = 1, its penalty already applied
    at_limit.logits = limit.row(0, call.n);
    at_limit.scale = 1.0f;
    at_limit.history = nullptr;
    return run_single_row(rule, at_limit, messages, stream);
  }
  RowPasses passes(rule, call, messages, stream);
  // The loop drives run() and candidates_needed() on this one object, so the learned row mass
  // carries from pass to pass.
  widen_and_retry(passes, first_candidates(rule, call.n), call.n, messages[Step::uncovered]);
  return passes.kept();
}

KeptToken sample_rule_row(const SamplerRule& rule, const float* logits, int n, SamplerParams params, float t,
                          std::uint64_t seed, cudaStream_t stream) {
  require_logits(n);
  rule.check(params);
  check_temperature(t);
  if (rule.single_row_stand_in != nullptr)
    if (const auto stand_in = rule.single_row_stand_in(params))
      return sample_rule_row(sampler_rule(stand_in->rule), logits, n, stand_in->params, t, seed, stream);
  // Capping top_n at n keeps the later int narrowing in xtc_tail within range.
  params.top_n = std::min<std::int64_t>(params.top_n, n);
  return run_single_row(rule, SingleRowCall{logits, n, 1.0f / t, seed, params, nullptr}, rule.messages, stream);
}

// Rounds the estimate up to a power of two capped at n: M = 1537 with n = 50000 gives 2048, M =
// 70000 gives 50000, and a NaN estimate also fails the test and gives n.
int next_candidate_count(double M, int n) {
  if (!(M < n)) return n;  // also an infinite estimate
  std::int64_t f = 1;
  while (static_cast<double>(f) < M) f <<= 1;
  return static_cast<int>(std::min<std::int64_t>(f, n));
}

// Worked: f = 1024, p = 0.9, total = 10 and covered = 6 give need 9, which exceeds covered, so
// need = 1024 * 9 / 6 = 1536 and the result is 1537, which next_candidate_count rounds to 2048.
double nucleus_estimate(int f, double p, double total, double covered) {
  double need = p * total;
  if (covered > 0.0 && covered < need) need = f * p * total / covered;
  return std::ceil(need) + 1.0;
}

}  // namespace kestrune::sampling

namespace kestrune {

using namespace selection;
using namespace sampling;

std::int32_t launch_sample_rule(RuleId rule, const float* logits, int n, const SamplerParams& params, float t,
                                std::uint64_t seed, cudaStream_t stream) {
  return sample_rule_row(sampler_rule(rule), logits, n, params, t, seed, stream).token;
}

std::int32_t launch_decode_step(const float* logits, const std::int64_t* ids, int n, int m, float penalty, float p,
                                float t, std::uint64_t seed, cudaStream_t stream) {
  require(n > 0, "decode_step of empty logits");
  require(m >= 0, "sampled_ids size must be >= 0");
  require(penalty > 0.0f, "penalty must be > 0");
  const SamplerRule& top_p = sampler_rule(RuleId::top_p);
  top_p.check(SamplerParams{.threshold = p});
  check_temperature(t);
  // The history takes effect only with at least one id and a penalty other than 1.0.
  const RowHistory history{ids, m, penalty, m > 0 && penalty != 1.0f};
  const SingleRowCall call{logits, n, 1.0f / t, seed, SamplerParams{.threshold = p}, &history};
  // The decode step runs as top-p with a history, using its own messages rather than top-p's.
  return run_single_row(top_p, call, kDecodeMessages, stream).token;
}

// One pass over min(k, n) candidates, every one of them kept: there is nothing to widen.
std::int32_t launch_sample_topk(const float* logits, int n, int k, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  require_logits(n);
  require(k >= 1, "k must be >= 1");
  check_temperature(t);
  k = std::min(k, n);
  const float scale = 1.0f / t;
  const std::int64_t P = candidate_capacity(k);
  const auto exclusive = exclusive_workspace_use();
  if (const LimitRows limit = find_limit_rows(logits, 1, n, scale, {}, stream); !limit.empty())
    return launch_sample_topk(limit.row(0, n), n, k, 1.0f, seed, stream);
  const SingleRowState w = open_row_pass(P, 0, logits, 0.0f, stream);
  enqueue_radix_select(w.args, w.base(), n, k, scale, kNoPenalty, stream);
  cuda_check_launch("sample topk round launch");
  enqueue_emit(w.args, w.base(), n, k, scale, kNoPenalty, stream);
  const std::uint64_t* sorted = sort_candidates(w.base(), k, P, stream);
  float* weights = w.weights_beside(sorted);
  enqueue_exp_window(sorted, weights, k, stream);
  enqueue_sample_topk_serial(sorted, weights, w.token(), k, seed, stream);
  cuda_check_launch("sample topk tail launch");

  sync_stream(stream, "sample topk kernel failed: ");
  const auto drawn = read_back<std::int32_t>(w.token(), "sample topk readback failed");
  // Top-k keeps every candidate and has no retry, so a missing token here is an error rather than
  // an uncovered pass.
  if (drawn < 0) throw std::runtime_error("sample topk produced no token");
  return drawn;
}

}  // namespace kestrune
