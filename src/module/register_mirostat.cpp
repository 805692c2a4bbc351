// Python surface of the mirostat sampler: single-row and batched, cpu, staged and launch
// flavours, each returning the token(s) with the corrected mu value(s). The batched flavours come
// from the registration template (per-row mus as the row data, a result the driver returns); the
// single-row ones stay written out because they return (token, mu), check mu among the parameters
// and leave every check of the launch flavour to the driver.
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <cstring>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/mirostat/mirostat.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampler_batched_flavours.h"
#include "module/sampling_args.h"

namespace kestrune {

namespace {

float tau_arg(double tau) { return checked_positive("tau must be > 0", tau); }
float eta_arg(double eta) { return checked_positive("eta must be > 0", eta); }

// Finite as given and once narrowed (1e300 becomes +inf in single precision).
float mu_arg(double mu) {
  require(std::isfinite(mu), "mu must be finite");
  const auto narrowed = static_cast<float>(mu);
  require(std::isfinite(narrowed), "mu must be finite");
  return narrowed;
}

void check_mus(const FloatArray& mus, int rows) {
  require(mus.ndim() == 1 && mus.size() == rows, "mus must be 1-D with one entry per row");
}

py::tuple single_result(const MirostatDraw& d) { return py::make_tuple(d.token, static_cast<double>(d.mu)); }

py::tuple batch_result(const MirostatBatch& b) {
  py::array_t<float> mus(static_cast<py::ssize_t>(b.mus.size()));
  if (!b.mus.empty()) std::memcpy(mus.mutable_data(), b.mus.data(), b.mus.size() * sizeof(float));
  return py::make_tuple(token_array(b.tokens), mus);
}

py::tuple mirostat_cpu(const FloatArray& logits, double mu, double tau, double eta, double t, std::uint64_t seed) {
  require(logits.ndim() == 1, "logits must be 1-D");
  require_logits(logits.size());
  const float tf_tau = tau_arg(tau);
  const float tf_eta = eta_arg(eta);
  const float mf = mu_arg(mu);
  const float tf = checked_temperature(t);
  MirostatDraw d;
  {
    py::gil_scoped_release release;
    d = sample_mirostat_reference(logits.data(), logits.size(), mf, tf_tau, tf_eta, tf, seed);
  }
  return single_result(d);
}

py::tuple mirostat_staged(const FloatArray& logits, double mu, double tau, double eta, double t,
                          std::uint64_t seed) {
  require(logits.ndim() == 1, "logits must be 1-D");
  const float tau_f = tau_arg(tau);
  const float eta_f = eta_arg(eta);
  const float mu_f = mu_arg(mu);
  const float tf = checked_temperature(t);
  require_logits(logits.size());
  check_row_fits_int(logits);
  const MirostatDraw d = staged_logits(logits, "sample mirostat kernel", [&](const float* x) {
    return launch_sample_mirostat(x, static_cast<int>(logits.size()), mu_f, tau_f, eta_f, tf, seed, cudaStream_t{});
  });
  return single_result(d);
}

py::tuple mirostat_launch(const DeviceAddress& x, int n, double mu, double tau, double eta, double t, std::uint64_t seed,
                          std::uint64_t stream) {
  const auto* logits = device_ptr<const float>(x);
  if (n > 0) require_address(logits, "logits");
  MirostatDraw d;
  {
    py::gil_scoped_release release;
    d = launch_sample_mirostat(logits, n, static_cast<float>(mu), static_cast<float>(tau), static_cast<float>(eta),
                               static_cast<float>(t), seed, as_stream(stream));
  }
  return single_result(d);
}

struct MirostatParams {
  float tau, eta;
};

// One mu per row, the state each row's draw corrects: 1-D with one entry per row, checked after
// the temperature; the staged flavour checks each value as the driver would, before staging.
struct RowMus {
  using Args = ParamList<const FloatArray&>;
  static constexpr std::array<const char*, 1> names{"mus"};
  static constexpr HistoryPlace place = HistoryPlace::after_temperature;
  struct View {
    const float* values = nullptr;
    std::int64_t count = 0;
  };
  static View checked(int rows, int /*n*/, const FloatArray& mus) {
    check_mus(mus, rows);
    return {mus.data(), mus.size()};
  }
  static void staged_check(const View& mus) {
    for (std::int64_t r = 0; r < mus.count; ++r) mu_arg(mus.values[r]);
  }
};

// The batched flavours: tau and eta before the temperature, the tokens returned with the
// corrected mus.
struct MirostatRows {
  static constexpr const char* name = "sample_mirostat";
  static constexpr std::array<const char*, 2> params{"tau", "eta"};
  using Inputs = ParamList<double, double>;
  static constexpr std::tuple<double, double> defaults{5.0, 0.1};
  using Param = MirostatParams;
  using History = RowMus;
  using Result = MirostatBatch;
  static constexpr ParamCheckPoints check_points = params_checked_everywhere(ParamCheck::before_temperature);
  static constexpr const char* batched_label = "sample mirostat batched kernel";

  static Param param(double tau, double eta) { return {tau_arg(tau), eta_arg(eta)}; }
  static Result batched_reference(const float* x, std::int64_t size, int rows, int n, const RowMus::View& mus,
                                  Param p, float t, const std::int64_t* seeds, std::int64_t seed_count) {
    return sample_mirostat_batched_reference(x, size, rows, n, mus.values, mus.count, p.tau, p.eta, t, seeds,
                                             seed_count);
  }
  static Result launch_batched(const float* x, int rows, int n, const RowMus::View& mus, Param p, float t,
                               const std::uint64_t* seeds, std::int64_t seed_count, cudaStream_t stream) {
    return launch_sample_mirostat_batched(x, rows, n, mus.values, mus.count, p.tau, p.eta, t, seeds, seed_count,
                                          stream);
  }
  static py::tuple result(const Result& b) { return batch_result(b); }
};

}  // namespace

void register_mirostat(py::module_& m) {
  m.def("sample_mirostat_cpu", &mirostat_cpu, py::arg("logits"), py::arg("mu"), py::arg("tau") = 5.0,
        py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_mirostat", &mirostat_staged, py::arg("logits"), py::arg("mu"), py::arg("tau") = 5.0,
        py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_mirostat_launch", &mirostat_launch, py::arg("logits"), py::arg("n"), py::arg("mu"),
        py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  register_batched_sampler_flavours<MirostatRows>(m);
}

}  // namespace kestrune
