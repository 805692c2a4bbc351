#include "kernels/sampling/drivers/batch_group.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kernels/sampling/drivers/batched.h"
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

// The penalty region after the row blocks: bitmaps, ids, rebased int32 offsets.
struct PenaltyRegion {
  std::int64_t words;  // bitmap words per row
  std::int64_t bitmaps() const { return 0; }
  std::int64_t ids(int rows) const { return rows * words; }
  std::int64_t offsets(int rows, std::int64_t count) const { return rows * words + count; }
  std::int64_t size(int rows, std::int64_t count) const { return rows * words + count + (rows + 2) / 2; }
};

// A group with limit rows, row by row: each limit row at t = 1 without penalty, each other row as
// a group of one with its own ids (a batched row draws as one alone).
void sample_rows_apart(const LimitRows& limit, const float* logits, int rows, int n, const BatchedMode& mode,
                       const SamplerParams& params, float scale, const std::uint64_t* seeds, std::int64_t* tokens,
                       const GroupPenalty* penalty, const StepMessages& messages, cudaStream_t stream) {
  std::size_t j = 0;
  for (int r = 0; r < rows; ++r) {
    if (j < limit.which.size() && limit.which[j] == r) {
      sample_group(limit.row(j++, n), 1, n, mode, params, 1.0f, seeds + r, tokens + r, nullptr, messages, stream);
      continue;
    }
    const float* row = logits + static_cast<std::int64_t>(r) * n;
    if (penalty == nullptr) {
      sample_group(row, 1, n, mode, params, scale, seeds + r, tokens + r, nullptr, messages, stream);
      continue;
    }
    const std::int32_t begin = penalty->offsets[r];
    const std::int32_t offsets[2] = {0, penalty->offsets[r + 1] - begin};
    const GroupPenalty own{penalty->ids + begin, offsets[1], offsets, penalty->penalty,
                           offsets[1] >= 1 && penalty->penalty != 1.0f};
    sample_group(row, 1, n, mode, params, scale, seeds + r, tokens + r, &own, messages, stream);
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

}  // namespace

void sample_group(const float* logits, int rows, int n, const BatchedMode& mode, const SamplerParams& params,
                  float scale, const std::uint64_t* seeds, std::int64_t* tokens, const GroupPenalty* penalty,
                  const StepMessages& messages, cudaStream_t stream) {
  std::vector<std::int32_t> active(static_cast<std::size_t>(rows), 1);
  std::vector<RowStats> stats(static_cast<std::size_t>(rows), RowStats{-1.0, 0.0, 0.0, 0.0, 0.0});
  const PenaltyRegion region{penalty != nullptr ? (static_cast<std::int64_t>(n) + 63) / 64 : 0};
  const std::int64_t between = penalty != nullptr ? region.size(rows, penalty->count) : 0;
  const auto exclusive = exclusive_workspace_use();
  LimitPenalty limit_penalty;
  if (penalty != nullptr && penalty->enabled)
    limit_penalty = LimitPenalty{nullptr, 0, penalty->ids, penalty->count, penalty->offsets, penalty->penalty, true};
  if (const LimitRows limit = find_limit_rows(logits, rows, n, scale, limit_penalty, stream); !limit.empty()) {
    sample_rows_apart(limit, logits, rows, n, mode, params, scale, seeds, tokens, penalty, messages, stream);
    return;
  }

  for (int k = mode.whole_row_first ? n : std::min(n, kSortTile);;) {
    const GroupPass g = open_group_pass(rows, n, candidate_capacity(k), between);
    upload_group_args(g, seeds, active.data(), stream, messages[Step::args_upload]);
    PenCtxB ctx{nullptr, 1.0f, 0u, 0};
    std::int64_t cleared = g.layout.row_block_words();
    if (penalty != nullptr) {
      std::uint64_t* base = g.layout.between;
      auto* ids = reinterpret_cast<std::int64_t*>(base + region.ids(rows));
      auto* offsets = reinterpret_cast<std::int32_t*>(base + region.offsets(rows, penalty->count));
      upload_async(ids, penalty->ids, static_cast<std::size_t>(penalty->count) * 8, stream, messages[Step::args_upload]);
      upload_async(offsets, penalty->offsets, static_cast<std::size_t>(rows + 1) * 4, stream, messages[Step::args_upload]);
      cleared += rows * region.words;
      preset_and_clear(g, cleared, stream);
      if (penalty->enabled) {
        launch_penalty_bitmap_b(ids, offsets, rows, static_cast<int>(region.words),
                                static_cast<int>(penalty->count), base + region.bitmaps(), stream);
        ctx = PenCtxB{base + region.bitmaps(), penalty->penalty, 1u, static_cast<std::int32_t>(region.words)};
      }
    } else {
      preset_and_clear(g, cleared, stream);
    }

    if (k < n) {
      enqueue_radix_select_b(g.geometry(), logits, k, scale, ctx, stream);
      cuda_check_launch(messages[Step::selection_launch]);
    }
    enqueue_mass(g, logits, mode.mass, scale, ctx, stream);
    cuda_check_launch(messages[Step::mass_launch]);
    if (mode.fused_finish && k < n && k <= kSortTile) {
      enqueue_emit_finish_b(g.geometry(), logits, k, scale, params.threshold, g.seeds, g.tokens, g.cum, g.totals, ctx,
                            stream);
      cuda_check_launch(messages[Step::finish_launch]);
    } else {
      const BatchTail tail = sorted_candidates(g, logits, k, scale, ctx, stream);
      mode.enqueue_tail(TailArgs{tail, k, n, params, g.seeds, g.tokens, g.cum, g.totals, g.sum_ed, g.sum_d, g.sum_d2},
                        stream);
      cuda_check_launch(messages[Step::tail_launch]);
    }
    sync_stream(stream, messages[Step::failed]);

    const std::vector<std::int64_t> drawn = read_rows(g.tokens, rows, messages[Step::readback]);
    bool left = false;
    for (int r = 0; r < rows; ++r) {
      if (active[r] == 0) continue;
      if (drawn[r] >= 0) {
        tokens[r] = drawn[r];
        active[r] = 0;
      } else {
        left = true;
      }
    }
    if (!left) return;
    if (k == n) throw std::runtime_error(messages[Step::uncovered]);

    const std::vector<float> cum = read_rows(g.cum, rows, messages[Step::cum_readback]);
    bool unknown_total = false;
    for (int r = 0; r < rows; ++r) {
      if (active[r] == 0) continue;
      stats[r].cum = cum[r];
      unknown_total = unknown_total || stats[r].total < 0.0;
    }
    if (unknown_total) {
      if (mode.totals_on_demand) {
        enqueue_mass(g, logits, MassStage::total, scale, ctx, stream);
        cuda_check_launch(messages[Step::mass_launch]);
        sync_stream(stream, "batch mass failed: ");
      }
      const std::vector<float> totals = read_rows(g.totals, rows, messages[Step::totals_readback]);
      for (int r = 0; r < rows; ++r)
        if (active[r] != 0 && stats[r].total < 0.0) stats[r].total = totals[r];
    }
    if (mode.stats == StatsReadback::sum_ed) {
      const std::vector<float> sum_ed = read_rows(g.sum_ed, rows, "batch svals readback failed");
      for (int r = 0; r < rows; ++r) stats[r].sum_ed = sum_ed[r];
    } else if (mode.stats == StatsReadback::sum_d) {
      const std::vector<double> sum_d = read_rows(g.sum_d, rows, "batch nvals readback failed");
      const std::vector<double> sum_d2 = read_rows(g.sum_d2, rows, "batch nvals readback failed");
      for (int r = 0; r < rows; ++r) {
        stats[r].sum_d = sum_d[r];
        stats[r].sum_d2 = sum_d2[r];
      }
    }

    double M = 8.0 * k;
    for (int r = 0; r < rows; ++r) {
      if (active[r] == 0 || mode.estimate == nullptr) continue;
      const double E = mode.estimate(stats[r], k, params);
      if (E > M) M = E;  // a NaN estimate counts as none
    }
    k = next_candidate_count(M, n);
  }
}

}  // namespace kestrune::sampling
