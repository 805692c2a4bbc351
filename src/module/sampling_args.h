// Argument checks and result helpers shared by the sampler registrations. Python floats are
// checked as given, then narrowed to single precision and checked again with the same message,
// so a t or p that rounds to 0 is rejected.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>

#include "module/arg_kinds.h"
#include "module/array_checks.h"
#include "runtime/errors.h"
#include "runtime/require.h"
#include "runtime/staged.h"

namespace kestrune {

// value > 0 as given and once narrowed (so a value that rounds to 0 fails); NaN fails.
inline float checked_positive(const char* message, double value) {
  require(value > 0.0, message);
  const auto narrowed = static_cast<float>(value);
  require(narrowed > 0.0f, message);
  return narrowed;
}

inline float checked_temperature(double t) { return checked_positive("temperature must be > 0", t); }

inline float checked_unit(const char* name, double value) {
  check_unit_interval(name, value);
  const auto narrowed = static_cast<float>(value);
  check_unit_interval(name, narrowed);
  return narrowed;
}

inline float checked_penalty(double penalty) { return checked_positive("penalty must be > 0", penalty); }

// Seeds arrive as int64 and are used as their 64-bit two's-complement patterns.
inline const std::uint64_t* seed_bits(const Int64Array& seeds) {
  return reinterpret_cast<const std::uint64_t*>(seeds.data());
}

using Tokens = std::vector<std::int64_t>;

inline py::array_t<std::int64_t> token_array(const std::vector<std::int64_t>& tokens) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(tokens.size()));
  if (!tokens.empty()) std::memcpy(out.mutable_data(), tokens.data(), tokens.size() * sizeof(std::int64_t));
  return out;
}

// A single row of logits: 1-D and not empty.
inline void check_row(const FloatArray& logits) {
  require(logits.ndim() == 1, "logits must be 1-D");
  require_logits(logits.size());
}

// A row the device drivers take: its length must fit their int.
inline void check_row_fits_int(const FloatArray& logits) {
  require(logits.size() < (py::ssize_t{1} << 31), "logits must hold fewer than 2^31 entries");
}

// A staged call whose only device input is a row (or a matrix) of logits: `driver(device logits)`
// runs on the legacy default stream without the GIL; returns what the driver returns.
template <class Driver>
auto staged_logits(const FloatArray& logits, const char* sync_label, Driver&& driver) {
  py::gil_scoped_release release;
  StagedCall call;
  const float* x = call.input_elements(logits.data(), static_cast<std::size_t>(logits.size()));
  return call.run(sync_label, [&] { return driver(x); });
}

// Row by row through a single-row reference without the GIL, seeds[r] for row r.
template <class RowSampler>
Tokens sample_rows(const FloatArray& logits, int rows, int n, const Int64Array& seeds, RowSampler&& sample) {
  py::gil_scoped_release release;
  Tokens tokens(static_cast<std::size_t>(rows));
  const std::uint64_t* s = seed_bits(seeds);
  for (int r = 0; r < rows; ++r) tokens[r] = sample(logits.data() + static_cast<std::int64_t>(r) * n, s[r]);
  return tokens;
}

}  // namespace kestrune
