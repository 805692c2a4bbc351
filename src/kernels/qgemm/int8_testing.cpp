// Emulated build only: the int8 pieces a public call reaches only through a choice — each tile
// configuration of the pipelined GEMM, the tuning cache, the copy width and tile order, the cpu
// GEMM's instruction-set variant — and the quantise scratch pool, for the test suite. Registered into `_kestrune._testing`.
#if defined(KESTRUNE_EMULATED)

#include <cstdint>
#include <stdexcept>
#include <string>

#include <cuda_runtime_api.h>
#include <pybind11/pybind11.h>

#include "kernels/qgemm/qgemm_cpu.h"
#include "kernels/qgemm/qgemm_kernels.h"
#include "kernels/qgemm/qgemm_plan.h"
#include "kernels/qgemm/qgemm_tuner.h"
#include "kernels/quantize/quantize_scratch.h"
#include "runtime/errors.h"
#include "runtime/host_pool.h"

namespace kestrune {

namespace py = pybind11;

namespace {

template <class T = void>
T* ptr(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

ScratchKind scratch_kind(const std::string& name) {
  if (name == "quantize") return ScratchKind::Quantize;
  if (name == "qadd") return ScratchKind::Qadd;
  throw std::invalid_argument("scratch kind is 'quantize' or 'qadd'");
}

}  // namespace

void register_int8_testing(py::module_& t) {
  // One launch of a forced configuration (the shared memory limit raised where it needs it),
  // optionally with fewer grid rows than tile-rows.
  t.def("qgemm_config", [](int config, bool per_channel, std::uint64_t a, std::uint64_t b, std::uint64_t sb,
                           std::uint64_t y, int m, int n, int k, float scale, std::uint64_t stream,
                           unsigned max_grid_rows) {
    if (config < 0 || config >= qgemm::kConfigCount) throw std::invalid_argument("no such configuration");
    if (!qgemm::allow_shared_memory(config, per_channel))
      throw std::runtime_error("the device refuses the configuration's shared memory");
    const qgemm::Operands o{ptr<const std::int8_t>(a), ptr<const std::int8_t>(b), ptr<const float>(sb), ptr<float>(y),
                            m, n, k, scale, max_grid_rows};
    qgemm::enqueue_pipe_config(config, per_channel, o, reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(stream)));
    cuda_check_launch("qgemm pipe kernel launch");
  }, py::arg("config"), py::arg("per_channel"), py::arg("a"), py::arg("b"), py::arg("sb"), py::arg("y"), py::arg("m"),
     py::arg("n"), py::arg("k"), py::arg("scale"), py::arg("stream") = 0,
     py::arg("max_grid_rows") = qgemm::Policy::max_grid_y);

  t.def("qgemm_cached_config", [](int m, int n, int k, bool per_channel) -> py::object {
    const auto c = qgemm::cached_config(qgemm::ShapeKey{m, n, k, per_channel});
    return c ? py::object(py::int_(*c)) : py::object(py::none());
  }, py::arg("m"), py::arg("n"), py::arg("k"), py::arg("per_channel"));

  t.def("qgemm_configs", [] {
    py::list out;
    for (const qgemm::TileConfig& c : qgemm::kConfigs)
      out.append(py::make_tuple(c.rows, c.cols, c.bk, c.frag_rows, c.frag_cols, c.threads, c.shared_bytes()));
    return out;
  });

  t.def("qgemm_grid", [](int config, std::int64_t m, std::int64_t n) {
    const qgemm::PipeGrid g = qgemm::pipe_grid(qgemm::kConfigs[config % qgemm::kConfigCount], m, n);
    return py::make_tuple(g.cols, g.rows);
  }, py::arg("config"), py::arg("m"), py::arg("n"));

  t.def("qgemm_copy_width", [](std::uint64_t a, std::uint64_t b, std::int64_t k) {
    return qgemm::copy_width(ptr(a), ptr(b), k);
  }, py::arg("a"), py::arg("b"), py::arg("k"));

  t.def("qgemm_tile_of", [](std::int64_t id, std::int64_t tiles_m, std::int64_t tiles_n) {
    const qgemm::TileCoord c = qgemm::tile_of(id, tiles_m, tiles_n);
    return py::make_tuple(c.row, c.col);
  }, py::arg("id"), py::arg("tiles_m"), py::arg("tiles_n"));

  // The cpu GEMM's instruction-set variants: those this processor has, the one in use, and forcing
  // one (for the whole process, until forced again).
  t.def("qgemm_cpu_isas", [] {
    py::list out;
    for (const cpu_gemm::Isa isa : cpu_gemm::supported_isas()) out.append(cpu_gemm::isa_name(isa));
    return out;
  });
  t.def("qgemm_cpu_isa", [] { return std::string(cpu_gemm::isa_name(cpu_gemm::active_isa())); });
  t.def("set_qgemm_cpu_isa", [](const std::string& name) {
    const auto isa = cpu_gemm::isa_from_name(name);
    if (!isa) throw std::invalid_argument("no such cpu GEMM variant: " + name);
    cpu_gemm::force_isa(*isa);
  }, py::arg("name"));
  t.def("qgemm_cpu_plan", [](int m, int n, int k, int threads) {
    const cpu_gemm::Plan p = cpu_gemm::plan(m, n, k, threads);
    return py::make_tuple(p.row_block, p.col_block, p.row_blocks, p.col_blocks);
  }, py::arg("m"), py::arg("n"), py::arg("k"), py::arg("threads"));
  t.def("host_threads", [] { return host_threads(); });

  // The scratch pool: a held word stands for a concurrent call between its absmax and readback.
  t.def("scratch_acquire", [](const std::string& kind) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(acquire_scratch(scratch_kind(kind))));
  }, py::arg("kind"));
  t.def("scratch_release", [](const std::string& kind, std::uint64_t word) {
    release_scratch(scratch_kind(kind), ptr<int>(word));
  }, py::arg("kind"), py::arg("word"));
  t.def("scratch_words", [](const std::string& kind) { return scratch_words(scratch_kind(kind)); }, py::arg("kind"));
}

}  // namespace kestrune

#endif  // KESTRUNE_EMULATED
