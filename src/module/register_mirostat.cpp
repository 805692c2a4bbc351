// Python surface of the mirostat sampler: single-row and batched, cpu, staged and launch
// flavours, each returning the token(s) with the corrected mu value(s).
#include <cmath>
#include <cstdint>
#include <cstring>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/mirostat/mirostat.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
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

struct BatchArgs {
  float tau, eta, t;
};

// The checks shared by the batched cpu and staged forms.
BatchArgs checked_batch(const FloatArray& logits, int rows, int n, const FloatArray& mus, double tau, double eta,
                        double t, const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const BatchArgs a{tau_arg(tau), eta_arg(eta), checked_temperature(t)};
  check_mus(mus, rows);
  check_seeds(seeds, rows);
  return a;
}

py::tuple mirostat_batched_cpu(const FloatArray& logits, int rows, int n, const FloatArray& mus, double tau,
                               double eta, double t, const Int64Array& seeds) {
  const BatchArgs a = checked_batch(logits, rows, n, mus, tau, eta, t, seeds);
  MirostatBatch b;
  {
    py::gil_scoped_release release;
    b = sample_mirostat_batched_reference(logits.data(), logits.size(), rows, n, mus.data(), mus.size(), a.tau,
                                          a.eta, a.t, seeds.data(), seeds.size());
  }
  return batch_result(b);
}

py::tuple mirostat_batched_staged(const FloatArray& logits, int rows, int n, const FloatArray& mus, double tau,
                                  double eta, double t, const Int64Array& seeds) {
  const BatchArgs a = checked_batch(logits, rows, n, mus, tau, eta, t, seeds);
  if (rows == 0) return batch_result(MirostatBatch{});
  for (py::ssize_t r = 0; r < mus.size(); ++r) mu_arg(mus.data()[r]);  // the driver's check, before staging
  return batch_result(staged_logits(logits, "sample mirostat batched kernel", [&](const float* x) {
    return launch_sample_mirostat_batched(x, rows, n, mus.data(), mus.size(), a.tau, a.eta, a.t, seed_bits(seeds),
                                          seeds.size(), cudaStream_t{});
  }));
}

py::tuple mirostat_batched_launch(const DeviceAddress& x, int rows, int n, const FloatArray& mus, double tau, double eta,
                                  double t, const Int64Array& seeds, std::uint64_t stream) {
  require(rows >= 0, "rows must be >= 0");
  require_logits(n);
  const BatchArgs a{tau_arg(tau), eta_arg(eta), checked_temperature(t)};
  check_mus(mus, rows);
  check_seeds(seeds, rows);
  const auto* logits = device_ptr<const float>(x);
  if (rows > 0) require_address(logits, "logits");
  MirostatBatch b;
  {
    py::gil_scoped_release release;
    b = launch_sample_mirostat_batched(logits, rows, n, mus.data(), mus.size(), a.tau, a.eta, a.t, seed_bits(seeds),
                                       seeds.size(), as_stream(stream));
  }
  return batch_result(b);
}

}  // namespace

void register_mirostat(py::module_& m) {
  m.def("sample_mirostat_cpu", &mirostat_cpu, py::arg("logits"), py::arg("mu"), py::arg("tau") = 5.0,
        py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_mirostat", &mirostat_staged, py::arg("logits"), py::arg("mu"), py::arg("tau") = 5.0,
        py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_mirostat_launch", &mirostat_launch, py::arg("logits"), py::arg("n"), py::arg("mu"),
        py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_mirostat_batched_cpu", &mirostat_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("mus"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_mirostat_batched", &mirostat_batched_staged, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("mus"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_mirostat_batched_launch", &mirostat_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("mus"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"),
        py::arg("stream") = 0);
}

}  // namespace kestrune
