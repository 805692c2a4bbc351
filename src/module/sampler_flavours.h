// One registration template for a logits sampler: from its description it emits the six Python
// functions (single-row and batched, cpu / staged / launch) with the argument checks in one order.
//
// A description `S` holds:
//   name                 Python base name ("sample_minp"; the template appends _cpu, _launch, _batched...)
//   params               the Python names of the sampler's own parameters, in order
//   Inputs               ParamList<the Python types of those parameters>
//   Param                the checked, narrowed parameter record the reference and drivers take
//   param(inputs...)     checks and narrows the parameters (each flavour calls it where shown below)
//   staged_label, batched_label   the sync step named when a staged flavour fails
//   reference(x, n, p, t, seed)                             single-row cpu reference
//   launch(x, n, p, t, seed, stream)                        single-row device driver
//   launch_batched(x, rows, n, p, t, seeds, count, tokens, stream)
// and optionally
//   batched_reference(x, size, rows, n, p, t, seeds, count) (default: the reference row by row)
//   staged_batched_param(inputs...)  the staged batched flavour's check, when it differs from param()
//   launch_address       the Python name of the single-row launch flavour's address (default "x")
//   defaults             a std::tuple of the parameters' Python defaults
// and the batched hooks of sampler_batched_flavours.h (per-row data such as a ragged id history or
// one mu per row, where each flavour checks the parameters, a driver that returns its result);
// register_batched_sampler_flavours<S> emits the three batched functions alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/arg_kinds.h"
#include "module/sampler_batched_flavours.h"
#include "module/sampling_args.h"

namespace kestrune {

// The common description part of a sampler with one parameter in (0, 1]: checked on the Python
// double and on its single-precision value; the staged batched flavour makes its driver's check,
// on the single-precision value only.
template <class Sampler>
struct UnitIntervalParam {
  using Inputs = ParamList<double>;
  using Param = float;
  static Param param(double value) { return checked_unit(Sampler::params[0], value); }
  static Param staged_batched_param(double value) {
    check_unit_interval(Sampler::params[0], static_cast<float>(value));
    return static_cast<float>(value);
  }
};

namespace sampler_flavours {

template <class S>
constexpr const char* launch_address() {
  if constexpr (requires { S::launch_address; }) return S::launch_address;
  else return "x";
}

template <class S, class... In>
std::int64_t cpu_single(const FloatArray& logits, In... in, double t, std::uint64_t seed) {
  check_row(logits);
  const auto p = S::param(in...);
  const float tf = checked_temperature(t);
  py::gil_scoped_release release;
  return S::reference(logits.data(), logits.size(), p, tf, seed);
}

template <class S, class... In>
std::int64_t staged_single(const FloatArray& logits, In... in, double t, std::uint64_t seed) {
  const auto p = S::param(in...);
  const float tf = checked_temperature(t);
  check_row(logits);
  check_row_fits_int(logits);
  return staged_logits(logits, S::staged_label, [&](const float* x) -> std::int64_t {
    return S::launch(x, static_cast<int>(logits.size()), p, tf, seed, cudaStream_t{});
  });
}

template <class S, class... In>
std::int64_t launch_single(const DeviceAddress& x, int n, In... in, double t, std::uint64_t seed,
                           std::uint64_t stream) {
  require_logits(n);
  const auto p = S::param(in...);
  const float tf = checked_temperature(t);
  const auto* logits = device_ptr<const float>(x);
  require_address(logits, "logits");
  py::gil_scoped_release release;
  return S::launch(logits, n, p, tf, seed, as_stream(stream));
}

template <class S, std::size_t... I>
void define_all(py::module_& m, std::index_sequence<I...>) {
  using Tuple = typename S::Inputs::Tuple;
  const std::string base = S::name;
  m.def((base + "_cpu").c_str(), &cpu_single<S, std::tuple_element_t<I, Tuple>...>, py::arg("logits"),
        param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def(base.c_str(), &staged_single<S, std::tuple_element_t<I, Tuple>...>, py::arg("logits"),
        param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def((base + "_launch").c_str(), &launch_single<S, std::tuple_element_t<I, Tuple>...>,
        py::arg(launch_address<S>()), py::arg("n"), param_arg<S, I>()..., py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  define_batched<S>(m);
}

}  // namespace sampler_flavours

// Registers `S::name`_cpu, `S::name`, `S::name`_launch and their _batched forms.
template <class S>
void register_sampler_flavours(py::module_& m) {
  static_assert(S::params.size() == S::Inputs::size, "one Python name per sampler parameter");
  sampler_flavours::define_all<S>(m, std::make_index_sequence<S::Inputs::size>{});
}

}  // namespace kestrune
