// Python surface of per-row int8 quantisation, alone and fused after RMSNorm: cpu, staged and
// launch flavours. Results are (q int8 [rows, cols], scales float32 [rows]).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/quantize/quantize_rows.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

constexpr float kDefaultEps = 1e-6f;

QuantizeRowsShape matrix_shape(const FloatArray& x) {
  if (x.ndim() != 2) throw std::invalid_argument("x must be 2-D [rows, cols]");
  if (x.shape(0) > INT32_MAX || x.shape(1) > INT32_MAX)
    throw std::invalid_argument("array too large: each dimension must be below 2^31");
  const QuantizeRowsShape shape{static_cast<int>(x.shape(0)), static_cast<int>(x.shape(1))};
  quantize_rows_elements(shape);
  return shape;
}

// Checks the norm's operands against x; returns the residual when given.
std::optional<FloatArray> check_norm(const FloatArray& x, const FloatArray& weight, const py::object& residual) {
  if (weight.ndim() != 1 || weight.shape(0) != x.shape(1)) throw std::invalid_argument("weight must be 1-D [cols]");
  if (residual.is_none()) return std::nullopt;
  FloatArray r(residual);
  if (r.ndim() != 2 || r.shape(0) != x.shape(0) || r.shape(1) != x.shape(1))
    throw std::invalid_argument("residual must have x's shape");
  return r;
}

struct Results {
  py::array_t<std::int8_t> q;
  FloatArray scales;
};

Results new_results(const QuantizeRowsShape& shape) {
  return {py::array_t<std::int8_t>({shape.rows, shape.cols}), FloatArray(shape.rows)};
}

py::tuple as_tuple(Results r) { return py::make_tuple(std::move(r.q), std::move(r.scales)); }

py::tuple quantize_rows_cpu(const FloatArray& x) {
  const QuantizeRowsShape shape = matrix_shape(x);
  Results out = new_results(shape);
  {
    py::gil_scoped_release release;
    quantize_rows_reference({x.data(), nullptr, out.q.mutable_data(), out.scales.mutable_data()}, shape);
  }
  return as_tuple(std::move(out));
}

py::tuple rmsnorm_quantize_rows_cpu(const FloatArray& x, const FloatArray& weight, const py::object& residual,
                                    float eps) {
  const QuantizeRowsShape shape = matrix_shape(x);
  const std::optional<FloatArray> r = check_norm(x, weight, residual);
  Results out = new_results(shape);
  {
    py::gil_scoped_release release;
    rmsnorm_quantize_rows_reference({x.data(), r ? r->data() : nullptr, out.q.mutable_data(),
                                     out.scales.mutable_data()},
                                    weight.data(), eps, shape);
  }
  return as_tuple(std::move(out));
}

template <class Launcher>
py::tuple staged(const FloatArray& x, const float* weight_host, const std::optional<FloatArray>& residual,
                 Launcher launcher) {
  const QuantizeRowsShape shape = matrix_shape(x);
  Results out = new_results(shape);
  if (shape.rows == 0) return as_tuple(std::move(out));
  {
    py::gil_scoped_release release;
    StagedCall call;
    const auto bytes = [](const py::array& a) { return static_cast<std::size_t>(a.nbytes()); };
    QuantizeRowsIo io{static_cast<const float*>(call.input(x.data(), bytes(x))), nullptr, nullptr, nullptr};
    if (residual) io.residual = static_cast<const float*>(call.input(residual->data(), bytes(*residual)));
    const float* weight = weight_host != nullptr
                              ? static_cast<const float*>(call.input(weight_host, sizeof(float) * shape.cols))
                              : nullptr;
    io.q = static_cast<std::int8_t*>(call.output(out.q.mutable_data(), bytes(out.q)));
    io.scales = static_cast<float*>(call.output(out.scales.mutable_data(), bytes(out.scales)));
    call.run("quantize_rows kernel", [&] { launcher(io, weight, shape); });
  }
  return as_tuple(std::move(out));
}

py::tuple quantize_rows_staged(const FloatArray& x) {
  return staged(x, nullptr, std::nullopt, [](const QuantizeRowsIo& io, const float*, const QuantizeRowsShape& s) {
    launch_quantize_rows(io, s, cudaStream_t{});
  });
}

py::tuple rmsnorm_quantize_rows_staged(const FloatArray& x, const FloatArray& weight, const py::object& residual,
                                       float eps) {
  matrix_shape(x);
  const std::optional<FloatArray> r = check_norm(x, weight, residual);
  return staged(x, weight.data(), r, [eps](const QuantizeRowsIo& io, const float* w, const QuantizeRowsShape& s) {
    launch_rmsnorm_quantize_rows(io, w, eps, s, cudaStream_t{});
  });
}

// Launch flavours: addresses are checked when there is a row to write.
void quantize_rows_launch(const DeviceAddress& x, const DeviceAddress& q, const DeviceAddress& scales, int rows,
                          int cols, std::uint64_t stream) {
  const QuantizeRowsShape shape{rows, cols};
  const QuantizeRowsIo io{device_ptr<const float>(x), nullptr, device_ptr<std::int8_t>(q), device_ptr<float>(scales)};
  if (quantize_rows_elements(shape) > 0) {
    require_address(io.x, "x", sizeof(float));
    require_address(io.q, "q");
    require_address(io.scales, "scales", sizeof(float));
  }
  py::gil_scoped_release release;
  launch_quantize_rows(io, shape, as_stream(stream));
}

void rmsnorm_quantize_rows_launch(const DeviceAddress& x, const DeviceAddress& weight, const py::object& residual,
                                  const DeviceAddress& q, const DeviceAddress& scales, int rows, int cols, float eps,
                                  std::uint64_t stream) {
  const QuantizeRowsShape shape{rows, cols};
  const QuantizeRowsIo io{device_ptr<const float>(x), optional_device_ptr<const float>(residual),
                          device_ptr<std::int8_t>(q), device_ptr<float>(scales)};
  const auto* w = device_ptr<const float>(weight);
  if (quantize_rows_elements(shape) > 0) {
    require_address(io.x, "x", sizeof(float));
    require_address(w, "weight", sizeof(float));
    if (io.residual != nullptr) require_address(io.residual, "residual", sizeof(float));
    require_address(io.q, "q");
    require_address(io.scales, "scales", sizeof(float));
  }
  py::gil_scoped_release release;
  launch_rmsnorm_quantize_rows(io, w, eps, shape, as_stream(stream));
}

}  // namespace

void register_quantize_rows(py::module_& m) {
  m.def("quantize_rows_cpu", &quantize_rows_cpu, py::arg("x"));
  m.def("quantize_rows", &quantize_rows_staged, py::arg("x"));
  m.def("quantize_rows_launch", &quantize_rows_launch, py::arg("x"), py::arg("q"), py::arg("scales"), py::arg("rows"),
        py::arg("cols"), py::arg("stream") = 0);
  m.def("rmsnorm_quantize_rows_cpu", &rmsnorm_quantize_rows_cpu, py::arg("x"), py::arg("weight"),
        py::arg("residual") = py::none(), py::arg("eps") = kDefaultEps);
  m.def("rmsnorm_quantize_rows", &rmsnorm_quantize_rows_staged, py::arg("x"), py::arg("weight"),
        py::arg("residual") = py::none(), py::arg("eps") = kDefaultEps);
  m.def("rmsnorm_quantize_rows_launch", &rmsnorm_quantize_rows_launch, py::arg("x"), py::arg("weight"),
        py::arg("residual"), py::arg("q"), py::arg("scales"), py::arg("rows"), py::arg("cols"), py::arg("eps"),
        py::arg("stream") = 0);
}

}  // namespace kestrune
