// Emulated build only: runs the serial sampling tail on keys and weights the test gives, so the
// checkpointed draw can be compared with a plain sequential scan at sizes the public samplers
// reach only through a whole pipeline. Registered into `_kestrune._testing`.
#if defined(KESTRUNE_EMULATED)

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/tails/tail.h"
#include "kernels/selection/selection_state.h"
#include "module/array_checks.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"

namespace kestrune {

namespace py = pybind11;

namespace {

using U64Array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// (token, count, covered_mass): token -1 when the nucleus did not close (then covered_mass is
// the candidate mass). topk: every candidate is in the nucleus.
py::tuple serial_tail(const U64Array& keys, const FloatArray& weights, int n, double p, double total,
                      std::uint64_t seed, bool topk) {
  const auto k = static_cast<int>(keys.size());
  if (k < 1 || weights.size() != k) throw std::invalid_argument("keys and weights must have k >= 1 entries");
  selection::StateHeader header{};
  header.total.value = static_cast<float>(total);
  DeviceBuffer d_keys = upload_buffer(keys.data(), static_cast<std::size_t>(k) * 8);
  DeviceBuffer d_weights = upload_buffer(weights.data(), static_cast<std::size_t>(k) * 4);
  DeviceBuffer d_state = upload_buffer(&header, sizeof header);
  const std::int32_t preset[2] = {-1, -1};
  DeviceBuffer d_out = upload_buffer(preset, sizeof preset);
  auto* token = d_out.as<std::int32_t>();
  if (topk)
    sampling::enqueue_sample_topk_serial(d_keys.as<std::uint64_t>(), d_weights.as<float>(), token, k, seed, 0);
  else
    sampling::enqueue_sample_serial(d_keys.as<std::uint64_t>(), d_weights.as<float>(), d_state.as<std::uint64_t>(),
                                    k, n, static_cast<float>(p), seed, token, token + 1, 0);
  cuda_check_sync("serial tail test driver");
  std::int32_t out[2];
  selection::StateHeader state;
  if (cudaMemcpy(out, d_out.get(), sizeof out, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(&state, d_state.get(), sizeof state, cudaMemcpyDeviceToHost) != cudaSuccess)
    cuda_fail("D2H copy failed");
  return py::make_tuple(out[0], out[1], state.covered_mass.value);
}

}  // namespace

void register_sampling_testing(py::module_& t) {
  t.def("sampling_serial_tail", &serial_tail, py::arg("keys"), py::arg("weights"), py::arg("n"), py::arg("p"),
        py::arg("total"), py::arg("seed"), py::arg("topk") = false);
  t.def("sampling_checkpoint_span", &sampling::checkpoint_span, py::arg("k"));
}

}  // namespace kestrune

#endif  // KESTRUNE_EMULATED
