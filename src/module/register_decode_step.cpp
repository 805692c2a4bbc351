// Python surface of the fused decode step (repetition penalty over the sampled history,
// temperature and a seeded top-p draw): staged and launch flavours of one row, and the batched
// cpu, staged and launch flavours with ragged histories.
#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/sampling.h"
#include "kernels/sampling/references/sampling_reference.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampling_args.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

using Tokens = std::vector<std::int64_t>;

RaggedIds ragged(const Int64Array& ids, const Int64Array& offs) {
  return RaggedIds{ids.data(), ids.size(), offs.data(), offs.size()};
}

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
  std::int32_t token = 0;
  {
    py::gil_scoped_release release;
    StagedCall call;
    const auto* x = static_cast<const float*>(call.input(logits.data(), static_cast<std::size_t>(n) * sizeof(float)));
    const auto* dev_ids = static_cast<const std::int64_t*>(
        call.input(ids, static_cast<std::size_t>(sampled_ids.size()) * sizeof(std::int64_t)));
    call.run("decode step kernel", [&] {
      token = launch_decode_step(x, dev_ids, static_cast<int>(n), static_cast<int>(sampled_ids.size()), pen, pf, tf,
                                 seed, cudaStream_t{});
    });
  }
  return token;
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

struct BatchedArgs {
  float penalty, p, t;
};

// The host checks of the batched cpu and staged flavours, through the seeds.
BatchedArgs check_batched(const FloatArray& logits, int rows, int n, const Int64Array& ids, const Int64Array& offs,
                          double penalty, double p, double t, const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  check_ragged_ids(ids, offs, rows, n, "sampled_ids");
  const BatchedArgs a{checked_penalty(penalty), checked_unit("p", p), checked_temperature(t)};
  check_seeds(seeds, rows);
  return a;
}

py::array_t<std::int64_t> decode_batched_cpu(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                             const Int64Array& offs, double penalty, double p, double t,
                                             const Int64Array& seeds) {
  const BatchedArgs a = check_batched(logits, rows, n, ids, offs, penalty, p, t, seeds);
  Tokens tokens;
  {
    py::gil_scoped_release release;
    tokens = decode_step_batched_reference(logits.data(), logits.size(), rows, n, ragged(ids, offs), a.penalty, a.p,
                                           a.t, seeds.data(), seeds.size());
  }
  return token_array(tokens);
}

py::array_t<std::int64_t> decode_batched_staged(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                                const Int64Array& offs, double penalty, double p, double t,
                                                const Int64Array& seeds) {
  const BatchedArgs a = check_batched(logits, rows, n, ids, offs, penalty, p, t, seeds);
  Tokens tokens(static_cast<std::size_t>(rows));
  if (rows == 0) return token_array(tokens);
  {
    py::gil_scoped_release release;
    StagedCall call;
    const auto* x = static_cast<const float*>(
        call.input(logits.data(), static_cast<std::size_t>(logits.size()) * sizeof(float)));
    call.run("decode step batched kernel", [&] {
      launch_decode_step_batched(x, rows, n, ragged(ids, offs), a.penalty, a.p, a.t, seed_bits(seeds), seeds.size(),
                                 tokens.data(), cudaStream_t{});
    });
  }
  return token_array(tokens);
}

py::array_t<std::int64_t> decode_batched_launch(const DeviceAddress& x, int rows, int n, const Int64Array& ids,
                                                const Int64Array& offs, double penalty, double p, double t,
                                                const Int64Array& seeds, std::uint64_t stream) {
  require(rows >= 0, "rows must be >= 0");
  require_logits(n);
  check_ragged_ids(ids, offs, rows, n, "sampled_ids");
  const BatchedArgs a{checked_penalty(penalty), checked_unit("p", p), checked_temperature(t)};
  const auto* logits = device_ptr<const float>(x);
  if (rows > 0) require_address(logits, "logits");
  Tokens tokens(static_cast<std::size_t>(rows));
  {
    py::gil_scoped_release release;
    launch_decode_step_batched(logits, rows, n, ragged(ids, offs), a.penalty, a.p, a.t, seed_bits(seeds),
                               seeds.size(), tokens.data(), as_stream(stream));
  }
  return token_array(tokens);
}

}  // namespace

void register_decode_step(py::module_& m) {
  m.def("decode_step", &decode_step_staged, py::arg("logits"), py::arg("sampled_ids"), py::arg("penalty") = 1.0,
        py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("decode_step_launch", &decode_step_launch, py::arg("x"), py::arg("ids"), py::arg("n"), py::arg("m"),
        py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("decode_step_batched_cpu", &decode_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0,
        py::arg("seeds"));
  m.def("decode_step_batched", &decode_batched_staged, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0,
        py::arg("seeds"));
  m.def("decode_step_batched_launch", &decode_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0,
        py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace kestrune
