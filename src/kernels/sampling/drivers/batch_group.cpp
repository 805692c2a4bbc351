#include "kernels/sampling/drivers/batch_group.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kernels/sampling/drivers/widen.h"
#include "runtime/errors.h"

#include "kernels/sampling/drivers/driver_common.h"
#include "kernels/sampling/score_limit.h"
#include "kernels/selection/engine.h"
#include "kernels/selection/workspace.h"

namespace kestrune::sampling {

using namespace selection;

GroupPass open_group_pass(int rows, int n, std::int64_t P, std::int64_t between) {
  const BatchedState s = acquire_batched(rows, P, between);
  return GroupPass{s,           n,           s.seeds.data, s.tokens.data, s.cum.data, s.totals.data,
                   s.active.data, s.sum_ed.data, s.sum_d.data, s.sum_d2.data};
}

void upload_group_args(const GroupPass& g, const std::uint64_t* seeds, const std::int32_t* active,
                       cudaStream_t stream, const char* label) {
  const auto rows = static_cast<std::size_t>(g.layout.rows);
  upload_async(g.seeds, seeds, rows * sizeof *seeds, stream, label);
  upload_async(g.active, active, rows * sizeof *active, stream, label);
}

void preset_and_clear(const GroupPass& g, std::int64_t clear_words_count, cudaStream_t stream) {
  enqueue_batch_preset(g.tokens, g.cum, g.totals, g.sum_ed, g.sum_d, g.sum_d2, g.active,
                       static_cast<int>(g.layout.rows), stream);
  clear_words(g.layout.blocks.first, static_cast<std::size_t>(clear_words_count) * 8, stream);
}

BatchTail sorted_candidates(const GroupPass& g, const float* logits, int k, float scale, PenCtxB ctx,
                            cudaStream_t stream) {
  const BatchGeometry geometry = g.geometry();
  enqueue_emit_b(geometry, logits, k, scale, ctx, stream);
  const SortedRows sorted = SortedRows::of(g.layout.blocks, sort_candidates_b(geometry, k, stream));
  enqueue_exp_window_b(sorted, k, static_cast<int>(g.layout.rows), g.active, stream);
  return BatchTail{sorted, static_cast<int>(g.layout.rows), g.active};
}

}  // namespace kestrune::sampling

namespace kestrune::sampling {

using namespace selection;

namespace {

template <class T>
std::vector<T> read_rows(const T* device, int rows, const char* label) {
  std::vector<T> host(static_cast<std::size_t>(rows));
  read_back(host.data(), device, host.size() * sizeof(T), label);
  return host;
}

// The decode step's region between the row blocks and the group arrays: each row's penalty
// bitmap, the group's ids, its rows + 1 rebased int32 offsets (with no base it only measures).
struct PenaltyRegion {
  Span<std::uint64_t> bitmaps;  // `bitmap_words` per row
  Span<std::int64_t> ids;
  Span<std::int32_t> offsets;
  std::int64_t words;  // of the whole region

  static constexpr PenaltyRegion carve(std::uint64_t* base, int rows, std::int64_t bitmap_words,
                                       std::int64_t count) {
    SpanCarver c{base};
    PenaltyRegion r{};
    r.bitmaps = c.take<std::uint64_t>(rows * bitmap_words);
    r.ids = c.take<std::int64_t>(count);
    r.offsets = c.take<std::int32_t>(rows + 1);
    r.words = c.words();
    return r;
  }
};
static_assert(PenaltyRegion::carve(nullptr, 3, 2, 5).words == 3 * 2 + 5 + 2, "odd offset counts round up to a word");

// A group with limit rows, row by row: each limit row at t = 1 without penalty, each other row as
// a group of one with its own ids (a batched row draws as one alone).
void sample_rows_apart(const LimitRows& limit, const float* logits, int rows, int n, const SamplerRule& rule,
                       const SamplerParams& params, float scale, const std::uint64_t* seeds, std::int64_t* tokens,
                       const GroupPenalty* penalty, const StepMessages& messages, cudaStream_t stream) {
  std::size_t j = 0;
  for (int r = 0; r < rows; ++r) {
    if (j < limit.which.size() && limit.which[j] == r) {
      sample_group(limit.row(j++, n), 1, n, rule, params, 1.0f, seeds + r, tokens + r, nullptr, messages, stream);
      continue;
    }
    const float* row = logits + static_cast<std::int64_t>(r) * n;
    if (penalty == nullptr) {
      sample_group(row, 1, n, rule, params, scale, seeds + r, tokens + r, nullptr, messages, stream);
      continue;
    }
    const std::int32_t begin = penalty->offsets[r];
    const std::int32_t offsets[2] = {0, penalty->offsets[r + 1] - begin};
    const GroupPenalty own{penalty->ids + begin, offsets[1], offsets, penalty->penalty,
                           offsets[1] >= 1 && penalty->penalty != 1.0f};
    sample_group(row, 1, n, rule, params, scale, seeds + r, tokens + r, &own, messages, stream);
  }
}

void enqueue_mass(const GroupPass& g, const float* logits, MassStage stage, float scale, PenCtxB ctx,
                  cudaStream_t stream) {
  if (stage == MassStage::none) return;
  const BatchGeometry geometry = g.geometry();
  enqueue_expmax_b(geometry, logits, scale, ctx, stream);
  if (stage == MassStage::total)
    enqueue_exptotal_b(geometry, logits, scale, g.totals, ctx, stream);
  else
    enqueue_mass_stats_b(geometry, logits, scale, g.totals, g.sum_ed, g.sum_d, g.sum_d2, stream);
}

// One group under one rule, a pass per candidate count (the widen-and-retry loop's pass).
class GroupPasses {
 public:
  GroupPasses(const float* logits, int rows, int n, const SamplerRule& rule, const SamplerParams& params,
              float scale, const std::uint64_t* seeds, std::int64_t* tokens, const GroupPenalty* penalty,
              const StepMessages& messages, cudaStream_t stream)
      : logits_(logits), rows_(rows), n_(n), rule_(rule), params_(params), scale_(scale), seeds_(seeds),
        tokens_(tokens), penalty_(penalty), messages_(messages), stream_(stream),
        bitmap_words_(penalty != nullptr ? (static_cast<std::int64_t>(n) + 63) / 64 : 0),
        between_(penalty != nullptr ? PenaltyRegion::carve(nullptr, rows, bitmap_words_, penalty->count).words : 0),
        active_(static_cast<std::size_t>(rows), 1),
        stats_(static_cast<std::size_t>(rows), RowStats{-1.0, 0.0, 0.0, 0.0, 0.0}) {}

  bool run(int k) {
    pass_ = open_group_pass(rows_, n_, candidate_capacity(k), between_);
    const GroupPass& g = *pass_;
    ctx_ = open_penalty();
    if (k < n_) {
      enqueue_radix_select_b(g.geometry(), logits_, k, scale_, ctx_, stream_);
      cuda_check_launch(messages_[Step::selection_launch]);
    }
    enqueue_mass(g, logits_, rule_.mass, scale_, ctx_, stream_);
    cuda_check_launch(messages_[Step::mass_launch]);
    if (rule_.fused_finish && k < n_ && k <= kSortTile) {
      enqueue_emit_finish_b(g.geometry(), logits_, k, scale_, params_.threshold, g.seeds, g.tokens, g.cum,
                            g.totals, ctx_, stream_);
      cuda_check_launch(messages_[Step::finish_launch]);
    } else {
      const BatchTail tail = sorted_candidates(g, logits_, k, scale_, ctx_, stream_);
      rule_.batched_tail(
          TailArgs{tail, k, n_, params_, g.seeds, g.tokens, g.cum, g.totals, g.sum_ed, g.sum_d, g.sum_d2},
          stream_);
      cuda_check_launch(messages_[Step::tail_launch]);
    }
    sync_stream(stream_, messages_[Step::failed]);

    const std::vector<std::int64_t> drawn = read_rows(g.tokens, rows_, messages_[Step::readback]);
    bool left = false;
    for (int r = 0; r < rows_; ++r) {
      if (active_[r] == 0) continue;
      if (drawn[r] >= 0) {
        tokens_[r] = drawn[r];
        active_[r] = 0;
      } else {
        left = true;
      }
    }
    return !left;
  }

  // Each row's total is learnt once, its covered mass (and the rule's statistics) every time.
  double candidates_needed(int k) {
    const GroupPass& g = *pass_;
    const std::vector<float> cum = read_rows(g.cum, rows_, messages_[Step::cum_readback]);
    bool unknown_total = false;
    for (int r = 0; r < rows_; ++r) {
      if (active_[r] == 0) continue;
      stats_[r].covered = cum[r];
      unknown_total = unknown_total || stats_[r].total < 0.0;
    }
    if (unknown_total) {
      if (rule_.totals_on_demand) {
        enqueue_mass(g, logits_, MassStage::total, scale_, ctx_, stream_);
        cuda_check_launch(messages_[Step::mass_launch]);
        sync_stream(stream_, "batch mass failed: ");
      }
      const std::vector<float> totals = read_rows(g.totals, rows_, messages_[Step::totals_readback]);
      for (int r = 0; r < rows_; ++r)
        if (active_[r] != 0 && stats_[r].total < 0.0) stats_[r].total = totals[r];
    }
    if (rule_.batched_stats == StatsReadback::sum_ed) {
      const std::vector<float> sum_ed = read_rows(g.sum_ed, rows_, "batch svals readback failed");
      for (int r = 0; r < rows_; ++r) stats_[r].sum_ed = sum_ed[r];
    } else if (rule_.batched_stats == StatsReadback::sum_d) {
      const std::vector<double> sum_d = read_rows(g.sum_d, rows_, "batch nvals readback failed");
      const std::vector<double> sum_d2 = read_rows(g.sum_d2, rows_, "batch nvals readback failed");
      for (int r = 0; r < rows_; ++r) {
        stats_[r].sum_d = sum_d[r];
        stats_[r].sum_d2 = sum_d2[r];
      }
    }

    double needed = 0.0;
    for (int r = 0; r < rows_; ++r) {
      if (active_[r] == 0 || rule_.estimate == nullptr) continue;
      const double E = rule_.estimate(stats_[r], k, n_, params_);
      if (E > needed) needed = E;  // a NaN estimate counts as none
    }
    return needed;
  }

 private:
  // Uploads the pass's seeds and active flags (and the penalty's ids and offsets), presets and
  // clears the group, builds the penalty bitmaps; the pass's penalty context.
  PenCtxB open_penalty() {
    const GroupPass& g = *pass_;
    upload_group_args(g, seeds_, active_.data(), stream_, messages_[Step::args_upload]);
    std::int64_t cleared = g.layout.row_block_words();
    if (penalty_ == nullptr) {
      preset_and_clear(g, cleared, stream_);
      return PenCtxB{nullptr, 1.0f, 0u, 0};
    }
    const PenaltyRegion region = PenaltyRegion::carve(g.layout.between, rows_, bitmap_words_, penalty_->count);
    upload_async(region.ids.data, penalty_->ids, static_cast<std::size_t>(penalty_->count) * 8, stream_,
                 messages_[Step::args_upload]);
    upload_async(region.offsets.data, penalty_->offsets, static_cast<std::size_t>(rows_ + 1) * 4, stream_,
                 messages_[Step::args_upload]);
    cleared += region.bitmaps.count;
    preset_and_clear(g, cleared, stream_);
    if (!penalty_->enabled) return PenCtxB{nullptr, 1.0f, 0u, 0};
    launch_penalty_bitmap_b(region.ids.data, region.offsets.data, rows_, static_cast<int>(bitmap_words_),
                            static_cast<int>(penalty_->count), region.bitmaps.data, stream_);
    return PenCtxB{region.bitmaps.data, penalty_->penalty, 1u, static_cast<std::int32_t>(bitmap_words_)};
  }

  const float* logits_;
  int rows_;
  int n_;
  const SamplerRule& rule_;
  const SamplerParams& params_;
  float scale_;
  const std::uint64_t* seeds_;
  std::int64_t* tokens_;
  const GroupPenalty* penalty_;
  const StepMessages& messages_;
  cudaStream_t stream_;
  std::int64_t bitmap_words_;  // per row, with a penalty
  std::int64_t between_;
  std::vector<std::int32_t> active_;
  std::vector<RowStats> stats_;
  std::optional<GroupPass> pass_;  // the workspace of the current pass
  PenCtxB ctx_{nullptr, 1.0f, 0u, 0};
};

}  // namespace

void sample_group(const float* logits, int rows, int n, const SamplerRule& rule, const SamplerParams& params,
                  float scale, const std::uint64_t* seeds, std::int64_t* tokens, const GroupPenalty* penalty,
                  const StepMessages& messages, cudaStream_t stream) {
  const auto exclusive = exclusive_workspace_use();
  LimitPenalty limit_penalty;
  if (penalty != nullptr && penalty->enabled)
    limit_penalty = LimitPenalty{nullptr, 0, penalty->ids, penalty->count, penalty->offsets, penalty->penalty, true};
  if (const LimitRows limit = find_limit_rows(logits, rows, n, scale, limit_penalty, stream); !limit.empty()) {
    sample_rows_apart(limit, logits, rows, n, rule, params, scale, seeds, tokens, penalty, messages, stream);
    return;
  }
  GroupPasses passes(logits, rows, n, rule, params, scale, seeds, tokens, penalty, messages, stream);
  const int first_k = rule.first_pass == FirstPass::whole_row ? n : std::min(n, kSortTile);
  widen_and_retry(passes, first_k, n, messages[Step::uncovered]);
}

}  // namespace kestrune::sampling
