// Batched sampling: the rule samplers' batched entry point, the decode step (top-p over rows
// penalised by their histories) and top-k (one pass); rows in groups of at most 32.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kernels/sampling/drivers/batch_group.h"
#include "kernels/sampling/checks.h"
#include "kernels/sampling/drivers/driver_common.h"
#include "kernels/sampling/drivers/rule_samplers.h"
#include "kernels/sampling/drivers/sampler_rule.h"
#include "kernels/sampling/sampling.h"
#include "kernels/sampling/score_limit.h"
#include "kernels/selection/engine.h"
#include "kernels/selection/workspace.h"
#include "runtime/errors.h"

namespace kestrune {

using namespace selection;
using namespace sampling;

namespace {

constexpr Wording kSamplingWording[] = {{Step::failed, "batch sampling failed: "},
                                         {Step::readback, "batch token readback failed"},
                                         {Step::uncovered, "batch sampling nucleus not covered"}};
constexpr Wording kTopkWording[] = {{Step::failed, "batch top-k failed: "},
                                     {Step::readback, "batch token readback failed"}};
constexpr Wording kDecodeWording[] = {{Step::failed, "batch decode failed: "}};
const StepMessages kSamplingMessages{OperationName{"batch", "batch", kSamplingWording}};
const StepMessages kTopkMessages{OperationName{"batch", "batch", kTopkWording}};
const StepMessages kDecodeMessages{OperationName{"batch decode", "batch decode", kDecodeWording}};
// Top-k: one pass over k = min(k, n) candidates; every row draws.
void sample_topk_group(const float* logits, int rows, int n, int k, float scale, const std::uint64_t* seeds,
                       std::int64_t* tokens, cudaStream_t stream) {
  const auto exclusive = exclusive_workspace_use();
  if (const LimitRows limit = find_limit_rows(logits, rows, n, scale, {}, stream); !limit.empty()) {
    // Row by row: the limit rows at t = 1, the others as they are (a batched row draws as one alone).
    std::size_t j = 0;
    for (int r = 0; r < rows; ++r) {
      const bool limited = j < limit.which.size() && limit.which[j] == r;
      sample_topk_group(limited ? limit.row(j++, n) : logits + static_cast<std::int64_t>(r) * n, 1, n, k,
                        limited ? 1.0f : scale, seeds + r, tokens + r, stream);
    }
    return;
  }
  const GroupPass g = open_group_pass(rows, n, candidate_capacity(k));
  const std::vector<std::int32_t> active(static_cast<std::size_t>(rows), 1);
  upload_group_args(g, seeds, active.data(), stream, kTopkMessages[Step::args_upload]);
  preset_and_clear(g, g.layout.row_block_words(), stream);
  const PenCtxB none{nullptr, 1.0f, 0u, 0};
  if (k < n) {
    enqueue_radix_select_b(g.geometry(), logits, k, scale, none, stream);
    cuda_check_launch(kTopkMessages[Step::selection_launch]);
  }
  const BatchTail tail = sorted_candidates(g, logits, k, scale, none, stream);
  enqueue_sample_topk_serial_b(tail, k, g.seeds, g.tokens, stream);
  cuda_check_launch(kTopkMessages[Step::tail_launch]);
  sync_stream(stream, kTopkMessages[Step::failed]);
  read_back(tokens, g.tokens, static_cast<std::size_t>(rows) * sizeof *tokens, kTopkMessages[Step::readback]);
  for (int r = 0; r < rows; ++r)
    if (tokens[r] < 0) throw std::runtime_error("batch top-k produced no token");
}

// Calls `group(first_row, rows_in_group)` for consecutive groups of at most 32 rows.
template <class Group>
void for_each_group(int rows, Group&& group) {
  for (int first = 0; first < rows; first += kBatchGroupRows) group(first, std::min(kBatchGroupRows, rows - first));
}

}  // namespace

void launch_sample_topk_batched(const float* logits, int rows, int n, int k, float t, const std::uint64_t* seeds,
                                std::int64_t seed_count, std::int64_t* tokens, cudaStream_t stream) {
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return;
  require_logits(n);
  require(k >= 1, "k must be >= 1");
  require(t > 0.0f, "temperature must be > 0");
  require(seed_count == rows, "seeds must have one entry per row");
  const float scale = 1.0f / t;
  for_each_group(rows, [&](int first, int group_rows) {
    sample_topk_group(logits + static_cast<std::int64_t>(first) * n, group_rows, n, std::min(k, n), scale,
                      seeds + first, tokens + first, stream);
  });
}

void launch_sample_rule_batched(RuleId id, const float* logits, int rows, int n, const SamplerParams& params,
                                float t, const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                                cudaStream_t stream) {
  const SamplerRule& rule = sampler_rule(id);
  if (rule.batched_tail == nullptr) throw std::logic_error("sampler rule without a batched form");
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return;
  require_logits(n);
  rule.check(params);
  require(t > 0.0f, "temperature must be > 0");
  require(seed_count == rows, "seeds must have one entry per row");
  SamplerParams capped = params;
  capped.top_n = std::min<std::int64_t>(params.top_n, n);  // XTC excludes at most the row
  for_each_group(rows, [&](int first, int group_rows) {
    sample_group(logits + static_cast<std::int64_t>(first) * n, group_rows, n, rule, capped, 1.0f / t,
                 seeds + first, tokens + first, nullptr, kSamplingMessages, stream);
  });
}

void launch_decode_step_batched(const float* logits, int rows, int n, const RaggedIds& history, float penalty,
                                float p, float t, const std::uint64_t* seeds, std::int64_t seed_count,
                                std::int64_t* tokens, cudaStream_t stream) {
  require(rows >= 0, "rows must be >= 0");
  if (rows == 0) return;
  require(n > 0, "decode_step of empty logits");
  require(penalty > 0.0f, "penalty must be > 0");
  const SamplerRule& top_p = sampler_rule(RuleId::top_p);
  const SamplerParams params{.threshold = p};
  top_p.check(params);
  require(t > 0.0f, "temperature must be > 0");
  require(seed_count == rows, "seeds must have one entry per row");
  check_ragged_offsets(history, rows, "sampled_ids");
  const float scale = 1.0f / t;
  std::vector<std::int32_t> offsets;
  for_each_group(rows, [&](int first, int group_rows) {
    const std::int64_t begin = history.offsets[first];
    const std::int64_t count = history.offsets[first + group_rows] - begin;
    require(count < (std::int64_t{1} << 31), "sampled_ids of one group of 32 rows must hold fewer than 2^31 ids");
    offsets.resize(static_cast<std::size_t>(group_rows) + 1);
    for (int r = 0; r <= group_rows; ++r) offsets[r] = static_cast<std::int32_t>(history.offsets[first + r] - begin);
    const GroupPenalty group_penalty{history.ids + begin, count, offsets.data(), penalty,
                                     count >= 1 && penalty != 1.0f};
    sample_group(logits + static_cast<std::int64_t>(first) * n, group_rows, n, top_p, params, scale, seeds + first,
                 tokens + first, &group_penalty, kDecodeMessages, stream);
  });
}

}  // namespace kestrune
