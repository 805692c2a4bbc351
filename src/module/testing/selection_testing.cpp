// Emulated build only: drivers that run the engine kernels no public operation reaches yet (the
// batched `_b` pipeline, the sampling finish, mass statistics, penalty bitmaps) on buffers of
// their own, for the test suite. Registered into `_kestrune._testing`.
#if defined(KESTRUNE_EMULATED)

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/selection/engine.h"
#include "kernels/selection/engine_batched.h"
#include "kernels/selection/primitives.h"
#include "kernels/selection/selection_state.h"
#include "kernels/selection/workspace.h"
#include "module/array_checks.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"

namespace kestrune {

namespace py = pybind11;
using namespace selection;

namespace {

using U64Array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using I32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

template <class T>
DeviceBuffer upload(const T* data, std::size_t count) {
  return upload_buffer(data, count * sizeof(T));
}

template <class T>
std::vector<T> download(const void* src, std::size_t count) {
  std::vector<T> out(count);
  if (count != 0 && cudaMemcpy(out.data(), src, count * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess)
    cuda_fail("D2H copy failed");
  return out;
}

template <class T>
py::array_t<T> to_array(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
  py::array_t<T> a(shape);
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
  return a;
}

void sync() { cuda_check_sync("selection test driver"); }

StateHeader download_header(const void* state) {
  StateHeader h;
  if (cudaMemcpy(&h, state, sizeof h, cudaMemcpyDeviceToHost) != cudaSuccess) cuda_fail("D2H copy failed");
  return h;
}

struct Batch {
  int rows, n, words;
  std::int64_t P, stride;
  DeviceBuffer scores, state, active, bitmap;
  BatchGeometry geometry() const {
    return BatchGeometry{StateRows{state_block(state.as<std::uint64_t>()), P}, rows, n, active.as<std::int32_t>()};
  }
  PenCtxB ctx(float penalty) const {
    return PenCtxB{bitmap.as<std::uint64_t>(), penalty, bitmap.get() != nullptr ? 1u : 0u, words};
  }
};

// scores [rows, n]; bitmap: rows * words penalty words or None.
Batch make_batch(const FloatArray& scores, int k, const I32Array& active, const py::object& bitmap, int words) {
  if (scores.ndim() != 2 || active.size() != scores.shape(0)) throw std::invalid_argument("bad batch shapes");
  Batch b{static_cast<int>(scores.shape(0)), static_cast<int>(scores.shape(1)), words, candidate_capacity(k), 0,
          upload(scores.data(), scores.size()), DeviceBuffer(), upload(active.data(), active.size()), DeviceBuffer()};
  b.stride = state_block_words(b.P);
  b.state = DeviceBuffer(static_cast<std::size_t>(b.stride * b.rows) * 8);
  if (cudaMemset(b.state.get(), 0, b.state.bytes()) != cudaSuccess) cuda_fail("memset failed");
  if (!bitmap.is_none()) {
    const U64Array words_array = bitmap.cast<U64Array>();
    b.bitmap = upload(words_array.data(), words_array.size());
  }
  return b;
}

// Sorted winners of every row (keys, exp window over them, row maxima and totals).
py::tuple selection_batch(const FloatArray& scores, int k, float scale, const I32Array& active, float penalty,
                          const py::object& bitmap, int words) {
  Batch b = make_batch(scores, k, active, bitmap, words);
  const BatchGeometry g = b.geometry();
  DeviceBuffer totals(static_cast<std::size_t>(b.rows) * 4);
  if (cudaMemset(totals.get(), 0, totals.bytes()) != cudaSuccess) cuda_fail("memset failed");
  enqueue_expmax_b(g, b.scores.as<float>(), scale, b.ctx(penalty), nullptr);
  enqueue_exptotal_b(g, b.scores.as<float>(), scale, totals.as<float>(), b.ctx(penalty), nullptr);
  enqueue_radix_select_b(g, b.scores.as<float>(), k, scale, b.ctx(penalty), nullptr);
  enqueue_emit_b(g, b.scores.as<float>(), k, scale, b.ctx(penalty), nullptr);
  const CandidateBuffer sorted_in = sort_candidates_b(g, k, nullptr);
  const SortedRows sorted = SortedRows::of(g.blocks, sorted_in);
  enqueue_exp_window_b(sorted, k, b.rows, g.active, nullptr);
  cuda_check_launch("selection test launch");
  sync();
  auto state = download<std::uint64_t>(b.state.get(), static_cast<std::size_t>(b.stride * b.rows));
  const StateRows host_blocks{state_block(state.data()), b.P};  // the same views of the copy
  const SortedRows host = SortedRows::of(host_blocks, sorted_in);
  std::vector<std::uint64_t> keys;
  std::vector<float> window;
  std::vector<std::uint32_t> maxima;
  for (int r = 0; r < b.rows; ++r) {
    keys.insert(keys.end(), host.sorted(r), host.sorted(r) + k);
    window.insert(window.end(), host.weights(r), host.weights(r) + k);
    maxima.push_back(static_cast<std::uint32_t>(host_blocks.row(r)->header.max_score));
  }
  return py::make_tuple(to_array(keys, {b.rows, k}), to_array(window, {b.rows, k}), to_array(maxima, {b.rows}),
                        to_array(download<float>(totals.get(), b.rows), {b.rows}));
}

// Batched sampling pass (k <= 1024): tokens (inactive rows keep `untouched`), uncovered mass, totals.
py::tuple sample_batch(const FloatArray& scores, int k, float scale, float p, const U64Array& seeds,
                       const I32Array& active, float penalty, const py::object& bitmap, int words,
                       std::int64_t untouched) {
  Batch b = make_batch(scores, k, active, bitmap, words);
  const BatchGeometry g = b.geometry();
  const auto rows = static_cast<std::size_t>(b.rows);
  DeviceBuffer dseeds = upload(seeds.data(), rows);
  const std::vector<std::int64_t> sentinel(rows, untouched);
  const std::vector<float> fsentinel(rows, -1.0f);
  DeviceBuffer tokens = upload(sentinel.data(), rows);
  DeviceBuffer cum = upload(fsentinel.data(), rows), totals = upload(fsentinel.data(), rows);
  DeviceBuffer f2 = upload(fsentinel.data(), rows);
  DeviceBuffer d0(rows * 8), d1(rows * 8);
  enqueue_batch_preset(tokens.as<std::int64_t>(), cum.as<float>(), totals.as<float>(), f2.as<float>(),
                       d0.as<double>(), d1.as<double>(), g.active, b.rows, nullptr);
  enqueue_expmax_b(g, b.scores.as<float>(), scale, b.ctx(penalty), nullptr);
  enqueue_exptotal_b(g, b.scores.as<float>(), scale, totals.as<float>(), b.ctx(penalty), nullptr);
  enqueue_radix_select_b(g, b.scores.as<float>(), k, scale, b.ctx(penalty), nullptr);
  enqueue_emit_finish_b(g, b.scores.as<float>(), k, scale, p, dseeds.as<std::uint64_t>(), tokens.as<std::int64_t>(),
                        cum.as<float>(), totals.as<float>(), b.ctx(penalty), nullptr);
  cuda_check_launch("selection test launch");
  sync();
  return py::make_tuple(to_array(download<std::int64_t>(tokens.get(), rows), {b.rows}),
                        to_array(download<float>(cum.get(), rows), {b.rows}),
                        to_array(download<float>(totals.get(), rows), {b.rows}));
}

// Unpenalised mass statistics per row: (totals, sum_ed, sum_d, sum_d2).
py::tuple mass_stats_batch(const FloatArray& scores, float scale, const I32Array& active) {
  Batch b = make_batch(scores, 1, active, py::none(), 0);
  const BatchGeometry g = b.geometry();
  const auto rows = static_cast<std::size_t>(b.rows);
  const std::vector<float> zf(rows, 0.0f);
  const std::vector<double> zd(rows, 0.0);
  DeviceBuffer totals = upload(zf.data(), rows), sum_ed = upload(zf.data(), rows);
  DeviceBuffer sum_d = upload(zd.data(), rows), sum_d2 = upload(zd.data(), rows);
  enqueue_expmax_b(g, b.scores.as<float>(), scale, b.ctx(1.0f), nullptr);
  enqueue_mass_stats_b(g, b.scores.as<float>(), scale, totals.as<float>(), sum_ed.as<float>(), sum_d.as<double>(),
                       sum_d2.as<double>(), nullptr);
  cuda_check_launch("selection test launch");
  sync();
  return py::make_tuple(to_array(download<float>(totals.get(), rows), {b.rows}),
                        to_array(download<float>(sum_ed.get(), rows), {b.rows}),
                        to_array(download<double>(sum_d.get(), rows), {b.rows}),
                        to_array(download<double>(sum_d2.get(), rows), {b.rows}));
}

// Single-row sampling step (k <= 1024): penalty bitmap from `ids`, maximum, mass statistics, radix
// select and the mode-1 finish. Returns (token, count, covered_mass, total, sum_ed, sum_d, sum_d2,
// values, indices) as the state block and the record hold them.
py::tuple sample_row(const FloatArray& x, int k, float scale, float p, std::uint64_t seed, float penalty,
                     const I64Array& ids) {
  const int n = static_cast<int>(x.size());
  const std::int64_t P = candidate_capacity(k);
  const int words = (n + 63) / 64;
  DeviceBuffer dx = upload(x.data(), x.size());
  DeviceBuffer W(static_cast<std::size_t>(SingleRowState::words_before_caller(P) + words) * 8);
  DeviceBuffer vals(static_cast<std::size_t>(k) * 4), idxs(static_cast<std::size_t>(k) * 8), count(4);
  DeviceBuffer dids = upload(ids.data(), ids.size());
  const SingleRowState row = SingleRowState::carve(W.as<std::uint64_t>(), P);
  std::uint64_t* state = row.base();
  std::uint64_t* bitmap = row.caller;
  if (cudaMemset(W.get(), 0, W.bytes()) != cudaSuccess || cudaMemset(count.get(), 0xff, 4) != cudaSuccess)
    cuda_fail("memset failed");
  const std::int32_t minus_one = -1;
  if (cudaMemcpy(row.token(), &minus_one, 4, cudaMemcpyHostToDevice) != cudaSuccess) cuda_fail("copy failed");
  const SelArgs fields{dx.as<float>(), vals.as<float>(), idxs.as<std::int64_t>(), count.as<std::int32_t>(), p};
  SelArgs* args = row.args;
  if (cudaMemcpy(args, &fields, sizeof fields, cudaMemcpyHostToDevice) != cudaSuccess) cuda_fail("copy failed");
  const bool enabled = ids.size() > 0 && penalty != 1.0f;
  launch_penalty_bitmap(dids.as<std::int64_t>(), static_cast<int>(ids.size()), n, bitmap, nullptr);
  const PenCtx ctx{bitmap, penalty, enabled ? 1u : 0u};
  enqueue_expmax(dx.as<float>(), state, n, scale, ctx, nullptr);
  enqueue_mass_stats(dx.as<float>(), state, n, scale, ctx, nullptr);
  enqueue_radix_select(args, state, n, k, scale, ctx, nullptr);
  enqueue_emit_finish(args, state, n, k, scale, seed, 1, ctx, nullptr);
  cuda_check_launch("selection test launch");
  sync();
  const StateHeader h = download_header(state);
  return py::make_tuple(h.token.value, download<std::int32_t>(count.get(), 1)[0], h.covered_mass.value, h.total.value,
                        h.sum_ed.value, h.sum_d, h.sum_d2,
                        to_array(download<float>(vals.get(), k), {k}),
                        to_array(download<std::int64_t>(idxs.get(), k), {k}));
}

// Single-row sort path for any k: radix select, emit, candidate sort, exponential window, plus
// the maximum and exptotal normaliser. Returns (sorted keys, window, max_score, total).
py::tuple window_row(const FloatArray& x, int k, float scale) {
  const int n = static_cast<int>(x.size());
  const std::int64_t P = candidate_capacity(k);
  DeviceBuffer dx = upload(x.data(), x.size());
  DeviceBuffer W(static_cast<std::size_t>(SingleRowState::words_before_caller(P)) * 8);
  const SingleRowState row = SingleRowState::carve(W.as<std::uint64_t>(), P);
  std::uint64_t* state = row.base();
  if (cudaMemset(W.get(), 0, W.bytes()) != cudaSuccess) cuda_fail("memset failed");
  const SelArgs fields{dx.as<float>(), nullptr, nullptr, nullptr, 0.0f};
  SelArgs* args = row.args;
  if (cudaMemcpy(args, &fields, sizeof fields, cudaMemcpyHostToDevice) != cudaSuccess) cuda_fail("copy failed");
  enqueue_expmax(dx.as<float>(), state, n, scale, kNoPenalty, nullptr);
  enqueue_exptotal(dx.as<float>(), state, n, scale, kNoPenalty, nullptr);
  enqueue_radix_select(args, state, n, k, scale, kNoPenalty, nullptr);
  enqueue_emit(args, state, n, k, scale, kNoPenalty, nullptr);
  std::uint64_t* sorted = sort_candidates(state, k, P, nullptr);
  float* weights = row.weights_beside(sorted);
  enqueue_exp_window(sorted, weights, k, nullptr);
  cuda_check_launch("selection test launch");
  sync();
  const StateHeader h = download_header(state);
  return py::make_tuple(to_array(download<std::uint64_t>(sorted, k), {k}), to_array(download<float>(weights, k), {k}),
                        static_cast<std::uint32_t>(h.max_score), h.total.value);
}

py::array_t<std::uint64_t> penalty_bitmap(const I64Array& ids, int n, int words) {
  DeviceBuffer dids = upload(ids.data(), ids.size());
  DeviceBuffer bitmap(static_cast<std::size_t>(words) * 8);
  if (cudaMemset(bitmap.get(), 0, bitmap.bytes()) != cudaSuccess) cuda_fail("memset failed");
  launch_penalty_bitmap(dids.as<std::int64_t>(), static_cast<int>(ids.size()), n, bitmap.as<std::uint64_t>(), nullptr);
  cuda_check_launch("selection test launch");
  sync();
  return to_array(download<std::uint64_t>(bitmap.get(), words), {words});
}

py::array_t<std::uint64_t> penalty_bitmap_b(const I64Array& ids, const I32Array& offsets, int rows, int words) {
  DeviceBuffer dids = upload(ids.data(), ids.size());
  DeviceBuffer doff = upload(offsets.data(), offsets.size());
  DeviceBuffer bitmap(static_cast<std::size_t>(rows) * words * 8);
  if (cudaMemset(bitmap.get(), 0, bitmap.bytes()) != cudaSuccess) cuda_fail("memset failed");
  launch_penalty_bitmap_b(dids.as<std::int64_t>(), doff.as<std::int32_t>(), rows, words, offsets.data()[rows],
                          bitmap.as<std::uint64_t>(), nullptr);
  cuda_check_launch("selection test launch");
  sync();
  return to_array(download<std::uint64_t>(bitmap.get(), static_cast<std::size_t>(rows) * words), {rows, words});
}

}  // namespace

void register_selection_testing(py::module_& t) {
  t.def("selection_batch", &selection_batch, py::arg("scores"), py::arg("k"), py::arg("scale"), py::arg("active"),
        py::arg("penalty") = 1.0f, py::arg("bitmap") = py::none(), py::arg("words") = 0);
  t.def("selection_sample_batch", &sample_batch, py::arg("scores"), py::arg("k"), py::arg("scale"), py::arg("p"),
        py::arg("seeds"), py::arg("active"), py::arg("penalty") = 1.0f, py::arg("bitmap") = py::none(),
        py::arg("words") = 0, py::arg("untouched") = 777);
  t.def("selection_mass_stats_batch", &mass_stats_batch, py::arg("scores"), py::arg("scale"), py::arg("active"));
  t.def("selection_sample_row", &sample_row, py::arg("x"), py::arg("k"), py::arg("scale"), py::arg("p"),
        py::arg("seed"), py::arg("penalty") = 1.0f, py::arg("ids") = I64Array(0));
  t.def("selection_window_row", &window_row, py::arg("x"), py::arg("k"), py::arg("scale"));
  t.def("selection_penalty_bitmap", &penalty_bitmap, py::arg("ids"), py::arg("n"), py::arg("words"));
  t.def("selection_grown_capacity", &selection::grown_capacity, py::arg("current"), py::arg("needed"),
        py::arg("kept"));
  t.def("selection_penalty_bitmap_b", &penalty_bitmap_b, py::arg("ids"), py::arg("offsets"), py::arg("rows"),
        py::arg("words"));
}

}  // namespace kestrune

#endif  // KESTRUNE_EMULATED
