// Single-row sampling drivers: top-k (one pass), and top-p and the decode step, which share the
// widening loop: select the best f candidates, draw from the nucleus if it closes inside them,
// otherwise widen f and repeat (the last possible pass uses the whole row).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "kernels/sampling/messages.h"
#include "kernels/sampling/checks.h"
#include "kernels/sampling/drivers/driver_common.h"
#include "kernels/sampling/sampling.h"
#include "kernels/sampling/score_limit.h"
#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/arg_ring.h"
#include "kernels/selection/engine.h"
#include "kernels/selection/selection_state.h"
#include "kernels/selection/workspace.h"
#include "runtime/errors.h"

namespace kestrune {

using namespace selection;
using namespace sampling;

namespace {

void check_temperature(float t) { require(t > 0.0f, "temperature must be > 0"); }
void check_p(float p) { require(p > 0.0f && p <= 1.0f, "p must be in (0, 1]"); }

constexpr Wording kToppWording[] = {{Step::readback, "sample result readback failed"}};
constexpr Wording kDecodeWording[] = {{Step::finish_launch, "decode step finish launch"}};
const StepMessages kToppMessages{OperationName{"sample", "sample", kToppWording}};
const StepMessages kDecodeMessages{OperationName{"decode step", "decode step", kDecodeWording}};

// The sampled history of the decode step; `enabled` when there is an id and the penalty is not 1.
struct History {
  const std::int64_t* ids;
  int m;
  float penalty;
  bool enabled;
};

// Top-p over the penalised (when `history` is given), scaled row.
std::int32_t sample_nucleus(const float* logits, int n, float p, float scale, std::uint64_t seed,
                            const History* history, const StepMessages& messages, cudaStream_t stream) {
  const std::int64_t words = history != nullptr ? (static_cast<std::int64_t>(n) + 63) / 64 : 0;
  const auto exclusive = exclusive_workspace_use();
  LimitPenalty penalty;
  if (history != nullptr && history->enabled)
    penalty = LimitPenalty{history->ids, history->m, nullptr, 0, nullptr, history->penalty, true};
  if (const LimitRows limit = find_limit_rows(logits, 1, n, scale, penalty, stream); !limit.empty())
    return sample_nucleus(limit.row(0, n), n, p, 1.0f, seed, nullptr, messages, stream);
  for (int f = std::min(n, kSortTile);;) {
    const std::int64_t P = candidate_capacity(f);
    const SingleRowState row = acquire_single_row(P, words);
    std::uint64_t* W = row.base();
    // The decode step also clears its bitmap (the whole used region); top-p only the header.
    clear_words(W, history != nullptr ? static_cast<std::size_t>(row.words + words) * 8 : kHeaderBytes, stream);
    std::int32_t* token = row.token();
    preset_token(token, stream);
    SelArgs* args = row.args;
    upload_args(stream, args, SelArgs{logits, nullptr, nullptr, nullptr, p});

    PenCtx ctx = kNoPenalty;
    if (history != nullptr && history->enabled) {
      std::uint64_t* bitmap = row.caller;
      launch_penalty_bitmap(history->ids, history->m, n, bitmap, stream);
      ctx = PenCtx{bitmap, history->penalty, 1u};
    }
    if (f < n) enqueue_radix_select(args, W, n, f, scale, ctx, stream);
    enqueue_expmax(logits, W, n, scale, ctx, stream);
    enqueue_exptotal(logits, W, n, scale, ctx, stream);
    cuda_check_launch(messages[Step::round_launch]);

    if (f == n || f > kSortTile) {
      enqueue_emit(args, W, n, f, scale, ctx, stream);
      const std::uint64_t* sorted = sort_candidates(W, f, P, stream);
      float* weights = row.weights_beside(sorted);
      enqueue_exp_window(sorted, weights, f, stream);
      enqueue_sample_serial(sorted, weights, W, f, n, p, seed, token, nullptr, stream);
      cuda_check_launch(messages[Step::tail_launch]);
    } else {
      enqueue_emit_finish(args, W, n, f, scale, seed, 1, ctx, stream);
      cuda_check_launch(messages[Step::finish_launch]);
    }
    sync_stream(stream, messages[Step::failed]);
    const auto drawn = read_back<std::int32_t>(token, messages[Step::readback]);
    if (drawn >= 0) return drawn;
    if (f == n) throw std::runtime_error(messages[Step::uncovered]);
    f = widen_candidates(f, n, p, W);
  }
}

}  // namespace

namespace sampling {

int next_candidate_count(double M, int n) {
  if (!(M < n)) return n;  // also an infinite estimate
  std::int64_t f = 1;
  while (static_cast<double>(f) < M) f <<= 1;
  return static_cast<int>(std::min<std::int64_t>(f, n));
}

double nucleus_estimate(int f, double p, double total, double covered) {
  double need = p * total;
  if (covered > 0.0 && covered < need) need = f * p * total / covered;
  return std::ceil(need) + 1.0;
}

int widen_candidates(int f, int n, float p, const std::uint64_t* state) {
  struct RowMassWords {  // total and covered_mass, read in one copy
    Word<float> total;
    Word<float> covered;
  };
  static_assert(offsetof(StateHeader, covered_mass) == offsetof(StateHeader, total) + sizeof(Word<float>));
  const auto mass = read_back<RowMassWords>(&header_of(state)->total, "sample mass readback failed");
  const double estimate = nucleus_estimate(f, p, mass.total.value, mass.covered.value);
  const double grown = 8.0 * f;
  return next_candidate_count(estimate > grown ? estimate : grown, n);  // a NaN estimate grows by 8
}

}  // namespace sampling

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
  const SingleRowState row = acquire_single_row(P);
  std::uint64_t* W = row.base();
  clear_words(W, kHeaderBytes, stream);
  std::int32_t* token = row.token();
  preset_token(token, stream);
  SelArgs* args = row.args;
  upload_args(stream, args, SelArgs{logits, nullptr, nullptr, nullptr, 0.0f});

  enqueue_radix_select(args, W, n, k, scale, kNoPenalty, stream);
  cuda_check_launch("sample topk round launch");
  enqueue_emit(args, W, n, k, scale, kNoPenalty, stream);
  const std::uint64_t* sorted = sort_candidates(W, k, P, stream);
  float* weights = row.weights_beside(sorted);
  enqueue_exp_window(sorted, weights, k, stream);
  enqueue_sample_topk_serial(sorted, weights, token, k, seed, stream);
  cuda_check_launch("sample topk tail launch");

  sync_stream(stream, "sample topk kernel failed: ");
  const auto drawn = read_back<std::int32_t>(token, "sample topk readback failed");
  if (drawn < 0) throw std::runtime_error("sample topk produced no token");
  return drawn;
}

std::int32_t launch_sample_topp(const float* logits, int n, float p, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  require_logits(n);
  check_p(p);
  check_temperature(t);
  return sample_nucleus(logits, n, p, 1.0f / t, seed, nullptr, kToppMessages, stream);
}

std::int32_t launch_decode_step(const float* logits, const std::int64_t* ids, int n, int m, float penalty, float p,
                                float t, std::uint64_t seed, cudaStream_t stream) {
  require(n > 0, "decode_step of empty logits");
  require(m >= 0, "sampled_ids size must be >= 0");
  require(penalty > 0.0f, "penalty must be > 0");
  check_p(p);
  check_temperature(t);
  const History history{ids, m, penalty, m > 0 && penalty != 1.0f};
  return sample_nucleus(logits, n, p, 1.0f / t, seed, &history, kDecodeMessages, stream);
}

}  // namespace kestrune
