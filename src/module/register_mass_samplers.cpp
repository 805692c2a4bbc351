// Python surface of the mass-filter samplers (min-p, top-a, top-nsigma, XTC): one description
// each, registered in all six flavours by register_sampler_flavours. Parameters are checked on
// the Python double and again once narrowed to single precision.
#include <array>
#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/mass/mass_checks.h"
#include "kernels/sampling/mass/mass_filter.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampler_flavours.h"
#include "module/sampling_args.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"

namespace kestrune {

namespace {

// ---- one description per sampler: Python names, parameter checks, reference and drivers ----

struct MinP {
  static constexpr const char* name = "sample_minp";
  static constexpr std::array<const char*, 1> params{"min_p"};
  using Inputs = ParamList<double>;
  using Param = float;
  static constexpr const char* staged_label = "sample minp kernel";
  static constexpr const char* batched_label = "sample minp batched kernel";
  static Param param(double min_p) { return checked_unit("min_p", min_p); }
  static constexpr auto reference = sample_minp_reference;
  static constexpr auto launch = launch_rule<RuleId::min_p>;
  static constexpr auto launch_batched = launch_rule_batched<RuleId::min_p>;
};

struct TopA {
  static constexpr const char* name = "sample_topa";
  static constexpr std::array<const char*, 1> params{"top_a"};
  using Inputs = ParamList<double>;
  using Param = float;
  static constexpr const char* staged_label = "sample topa kernel";
  static constexpr const char* batched_label = "sample topa batched kernel";
  static Param param(double top_a) { return checked_unit("top_a", top_a); }
  static constexpr auto reference = sample_topa_reference;
  static constexpr auto launch = launch_rule<RuleId::top_a>;
  static constexpr auto launch_batched = launch_rule_batched<RuleId::top_a>;
};

struct NSigma {
  static constexpr const char* name = "sample_nsigma";
  static constexpr std::array<const char*, 1> params{"nsigma"};
  using Inputs = ParamList<double>;
  using Param = float;
  static constexpr const char* staged_label = "sample nsigma kernel";
  static constexpr const char* batched_label = "sample nsigma batched kernel";
  static Param param(double nsigma) { return checked_positive("nsigma must be > 0", nsigma); }
  static constexpr auto reference = sample_nsigma_reference;
  static constexpr auto launch = launch_rule<RuleId::top_nsigma>;
  static constexpr auto launch_batched = launch_rule_batched<RuleId::top_nsigma>;
};

struct Xtc {
  static constexpr const char* name = "sample_xtc";
  static constexpr std::array<const char*, 2> params{"top_n", "probability"};
  using Inputs = ParamList<std::int64_t, double>;
  struct Param {
    std::int64_t top_n;
    float probability;
  };
  static constexpr const char* staged_label = "sample xtc kernel";
  static constexpr const char* batched_label = "sample xtc batched kernel";
  static Param param(std::int64_t top_n, double probability) {
    const char* message = "probability must be in [0, 1]";
    require(top_n >= 0, "top_n must be >= 0");
    require(probability >= 0.0 && probability <= 1.0, message);
    const auto narrowed = static_cast<float>(probability);
    require(narrowed >= 0.0f && narrowed <= 1.0f, message);
    return Param{top_n, narrowed};
  }
  static std::int64_t reference(const float* x, std::int64_t n, Param p, float t, std::uint64_t seed) {
    return sample_xtc_reference(x, n, p.top_n, p.probability, t, seed);
  }
  static std::int64_t launch(const float* x, int n, Param p, float t, std::uint64_t seed, cudaStream_t s) {
    return launch_sample_rule(RuleId::xtc, x, n, SamplerParams{.threshold = p.probability, .top_n = p.top_n}, t, seed, s);
  }
  static void launch_batched(const float* x, int rows, int n, Param p, float t, const std::uint64_t* seeds,
                             std::int64_t count, std::int64_t* tokens, cudaStream_t s) {
    launch_sample_rule_batched(RuleId::xtc, x, rows, n, SamplerParams{.threshold = p.probability, .top_n = p.top_n}, t,
                               seeds, count, tokens, s);
  }
};

}  // namespace

void register_mass_samplers(py::module_& m) {
  register_sampler_flavours<MinP>(m);
  register_sampler_flavours<TopA>(m);
  register_sampler_flavours<NSigma>(m);
  register_sampler_flavours<Xtc>(m);
}

}  // namespace kestrune
