// Python surface of eta, locally typical and tail-free sampling, single-row and batched: cpu,
// staged and launch flavours. The device flavours synchronise and return the token(s).
#include <cstdint>
#include <string>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/entropy_reference.h"
#include "kernels/sampling/entropy_samplers.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampling_args.h"

namespace kestrune {

namespace {

using Reference = std::int64_t (*)(const float*, std::int64_t, float, float, std::uint64_t);
using Driver = std::int32_t (*)(const float*, int, float, float, std::uint64_t, cudaStream_t);
using BatchedDriver = void (*)(const float*, int, int, float, float, const std::uint64_t*, std::int64_t,
                               std::int64_t*, cudaStream_t);

// One sampler's host functions, its parameter name and the sync labels of its staged flavours.
struct EntropySampler {
  const char* param;
  Reference reference;
  Driver driver;
  BatchedDriver batched;
  const char* staged_label;
  const char* batched_label;
};

constexpr EntropySampler kEta{"eta", sample_eta_reference, launch_sample_eta, launch_sample_eta_batched,
                              "sample eta kernel", "sample eta batched kernel"};
constexpr EntropySampler kTypical{"typical", sample_typical_reference, launch_sample_typical,
                                  launch_sample_typical_batched, "sample typical kernel",
                                  "sample typical batched kernel"};
constexpr EntropySampler kTfs{"z", sample_tfs_reference, launch_sample_tfs, launch_sample_tfs_batched,
                              "sample tfs kernel", "sample tfs batched kernel"};

template <const EntropySampler& S>
std::int64_t sample_cpu(const FloatArray& logits, double param, double t, std::uint64_t seed) {
  check_row(logits);
  const float pf = checked_unit(S.param, param);
  const float tf = checked_temperature(t);
  py::gil_scoped_release release;
  return S.reference(logits.data(), logits.size(), pf, tf, seed);
}

template <const EntropySampler& S>
std::int64_t sample_staged(const FloatArray& logits, double param, double t, std::uint64_t seed) {
  const float pf = checked_unit(S.param, param);
  const float tf = checked_temperature(t);
  check_row(logits);
  check_row_fits_int(logits);
  return staged_logits(logits, S.staged_label, [&](const float* x) {
    return S.driver(x, static_cast<int>(logits.size()), pf, tf, seed, cudaStream_t{});
  });
}

template <const EntropySampler& S>
std::int64_t sample_launch(const DeviceAddress& x, int n, double param, double t, std::uint64_t seed,
                           std::uint64_t stream) {
  require_logits(n);
  const float pf = checked_unit(S.param, param);
  const float tf = checked_temperature(t);
  const auto* logits = device_ptr<const float>(x);
  require_address(logits, "logits");
  py::gil_scoped_release release;
  return S.driver(logits, n, pf, tf, seed, as_stream(stream));
}

template <const EntropySampler& S>
py::array_t<std::int64_t> sample_batched_cpu(const FloatArray& logits, int rows, int n, double param, double t,
                                             const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const float pf = checked_unit(S.param, param);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  return token_array(sample_rows(logits, rows, n, seeds, [&](const float* row, std::uint64_t seed) {
    return S.reference(row, n, pf, tf, seed);
  }));
}

template <const EntropySampler& S>
py::array_t<std::int64_t> sample_batched_staged(const FloatArray& logits, int rows, int n, double param, double t,
                                                const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  if (rows == 0) return token_array({});
  // The parameter is the driver's check, on its single-precision value; made here before staging.
  check_unit_interval(S.param, static_cast<float>(param));
  return token_array(staged_logits(logits, S.batched_label, [&](const float* x) {
    Tokens tokens(static_cast<std::size_t>(rows));
    S.batched(x, rows, n, static_cast<float>(param), tf, seed_bits(seeds), seeds.size(), tokens.data(),
              cudaStream_t{});
    return tokens;
  }));
}

template <const EntropySampler& S>
py::array_t<std::int64_t> sample_batched_launch(const DeviceAddress& x, int rows, int n, double param, double t,
                                                const Int64Array& seeds, std::uint64_t stream) {
  require(rows >= 0, "rows must be >= 0");
  require_logits(n);
  const float pf = checked_unit(S.param, param);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  const auto* logits = device_ptr<const float>(x);
  if (rows > 0) require_address(logits, "logits");
  Tokens tokens(static_cast<std::size_t>(rows));
  {
    py::gil_scoped_release release;
    S.batched(logits, rows, n, pf, tf, seed_bits(seeds), seeds.size(), tokens.data(), as_stream(stream));
  }
  return token_array(tokens);
}

// The six functions of one sampler: `name`_cpu, `name`, `name`_launch and their batched forms.
template <const EntropySampler& S>
void register_sampler(py::module_& m, const std::string& name) {
  m.def((name + "_cpu").c_str(), &sample_cpu<S>, py::arg("logits"), py::arg(S.param), py::arg("t") = 1.0,
        py::arg("seed") = 0);
  m.def(name.c_str(), &sample_staged<S>, py::arg("logits"), py::arg(S.param), py::arg("t") = 1.0,
        py::arg("seed") = 0);
  m.def((name + "_launch").c_str(), &sample_launch<S>, py::arg("x"), py::arg("n"), py::arg(S.param),
        py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def((name + "_batched_cpu").c_str(), &sample_batched_cpu<S>, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg(S.param), py::arg("t") = 1.0, py::arg("seeds"));
  m.def((name + "_batched").c_str(), &sample_batched_staged<S>, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg(S.param), py::arg("t") = 1.0, py::arg("seeds"));
  m.def((name + "_batched_launch").c_str(), &sample_batched_launch<S>, py::arg("logits"), py::arg("rows"),
        py::arg("n"), py::arg(S.param), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace

void register_entropy_samplers(py::module_& m) {
  register_sampler<kEta>(m, "sample_eta");
  register_sampler<kTypical>(m, "sample_typical");
  register_sampler<kTfs>(m, "sample_tfs");
}

}  // namespace kestrune
