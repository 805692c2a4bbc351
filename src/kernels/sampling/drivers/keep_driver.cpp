#include "kernels/sampling/drivers/keep_driver.h"

#include <stdexcept>

#include "kernels/sampling/drivers/driver_common.h"
#include "kernels/sampling/score_limit.h"
#include "kernels/selection/arg_ring.h"
#include "kernels/selection/engine.h"
#include "kernels/selection/selection_state.h"
#include "kernels/selection/workspace.h"
#include "runtime/errors.h"

namespace kestrune::sampling {

using namespace selection;

namespace {

void enqueue_mass(const float* logits, std::uint64_t* W, int n, float scale, MassStage stage, cudaStream_t stream) {
  enqueue_expmax(logits, W, n, scale, kNoPenalty, stream);
  if (stage == MassStage::stats)
    enqueue_mass_stats(logits, W, n, scale, kNoPenalty, stream);
  else
    enqueue_exptotal(logits, W, n, scale, kNoPenalty, stream);
}

}  // namespace

KeptToken run_keep_sampler(const float* logits, int n, float scale, const KeepSampler& sampler,
                           const StepMessages& messages, cudaStream_t stream) {
  const auto exclusive = exclusive_workspace_use();
  if (const LimitRows limit = find_limit_rows(logits, 1, n, scale, {}, stream); !limit.empty())
    return run_keep_sampler(limit.row(0, n), n, 1.0f, sampler, messages, stream);
  bool mass_known = false;
  RowMass row{0.0, 0.0, 0.0, 0.0, 0.0};
  for (int k = sampler.first_k;;) {
    const std::int64_t P = candidate_capacity(k);
    const SingleRowState state = acquire_single_row(P);
    std::uint64_t* W = state.base();
    clear_words(W, kHeaderBytes, stream);
    std::int32_t* token = state.token();
    preset_token(token, stream);
    SelArgs* args = state.args;
    upload_args(stream, args, SelArgs{logits, nullptr, nullptr, nullptr, 0.0f});

    if (k < n) enqueue_radix_select(args, W, n, k, scale, kNoPenalty, stream);
    if (sampler.stage != MassStage::none) {
      enqueue_mass(logits, W, n, scale, sampler.stage, stream);
      cuda_check_launch(messages[Step::mass_launch]);
    }
    enqueue_emit(args, W, n, k, scale, kNoPenalty, stream);
    cuda_check_launch(messages[Step::selection_launch]);
    const std::uint64_t* sorted = sort_candidates(W, k, P, stream);
    float* weights = state.weights_beside(sorted);
    enqueue_exp_window(sorted, weights, k, stream);
    sampler.tail(sorted, weights, W, token, k);
    cuda_check_launch(messages[Step::tail_launch]);

    sync_stream(stream, messages[Step::failed]);
    const auto drawn = read_back<std::int32_t>(token, messages[Step::readback]);
    if (drawn >= 0) return KeptToken{drawn, W};
    if (k == n) throw std::runtime_error(messages[Step::uncovered]);

    const double grown = 8.0 * k;
    if (!sampler.estimate) {
      k = next_candidate_count(grown, n);
      continue;
    }
    if (!mass_known) {
      if (sampler.stage == MassStage::none) {
        enqueue_mass(logits, W, n, scale, MassStage::total, stream);
        cuda_check_launch(messages[Step::mass_launch]);
      }
      sync_stream(stream, messages[Step::mass_failed]);
      const StateHeader* header = header_of(W);
      row.total = read_back<Word<float>>(&header->total, messages[Step::totals_readback]).value;
      if (sampler.stage == MassStage::stats) {
        double sums[2];  // sum_d, sum_d2
        read_back(sums, &header->sum_d, sizeof sums, messages[Step::totals_readback]);
        row.sum_d = sums[0];
        row.sum_d2 = sums[1];
        row.sum_ed = read_back<Word<float>>(&header->sum_ed, messages[Step::totals_readback]).value;
      }
      mass_known = true;
    }
    row.covered = read_back<Word<float>>(&header_of(W)->covered_mass, messages[Step::covered_readback]).value;

    const double estimate = sampler.estimate(row, k);
    k = next_candidate_count(estimate > grown ? estimate : grown, n);  // a NaN estimate grows by 8
  }
}

}  // namespace kestrune::sampling
