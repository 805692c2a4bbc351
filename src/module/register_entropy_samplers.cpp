// Python surface of eta, locally typical and tail-free sampling: one description each, registered
// in all six flavours (single-row and batched; cpu, staged, launch) by register_sampler_flavours.
#include <array>
#include <cstdint>

#include <cuda_runtime_api.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/references/entropy_reference.h"
#include "kernels/sampling/entropy/entropy_samplers.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampler_flavours.h"
#include "module/sampling_args.h"

namespace kestrune {

namespace {

using Reference = std::int64_t (*)(const float*, std::int64_t, float, float, std::uint64_t);
using Driver = std::int32_t (*)(const float*, int, float, float, std::uint64_t, cudaStream_t);
using BatchedDriver = void (*)(const float*, int, int, float, float, const std::uint64_t*, std::int64_t,
                               std::int64_t*, cudaStream_t);

struct Eta : UnitIntervalParam<Eta> {
  static constexpr const char* name = "sample_eta";
  static constexpr std::array<const char*, 1> params{"eta"};
  static constexpr const char* staged_label = "sample eta kernel";
  static constexpr const char* batched_label = "sample eta batched kernel";
  static constexpr Reference reference = sample_eta_reference;
  static constexpr Driver launch = launch_rule<RuleId::eta>;
  static constexpr BatchedDriver launch_batched = launch_rule_batched<RuleId::eta>;
};

struct Typical : UnitIntervalParam<Typical> {
  static constexpr const char* name = "sample_typical";
  static constexpr std::array<const char*, 1> params{"typical"};
  static constexpr const char* staged_label = "sample typical kernel";
  static constexpr const char* batched_label = "sample typical batched kernel";
  static constexpr Reference reference = sample_typical_reference;
  static constexpr Driver launch = launch_rule<RuleId::typical>;
  static constexpr BatchedDriver launch_batched = launch_rule_batched<RuleId::typical>;
};

struct Tfs : UnitIntervalParam<Tfs> {
  static constexpr const char* name = "sample_tfs";
  static constexpr std::array<const char*, 1> params{"z"};
  static constexpr const char* staged_label = "sample tfs kernel";
  static constexpr const char* batched_label = "sample tfs batched kernel";
  static constexpr Reference reference = sample_tfs_reference;
  static constexpr Driver launch = launch_rule<RuleId::tail_free>;
  static constexpr BatchedDriver launch_batched = launch_rule_batched<RuleId::tail_free>;
};

}  // namespace

void register_entropy_samplers(py::module_& m) {
  register_sampler_flavours<Eta>(m);
  register_sampler_flavours<Typical>(m);
  register_sampler_flavours<Tfs>(m);
}

}  // namespace kestrune
