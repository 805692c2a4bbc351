// Python surface of the fused decode step (repetition penalty over the sampled history,
// temperature and a seeded top-p draw): staged and launch flavours of one row, and the batched
// cpu, staged and launch flavours with ragged histories (from the registration template).
// The single-row pair stays written out: it has no cpu flavour, its own messages for an empty row
// and an out-of-range id, and a launch flavour (x, ids, n, m) that leaves every check to the driver.
#include <array>
#include <cstdint>
#include <tuple>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/sampling.h"
#include "kernels/sampling/references/sampling_reference.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampler_flavours.h"
#include "module/sampling_args.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

std::int64_t decode_step_staged(const FloatArray& logits, const Int64Array& sampled_ids, double penalty, double p,
                                double t, std::uint64_t seed) {
  require(logits.ndim() == 1, "logits must be 1-D");
  require(logits.size() > 0, "decode_step of empty logits");
  const std::int64_t n = logits.size();
  const std::int64_t* ids = sampled_ids.data();
  for (py::ssize_t i = 0; i < sampled_ids.size(); ++i) require(ids[i] >= 0 && ids[i] < n, "token id out of range");
  require(n < (std::int64_t{1} << 31), "logits must hold fewer than 2^31 entries");
  require(sampled_ids.size() <= INT32_MAX, "sampled_ids must hold fewer than 2^31 ids");
  // The driver's checks of penalty, p and t on their single-precision values, before staging.
  const auto pen = static_cast<float>(penalty), pf = static_cast<float>(p), tf = static_cast<float>(t);
  require(pen > 0.0f, "penalty must be > 0");
  check_unit_interval("p", pf);
  require(tf > 0.0f, "temperature must be > 0");
  py::gil_scoped_release release;
  StagedCall call;
  const float* x = call.input_elements(logits.data(), static_cast<std::size_t>(n));
  const std::int64_t* dev_ids = call.input_elements(ids, static_cast<std::size_t>(sampled_ids.size()));
  return call.run("decode step kernel", [&]() -> std::int64_t {
    return launch_decode_step(x, dev_ids, static_cast<int>(n), static_cast<int>(sampled_ids.size()), pen, pf, tf, seed,
                              cudaStream_t{});
  });
}

std::int64_t decode_step_launch(const DeviceAddress& x, const DeviceAddress& ids, int n, int m, double penalty, double p,
                                double t, std::uint64_t seed, std::uint64_t stream) {
  const auto* logits = device_ptr<const float>(x);
  const auto* dev_ids = device_ptr<const std::int64_t>(ids);
  if (n > 0) require_address(logits, "logits");
  if (n > 0 && m > 0) require_address(dev_ids, "ids");
  py::gil_scoped_release release;
  return launch_decode_step(logits, dev_ids, n, m, static_cast<float>(penalty), static_cast<float>(p),
                            static_cast<float>(t), seed, as_stream(stream));
}

struct DecodeStepParams {
  float penalty, p;
};

// The batched flavours: ragged histories, penalty and p checked before the temperature; the
// launch flavour leaves the seed count to the driver.
struct DecodeStepRows {
  static constexpr const char* name = "decode_step";
  static constexpr std::array<const char*, 2> params{"penalty", "p"};
  using Inputs = ParamList<double, double>;
  static constexpr std::tuple<double, double> defaults{1.0, 0.9};
  using Param = DecodeStepParams;
  using History = RaggedHistory;
  static constexpr ParamCheckPoints check_points = params_checked_everywhere(ParamCheck::before_temperature);
  static constexpr SeedCheck launch_seeds = SeedCheck::driver;
  static constexpr const char* batched_label = "decode step batched kernel";

  static Param param(double penalty, double p) { return {checked_penalty(penalty), checked_unit("p", p)}; }
  static Tokens batched_reference(const float* x, std::int64_t size, int rows, int n, const RaggedIds& history,
                                  Param p, float t, const std::int64_t* seeds, std::int64_t seed_count) {
    return decode_step_batched_reference(x, size, rows, n, history, p.penalty, p.p, t, seeds, seed_count);
  }
  static void launch_batched(const float* x, int rows, int n, const RaggedIds& history, Param p, float t,
                             const std::uint64_t* seeds, std::int64_t seed_count, std::int64_t* tokens,
                             cudaStream_t stream) {
    launch_decode_step_batched(x, rows, n, history, p.penalty, p.p, t, seeds, seed_count, tokens, stream);
  }
};

}  // namespace

void register_decode_step(py::module_& m) {
  m.def("decode_step", &decode_step_staged, py::arg("logits"), py::arg("sampled_ids"), py::arg("penalty") = 1.0,
        py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("decode_step_launch", &decode_step_launch, py::arg("x"), py::arg("ids"), py::arg("n"), py::arg("m"),
        py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  register_sampler_flavours<DecodeStepRows, FlavourSet::batched>(m);
}

}  // namespace kestrune
