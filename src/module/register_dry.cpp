// Python surface of DRY sampling, single-row and batched: cpu, staged and launch flavours from one
// description, with a row's id history single-row and ragged histories batched. The device
// flavours synchronise and return the token(s).
#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/dry/dry.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampler_flavours.h"
#include "module/sampling_args.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

void check_allowed_length(int allowed_length) {
  require(allowed_length >= 1 && allowed_length <= kDryWindow, "allowed_length must be in [1, 64]");
}

float checked_multiplier(double multiplier) {
  require(multiplier >= 1.0, "multiplier must be >= 1");
  return static_cast<float>(multiplier);  // >= 1 stays >= 1 in single precision
}

struct DryParams {
  int allowed_length;  // the shortest repeat that is penalised
  float multiplier;
};

// The id history of a single row: 1-D on the host (the accessor raises otherwise), every id in
// [0, n); on the device an address and a count m. Only the last 64 ids can take part in a
// repeat: the staged flavour uploads those.
struct RowIds {
  using HostArgs = ParamList<const Int64Array&>;
  using DeviceArgs = ParamList<const DeviceAddress&, int>;
  static constexpr std::array<const char*, 1> host_names{"token_ids"};
  static constexpr std::array<const char*, 2> device_names{"token_ids", "m"};
  struct View {
    const std::int64_t* ids = nullptr;
    std::int64_t count = 0;
  };
  static View checked(std::int64_t n, const Int64Array& ids) {
    const auto view = ids.unchecked<1>();
    for (py::ssize_t j = 0; j < view.shape(0); ++j)
      require(view(j) >= 0 && view(j) < n, "token_ids values must be in [0, vocab)");
    return {ids.data(), ids.size()};
  }
  static View checked_device(const DeviceAddress& ids, int m) {
    require(m >= 0, "history length must be >= 0");
    return {device_ptr<const std::int64_t>(ids), m};
  }
  static void require_addresses(const View& history) {
    if (history.count > 0) require_address(history.ids, "token_ids");
  }
  static View staged(StagedCall& call, const View& history) {
    const std::int64_t m = std::min<std::int64_t>(history.count, kDryWindow);
    return {call.input_elements(history.ids + (history.count - m), static_cast<std::size_t>(m)), m};
  }
};

// Single-row: the history checked among the row checks, the parameters after them. Batched:
// ragged histories, the parameters checked only when there are rows (where the reference and
// the driver check them), the multiplier as given.
struct Dry {
  static constexpr const char* name = "sample_dry";
  static constexpr std::array<const char*, 2> params{"allowed_length", "multiplier"};
  using Inputs = ParamList<int, double>;
  static constexpr std::tuple<int, double> defaults{2, 1.75};
  using Param = DryParams;
  using RowHistory = RowIds;
  using History = RaggedHistory;
  static constexpr RowChecks cpu_checks{RowCheck::rank, RowCheck::history, RowCheck::length, RowCheck::params,
                                        RowCheck::temperature};
  static constexpr RowChecks staged_checks{RowCheck::rank,    RowCheck::length, RowCheck::fits_int,
                                           RowCheck::history, RowCheck::params, RowCheck::temperature};
  static constexpr RowChecks launch_checks{RowCheck::length, RowCheck::history, RowCheck::params,
                                           RowCheck::temperature};
  static constexpr ParamCheckPoints check_points = params_checked_everywhere(ParamCheck::after_seeds_with_rows);
  static constexpr const char* launch_address = "logits";
  static constexpr const char* staged_label = "sample dry kernel";
  static constexpr const char* batched_label = "sample dry batched kernel";

  static Param param(int allowed_length, double multiplier) {
    check_allowed_length(allowed_length);
    return {allowed_length, checked_multiplier(multiplier)};
  }
  static Param unchecked_param(int allowed_length, double multiplier) {
    return {allowed_length, static_cast<float>(multiplier)};
  }
  static std::int64_t reference(const float* x, std::int64_t n, const RowIds::View& history, Param p, float t,
                                std::uint64_t seed) {
    return sample_dry_reference(x, n, history.ids, history.count, p.allowed_length, p.multiplier, t, seed);
  }
  static std::int32_t launch(const float* x, int n, const RowIds::View& history, Param p, float t,
                             std::uint64_t seed, cudaStream_t stream) {
    return launch_sample_dry(x, n, history.ids, static_cast<int>(history.count), p.allowed_length, p.multiplier, t,
                             seed, stream);
  }
  static Tokens batched_reference(const float* x, std::int64_t size, int rows, int n, const RaggedIds& history,
                                  Param p, float t, const std::int64_t* seeds, std::int64_t seed_count) {
    return sample_dry_batched_reference(x, size, rows, n, history, p.allowed_length, p.multiplier, t, seeds,
                                        seed_count);
  }
  static void launch_batched(const float* x, int rows, int n, const RaggedIds& history, Param p, float t,
                             const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                             cudaStream_t stream) {
    launch_sample_dry_batched(x, rows, n, history, p.allowed_length, p.multiplier, t, seeds, seed_count, tokens,
                              stream);
  }
};

}  // namespace

void register_dry(py::module_& m) { register_sampler_flavours<Dry>(m); }

}  // namespace kestrune
