// Emulated build only: the DRY rewrite alone, on the host (the reference) and on the device (the
// scan and apply kernels, single-row or batched), so tests compare rewritten rows bit for bit.
// Registered into `_kestrune._testing`.
#if defined(KESTRUNE_EMULATED)

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/dry/dry.h"
#include "module/array_checks.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"

namespace kestrune {

namespace py = pybind11;

namespace {

py::array_t<float> to_array(const std::vector<float>& v) {
  py::array_t<float> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

py::array_t<float> rewrite_cpu(const FloatArray& logits, const Int64Array& ids, int allowed_length,
                               double multiplier) {
  for (py::ssize_t j = 0; j < ids.size(); ++j)
    if (ids.data()[j] < 0 || ids.data()[j] >= logits.size()) throw std::invalid_argument("ids must be in [0, n)");
  return to_array(dry_rewrite_reference(logits.data(), logits.size(), ids.data(), ids.size(), allowed_length,
                                        static_cast<float>(multiplier)));
}

// rows = 0: a single row (dry_scan_kernel, dry_apply_kernel); otherwise `offs` splits the ids
// into rows and the batched kernels run.
py::array_t<float> rewrite_device(const FloatArray& logits, const Int64Array& ids, const Int64Array& offs, int rows,
                                  int allowed_length, double multiplier) {
  const auto n = static_cast<int>(rows == 0 ? logits.size() : logits.size() / rows);
  DeviceBuffer x = upload_buffer(logits.data(), static_cast<std::size_t>(logits.size()) * 4);
  DeviceBuffer d_ids = upload_buffer(ids.data(), static_cast<std::size_t>(ids.size()) * 8);
  DeviceBuffer out(static_cast<std::size_t>(logits.size()) * 4);
  DeviceBuffer pairs(static_cast<std::size_t>(rows == 0 ? 1 : rows) * kDryPairWords * 4);
  const auto mf = static_cast<float>(multiplier);
  if (rows == 0) {
    sampling::enqueue_dry_scan(d_ids.as<const std::int64_t>(), static_cast<int>(ids.size()), allowed_length,
                               pairs.as<std::int32_t>(), 0);
    sampling::enqueue_dry_apply(x.as<const float>(), out.as<float>(), pairs.as<const std::int32_t>(), n, mf, 0);
  } else {
    std::vector<std::int32_t> offsets(offs.data(), offs.data() + offs.size());
    DeviceBuffer d_offs = upload_buffer(offsets.data(), offsets.size() * 4);
    sampling::enqueue_dry_scan_b(d_ids.as<const std::int64_t>(), d_offs.as<const std::int32_t>(), rows,
                                 allowed_length, pairs.as<std::int32_t>(), 0);
    sampling::enqueue_dry_apply_b(x.as<const float>(), out.as<float>(), pairs.as<const std::int32_t>(),
                                  logits.size(), n, mf, 0);
  }
  cuda_check_sync("dry rewrite test driver");
  std::vector<float> host(static_cast<std::size_t>(logits.size()));
  if (!host.empty() && cudaMemcpy(host.data(), out.get(), host.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess)
    cuda_fail("D2H copy failed");
  return to_array(host);
}

}  // namespace

void register_dry_testing(py::module_& t) {
  t.def("dry_rewrite_cpu", &rewrite_cpu, py::arg("logits"), py::arg("ids"), py::arg("allowed_length"),
        py::arg("multiplier"));
  t.def("dry_rewrite_device", &rewrite_device, py::arg("logits"), py::arg("ids"), py::arg("offs"), py::arg("rows"),
        py::arg("allowed_length"), py::arg("multiplier"));
}

}  // namespace kestrune

#endif  // KESTRUNE_EMULATED
