// Python surface of seeded top-k and top-p sampling, single-row and batched: cpu, staged and
// launch flavours. The device flavours synchronise and return the token(s).
#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/sampling.h"
#include "kernels/sampling/sampling_reference.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampling_args.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"

namespace kestrune {

namespace {

// ---- top-k ----

std::int64_t topk_cpu(const FloatArray& logits, int k, double t, std::uint64_t seed) {
  check_row(logits);
  require(k >= 1, "k must be >= 1");
  const float tf = checked_temperature(t);
  py::gil_scoped_release release;
  return sample_topk_reference(logits.data(), logits.size(), k, tf, seed);
}

std::int64_t topk_staged(const FloatArray& logits, int k, double t, std::uint64_t seed) {
  require(k >= 1, "k must be >= 1");
  const float tf = checked_temperature(t);
  check_row(logits);
  check_row_fits_int(logits);
  return staged_logits(logits, "sample topk kernel", [&](const float* x) {
    return launch_sample_topk(x, static_cast<int>(logits.size()), k, tf, seed, cudaStream_t{});
  });
}

std::int64_t topk_launch(const DeviceAddress& x, int n, int k, double t, std::uint64_t seed, std::uint64_t stream) {
  require_logits(n);
  require(k >= 1, "k must be >= 1");
  const float tf = checked_temperature(t);
  const auto* logits = device_ptr<const float>(x);
  require_address(logits, "logits");
  py::gil_scoped_release release;
  return launch_sample_topk(logits, n, k, tf, seed, as_stream(stream));
}

py::array_t<std::int64_t> topk_batched_cpu(const FloatArray& logits, int rows, int n, int k, double t,
                                           const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  require(k >= 1, "k must be >= 1");
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  return token_array(sample_rows(logits, rows, n, seeds, [&](const float* row, std::uint64_t seed) {
    return sample_topk_reference(row, n, k, tf, seed);
  }));
}

py::array_t<std::int64_t> topk_batched_staged(const FloatArray& logits, int rows, int n, int k, double t,
                                              const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  if (rows == 0) return token_array({});
  require(k >= 1, "k must be >= 1");  // the driver's check, made here before staging
  return token_array(staged_logits(logits, "sample topk batched kernel", [&](const float* x) {
    Tokens tokens(static_cast<std::size_t>(rows));
    launch_sample_topk_batched(x, rows, n, k, tf, seed_bits(seeds), seeds.size(), tokens.data(), cudaStream_t{});
    return tokens;
  }));
}

py::array_t<std::int64_t> topk_batched_launch(const DeviceAddress& x, int rows, int n, int k, double t,
                                              const Int64Array& seeds, std::uint64_t stream) {
  require(rows >= 0, "rows must be >= 0");
  require_logits(n);
  require(k >= 1, "k must be >= 1");
  const float tf = checked_temperature(t);
  const auto* logits = device_ptr<const float>(x);
  if (rows > 0) require_address(logits, "logits");
  Tokens tokens(static_cast<std::size_t>(rows));
  {
    py::gil_scoped_release release;
    launch_sample_topk_batched(logits, rows, n, k, tf, seed_bits(seeds), seeds.size(), tokens.data(),
                               as_stream(stream));
  }
  return token_array(tokens);
}

// ---- top-p ----

std::int64_t topp_cpu(const FloatArray& logits, double p, double t, std::uint64_t seed) {
  check_row(logits);
  const float pf = checked_unit("p", p);
  const float tf = checked_temperature(t);
  py::gil_scoped_release release;
  return sample_topp_reference(logits.data(), logits.size(), pf, tf, seed);
}

std::int64_t topp_staged(const FloatArray& logits, double p, double t, std::uint64_t seed) {
  const float pf = checked_unit("p", p);
  const float tf = checked_temperature(t);
  check_row(logits);
  check_row_fits_int(logits);
  return staged_logits(logits, "sample topp kernel", [&](const float* x) {
    return launch_sample_topp(x, static_cast<int>(logits.size()), pf, tf, seed, cudaStream_t{});
  });
}

std::int64_t topp_launch(const DeviceAddress& x, int n, double p, double t, std::uint64_t seed, std::uint64_t stream) {
  require_logits(n);
  const float pf = checked_unit("p", p);
  const float tf = checked_temperature(t);
  const auto* logits = device_ptr<const float>(x);
  require_address(logits, "logits");
  py::gil_scoped_release release;
  return launch_sample_topp(logits, n, pf, tf, seed, as_stream(stream));
}

py::array_t<std::int64_t> topp_batched_cpu(const FloatArray& logits, int rows, int n, double p, double t,
                                           const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const float pf = checked_unit("p", p);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  return token_array(sample_rows(logits, rows, n, seeds, [&](const float* row, std::uint64_t seed) {
    return sample_topp_reference(row, n, pf, tf, seed);
  }));
}

py::array_t<std::int64_t> topp_batched_staged(const FloatArray& logits, int rows, int n, double p, double t,
                                              const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  if (rows == 0) return token_array({});
  // p is the driver's check, on its single-precision value; made here before staging.
  check_unit_interval("p", static_cast<float>(p));
  return token_array(staged_logits(logits, "sample topp batched kernel", [&](const float* x) {
    Tokens tokens(static_cast<std::size_t>(rows));
    launch_sample_topp_batched(x, rows, n, static_cast<float>(p), tf, seed_bits(seeds), seeds.size(), tokens.data(), cudaStream_t{});
    return tokens;
  }));
}

py::array_t<std::int64_t> topp_batched_launch(const DeviceAddress& x, int rows, int n, double p, double t,
                                              const Int64Array& seeds, std::uint64_t stream) {
  require(rows >= 0, "rows must be >= 0");
  require_logits(n);
  const float pf = checked_unit("p", p);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  const auto* logits = device_ptr<const float>(x);
  if (rows > 0) require_address(logits, "logits");
  Tokens tokens(static_cast<std::size_t>(rows));
  {
    py::gil_scoped_release release;
    launch_sample_topp_batched(logits, rows, n, pf, tf, seed_bits(seeds), seeds.size(), tokens.data(),
                               as_stream(stream));
  }
  return token_array(tokens);
}

}  // namespace

void register_sampling(py::module_& m) {
  m.def("sample_topk_cpu", &topk_cpu, py::arg("logits"), py::arg("k"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topk", &topk_staged, py::arg("logits"), py::arg("k"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topk_launch", &topk_launch, py::arg("x"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0,
        py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_topp_cpu", &topp_cpu, py::arg("logits"), py::arg("p"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topp", &topp_staged, py::arg("logits"), py::arg("p"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topp_launch", &topp_launch, py::arg("logits"), py::arg("n"), py::arg("p"), py::arg("t") = 1.0,
        py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_topk_batched_cpu", &topk_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"),
        py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topk_batched", &topk_batched_staged, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"),
        py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topk_batched_launch", &topk_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_topp_batched_cpu", &topp_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("p"),
        py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topp_batched", &topp_batched_staged, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("p"),
        py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topp_batched_launch", &topp_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("p"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace kestrune
