// Python surface of argmax, top-k and top-p selection: cpu, staged and launch flavours. Written
// out rather than from the sampler template: these select (values, indices) or write into
// caller-given device outputs instead of drawing one token per row from a seed.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/selection/selection.h"
#include "kernels/selection/selection_reference.h"
#include "kernels/selection/workspace.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "runtime/errors.h"
#include "runtime/require.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

using Int64Out = py::array_t<std::int64_t>;

// p is checked as given and again after narrowing, so a p that rounds to 0 is rejected.
float checked_p(double p) {
  check_unit_interval("p", p);
  const auto narrowed = static_cast<float>(p);
  check_unit_interval("p", narrowed);
  return narrowed;
}

py::tuple selection_tuple(const Selection& s) {
  py::array_t<float> values(static_cast<py::ssize_t>(s.values.size()));
  Int64Out indices(static_cast<py::ssize_t>(s.indices.size()));
  if (!s.values.empty()) {
    std::memcpy(values.mutable_data(), s.values.data(), s.values.size() * sizeof(float));
    std::memcpy(indices.mutable_data(), s.indices.data(), s.indices.size() * sizeof(std::int64_t));
  }
  return py::make_tuple(values, indices);
}

// The device pipeline counts a row's elements in int.
void require_row_fits(py::ssize_t n) { require(n <= INT32_MAX, "input too large: a row holds at most 2^31 - 1 elements"); }

py::tuple empty_selection() { return py::make_tuple(py::array_t<float>(0), Int64Out(0)); }

void check_batched(const FloatArray& x, int rows, int n) {
  require(x.ndim() == 2, "argmax_batched expects 2-D input");
  require(rows >= 0, "rows must be >= 0");
  require(n > 0, "argmax of empty input");
  require(x.shape(0) == rows && x.shape(1) == n, "x shape must be [rows, n]");
}

// ---- cpu flavour ----

std::int64_t argmax_cpu(const FloatArray& x) {
  require(x.ndim() == 1, "argmax expects 1-D input");
  require(x.size() > 0, "argmax of empty vector");
  py::gil_scoped_release release;
  return argmax_reference(x.data(), x.size());
}

Int64Out argmax_batched_cpu(const FloatArray& x, int rows, int n) {
  check_batched(x, rows, n);
  std::vector<std::int64_t> best;
  {
    py::gil_scoped_release release;
    best = argmax_batched_reference(x.data(), x.size(), rows, n);
  }
  Int64Out out(rows);
  if (rows > 0) std::memcpy(out.mutable_data(), best.data(), best.size() * sizeof(std::int64_t));
  return out;
}

py::tuple topk_cpu(const FloatArray& x, int k) {
  require(x.ndim() == 1, "topk expects 1-D input");
  require(k >= 0 && k <= x.size(), "k must be in [0, n]");
  Selection s;
  {
    py::gil_scoped_release release;
    s = topk_reference(x.data(), x.size(), k);
  }
  return selection_tuple(s);
}

py::tuple topp_cpu(const FloatArray& probs, double p) {
  const float pf = checked_p(p);
  require(probs.ndim() == 1, "topp expects 1-D input");
  Selection s;
  {
    py::gil_scoped_release release;
    s = topp_reference(probs.data(), probs.size(), pf);
  }
  return selection_tuple(s);
}

// ---- staged flavour (legacy default stream) ----

std::int64_t argmax_staged(const FloatArray& x) {
  require(x.ndim() == 1, "argmax expects 1-D input");
  require(x.size() > 0, "argmax of empty input");
  require_row_fits(x.size());
  std::int32_t result = 0;
  {
    py::gil_scoped_release release;
    const auto exclusive = selection::exclusive_workspace_use();  // until the device work has finished
    StagedCall call;
    const auto* in = static_cast<const float*>(call.input(x.data(), x.size() * sizeof(float)));
    auto* out = static_cast<std::int32_t*>(call.output(&result, sizeof result));
    call.run("argmax kernel", [&] {
      launch_argmax(in, static_cast<int>(x.size()), out, cudaStream_t{});
      cuda_check_sync("argmax kernel");
    });
  }
  return result;
}

Int64Out argmax_batched_staged(const FloatArray& x, int rows, int n) {
  check_batched(x, rows, n);
  Int64Out result(rows);
  if (rows == 0) return result;
  {
    py::gil_scoped_release release;
    const auto exclusive = selection::exclusive_workspace_use();
    StagedCall call;
    const auto* in = static_cast<const float*>(call.input(x.data(), x.size() * sizeof(float)));
    auto* out = static_cast<std::int64_t*>(call.output(result.mutable_data(), rows * sizeof(std::int64_t)));
    call.run("argmax batched kernel", [&] { launch_argmax_batched(in, rows, n, out, cudaStream_t{}); });
  }
  return result;
}

py::tuple topk_staged(const FloatArray& x, int k) {
  require(x.ndim() == 1, "topk expects 1-D input");
  require(k >= 0 && k <= x.size(), "k must be in [0, n]");
  if (k == 0) return empty_selection();
  require_row_fits(x.size());
  py::array_t<float> values(k);
  Int64Out indices(k);
  {
    py::gil_scoped_release release;
    const auto exclusive = selection::exclusive_workspace_use();
    StagedCall call;
    const auto* in = static_cast<const float*>(call.input(x.data(), x.size() * sizeof(float)));
    auto* vals = static_cast<float*>(call.output(values.mutable_data(), k * sizeof(float)));
    auto* idxs = static_cast<std::int64_t*>(call.output(indices.mutable_data(), k * sizeof(std::int64_t)));
    call.run("topk kernel", [&] {
      launch_topk(in, vals, idxs, static_cast<int>(x.size()), k, cudaStream_t{});
      cuda_check_sync("topk kernel");
    });
  }
  return py::make_tuple(values, indices);
}

py::tuple topp_staged(const FloatArray& probs, double p) {
  const float pf = checked_p(p);
  require(probs.ndim() == 1, "topp expects 1-D input");
  require_row_fits(probs.size());
  const auto n = static_cast<int>(probs.size());
  if (n == 0) return empty_selection();
  py::gil_scoped_release release;
  StagedCall call;
  const auto* in = call.input_elements(probs.data(), static_cast<std::size_t>(n));
  auto* vals = call.scratch_elements<float>(static_cast<std::size_t>(n));
  auto* idxs = call.scratch_elements<std::int64_t>(static_cast<std::size_t>(n));
  std::int32_t c = 0;  // how many entries the selection kept
  auto* count = call.output_elements(&c, 1);
  call.run("topp kernels", [&] {
    const auto exclusive = selection::exclusive_workspace_use();  // until the device work has finished
    launch_topp_select(in, vals, idxs, n, pf, count, cudaStream_t{});
    cuda_check_sync("topp kernels");
  });
  py::gil_scoped_acquire acquire;  // the result arrays are Python objects
  py::array_t<float> values(c);
  Int64Out indices(c);
  StagedCall::download(values.mutable_data(), vals, static_cast<std::size_t>(c) * sizeof(float));
  StagedCall::download(indices.mutable_data(), idxs, static_cast<std::size_t>(c) * sizeof(std::int64_t));
  return py::make_tuple(values, indices);
}

}  // namespace

void register_selection(py::module_& m) {
  m.def("argmax_cpu", &argmax_cpu, py::arg("x"));
  m.def("argmax", &argmax_staged, py::arg("x"));
  m.def("argmax_launch", [](const DeviceAddress& x, const DeviceAddress& out, int n, std::uint64_t stream) {
    const auto* dx = device_ptr<const float>(x);
    auto* dout = device_ptr<std::int32_t>(out);
    if (n > 0) require_addresses({{dx, "x"}, {dout, "out"}});
    py::gil_scoped_release release;  // the workspace mutex
    launch_argmax(dx, n, dout, as_stream(stream));
  }, py::arg("x"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);

  m.def("argmax_batched_cpu", &argmax_batched_cpu, py::arg("x"), py::arg("rows"), py::arg("n"));
  m.def("argmax_batched", &argmax_batched_staged, py::arg("x"), py::arg("rows"), py::arg("n"));
  m.def("argmax_batched_launch", [](const DeviceAddress& x, int rows, int n, const DeviceAddress& out, std::uint64_t stream) {
    require(rows >= 0, "rows must be >= 0");
    require(n > 0, "argmax of empty input");
    const auto* dx = device_ptr<const float>(x);
    auto* dout = device_ptr<std::int64_t>(out);
    if (rows > 0) require_addresses({{dx, "x"}, {dout, "out"}});
    py::gil_scoped_release release;
    launch_argmax_batched(dx, rows, n, dout, as_stream(stream));
  }, py::arg("x"), py::arg("rows"), py::arg("n"), py::arg("out"), py::arg("stream") = 0);

  m.def("topk_cpu", &topk_cpu, py::arg("x"), py::arg("k"));
  m.def("topk", &topk_staged, py::arg("x"), py::arg("k"));
  m.def("topk_launch", [](const DeviceAddress& x, const DeviceAddress& vals, const DeviceAddress& idxs, int n, int k,
                          std::uint64_t stream) {
    require(n > 0, "topk of empty input");
    require(k > 0 && k <= n, "k must be within [1, n]");
    const auto* dx = device_ptr<const float>(x);
    require_address(dx, "x");  // vals and idxs may be 0 to skip them
    auto* dv = device_ptr<float>(vals);
    auto* di = device_ptr<std::int64_t>(idxs);
    py::gil_scoped_release release;  // the workspace, ring and graph-cache mutexes
    launch_topk(dx, dv, di, n, k, as_stream(stream));
  }, py::arg("x"), py::arg("vals"), py::arg("idxs"), py::arg("n"), py::arg("k"), py::arg("stream") = 0);

  m.def("topp_cpu", &topp_cpu, py::arg("probs"), py::arg("p"));
  m.def("topp", &topp_staged, py::arg("probs"), py::arg("p"));
  m.def("topp_select_launch", [](const DeviceAddress& x, const DeviceAddress& vals, const DeviceAddress& idxs, int n, double p,
                                 const DeviceAddress& count, std::uint64_t stream) {
    require(n > 0, "topp of empty input");
    const float pf = checked_p(p);
    const auto* dx = device_ptr<const float>(x);
    auto* dcount = device_ptr<std::int32_t>(count);  // may be 0: no count wanted
    require_address(dx, "x");
    auto* dv = device_ptr<float>(vals);
    auto* di = device_ptr<std::int64_t>(idxs);
    py::gil_scoped_release release;
    launch_topp_select(dx, dv, di, n, pf, dcount, as_stream(stream));
  }, py::arg("x"), py::arg("vals"), py::arg("idxs"), py::arg("n"), py::arg("p"), py::arg("count"),
     py::arg("stream") = 0);
}

}  // namespace kestrune
