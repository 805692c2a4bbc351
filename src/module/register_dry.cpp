// Python surface of DRY sampling, single-row and batched: cpu, staged and launch flavours. The
// device flavours synchronise and return the token(s).
#include <algorithm>
#include <cstdint>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/dry/dry.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampling_args.h"

namespace kestrune {

namespace {

void check_allowed_length(int allowed_length) {
  require(allowed_length >= 1 && allowed_length <= kDryWindow, "allowed_length must be in [1, 64]");
}

float checked_multiplier(double multiplier) {
  require(multiplier >= 1.0, "multiplier must be >= 1");
  return static_cast<float>(multiplier);  // >= 1 stays >= 1 in single precision
}

// The history of a single row: 1-D (the accessor raises otherwise), every id in [0, n).
const std::int64_t* checked_history(const Int64Array& ids, std::int64_t n) {
  const auto view = ids.unchecked<1>();
  for (py::ssize_t j = 0; j < view.shape(0); ++j)
    require(view(j) >= 0 && view(j) < n, "token_ids values must be in [0, vocab)");
  return ids.data();
}

RaggedIds ragged(const Int64Array& ids, const Int64Array& offs) {
  return RaggedIds{ids.data(), ids.size(), offs.data(), offs.size()};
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
  const std::size_t bytes = static_cast<std::size_t>(logits.size()) * sizeof(float);
  DeviceBuffer x(bytes);
  DeviceBuffer ids(static_cast<std::size_t>(m) * sizeof(std::int64_t));
  if (cudaMemcpy(x.get(), logits.data(), bytes, cudaMemcpyHostToDevice) != cudaSuccess ||
      (m > 0 && cudaMemcpy(ids.get(), tail, static_cast<std::size_t>(m) * 8, cudaMemcpyHostToDevice) != cudaSuccess))
    cuda_fail("H2D copy failed");
  const std::int32_t token = launch_sample_dry(x.as<const float>(), static_cast<int>(logits.size()),
                                               ids.as<const std::int64_t>(), static_cast<int>(m), allowed_length, mf,
                                               tf, seed, cudaStream_t{});
  cuda_check_sync("sample dry kernel");
  return token;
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

py::array_t<std::int64_t> dry_batched_cpu(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                          const Int64Array& offs, int allowed_length, double multiplier, double t,
                                          const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  check_ragged_ids(ids, offs, rows, n, "sampled_ids");
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  if (rows > 0 && n > 0) {  // the reference's checks in its order, the multiplier as a double
    check_allowed_length(allowed_length);
    checked_multiplier(multiplier);
  }
  const RaggedIds history = ragged(ids, offs);
  Tokens tokens;
  {
    py::gil_scoped_release release;
    tokens = sample_dry_batched_reference(logits.data(), logits.size(), rows, n, history, allowed_length,
                                          static_cast<float>(multiplier), tf, seeds.data(), seeds.size());
  }
  return token_array(tokens);
}

py::array_t<std::int64_t> dry_batched_staged(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                             const Int64Array& offs, int allowed_length, double multiplier, double t,
                                             const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  check_ragged_ids(ids, offs, rows, n, "sampled_ids");
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  if (rows == 0) return token_array({});
  // The driver's parameter checks, made here before staging.
  check_allowed_length(allowed_length);
  const float mf = checked_multiplier(multiplier);
  const RaggedIds history = ragged(ids, offs);
  return token_array(staged_logits(logits, "sample dry batched kernel", [&](const float* x) {
    Tokens tokens(static_cast<std::size_t>(rows));
    launch_sample_dry_batched(x, rows, n, history, allowed_length, mf, tf, seed_bits(seeds), seeds.size(),
                              tokens.data(), cudaStream_t{});
    return tokens;
  }));
}

py::array_t<std::int64_t> dry_batched_launch(const DeviceAddress& logits, int rows, int n, const Int64Array& ids,
                                             const Int64Array& offs, int allowed_length, double multiplier, double t,
                                             const Int64Array& seeds, std::uint64_t stream) {
  require(rows >= 0, "rows must be >= 0");
  require_logits(n);
  check_ragged_ids(ids, offs, rows, n, "sampled_ids");
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  if (rows > 0) {
    check_allowed_length(allowed_length);
    checked_multiplier(multiplier);
  }
  const auto* x = device_ptr<const float>(logits);
  if (rows > 0) require_address(x, "logits");
  const RaggedIds history = ragged(ids, offs);
  Tokens tokens(static_cast<std::size_t>(rows));
  {
    py::gil_scoped_release release;
    launch_sample_dry_batched(x, rows, n, history, allowed_length, static_cast<float>(multiplier), tf,
                              seed_bits(seeds), seeds.size(), tokens.data(), as_stream(stream));
  }
  return token_array(tokens);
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
  m.def("sample_dry_batched_cpu", &dry_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"),
        py::arg("offs"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0,
        py::arg("seeds"));
  m.def("sample_dry_batched", &dry_batched_staged, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"),
        py::arg("offs"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0,
        py::arg("seeds"));
  m.def("sample_dry_batched_launch", &dry_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("ids"), py::arg("offs"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75,
        py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace kestrune
