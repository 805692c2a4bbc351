// Python surface of seeded top-k and top-p sampling: one description each, registered in all six
// flavours (single-row and batched; cpu, staged, launch) by register_sampler_flavours.
#include <array>
#include <cstdint>

#include <cuda_runtime_api.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/sampling.h"
#include "kernels/sampling/references/sampling_reference.h"
#include "module/registry.h"
#include "module/sampler_flavours.h"
#include "module/sampling_args.h"

namespace kestrune {

namespace {

struct TopK {
  static constexpr const char* name = "sample_topk";
  static constexpr std::array<const char*, 1> params{"k"};
  using Inputs = ParamList<int>;
  using Param = int;
  static constexpr const char* staged_label = "sample topk kernel";
  static constexpr const char* batched_label = "sample topk batched kernel";
  static Param param(int k) {
    require(k >= 1, "k must be >= 1");
    return k;
  }
  static constexpr auto reference = sample_topk_reference;
  static constexpr auto launch = launch_sample_topk;
  static constexpr auto launch_batched = launch_sample_topk_batched;
};

struct TopP : UnitIntervalParam<TopP> {
  static constexpr const char* name = "sample_topp";
  static constexpr std::array<const char*, 1> params{"p"};
  static constexpr const char* launch_address = "logits";
  static constexpr const char* staged_label = "sample topp kernel";
  static constexpr const char* batched_label = "sample topp batched kernel";
  static constexpr auto reference = sample_topp_reference;
  static constexpr auto launch = launch_rule<RuleId::top_p>;
  static constexpr auto launch_batched = launch_rule_batched<RuleId::top_p>;
};

}  // namespace

void register_sampling(py::module_& m) {
  register_sampler_flavours<TopK>(m);
  register_sampler_flavours<TopP>(m);
}

}  // namespace kestrune
