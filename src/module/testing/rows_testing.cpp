// Emulated build only: the row-wise pieces that a public call reaches only through the tuner's
// choice — each block size of the norm and softmax kernels, the tuner itself with a Python
// callable, and the block-size cache — for the test suite. Registered into `_kestrune._testing`.
#if defined(KESTRUNE_EMULATED)

#include <cstdint>
#include <stdexcept>
#include <string>

#include <cuda_bf16.h>
#include <cuda_runtime_api.h>
#include <pybind11/pybind11.h>

#include "kernels/norms/block_size_tuner.h"
#include "kernels/norms/norms.h"
#include "kernels/softmax/softmax.h"

namespace kestrune {

namespace py = pybind11;

namespace {

using Bf16 = __nv_bfloat16;

template <class T = void>
T* ptr(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

cudaStream_t stream_of(std::uint64_t handle) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(handle));
}

}  // namespace

void register_rows_testing(py::module_& t) {
  t.def("rmsnorm_block", [](bool bf16, std::uint64_t x, std::uint64_t weight, std::uint64_t residual,
                            std::uint64_t out, int rows, int cols, float eps, int threads, std::uint64_t stream) {
    if (bf16)
      launch_rmsnorm_block(ptr<const Bf16>(x), ptr<const Bf16>(residual), ptr<const float>(weight), ptr<Bf16>(out),
                           rows, cols, eps, threads, stream_of(stream));
    else
      launch_rmsnorm_block(ptr<const float>(x), ptr<const float>(residual), ptr<const float>(weight),
                           ptr<float>(out), rows, cols, eps, threads, stream_of(stream));
  }, py::arg("bf16"), py::arg("x"), py::arg("weight"), py::arg("residual"), py::arg("out"), py::arg("rows"),
     py::arg("cols"), py::arg("eps"), py::arg("threads"), py::arg("stream") = 0);

  t.def("layernorm_block", [](bool bf16, std::uint64_t x, std::uint64_t weight, std::uint64_t bias,
                              std::uint64_t out, int rows, int cols, float eps, int threads, std::uint64_t stream) {
    if (bf16)
      launch_layernorm_block(ptr<const Bf16>(x), ptr<const float>(weight), ptr<const float>(bias), ptr<Bf16>(out),
                             rows, cols, eps, threads, stream_of(stream));
    else
      launch_layernorm_block(ptr<const float>(x), ptr<const float>(weight), ptr<const float>(bias),
                             ptr<float>(out), rows, cols, eps, threads, stream_of(stream));
  }, py::arg("bf16"), py::arg("x"), py::arg("weight"), py::arg("bias"), py::arg("out"), py::arg("rows"),
     py::arg("cols"), py::arg("eps"), py::arg("threads"), py::arg("stream") = 0);

  t.def("softmax_block", [](bool bf16, std::uint64_t in, std::uint64_t out, int rows, int cols, int threads,
                            std::uint64_t stream) {
    if (bf16)
      launch_softmax_block(ptr<const Bf16>(in), ptr<Bf16>(out), rows, cols, threads, stream_of(stream));
    else
      launch_softmax_block(ptr<const float>(in), ptr<float>(out), rows, cols, threads, stream_of(stream));
  }, py::arg("bf16"), py::arg("in"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("threads"),
     py::arg("stream") = 0);

  // `run(threads)` raising a Python exception stands for a failed launch check: the tuner skips
  // that candidate as it does on a CUDA launch error.
  t.def("tune_block_size", [](const std::string& tag, int rows, int cols, const py::function& run,
                              std::uint64_t stream, int lo, int hi) {
    // The tuner's mutex is taken without the GIL, and the GIL is taken back only to call `run`,
    // so a `run` that lets another thread tune a shape cannot deadlock against it.
    py::gil_scoped_release release;
    return tune_block_size(tag.c_str(), shape_key(rows, cols), [&](int threads) {
      py::gil_scoped_acquire acquire;
      try {
        run(threads);
      } catch (py::error_already_set& e) {
        throw std::runtime_error(e.what());
      }
    }, stream_of(stream), lo, hi);
  }, py::arg("tag"), py::arg("rows"), py::arg("cols"), py::arg("run"), py::arg("stream"), py::arg("lo"),
     py::arg("hi"));

  t.def("cached_block_size", [](const std::string& tag, int rows, int cols) -> py::object {
    const auto size = cached_block_size(tag.c_str(), shape_key(rows, cols));
    return size ? py::object(py::int_(*size)) : py::object(py::none());
  }, py::arg("tag"), py::arg("rows"), py::arg("cols"));
}

}  // namespace kestrune

#endif  // KESTRUNE_EMULATED
