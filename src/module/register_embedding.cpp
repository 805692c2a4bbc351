// Python surface of the embedding gather: float32 tables (cpu, staged, and float32 / bfloat16 /
// float16 launches) and int8 tables with one float scale per row, dequantised to float32. Token
// ids are int32 or int64 (host arrays for cpu and staged, device memory for the launches).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/embedding/embedding.h"
#include "module/arg_kinds.h"
#include "module/index_args.h"
#include "module/registry.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

int extent(py::ssize_t e) {
  if (e > INT32_MAX) throw std::invalid_argument("array too large: each dimension must be below 2^31");
  return static_cast<int>(e);
}

struct GatherArgs {
  EmbeddingShape shape;
  HostIndexArray ids;
  std::vector<std::int64_t> wide;  // the ids widened, checked against vocab by the references
};

GatherArgs check_gather(const py::array& table, const py::array& ids, const char* table_message) {
  if (table.ndim() != 2) throw std::invalid_argument(table_message);
  HostIndexArray index = host_index_array(ids, "ids");
  const EmbeddingShape shape{extent(index.size()), extent(table.shape(0)), extent(table.shape(1))};
  embedding_elements(shape);
  std::vector<std::int64_t> wide = index.widened();
  return {shape, std::move(index), std::move(wide)};
}

FloatArray new_rows(const EmbeddingShape& shape) { return FloatArray({shape.tokens, shape.dim}); }

// The int8 table exactly (no conversion from another type), its scales one float per row.
Int8Array int8_table(const py::array& table) {
  if (table.ndim() != 2 || !table.dtype().equal(py::dtype::of<std::int8_t>()))
    throw std::invalid_argument("table must be a 2-D int8 array [vocab, dim]");
  return Int8Array::ensure(table);
}

void check_scales(const FloatArray& scales, int vocab) {
  if (scales.ndim() != 1 || scales.shape(0) != vocab) throw std::invalid_argument("scales must be 1-D [vocab]");
}

constexpr const char* kFloatTable = "table must be 2-D [vocab, dim]";

FloatArray embedding_cpu(const FloatArray& table, const py::array& ids) {
  GatherArgs a = check_gather(table, ids, kFloatTable);
  FloatArray out = new_rows(a.shape);
  py::gil_scoped_release release;
  embedding_reference(table.data(), a.wide.data(), out.mutable_data(), a.shape);
  return out;
}

// Staged flavours: the ids are checked on the host first (the cpu flavour's ValueError), then one
// round trip uploads the table, the ids and the scales.
FloatArray embedding_staged(const FloatArray& table, const py::array& ids) {
  GatherArgs a = check_gather(table, ids, kFloatTable);
  FloatArray out = new_rows(a.shape);
  check_embedding_ids(a.wide.data(), a.shape);
  if (out.size() == 0) return out;
  py::gil_scoped_release release;
  StagedCall call;
  const auto* dtable = static_cast<const float*>(call.input(table.data(), static_cast<std::size_t>(table.nbytes())));
  const void* dids = call.input(a.ids.values.data(), static_cast<std::size_t>(a.ids.values.nbytes()));
  auto* dout = static_cast<float*>(call.output(out.mutable_data(), static_cast<std::size_t>(out.nbytes())));
  call.run("embedding kernel", [&] { launch_embedding(dtable, dids, a.ids.type, dout, a.shape, cudaStream_t{}); });
  return out;
}

FloatArray embedding_int8_cpu(const py::array& table, const FloatArray& scales, const py::array& ids) {
  const Int8Array t = int8_table(table);
  GatherArgs a = check_gather(t, ids, "table must be a 2-D int8 array [vocab, dim]");
  check_scales(scales, a.shape.vocab);
  FloatArray out = new_rows(a.shape);
  py::gil_scoped_release release;
  embedding_int8_reference(t.data(), scales.data(), a.wide.data(), out.mutable_data(), a.shape);
  return out;
}

FloatArray embedding_int8_staged(const py::array& table, const FloatArray& scales, const py::array& ids) {
  const Int8Array t = int8_table(table);
  GatherArgs a = check_gather(t, ids, "table must be a 2-D int8 array [vocab, dim]");
  check_scales(scales, a.shape.vocab);
  FloatArray out = new_rows(a.shape);
  check_embedding_ids(a.wide.data(), a.shape);
  if (out.size() == 0) return out;
  py::gil_scoped_release release;
  StagedCall call;
  const auto* dtable = static_cast<const std::int8_t*>(call.input(t.data(), static_cast<std::size_t>(t.nbytes())));
  const auto* dscales = static_cast<const float*>(call.input(scales.data(), static_cast<std::size_t>(scales.nbytes())));
  const void* dids = call.input(a.ids.values.data(), static_cast<std::size_t>(a.ids.values.nbytes()));
  auto* dout = static_cast<float*>(call.output(out.mutable_data(), static_cast<std::size_t>(out.nbytes())));
  call.run("embedding_int8 kernel", [&] {
    launch_embedding_int8(dtable, dscales, dids, a.ids.type, dout, a.shape, cudaStream_t{});
  });
  return out;
}

// Launch flavours: ids outside [0, vocab) give rows of zeros; every address is checked when the
// launch writes anything (the table only when vocab > 0: with no rows every id is out of range).
template <class T>
void embedding_launch(const DeviceAddress& table, const DeviceAddress& ids, const DeviceAddress& out, int tokens,
                      int vocab, int dim, const std::string& ids_dtype, std::uint64_t stream) {
  const IndexType type = index_type(ids_dtype, "ids_dtype");
  const EmbeddingShape shape{tokens, vocab, dim};
  const auto* dtable = device_ptr<const T>(table);
  const void* dids = device_ptr<const void>(ids);
  auto* dout = device_ptr<T>(out);
  if (embedding_elements(shape) > 0) {
    require_address(dids, "ids", index_bytes(type));
    require_address(dout, "out", sizeof(T));
    if (vocab > 0) require_address(dtable, "table", sizeof(T));
  }
  py::gil_scoped_release release;
  launch_embedding(dtable, dids, type, dout, shape, as_stream(stream));
}

void embedding_int8_launch(const DeviceAddress& table, const DeviceAddress& scales, const DeviceAddress& ids,
                           const DeviceAddress& out, int tokens, int vocab, int dim, const std::string& ids_dtype,
                           std::uint64_t stream) {
  const IndexType type = index_type(ids_dtype, "ids_dtype");
  const EmbeddingShape shape{tokens, vocab, dim};
  const auto* dtable = device_ptr<const std::int8_t>(table);
  const auto* dscales = device_ptr<const float>(scales);
  const void* dids = device_ptr<const void>(ids);
  auto* dout = device_ptr<float>(out);
  if (embedding_elements(shape) > 0) {
    require_address(dids, "ids", index_bytes(type));
    require_address(dout, "out", sizeof(float));
    if (vocab > 0) {
      require_address(dtable, "table");
      require_address(dscales, "scales", sizeof(float));
    }
  }
  py::gil_scoped_release release;
  launch_embedding_int8(dtable, dscales, dids, type, dout, shape, as_stream(stream));
}

void def_launch(py::module_& m, const char* name, decltype(&embedding_launch<float>) fn) {
  m.def(name, fn, py::arg("table"), py::arg("ids"), py::arg("out"), py::arg("tokens"), py::arg("vocab"),
        py::arg("dim"), py::arg("ids_dtype") = "int32", py::arg("stream") = 0);
}

}  // namespace

void register_embedding(py::module_& m) {
  m.def("embedding_cpu", &embedding_cpu, py::arg("table"), py::arg("ids"));
  m.def("embedding", &embedding_staged, py::arg("table"), py::arg("ids"));
  def_launch(m, "embedding_launch", &embedding_launch<float>);
  def_launch(m, "embedding_launch_bf16", &embedding_launch<__nv_bfloat16>);
  def_launch(m, "embedding_launch_fp16", &embedding_launch<__half>);
  m.def("embedding_int8_cpu", &embedding_int8_cpu, py::arg("table"), py::arg("scales"), py::arg("ids"));
  m.def("embedding_int8", &embedding_int8_staged, py::arg("table"), py::arg("scales"), py::arg("ids"));
  m.def("embedding_int8_launch", &embedding_int8_launch, py::arg("table"), py::arg("scales"), py::arg("ids"),
        py::arg("out"), py::arg("tokens"), py::arg("vocab"), py::arg("dim"), py::arg("ids_dtype") = "int32",
        py::arg("stream") = 0);
}

}  // namespace kestrune
