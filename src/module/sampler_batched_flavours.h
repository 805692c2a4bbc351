// The batched flavours of the sampler registration template (cpu / staged / launch over `rows`
// rows of `n` logits, one seed per row), with the hooks the history samplers need:
//
//   History        the per-row data read with the logits: NoHistory (default), RaggedHistory
//                  (Python `ids`, `offs`) or the description's own (names, View, checked(), and
//                  optionally place (HistoryPlace) and staged_check(view))
//   check_points   where each flavour checks the sampler's own parameters (ParamCheckPoints;
//                  default: cpu and launch before the temperature, staged after the seeds)
//   launch_seeds   who checks the seed count in the launch flavour (SeedCheck; default: host)
//   unchecked_param(inputs...)  the narrowed parameters of a call with no rows, for a flavour
//                  that checks them only when there are rows
//   Result, result(r)  a driver that returns its result instead of writing tokens, and the
//                  Python object made from it
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/ragged_ids.h"
#include "module/arg_kinds.h"
#include "module/sampling_args.h"

namespace kestrune {

template <class... Ts>
struct ParamList {
  using Tuple = std::tuple<Ts...>;
  static constexpr std::size_t size = sizeof...(Ts);
};

// A parameter without a Python default, in a description's `defaults`.
struct NoDefault {};

// Where a flavour checks the sampler's own parameters: as given before the temperature, or after
// the seeds and only when there are rows (where the batched driver would check them).
enum class ParamCheck { before_temperature, after_seeds_with_rows };

struct ParamCheckPoints {
  ParamCheck cpu = ParamCheck::before_temperature;
  ParamCheck staged = ParamCheck::after_seeds_with_rows;
  ParamCheck launch = ParamCheck::before_temperature;
};

// The same point in every flavour.
constexpr ParamCheckPoints params_checked_everywhere(ParamCheck point) { return {point, point, point}; }

// Where the per-row data is checked: right after the logits' shape, or after the temperature.
enum class HistoryPlace { after_shape, after_temperature };

// Who checks the seed count in the launch flavour: the binding, or the driver (after the address
// checks, and not at all for zero rows).
enum class SeedCheck { host, driver };

// No per-row data beyond the logits.
struct NoHistory {
  using Args = ParamList<>;
  static constexpr std::array<const char*, 0> names{};
  struct View {};
  static View checked(int, int) { return {}; }
};

// Each row's sampled ids, ragged: row r owns ids[offs[r] .. offs[r + 1]), every id in [0, n).
struct RaggedHistory {
  using Args = ParamList<const Int64Array&, const Int64Array&>;
  static constexpr std::array<const char*, 2> names{"ids", "offs"};
  using View = RaggedIds;
  static View checked(int rows, int n, const Int64Array& ids, const Int64Array& offs) {
    check_ragged_ids(ids, offs, rows, n, "sampled_ids");
    return RaggedIds{ids.data(), ids.size(), offs.data(), offs.size()};
  }
};

namespace sampler_flavours {

// The description's History and Result when it names them; else no row data and a token array.
template <class S>
constexpr auto history_type() {
  if constexpr (requires { typename S::History; }) return std::type_identity<typename S::History>{};
  else return std::type_identity<NoHistory>{};
}
template <class S>
using HistoryOf = typename decltype(history_type<S>())::type;

template <class S>
constexpr auto result_type() {
  if constexpr (requires { typename S::Result; }) return std::type_identity<typename S::Result>{};
  else return std::type_identity<Tokens>{};
}

template <class S>
constexpr ParamCheckPoints check_points() {
  if constexpr (requires { S::check_points; }) return S::check_points;
  else return ParamCheckPoints{};
}

template <class History>
constexpr HistoryPlace history_place() {
  if constexpr (requires { History::place; }) return History::place;
  else return HistoryPlace::after_shape;
}

template <class S>
constexpr SeedCheck launch_seeds() {
  if constexpr (requires { S::launch_seeds; }) return S::launch_seeds;
  else return SeedCheck::host;
}

// `f(x, rows, n, [history,] rest...)`: the history goes in only when the sampler has one.
template <class View, class F, class... Rest>
decltype(auto) with_history(F&& f, const float* x, int rows, int n, const View& history, Rest&&... rest) {
  if constexpr (std::is_same_v<View, NoHistory::View>) return f(x, rows, n, std::forward<Rest>(rest)...);
  else return f(x, rows, n, history, std::forward<Rest>(rest)...);
}

enum class Flavour { cpu, staged, launch };

template <class S, class HistoryArgs, class Inputs>
struct Batched;

template <class S, class... H, class... In>
struct Batched<S, ParamList<H...>, ParamList<In...>> {
  using History = HistoryOf<S>;
  using Param = typename S::Param;
  using Result = typename decltype(result_type<S>())::type;
  static constexpr bool kHasHistory = !std::is_same_v<History, NoHistory>;

  // Python's view of a result: the description's conversion, or the token array.
  static auto out(const Result& r) {
    if constexpr (requires { S::result(r); }) return S::result(r);
    else return token_array(r);
  }
  using Out = decltype(out(std::declval<const Result&>()));

  struct Checked {
    typename History::View history{};
    std::optional<Param> param;
    float t = 0.0f;
  };

  template <Flavour kFlavour>
  static constexpr ParamCheck param_point() {
    constexpr ParamCheckPoints points = check_points<S>();
    if constexpr (kFlavour == Flavour::cpu) return points.cpu;
    else if constexpr (kFlavour == Flavour::staged) return points.staged;
    else return points.launch;
  }

  // Every check after the shape, in one order: history (after the shape), parameters (before the
  // temperature), temperature, history (after the temperature), seeds, parameters (after the seeds,
  // with rows), the staged flavour's own history check (with rows).
  template <Flavour kFlavour>
  static Checked checked(int rows, int n, H... history_args, In... in, double t, const Int64Array& seeds) {
    constexpr ParamCheck point = param_point<kFlavour>();
    static_assert(kFlavour == Flavour::staged || point == ParamCheck::before_temperature ||
                      requires { S::unchecked_param(in...); },
                  "a flavour that checks the parameters only with rows needs unchecked_param for no rows");
    Checked c;
    if constexpr (history_place<History>() == HistoryPlace::after_shape) c.history = History::checked(rows, n, history_args...);
    if constexpr (point == ParamCheck::before_temperature) c.param = S::param(in...);
    c.t = checked_temperature(t);
    if constexpr (history_place<History>() == HistoryPlace::after_temperature)
      c.history = History::checked(rows, n, history_args...);
    if constexpr (kFlavour != Flavour::launch || launch_seeds<S>() == SeedCheck::host) check_seeds(seeds, rows);
    if constexpr (point == ParamCheck::after_seeds_with_rows) {
      if (rows > 0) {
        // The staged flavour makes the batched driver's check, here before staging.
        if constexpr (kFlavour == Flavour::staged && requires { S::staged_batched_param(in...); })
          c.param = S::staged_batched_param(in...);
        else
          c.param = S::param(in...);
      } else if constexpr (requires { S::unchecked_param(in...); }) {
        c.param = S::unchecked_param(in...);
      }
    }
    if constexpr (kFlavour == Flavour::staged && requires { History::staged_check(c.history); })
      if (rows > 0) History::staged_check(c.history);
    return c;
  }

  // The batched driver on device logits: its result, or the tokens it writes.
  static Result drive(const float* x, int rows, int n, const Checked& c, const Int64Array& seeds,
                      cudaStream_t stream) {
    if constexpr (requires { typename S::Result; }) {
      return with_history(S::launch_batched, x, rows, n, c.history, *c.param, c.t, seed_bits(seeds), seeds.size(),
                          stream);
    } else {
      Tokens tokens(static_cast<std::size_t>(rows));
      with_history(S::launch_batched, x, rows, n, c.history, *c.param, c.t, seed_bits(seeds), seeds.size(),
                   tokens.data(), stream);
      return tokens;
    }
  }

  static Out cpu(const FloatArray& logits, int rows, int n, H... history_args, In... in, double t,
                 const Int64Array& seeds) {
    check_logits_matrix(logits, rows, n);
    const Checked c = checked<Flavour::cpu>(rows, n, history_args..., in..., t, seeds);
    if constexpr (requires { &S::batched_reference; }) {
      Result r;
      {
        py::gil_scoped_release release;
        if constexpr (kHasHistory)
          r = S::batched_reference(logits.data(), logits.size(), rows, n, c.history, *c.param, c.t, seeds.data(),
                                   seeds.size());
        else
          r = S::batched_reference(logits.data(), logits.size(), rows, n, *c.param, c.t, seeds.data(), seeds.size());
      }
      return out(r);
    } else {
      return out(sample_rows(logits, rows, n, seeds, [&](const float* row, std::uint64_t seed) {
        return S::reference(row, n, *c.param, c.t, seed);
      }));
    }
  }

  static Out staged(const FloatArray& logits, int rows, int n, H... history_args, In... in, double t,
                    const Int64Array& seeds) {
    check_logits_matrix(logits, rows, n);
    const Checked c = checked<Flavour::staged>(rows, n, history_args..., in..., t, seeds);
    if (rows == 0) return out(Result{});
    return out(staged_logits(logits, S::batched_label,
                             [&](const float* x) { return drive(x, rows, n, c, seeds, cudaStream_t{}); }));
  }

  static Out launch(const DeviceAddress& x, int rows, int n, H... history_args, In... in, double t,
                    const Int64Array& seeds, std::uint64_t stream) {
    require(rows >= 0, "rows must be >= 0");
    require_logits(n);
    const Checked c = checked<Flavour::launch>(rows, n, history_args..., in..., t, seeds);
    const auto* logits = device_ptr<const float>(x);
    if (rows > 0) require_address(logits, "logits");
    Result r;
    {
      py::gil_scoped_release release;
      r = drive(logits, rows, n, c, seeds, as_stream(stream));
    }
    return out(r);
  }
};

template <class S>
using BatchedOf = Batched<S, typename HistoryOf<S>::Args, typename S::Inputs>;

// The Python argument of parameter I, with its default when the description gives `defaults`
// (NoDefault for a parameter that has none).
template <class S, std::size_t I>
auto param_arg() {
  if constexpr (!requires { S::defaults; }) return py::arg(S::params[I]);
  else if constexpr (std::is_same_v<std::tuple_element_t<I, std::remove_cvref_t<decltype(S::defaults)>>, NoDefault>)
    return py::arg(S::params[I]);
  else return py::arg(S::params[I]) = std::get<I>(S::defaults);
}

template <class S, std::size_t... J, std::size_t... I>
void define_batched(py::module_& m, std::index_sequence<J...>, std::index_sequence<I...>) {
  using F = BatchedOf<S>;
  constexpr auto& history = HistoryOf<S>::names;
  const std::string base = S::name;
  m.def((base + "_batched_cpu").c_str(), &F::cpu, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg(history[J])..., param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seeds"));
  m.def((base + "_batched").c_str(), &F::staged, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg(history[J])..., param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seeds"));
  m.def((base + "_batched_launch").c_str(), &F::launch, py::arg("logits"), py::arg("rows"), py::arg("n"),
        py::arg(history[J])..., param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
}

template <class S>
void define_batched(py::module_& m) {
  define_batched<S>(m, std::make_index_sequence<HistoryOf<S>::Args::size>{},
                    std::make_index_sequence<S::Inputs::size>{});
}

}  // namespace sampler_flavours

}  // namespace kestrune
