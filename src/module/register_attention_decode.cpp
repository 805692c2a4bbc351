// Python surface of decode attention over contiguous caches and paged pools: cpu, staged and launch
// flavours. `lens` is None or an int32 array (cpu, staged) or a device address (launch).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/attention/attention.h"
#include "kernels/attention/attention_reference.h"
#include "kernels/attention/attention_shapes.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "runtime/checked.h"
#include "runtime/staged.h"

namespace kestrune {

namespace {

constexpr const char* kSizeMismatch = "attention operand size mismatch";

// None, or the checked int32 conversion of an index array (a value that does not fit is an error).
std::optional<Int32Array> lens_array(const py::object& lens) {
  if (lens.is_none()) return std::nullopt;
  return int32_index_array(lens, "lens");
}

// Element counts from caller dimensions: a product that does not fit 64 bits matches no array.
std::int64_t count_of(std::initializer_list<std::int64_t> dims) { return checked_product(dims, kSizeMismatch); }

// The decode kernels load and store four elements at a time.
template <class T>
void check_vectors_aligned(const void* q, const void* k, const void* v, const void* out) {
  constexpr std::size_t a = 4 * sizeof(T);
  require_address(q, "q", a);
  require_address(k, "k", a);
  require_address(v, "v", a);
  require_address(out, "out", a);
}

const int* data_or_null(const std::optional<Int32Array>& a) { return a ? a->data() : nullptr; }

// The longest valid length the host knows: the split plan covers it (all `rows` without lens).
int longest_of(const std::optional<Int32Array>& lens, int batch, std::int64_t rows) {
  if (!lens) return static_cast<int>(rows);
  int longest = 0;
  for (int b = 0; b < batch; ++b) longest = std::max(longest, lens->data()[b]);
  return longest;
}

void check_lens_count(const std::optional<Int32Array>& lens, int batch) {
  if (lens && lens->size() != batch) throw std::invalid_argument("lens must have batch entries");
}

void check_lens_range(const std::optional<Int32Array>& lens, int batch, std::int64_t rows, const char* message) {
  if (!lens) return;
  const int* l = lens->data();
  for (int b = 0; b < batch; ++b)
    if (l[b] < 0 || l[b] > rows) throw std::invalid_argument(message);
}

// The [batch, hq, dim] result. Negative extents cannot make an array, so they get the shapes
// message instead of numpy's.
FloatArray result(int batch, int hq, int hkv, std::int64_t rows, int dim) {
  if (batch < 0 || hq < 0 || dim < 0) check_attention_shapes(batch, hq, hkv, rows, dim);
  return FloatArray({static_cast<py::ssize_t>(batch), static_cast<py::ssize_t>(hq), static_cast<py::ssize_t>(dim)});
}

std::size_t bytes_of(const py::array& a) { return static_cast<std::size_t>(a.nbytes()); }

constexpr const char* kContiguousLensMessage = "lens entries must be within [0, cache rows]";
constexpr const char* kPagedLensMessage = "lens entries must be within [0, table width * page]";

void check_contiguous_counts(const FloatArray& q, const FloatArray& k, const FloatArray& v, int batch, int hq, int hkv,
                             int t_seq, int dim) {
  const std::int64_t kv_count = count_of({batch, hkv, t_seq, dim});
  if (q.size() != count_of({batch, hq, dim}) || k.size() != kv_count || v.size() != kv_count)
    throw std::invalid_argument(kSizeMismatch);
}

FloatArray decode_cpu(const FloatArray& q, const FloatArray& k, const FloatArray& v, const py::object& lens_obj,
                      int batch, int hq, int hkv, int t_seq, int dim) {
  const auto lens = lens_array(lens_obj);
  check_contiguous_counts(q, k, v, batch, hq, hkv, t_seq, dim);
  check_lens_count(lens, batch);
  check_attention_shapes(batch, hq, hkv, t_seq, dim);
  check_lens_range(lens, batch, t_seq, kContiguousLensMessage);
  FloatArray out = result(batch, hq, hkv, t_seq, dim);
  {
    py::gil_scoped_release release;
    attention_decode_reference(q.data(), k.data(), v.data(), data_or_null(lens), out.mutable_data(), batch, hq, hkv,
                               t_seq, dim);
  }
  return out;
}

FloatArray decode_staged(const FloatArray& q, const FloatArray& k, const FloatArray& v, const py::object& lens_obj,
                         int batch, int hq, int hkv, int t_seq, int dim) {
  const auto lens = lens_array(lens_obj);
  check_contiguous_counts(q, k, v, batch, hq, hkv, t_seq, dim);
  check_lens_count(lens, batch);
  check_lens_range(lens, batch, t_seq, kContiguousLensMessage);
  FloatArray out = result(batch, hq, hkv, t_seq, dim);
  if (out.size() == 0) return out;
  {
    py::gil_scoped_release release;
    StagedCall call;
    const auto* dq = static_cast<const float*>(call.input(q.data(), bytes_of(q)));
    const auto* dk = static_cast<const float*>(call.input(k.data(), bytes_of(k)));
    const auto* dv = static_cast<const float*>(call.input(v.data(), bytes_of(v)));
    const int* dl = lens ? static_cast<const int*>(call.input(lens->data(), bytes_of(*lens))) : nullptr;
    auto* dout = static_cast<float*>(call.output(out.mutable_data(), bytes_of(out)));
    call.run("attention decode kernel", [&] {
      launch_attention_decode<float>(dq, dk, dv, dl, dout, batch, hq, hkv, t_seq, dim, cudaStream_t{},
                                     longest_of(lens, batch, t_seq));
    });
  }
  return out;
}

// Columns 0 .. ceil(len(b) / page) - 1 of each entry must name pool blocks.
void check_used_blocks(const Int32Array& table, const std::optional<Int32Array>& lens, int batch, int page,
                       int tbl_width, int num_blocks) {
  const int* t = table.data();
  for (int b = 0; b < batch; ++b) {
    const std::int64_t len = lens ? (*lens).data()[b] : std::int64_t{page} * tbl_width;
    const std::int64_t used = (len + page - 1) / page;
    for (std::int64_t c = 0; c < used; ++c) {
      const int block = t[std::int64_t{b} * tbl_width + c];
      if (block < 0 || block >= num_blocks)
        throw std::invalid_argument("block table entries must be valid pool block ids");
    }
  }
}

FloatArray paged_cpu(const FloatArray& q, const FloatArray& k_pool, const FloatArray& v_pool,
                     const py::object& table_obj, const py::object& lens_obj, int batch, int hq, int hkv, int page, int tbl_width, int num_blocks,
                     int dim) {
  const Int32Array table = int32_index_array(table_obj, "table");
  const auto lens = lens_array(lens_obj);
  const std::int64_t rows = std::int64_t{page} * tbl_width;
  check_lens_count(lens, batch);
  check_attention_shapes(batch, hq, hkv, rows, dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const std::int64_t pool_count = count_of({page, hkv, num_blocks, dim});
  if (num_blocks < 0 || q.size() < count_of({batch, hq, dim}) || k_pool.size() < pool_count ||
      v_pool.size() < pool_count)
    throw std::invalid_argument(kSizeMismatch);
  if (tbl_width < 0 || table.size() < count_of({batch, tbl_width})) throw std::invalid_argument("block table must be [batch, tbl_width]");
  check_lens_range(lens, batch, rows, kPagedLensMessage);
  check_used_blocks(table, lens, batch, page, tbl_width, num_blocks);
  FloatArray out = result(batch, hq, hkv, rows, dim);
  {
    py::gil_scoped_release release;
    attention_decode_paged_reference(q.data(), k_pool.data(), v_pool.data(), table.data(), data_or_null(lens),
                                     out.mutable_data(), batch, hq, hkv, page, tbl_width, dim);
  }
  return out;
}

FloatArray paged_staged(const FloatArray& q, const FloatArray& k_pool, const FloatArray& v_pool,
                        const py::object& table_obj, const py::object& lens_obj, int batch, int hq, int hkv, int page,
                        int tbl_width, int num_blocks, int dim) {
  const Int32Array table = int32_index_array(table_obj, "table");
  const auto lens = lens_array(lens_obj);
  const std::int64_t rows = std::int64_t{page} * tbl_width;
  const std::int64_t pool_count = count_of({hkv, page, num_blocks, dim});
  if (q.size() != count_of({batch, hq, dim}) || k_pool.size() != pool_count || v_pool.size() != pool_count ||
      table.size() != count_of({batch, tbl_width}))
    throw std::invalid_argument(kSizeMismatch);
  check_lens_count(lens, batch);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const int* t = table.data();
  for (py::ssize_t i = 0; i < table.size(); ++i)
    if (t[i] < 0 || t[i] >= num_blocks) throw std::invalid_argument("block table entries must be valid pool block ids");
  check_lens_range(lens, batch, rows, kPagedLensMessage);
  FloatArray out = result(batch, hq, hkv, rows, dim);
  if (out.size() == 0) return out;
  {
    py::gil_scoped_release release;
    StagedCall call;
    const auto* dq = static_cast<const float*>(call.input(q.data(), bytes_of(q)));
    const auto* dk = static_cast<const float*>(call.input(k_pool.data(), bytes_of(k_pool)));
    const auto* dv = static_cast<const float*>(call.input(v_pool.data(), bytes_of(v_pool)));
    const auto* dt = static_cast<const int*>(call.input(table.data(), bytes_of(table)));
    const int* dl = lens ? static_cast<const int*>(call.input(lens->data(), bytes_of(*lens))) : nullptr;
    auto* dout = static_cast<float*>(call.output(out.mutable_data(), bytes_of(out)));
    call.run("attention decode paged kernel", [&] {
      launch_attention_decode_paged<float>(dq, dk, dv, dt, dl, dout, batch, hq, hkv, page, tbl_width, dim,
                                           cudaStream_t{}, longest_of(lens, batch, rows));
    });
  }
  return out;
}

template <class T>
void def_decode_launch(py::module_& m, const char* name) {
  m.def(
      name,
      [](const DeviceAddress& q, const DeviceAddress& k, const DeviceAddress& v, const py::object& lens, const DeviceAddress& out,
         int batch, int hq, int hkv, int t_seq, int dim, std::uint64_t stream) {
        const auto* dq = device_ptr<const T>(q);
        const auto* dk = device_ptr<const T>(k);
        const auto* dv = device_ptr<const T>(v);
        const auto* dl = optional_device_ptr<const int>(lens);
        auto* dout = device_ptr<T>(out);
        check_attention_shapes(batch, hq, hkv, t_seq, dim);  // the launcher's own checks come first
        if (batch > 0) {
          check_vectors_aligned<T>(dq, dk, dv, dout);
          if (dl != nullptr) require_address(dl, "lens", 4);
        }
        py::gil_scoped_release release;
        launch_attention_decode<T>(dq, dk, dv, dl, dout, batch, hq, hkv, t_seq, dim, as_stream(stream));
      },
      py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"),
      py::arg("hkv"), py::arg("t_seq"), py::arg("dim"), py::arg("stream") = 0);
}

template <class T>
void def_paged_launch(py::module_& m, const char* name) {
  m.def(
      name,
      [](const DeviceAddress& q, const DeviceAddress& k_pool, const DeviceAddress& v_pool, const DeviceAddress& table,
         const py::object& lens, const DeviceAddress& out, int batch, int hq, int hkv, int page, int tbl_width, int dim,
         std::uint64_t stream) {
        const auto* dq = device_ptr<const T>(q);
        const auto* dk = device_ptr<const T>(k_pool);
        const auto* dv = device_ptr<const T>(v_pool);
        const auto* dt = device_ptr<const int>(table);
        const auto* dl = optional_device_ptr<const int>(lens);
        auto* dout = device_ptr<T>(out);
        check_paged_decode(batch, hq, hkv, page, tbl_width, dim);  // the launcher's own checks come first
        if (batch > 0) {
          check_vectors_aligned<T>(dq, dk, dv, dout);
          require_address(dt, "table", 4);
          if (dl != nullptr) require_address(dl, "lens", 4);
        }
        py::gil_scoped_release release;
        launch_attention_decode_paged<T>(dq, dk, dv, dt, dl, dout, batch, hq, hkv, page, tbl_width, dim,
                                         as_stream(stream));
      },
      py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"), py::arg("out"),
      py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"), py::arg("dim"),
      py::arg("stream") = 0);
}

template <class Fn>
void def_decode_host(py::module_& m, const char* name, Fn fn) {
  m.def(name, fn, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("batch"), py::arg("hq"),
        py::arg("hkv"), py::arg("t_seq"), py::arg("dim"));
}

template <class Fn>
void def_paged_host(py::module_& m, const char* name, Fn fn) {
  m.def(name, fn, py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"),
        py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"), py::arg("num_blocks"),
        py::arg("dim"));
}

}  // namespace

void register_attention_decode(py::module_& m) {
  def_decode_host(m, "attention_decode_cpu", &decode_cpu);
  def_decode_host(m, "attention_decode", &decode_staged);
  def_decode_launch<float>(m, "attention_decode_launch");
  def_decode_launch<__nv_bfloat16>(m, "attention_decode_launch_bf16");
  def_decode_launch<__half>(m, "attention_decode_launch_fp16");
  def_paged_host(m, "attention_decode_paged_cpu", &paged_cpu);
  def_paged_host(m, "attention_decode_paged", &paged_staged);
  def_paged_launch<float>(m, "attention_decode_paged_launch");
  def_paged_launch<__nv_bfloat16>(m, "attention_decode_paged_launch_bf16");
  def_paged_launch<__half>(m, "attention_decode_paged_launch_fp16");
}

}  // namespace kestrune
