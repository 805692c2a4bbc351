// Emulated build only: runs the keep tails (min-p rule with a given threshold weight) and the
// XTC tail on keys and weights the test gives, at any 4-byte offset of the weights, so the
// vector scan and its checkpoints can be compared with a plain sequential scan. Registered into
// `_kestrune._testing`.
#if defined(KESTRUNE_EMULATED)

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/tails/mass_tails.h"
#include "kernels/selection/selection_state.h"
#include "module/array_checks.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"

namespace kestrune {

namespace py = pybind11;

namespace {

using U64Array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// (token, covered_mass). threshold: the min-p weight; xtc >= 0: the XTC tail with top_n = xtc
// and probability `threshold` instead. The weights start `offset` floats into their buffer.
py::tuple keep_tail(const U64Array& keys, const FloatArray& weights, int n, double threshold, std::uint64_t seed,
                    int offset, int xtc) {
  const auto k = static_cast<int>(keys.size());
  if (k < 1 || weights.size() != k || offset < 0 || offset > 3)
    throw std::invalid_argument("keys and weights must have k >= 1 entries, offset in [0, 3]");
  std::vector<float> shifted(static_cast<std::size_t>(k + offset), 0.0f);
  std::memcpy(shifted.data() + offset, weights.data(), static_cast<std::size_t>(k) * 4);
  const selection::StateHeader header{};
  DeviceBuffer d_keys = upload_buffer(keys.data(), static_cast<std::size_t>(k) * 8);
  DeviceBuffer d_weights = upload_buffer(shifted.data(), shifted.size() * 4);
  DeviceBuffer d_state = upload_buffer(&header, sizeof header);
  const std::int32_t preset = -1;
  DeviceBuffer d_token = upload_buffer(&preset, sizeof preset);
  const auto* w = d_weights.as<const float>() + offset;
  auto* state = d_state.as<std::uint64_t>();
  if (xtc >= 0)
    sampling::enqueue_xtc_serial(d_keys.as<std::uint64_t>(), w, state, d_token.as<std::int32_t>(), k, n, xtc,
                                 static_cast<float>(threshold), seed, 0);
  else
    sampling::enqueue_keep_serial(sampling::KeepRule::minp, d_keys.as<std::uint64_t>(), w, state,
                                  d_token.as<std::int32_t>(), k, n, static_cast<float>(threshold), seed, 0);
  cuda_check_sync("keep tail test driver");
  std::int32_t token;
  selection::StateHeader out;
  if (cudaMemcpy(&token, d_token.get(), sizeof token, cudaMemcpyDeviceToHost) != cudaSuccess ||
      cudaMemcpy(&out, d_state.get(), sizeof out, cudaMemcpyDeviceToHost) != cudaSuccess)
    cuda_fail("D2H copy failed");
  return py::make_tuple(token, out.covered_mass.value);
}

}  // namespace

void register_mass_testing(py::module_& t) {
  t.def("sampling_keep_tail", &keep_tail, py::arg("keys"), py::arg("weights"), py::arg("n"), py::arg("threshold"),
        py::arg("seed"), py::arg("offset") = 0, py::arg("xtc") = -1);
}

}  // namespace kestrune

#endif  // KESTRUNE_EMULATED
