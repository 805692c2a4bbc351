// Python surface of DRY sampling, single-row and batched: cpu, staged and launch flavours. The
// device flavours synchronise and return the token(s). The batched flavours come from the
// registration template with the ragged-history hook; the single-row ones stay written out because
// they check the history between the row checks (at a different step per flavour), stage only the
// last 64 ids, and take a device history (address, m) in the launch flavour.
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
#include "module/sampler_batched_flavours.h"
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

// The batched flavours: ragged histories, the parameters checked only when there are rows (where
// the reference and the driver check them), the multiplier as given.
struct DryRows {
  static constexpr const char* name = "sample_dry";
  static constexpr std::array<const char*, 2> params{"allowed_length", "multiplier"};
  using Inputs = ParamList<int, double>;
  static constexpr std::tuple<int, double> defaults{2, 1.75};
  using Param = DryParams;
  using History = RaggedHistory;
  static constexpr ParamCheckPoints check_points = params_checked_everywhere(ParamCheck::after_seeds_with_rows);
  static constexpr const char* batched_label = "sample dry batched kernel";

  static Param param(int allowed_length, double multiplier) {
    check_allowed_length(allowed_length);
    return {allowed_length, checked_multiplier(multiplier)};
  }
  static Param unchecked_param(int allowed_length, double multiplier) {
    return {allowed_length, static_cast<float>(multiplier)};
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

// The history of a single row: 1-D (the accessor raises otherwise), every id in [0, n).
const std::int64_t* checked_history(const Int64Array& ids, std::int64_t n) {
  const auto view = ids.unchecked<1>();
  for (py::ssize_t j = 0; j < view.shape(0); ++j)
    require(view(j) >= 0 && view(j) < n, "token_ids values must be in [0, vocab)");
  return ids.data();
}

std::int64_t dry_cpu(const FloatArray& logits, const Int64Array& token_ids, int allowed_length, double multiplier,
                     double t, std::uint64_t seed) {
  require(logits.ndim() == 1, "logits must be 1-D");
  const std::int64_t* ids = checked_history(token_ids, logits.size());
  require_logits(logits.size());
  check_allowed_length(allowed_length);
  const float mf = checked_multiplier(multiplier);
  const float tf = checked_temperature(t);
  py::gil_scoped_release release;
  return sample_dry_reference(logits.data(), logits.size(), ids, token_ids.size(), allowed_length, mf, tf, seed);
}

std::int64_t dry_staged(const FloatArray& logits, const Int64Array& token_ids, int allowed_length, double multiplier,
                        double t, std::uint64_t seed) {
  check_row(logits);
  check_row_fits_int(logits);
  checked_history(token_ids, logits.size());
  // Only the last 64 ids can take part in a repeat: the device gets those.
  const std::int64_t m = std::min<std::int64_t>(token_ids.size(), kDryWindow);
  const std::int64_t* tail = token_ids.data() + (token_ids.size() - m);
  // The driver's parameter checks, made on the doubles before narrowing (a multiplier just below
  // 1 would round to 1.0f and pass the driver's own check).
  check_allowed_length(allowed_length);
  const float mf = checked_multiplier(multiplier);
  const float tf = checked_temperature(t);
  py::gil_scoped_release release;
  StagedCall call;
  const float* x = call.input_elements(logits.data(), static_cast<std::size_t>(logits.size()));
  const std::int64_t* ids = call.input_elements(tail, static_cast<std::size_t>(m));
  return call.run("sample dry kernel", [&]() -> std::int64_t {
    return launch_sample_dry(x, static_cast<int>(logits.size()), ids, static_cast<int>(m), allowed_length, mf, tf,
                             seed, cudaStream_t{});
  });
}

std::int64_t dry_launch(const DeviceAddress& logits, int n, const DeviceAddress& token_ids, int m, int allowed_length,
                        double multiplier, double t, std::uint64_t seed, std::uint64_t stream) {
  require_logits(n);
  require(m >= 0, "history length must be >= 0");
  check_allowed_length(allowed_length);
  const float mf = checked_multiplier(multiplier);
  const float tf = checked_temperature(t);
  const auto* x = device_ptr<const float>(logits);
  require_address(x, "logits");
  if (m > 0) require_address(device_ptr<const void>(token_ids), "token_ids");
  const auto* ids = device_ptr<const std::int64_t>(token_ids);
  py::gil_scoped_release release;
  return launch_sample_dry(x, n, ids, m, allowed_length, mf, tf, seed, as_stream(stream));
}

}  // namespace

void register_dry(py::module_& m) {
  m.def("sample_dry_cpu", &dry_cpu, py::arg("logits"), py::arg("token_ids"), py::arg("allowed_length") = 2,
        py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_dry", &dry_staged, py::arg("logits"), py::arg("token_ids"), py::arg("allowed_length") = 2,
        py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_dry_launch", &dry_launch, py::arg("logits"), py::arg("n"), py::arg("token_ids"), py::arg("m"),
        py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seed") = 0,
        py::arg("stream") = 0);
  register_batched_sampler_flavours<DryRows>(m);
}

}  // namespace kestrune
