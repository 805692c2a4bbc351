// The single-row flavours of the sampler registration template (cpu / staged / launch on one row
// of logits and one seed), with the hooks the history samplers need:
//
//   cpu_checks, staged_checks, launch_checks   the order of each flavour's host checks (RowChecks;
//                  defaults below); a flavour that lists no params or temperature narrows them
//                  unchecked (unchecked_param) and leaves their checks to the driver
//   RowHistory     the row's own data: Python names on the host (host_names, HostArgs) and on the
//                  device (device_names, DeviceArgs), View, checked(n, host args...),
//                  checked_device(device args...), require_addresses(view), staged(call, view)
//   Draw, row_result(draw)   a driver that returns more than the token, and its Python object
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/arg_kinds.h"
#include "module/sampler_batched_flavours.h"
#include "module/sampling_args.h"
#include "runtime/staged.h"

namespace kestrune {

// One host check of a single-row flavour.
enum class RowCheck {
  rank,         // the logits are 1-D
  length,       // the row is not empty
  fits_int,     // the row length fits the device drivers' int
  history,      // the row's own data (RowHistory)
  params,       // the sampler's parameters
  temperature,
};

// An ordered list of checks.
struct RowChecks {
  std::array<RowCheck, 6> steps{};
  std::size_t count = 0;
  constexpr RowChecks() = default;
  constexpr RowChecks(std::initializer_list<RowCheck> list) {
    for (RowCheck c : list) steps[count++] = c;
  }
  constexpr const RowCheck* begin() const { return steps.data(); }
  constexpr const RowCheck* end() const { return steps.data() + count; }
};

namespace sampler_flavours {

template <class S>
constexpr RowChecks cpu_checks() {
  if constexpr (requires { S::cpu_checks; }) return S::cpu_checks;
  else return {RowCheck::rank, RowCheck::length, RowCheck::params, RowCheck::temperature};
}
template <class S>
constexpr RowChecks staged_checks() {
  if constexpr (requires { S::staged_checks; }) return S::staged_checks;
  else return {RowCheck::params, RowCheck::temperature, RowCheck::rank, RowCheck::length, RowCheck::fits_int};
}
template <class S>
constexpr RowChecks launch_checks() {
  if constexpr (requires { S::launch_checks; }) return S::launch_checks;
  else return {RowCheck::length, RowCheck::params, RowCheck::temperature};
}

// No row data beyond the logits.
struct NoRowHistory {
  using HostArgs = ParamList<>;
  using DeviceArgs = ParamList<>;
  static constexpr std::array<const char*, 0> host_names{}, device_names{};
  struct View {};
  static View checked(std::int64_t) { return {}; }
  static View checked_device() { return {}; }
  static void require_addresses(const View&) {}
  static View staged(StagedCall&, const View&) { return {}; }
};

template <class S>
constexpr auto row_history_type() {
  if constexpr (requires { typename S::RowHistory; }) return std::type_identity<typename S::RowHistory>{};
  else return std::type_identity<NoRowHistory>{};
}
template <class S>
using RowHistoryOf = typename decltype(row_history_type<S>())::type;

// `f(x, n, [history,] rest...)`: the history goes in only when the sampler has one.
template <class View, class F, class... Rest>
decltype(auto) with_row_history(F&& f, const float* x, auto n, const View& history, Rest&&... rest) {
  if constexpr (std::is_same_v<View, NoRowHistory::View>) return f(x, n, std::forward<Rest>(rest)...);
  else return f(x, n, history, std::forward<Rest>(rest)...);
}

template <class S, class HostArgs, class DeviceArgs, class Inputs>
struct Row;

template <class S, class... H, class... D, class... In>
struct Row<S, ParamList<H...>, ParamList<D...>, ParamList<In...>> {
  using History = RowHistoryOf<S>;
  using Param = typename S::Param;

  // Python's view of a draw: the description's conversion, or the token.
  static auto out(const auto& draw) {
    if constexpr (requires { S::row_result(draw); }) return S::row_result(draw);
    else return static_cast<std::int64_t>(draw);
  }

  struct Checked {
    typename History::View history{};
    std::optional<Param> param;
    std::optional<float> t;
  };

  // A parameter or temperature step; each flavour runs the steps on the row itself.
  static void check_own(Checked& c, RowCheck step, In... in, double t) {
    if (step == RowCheck::params) c.param = S::param(in...);
    if (step == RowCheck::temperature) c.t = checked_temperature(t);
  }
  // What no step checked is narrowed as given, for the driver to check.
  static void narrow_rest(Checked& c, In... in, double t) {
    if constexpr (requires { S::unchecked_param(in...); })
      if (!c.param) c.param = S::unchecked_param(in...);
    if (!c.t) c.t = static_cast<float>(t);
  }

  static Checked checked_host(RowChecks order, const FloatArray& logits, H... history_args, In... in, double t) {
    Checked c;
    for (RowCheck step : order) {
      switch (step) {
        case RowCheck::rank: require(logits.ndim() == 1, "logits must be 1-D"); break;
        case RowCheck::length: require_logits(logits.size()); break;
        case RowCheck::fits_int: check_row_fits_int(logits); break;
        case RowCheck::history: c.history = History::checked(logits.size(), history_args...); break;
        default: check_own(c, step, in..., t);
      }
    }
    narrow_rest(c, in..., t);
    return c;
  }

  static auto cpu(const FloatArray& logits, H... history_args, In... in, double t, std::uint64_t seed) {
    const Checked c = checked_host(cpu_checks<S>(), logits, history_args..., in..., t);
    auto draw = [&] {
      py::gil_scoped_release release;
      return with_row_history(S::reference, logits.data(), logits.size(), c.history, *c.param, *c.t, seed);
    }();
    return out(draw);
  }

  static auto staged(const FloatArray& logits, H... history_args, In... in, double t, std::uint64_t seed) {
    const Checked c = checked_host(staged_checks<S>(), logits, history_args..., in..., t);
    auto draw = [&] {
      py::gil_scoped_release release;
      StagedCall call;
      const float* x = call.input_elements(logits.data(), static_cast<std::size_t>(logits.size()));
      const auto history = History::staged(call, c.history);
      return call.run(S::staged_label, [&] {
        return with_row_history(S::launch, x, static_cast<int>(logits.size()), history, *c.param, *c.t, seed,
                                cudaStream_t{});
      });
    }();
    return out(draw);
  }

  static auto launch(const DeviceAddress& x, int n, D... history_args, In... in, double t, std::uint64_t seed,
                     std::uint64_t stream) {
    Checked c;
    for (RowCheck step : launch_checks<S>()) {  // rank and fits_int have no meaning for an address
      if (step == RowCheck::length) require_logits(n);
      else if (step == RowCheck::history) c.history = History::checked_device(history_args...);
      else check_own(c, step, in..., t);
    }
    narrow_rest(c, in..., t);
    const auto* logits = device_ptr<const float>(x);
    if (n > 0) require_address(logits, "logits");
    History::require_addresses(c.history);
    auto draw = [&] {
      py::gil_scoped_release release;
      return with_row_history(S::launch, logits, n, c.history, *c.param, *c.t, seed, as_stream(stream));
    }();
    return out(draw);
  }
};

template <class S>
using RowOf = Row<S, typename RowHistoryOf<S>::HostArgs, typename RowHistoryOf<S>::DeviceArgs, typename S::Inputs>;

template <class S>
constexpr const char* launch_address() {
  if constexpr (requires { S::launch_address; }) return S::launch_address;
  else return "x";
}

template <class S, std::size_t... J, std::size_t... K, std::size_t... I>
void define_row(py::module_& m, std::index_sequence<J...>, std::index_sequence<K...>, std::index_sequence<I...>) {
  using F = RowOf<S>;
  using History = RowHistoryOf<S>;
  const std::string base = S::name;
  m.def((base + "_cpu").c_str(), &F::cpu, py::arg("logits"), py::arg(History::host_names[J])...,
        param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def(base.c_str(), &F::staged, py::arg("logits"), py::arg(History::host_names[J])..., param_arg<S, I>()...,
        py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def((base + "_launch").c_str(), &F::launch, py::arg(launch_address<S>()), py::arg("n"),
        py::arg(History::device_names[K])..., param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seed") = 0,
        py::arg("stream") = 0);
}

template <class S>
void define_row(py::module_& m) {
  using History = RowHistoryOf<S>;
  define_row<S>(m, std::make_index_sequence<History::HostArgs::size>{},
                std::make_index_sequence<History::DeviceArgs::size>{}, std::make_index_sequence<S::Inputs::size>{});
}

}  // namespace sampler_flavours

}  // namespace kestrune
