// Python surface of the logit penalties: repetition_penalty, logit_penalties and
// logit_penalties_batched in their cpu, staged and launch flavours.
#include <climits>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/penalties/penalties.h"
#include "kernels/penalties/penalty_reference.h"
#include "module/arg_kinds.h"
#include "module/array_checks.h"
#include "module/registry.h"
#include "runtime/require.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

using Ids = std::vector<std::int64_t>;

// A penalty given as a double must be positive before and after narrowing to float (a tiny
// positive double that narrows to 0 fails with the same message).
void check_positive(double value, const char* message) { require(value > 0.0, message); }
float narrowed_positive(double value, const char* message) {
  const auto narrowed = static_cast<float>(value);
  require(narrowed > 0.0f, message);
  return narrowed;
}

// Each element must be a Python integer (or have __index__); a float is refused rather than
// truncated. The failure is pybind11's cast error (RuntimeError). The reported length is checked
// against the launchers' int count before anything is reserved (every flavour takes the same).
Ids convert_ids(const py::sequence& token_ids) {
  const py::ssize_t length = py::len(token_ids);
  require(length <= INT_MAX, "token_ids must have at most 2147483647 entries");
  Ids ids;
  ids.reserve(static_cast<std::size_t>(length));
  for (py::handle item : token_ids) {
    py::detail::make_caster<std::int64_t> caster;
    if (!caster.load(item, /*convert=*/false))
      throw py::cast_error("Unable to cast Python instance of type " + std::string(py::str(py::type::of(item))) +
                           " to C++ type 'int64'");
    ids.push_back(py::detail::cast_op<std::int64_t>(caster));
  }
  return ids;
}

void check_ids_in_row(const Ids& ids, std::int64_t n) {
  for (const std::int64_t id : ids)
    if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
}

// The launchers take 32-bit sizes.
int launch_extent(std::int64_t count, const char* message) {
  require(count <= INT_MAX, message);
  return static_cast<int>(count);
}

std::size_t float_bytes(std::int64_t count) { return static_cast<std::size_t>(count) * sizeof(float); }
std::size_t id_bytes(std::int64_t count) { return static_cast<std::size_t>(count) * sizeof(std::int64_t); }

// ---- single row ----

struct RowPenalties {
  float repetition;
  float presence;
  float frequency;
};

FloatArray repetition_penalty_cpu(const FloatArray& logits, const py::sequence& token_ids, double penalty) {
  require(logits.ndim() == 1, "logits must be 1-D");
  check_positive(penalty, "penalty must be > 0");
  const Ids ids = convert_ids(token_ids);
  FloatArray out = empty_like(logits);
  const float* in = logits.data();
  float* result = out.mutable_data();
  const std::int64_t n = logits.size();
  {
    py::gil_scoped_release unlocked;
    repetition_penalty_reference(in, n, ids, static_cast<float>(penalty), result);
  }
  return out;
}

FloatArray logit_penalties_cpu(const FloatArray& logits, const py::sequence& token_ids, double repetition,
                               double presence, double frequency) {
  require(logits.ndim() == 1, "logits must be 1-D");
  check_positive(repetition, "repetition must be > 0");
  const Ids ids = convert_ids(token_ids);
  FloatArray out = empty_like(logits);
  const float* in = logits.data();
  float* result = out.mutable_data();
  const std::int64_t n = logits.size();
  {
    py::gil_scoped_release unlocked;
    logit_penalties_reference(in, n, ids, static_cast<float>(repetition), static_cast<float>(presence),
                              static_cast<float>(frequency), result);
  }
  return out;
}

// The staged round trip of one row: logits, ids (when any) and the output on the device, then
// `launch(logits, ids, n, m, out)` on the legacy default stream.
template <class Launch>
FloatArray staged_row(const FloatArray& logits, const Ids& ids, const char* sync_label, Launch&& launch) {
  check_ids_in_row(ids, logits.size());
  const int n = launch_extent(logits.size(), "logits must have at most 2147483647 entries");
  const int m = launch_extent(static_cast<std::int64_t>(ids.size()), "token_ids must have at most 2147483647 entries");
  FloatArray out(n);
  if (n == 0) return out;
  const float* in = logits.data();
  float* result = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    StagedCall call;
    const auto* d_logits = static_cast<const float*>(call.input(in, float_bytes(n)));
    const auto* d_ids = static_cast<const std::int64_t*>(call.input(ids.data(), id_bytes(m)));
    auto* d_out = static_cast<float*>(call.output(result, float_bytes(n)));
    call.run(sync_label, [&] { launch(d_logits, d_ids, n, m, d_out); });
  }
  return out;
}

FloatArray repetition_penalty_staged(const FloatArray& logits, const py::sequence& token_ids, double penalty) {
  require(logits.ndim() == 1, "logits must be 1-D");
  check_positive(penalty, "penalty must be > 0");
  const Ids ids = convert_ids(token_ids);
  const float p = narrowed_positive(penalty, "penalty must be > 0");
  return staged_row(logits, ids, "repetition_penalty kernel",
                    [p](const float* in, const std::int64_t* d_ids, int n, int m, float* out) {
                      launch_repetition_penalty(in, d_ids, n, m, p, out, cudaStream_t{});
                    });
}

FloatArray logit_penalties_staged(const FloatArray& logits, const py::sequence& token_ids, double repetition,
                                  double presence, double frequency) {
  require(logits.ndim() == 1, "logits must be 1-D");
  check_positive(repetition, "repetition must be > 0");
  const Ids ids = convert_ids(token_ids);
  const RowPenalties p{narrowed_positive(repetition, "repetition must be > 0"), static_cast<float>(presence),
                       static_cast<float>(frequency)};
  return staged_row(logits, ids, "logit_penalties kernel",
                    [p](const float* in, const std::int64_t* d_ids, int n, int m, float* out) {
                      launch_logit_penalties(in, d_ids, n, m, p.repetition, p.presence, p.frequency, out,
                                             cudaStream_t{});
                    });
}

// ---- batched ----

void check_batched(const FloatArray& logits, int rows, int n, const Int64Array& ids, const Int64Array& offs,
                   double repetition) {
  check_logits_matrix(logits, rows, n);
  check_ragged_ids(ids, offs, rows, n, "token_ids");
  check_positive(repetition, "repetition must be > 0");
}

FloatArray logit_penalties_batched_cpu(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                       const Int64Array& offs, double repetition, double presence,
                                       double frequency) {
  check_batched(logits, rows, n, ids, offs, repetition);
  FloatArray out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)});
  const std::span<const float> in(logits.data(), static_cast<std::size_t>(logits.size()));
  const std::span<const std::int64_t> id_span(ids.data(), static_cast<std::size_t>(ids.size()));
  const std::span<const std::int64_t> off_span(offs.data(), static_cast<std::size_t>(offs.size()));
  float* result = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    logit_penalties_batched_reference(in, rows, n, id_span, off_span, static_cast<float>(repetition),
                                      static_cast<float>(presence), static_cast<float>(frequency), result);
  }
  return out;
}

FloatArray logit_penalties_batched_staged(const FloatArray& logits, int rows, int n, const Int64Array& ids,
                                          const Int64Array& offs, double repetition, double presence,
                                          double frequency) {
  check_batched(logits, rows, n, ids, offs, repetition);
  const RowPenalties p{narrowed_positive(repetition, "repetition must be > 0"), static_cast<float>(presence),
                       static_cast<float>(frequency)};
  FloatArray out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)});
  if (rows == 0) return out;
  const std::int64_t total = std::int64_t{rows} * n;
  const float* in = logits.data();
  const std::int64_t* id_data = ids.data();
  const std::int64_t id_count = ids.size();
  const std::int64_t* off_data = offs.data();
  float* result = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    StagedCall call;
    const auto* d_logits = static_cast<const float*>(call.input(in, float_bytes(total)));
    const auto* d_ids = static_cast<const std::int64_t*>(call.input(id_data, id_bytes(id_count)));
    const auto* d_offs = static_cast<const std::int64_t*>(call.input(off_data, id_bytes(std::int64_t{rows} + 1)));
    auto* d_out = static_cast<float*>(call.output(result, float_bytes(total)));
    call.run("logit_penalties_batched kernel", [&] {
      launch_logit_penalties_batched(d_logits, d_ids, d_offs, rows, n, p.repetition, p.presence, p.frequency, d_out,
                                     cudaStream_t{});
    });
  }
  return out;
}

}  // namespace

void register_penalties(py::module_& m) {
  m.def("repetition_penalty_cpu", &repetition_penalty_cpu, py::arg("logits"), py::arg("token_ids"),
        py::arg("penalty"));
  m.def("repetition_penalty", &repetition_penalty_staged, py::arg("logits"), py::arg("token_ids"),
        py::arg("penalty"));
  m.def("repetition_penalty_launch", [](const DeviceAddress& logits, const DeviceAddress& token_ids, const DeviceAddress& out, int n,
                                        int m, double penalty, std::uint64_t stream) {
    const auto* in = device_ptr<const float>(logits);
    const auto* ids = device_ptr<const std::int64_t>(token_ids);
    auto* result = device_ptr<float>(out);
    require(m >= 0, "m must be >= 0");  // a negative count is no id list
    if (n > 0) require_addresses({{in, "logits"}, {result, "out"}});
    if (n > 0 && m > 0) require_address(ids, "token_ids");
    py::gil_scoped_release unlocked;
    launch_repetition_penalty(in, ids, n, m, static_cast<float>(penalty), result, as_stream(stream));
  }, py::arg("logits"), py::arg("token_ids"), py::arg("out"), py::arg("n"), py::arg("m"), py::arg("penalty"),
     py::arg("stream") = 0);

  m.def("logit_penalties_cpu", &logit_penalties_cpu, py::arg("logits"), py::arg("token_ids"), py::arg("repetition"),
        py::arg("presence"), py::arg("frequency"));
  m.def("logit_penalties", &logit_penalties_staged, py::arg("logits"), py::arg("token_ids"), py::arg("repetition"),
        py::arg("presence"), py::arg("frequency"));
  m.def("logit_penalties_launch", [](const DeviceAddress& logits, const DeviceAddress& token_ids, const DeviceAddress& out, int n,
                                     int m, double repetition, double presence, double frequency,
                                     std::uint64_t stream) {
    const auto* in = device_ptr<const float>(logits);
    const auto* ids = device_ptr<const std::int64_t>(token_ids);
    auto* result = device_ptr<float>(out);
    require(m >= 0, "m must be >= 0");  // a negative count is no id list
    if (n > 0) require_addresses({{in, "logits"}, {result, "out"}});
    if (n > 0 && m > 0) require_address(ids, "token_ids");
    py::gil_scoped_release unlocked;
    launch_logit_penalties(in, ids, n, m, static_cast<float>(repetition), static_cast<float>(presence),
                           static_cast<float>(frequency), result, as_stream(stream));
  }, py::arg("logits"), py::arg("token_ids"), py::arg("out"), py::arg("n"), py::arg("m"), py::arg("repetition"),
     py::arg("presence"), py::arg("frequency"), py::arg("stream") = 0);

  m.def("logit_penalties_batched_cpu", &logit_penalties_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("ids"), py::arg("offs"), py::arg("repetition") = 1.0, py::arg("presence") = 0.0,
        py::arg("frequency") = 0.0);
  m.def("logit_penalties_batched", &logit_penalties_batched_staged, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg("ids"), py::arg("offs"), py::arg("repetition") = 1.0, py::arg("presence") = 0.0,
        py::arg("frequency") = 0.0);
  m.def("logit_penalties_batched_launch", [](const DeviceAddress& logits, const DeviceAddress& token_ids,
                                             const DeviceAddress& ids_offsets, const DeviceAddress& out, int rows, int n,
                                             double repetition, double presence, double frequency,
                                             std::uint64_t stream) {
    const auto* in = device_ptr<const float>(logits);
    const auto* ids = device_ptr<const std::int64_t>(token_ids);
    const auto* offs = device_ptr<const std::int64_t>(ids_offsets);
    auto* result = device_ptr<float>(out);
    if (rows > 0 && n > 0) require_addresses({{in, "logits"}, {offs, "ids_offsets"}, {result, "out"}});
    py::gil_scoped_release unlocked;
    launch_logit_penalties_batched(in, ids, offs, rows, n, static_cast<float>(repetition),
                                   static_cast<float>(presence), static_cast<float>(frequency), result,
                                   as_stream(stream));
  }, py::arg("logits"), py::arg("token_ids"), py::arg("ids_offsets"), py::arg("out"), py::arg("rows"), py::arg("n"),
     py::arg("repetition"), py::arg("presence"), py::arg("frequency"), py::arg("stream") = 0);
}

}  // namespace kestrune
