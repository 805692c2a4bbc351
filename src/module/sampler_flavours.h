// One registration template for a logits sampler: from its description it emits the six Python
// functions (single-row and batched, cpu / staged / launch) with the argument checks in one order.
//
// A description `S` holds:
//   name                 Python base name ("sample_minp"; the template appends _cpu, _launch, _batched...)
//   params               the Python names of the sampler's own parameters, in order
//   Inputs               ParamList<the Python types of those parameters>
//   Param                the checked, narrowed parameter record the reference and drivers take
//   param(inputs...)     checks and narrows the parameters (each flavour calls it at its own step)
//   staged_label, batched_label   the sync step named when a staged flavour fails
//   reference(x, n, p, t, seed)                             single-row cpu reference
//   launch(x, n, p, t, seed, stream)                        single-row device driver
//   launch_batched(x, rows, n, p, t, seeds, count, tokens, stream)
// and optionally
//   batched_reference(x, size, rows, n, p, t, seeds, count) (default: the reference row by row)
//   staged_batched_param(inputs...)  the staged batched flavour's check, when it differs from param()
//   launch_address       the Python name of the single-row launch flavour's address (default "x")
//   defaults             a std::tuple of the parameters' Python defaults
// and the hooks of sampler_row_flavours.h (each single-row flavour's check order, a row's id
// history, a draw that returns more than the token) and sampler_batched_flavours.h (per-row data
// such as a ragged id history or one mu per row, where each flavour checks the parameters, a
// driver that returns its result).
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
#include "module/sampler_row_flavours.h"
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

// Which of a sampler's flavours a registration emits.
enum class FlavourSet { all, single_row, batched };

// Registers `S::name`_cpu, `S::name`, `S::name`_launch and their _batched forms (or one half).
template <class S, FlavourSet kSet = FlavourSet::all>
void register_sampler_flavours(py::module_& m) {
  static_assert(S::params.size() == S::Inputs::size, "one Python name per sampler parameter");
  if constexpr (kSet != FlavourSet::batched) sampler_flavours::define_row<S>(m);
  if constexpr (kSet != FlavourSet::single_row) sampler_flavours::define_batched<S>(m);
}

}  // namespace kestrune
