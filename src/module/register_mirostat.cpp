// Python surface of the mirostat sampler: single-row and batched, cpu, staged and launch
// flavours, each returning the token(s) with the corrected mu value(s). Two descriptions on the
// registration template: one row (mu among the parameters, a (token, mu) draw) and rows (one mu
// per row as the row data, a result the driver returns).
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/mirostat/mirostat.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampler_flavours.h"
#include "module/sampling_args.h"

namespace kestrune {

namespace {

float tau_arg(double tau) { return checked_positive("tau must be > 0", tau); }
float eta_arg(double eta) { return checked_positive("eta must be > 0", eta); }

// Finite as given and once narrowed (1e300 becomes +inf in single precision).
float mu_arg(double mu) {
  require(std::isfinite(mu), "mu must be finite");
  const auto narrowed = static_cast<float>(mu);
  require(std::isfinite(narrowed), "mu must be finite");
  return narrowed;
}

void check_mus(const FloatArray& mus, int rows) {
  require(mus.ndim() == 1 && mus.size() == rows, "mus must be 1-D with one entry per row");
}

py::tuple single_result(const MirostatDraw& d) { return py::make_tuple(d.token, static_cast<double>(d.mu)); }

py::tuple batch_result(const MirostatBatch& b) {
  py::array_t<float> mus(static_cast<py::ssize_t>(b.mus.size()));
  if (!b.mus.empty()) std::memcpy(mus.mutable_data(), b.mus.data(), b.mus.size() * sizeof(float));
  return py::make_tuple(token_array(b.tokens), mus);
}

struct MirostatDrawParams {
  float mu, tau, eta;
};

// Single-row: mu, tau and eta (checked tau, eta, mu) with the row checks in each flavour's order;
// the launch flavour leaves every check to the driver.
struct MirostatRow {
  static constexpr const char* name = "sample_mirostat";
  static constexpr std::array<const char*, 3> params{"mu", "tau", "eta"};
  using Inputs = ParamList<double, double, double>;
  static constexpr std::tuple<NoDefault, double, double> defaults{{}, 5.0, 0.1};
  using Param = MirostatDrawParams;
  static constexpr RowChecks staged_checks{RowCheck::rank, RowCheck::params, RowCheck::temperature, RowCheck::length,
                                           RowCheck::fits_int};
  static constexpr RowChecks launch_checks{};
  static constexpr const char* launch_address = "logits";
  static constexpr const char* staged_label = "sample mirostat kernel";

  static Param param(double mu, double tau, double eta) {
    const float tau_f = tau_arg(tau);
    const float eta_f = eta_arg(eta);
    return {mu_arg(mu), tau_f, eta_f};
  }
  static Param unchecked_param(double mu, double tau, double eta) {
    return {static_cast<float>(mu), static_cast<float>(tau), static_cast<float>(eta)};
  }
  static MirostatDraw reference(const float* x, std::int64_t n, Param p, float t, std::uint64_t seed) {
    return sample_mirostat_reference(x, n, p.mu, p.tau, p.eta, t, seed);
  }
  static MirostatDraw launch(const float* x, int n, Param p, float t, std::uint64_t seed, cudaStream_t stream) {
    return launch_sample_mirostat(x, n, p.mu, p.tau, p.eta, t, seed, stream);
  }
  static py::tuple row_result(const MirostatDraw& d) { return single_result(d); }
};

struct MirostatParams {
  float tau, eta;
};

// One mu per row, the state each row's draw corrects: 1-D with one entry per row, checked after
// the temperature; the staged flavour checks each value as the driver would, before staging.
struct RowMus {
  using Args = ParamList<const FloatArray&>;
  static constexpr std::array<const char*, 1> names{"mus"};
  static constexpr HistoryPlace place = HistoryPlace::after_temperature;
  struct View {
    const float* values = nullptr;
    std::int64_t count = 0;
  };
  static View checked(int rows, int /*n*/, const FloatArray& mus) {
    check_mus(mus, rows);
    return {mus.data(), mus.size()};
  }
  static void staged_check(const View& mus) {
    for (std::int64_t r = 0; r < mus.count; ++r) mu_arg(mus.values[r]);
  }
};

// The batched flavours: tau and eta before the temperature, the tokens returned with the
// corrected mus.
struct MirostatRows {
  static constexpr const char* name = "sample_mirostat";
  static constexpr std::array<const char*, 2> params{"tau", "eta"};
  using Inputs = ParamList<double, double>;
  static constexpr std::tuple<double, double> defaults{5.0, 0.1};
  using Param = MirostatParams;
  using History = RowMus;
  using Result = MirostatBatch;
  static constexpr ParamCheckPoints check_points = params_checked_everywhere(ParamCheck::before_temperature);
  static constexpr const char* batched_label = "sample mirostat batched kernel";

  static Param param(double tau, double eta) { return {tau_arg(tau), eta_arg(eta)}; }
  static Result batched_reference(const float* x, std::int64_t size, int rows, int n, const RowMus::View& mus,
                                  Param p, float t, const std::int64_t* seeds, std::int64_t seed_count) {
    return sample_mirostat_batched_reference(x, size, rows, n, mus.values, mus.count, p.tau, p.eta, t, seeds,
                                             seed_count);
  }
  static Result launch_batched(const float* x, int rows, int n, const RowMus::View& mus, Param p, float t,
                               const std::uint64_t* seeds, std::int64_t seed_count, cudaStream_t stream) {
    return launch_sample_mirostat_batched(x, rows, n, mus.values, mus.count, p.tau, p.eta, t, seeds, seed_count,
                                          stream);
  }
  static py::tuple result(const Result& b) { return batch_result(b); }
};

}  // namespace

void register_mirostat(py::module_& m) {
  register_sampler_flavours<MirostatRow, FlavourSet::single_row>(m);
  register_sampler_flavours<MirostatRows, FlavourSet::batched>(m);
}

}  // namespace kestrune
