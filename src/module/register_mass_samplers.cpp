// Python surface of the mass-filter samplers (min-p, top-a, top-nsigma, XTC), single-row and
// batched, in the cpu, staged and launch flavours. Parameters are checked on the Python double
// and again once narrowed to single precision; the device flavours synchronise and return the
// token(s).
#include <cstdint>
#include <vector>

#include <cuda_runtime_api.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "kernels/sampling/mass_checks.h"
#include "kernels/sampling/mass_filter.h"
#include "module/arg_kinds.h"
#include "module/registry.h"
#include "module/sampling_args.h"
#include "runtime/device_buffer.h"
#include "runtime/errors.h"

namespace kestrune {

namespace {

using Tokens = std::vector<std::int64_t>;

// ---- the samplers: parameter checks and entry points ----

float positive_arg(const char* message, double value) {
  require(value > 0.0, message);
  const auto narrowed = static_cast<float>(value);
  require(narrowed > 0.0f, message);
  return narrowed;
}

struct MinP {
  using Param = float;
  static constexpr const char* staged_label = "sample minp kernel";
  static constexpr const char* batched_label = "sample minp batched kernel";
  static Param param(double min_p) { return checked_unit("min_p", min_p); }
  static std::int64_t reference(const float* x, std::int64_t n, Param p, float t, std::uint64_t seed) {
    return sample_minp_reference(x, n, p, t, seed);
  }
  static Tokens batched_reference(const float* x, std::int64_t size, int rows, int n, Param p, float t,
                                  const std::int64_t* seeds, std::int64_t count) {
    return sample_minp_batched_reference(x, size, rows, n, p, t, seeds, count);
  }
  static std::int64_t launch(const float* x, int n, Param p, float t, std::uint64_t seed, cudaStream_t s) {
    return launch_sample_minp(x, n, p, t, seed, s);
  }
  static void launch_batched(const float* x, int rows, int n, Param p, float t, const std::uint64_t* seeds,
                             std::int64_t count, std::int64_t* tokens, cudaStream_t s) {
    launch_sample_minp_batched(x, rows, n, p, t, seeds, count, tokens, s);
  }
};

struct TopA {
  using Param = float;
  static constexpr const char* staged_label = "sample topa kernel";
  static constexpr const char* batched_label = "sample topa batched kernel";
  static Param param(double top_a) { return checked_unit("top_a", top_a); }
  static std::int64_t reference(const float* x, std::int64_t n, Param p, float t, std::uint64_t seed) {
    return sample_topa_reference(x, n, p, t, seed);
  }
  static Tokens batched_reference(const float* x, std::int64_t size, int rows, int n, Param p, float t,
                                  const std::int64_t* seeds, std::int64_t count) {
    return sample_topa_batched_reference(x, size, rows, n, p, t, seeds, count);
  }
  static std::int64_t launch(const float* x, int n, Param p, float t, std::uint64_t seed, cudaStream_t s) {
    return launch_sample_topa(x, n, p, t, seed, s);
  }
  static void launch_batched(const float* x, int rows, int n, Param p, float t, const std::uint64_t* seeds,
                             std::int64_t count, std::int64_t* tokens, cudaStream_t s) {
    launch_sample_topa_batched(x, rows, n, p, t, seeds, count, tokens, s);
  }
};

struct NSigma {
  using Param = float;
  static constexpr const char* staged_label = "sample nsigma kernel";
  static constexpr const char* batched_label = "sample nsigma batched kernel";
  static Param param(double nsigma) { return positive_arg("nsigma must be > 0", nsigma); }
  static std::int64_t reference(const float* x, std::int64_t n, Param p, float t, std::uint64_t seed) {
    return sample_nsigma_reference(x, n, p, t, seed);
  }
  static Tokens batched_reference(const float* x, std::int64_t size, int rows, int n, Param p, float t,
                                  const std::int64_t* seeds, std::int64_t count) {
    return sample_nsigma_batched_reference(x, size, rows, n, p, t, seeds, count);
  }
  static std::int64_t launch(const float* x, int n, Param p, float t, std::uint64_t seed, cudaStream_t s) {
    return launch_sample_nsigma(x, n, p, t, seed, s);
  }
  static void launch_batched(const float* x, int rows, int n, Param p, float t, const std::uint64_t* seeds,
                             std::int64_t count, std::int64_t* tokens, cudaStream_t s) {
    launch_sample_nsigma_batched(x, rows, n, p, t, seeds, count, tokens, s);
  }
};

struct Xtc {
  struct Param {
    std::int64_t top_n;
    float probability;
  };
  static constexpr const char* staged_label = "sample xtc kernel";
  static constexpr const char* batched_label = "sample xtc batched kernel";
  static Param param(std::int64_t top_n, double probability) {
    const char* message = "probability must be in [0, 1]";
    require(top_n >= 0, "top_n must be >= 0");
    require(probability >= 0.0 && probability <= 1.0, message);
    const auto narrowed = static_cast<float>(probability);
    require(narrowed >= 0.0f && narrowed <= 1.0f, message);
    return Param{top_n, narrowed};
  }
  static std::int64_t reference(const float* x, std::int64_t n, Param p, float t, std::uint64_t seed) {
    return sample_xtc_reference(x, n, p.top_n, p.probability, t, seed);
  }
  static Tokens batched_reference(const float* x, std::int64_t size, int rows, int n, Param p, float t,
                                  const std::int64_t* seeds, std::int64_t count) {
    return sample_xtc_batched_reference(x, size, rows, n, p.top_n, p.probability, t, seeds, count);
  }
  static std::int64_t launch(const float* x, int n, Param p, float t, std::uint64_t seed, cudaStream_t s) {
    return launch_sample_xtc(x, n, p.top_n, p.probability, t, seed, s);
  }
  static void launch_batched(const float* x, int rows, int n, Param p, float t, const std::uint64_t* seeds,
                             std::int64_t count, std::int64_t* tokens, cudaStream_t s) {
    launch_sample_xtc_batched(x, rows, n, p.top_n, p.probability, t, seeds, count, tokens, s);
  }
};

// ---- the six flavours; `param()` checks and narrows the sampler's parameter(s) ----

template <class S, class ParamFn>
std::int64_t cpu_single(const FloatArray& logits, ParamFn&& param, double t, std::uint64_t seed) {
  require(logits.ndim() == 1, "logits must be 1-D");
  require_logits(logits.size());
  const auto p = param();
  const float tf = checked_temperature(t);
  py::gil_scoped_release release;
  return S::reference(logits.data(), logits.size(), p, tf, seed);
}

template <class S, class ParamFn>
std::int64_t staged_single(const FloatArray& logits, ParamFn&& param, double t, std::uint64_t seed) {
  const auto p = param();
  const float tf = checked_temperature(t);
  require(logits.ndim() == 1, "logits must be 1-D");
  require_logits(logits.size());
  check_row_fits_int(logits);
  return staged_logits(logits, S::staged_label, [&](const float* x) {
    return S::launch(x, static_cast<int>(logits.size()), p, tf, seed, cudaStream_t{});
  });
}

template <class S, class ParamFn>
std::int64_t launch_single(const DeviceAddress& x, int n, ParamFn&& param, double t, std::uint64_t seed,
                           std::uint64_t stream) {
  require_logits(n);
  const auto p = param();
  const float tf = checked_temperature(t);
  const auto* logits = device_ptr<const float>(x);
  require_address(logits, "logits");
  py::gil_scoped_release release;
  return S::launch(logits, n, p, tf, seed, as_stream(stream));
}

template <class S, class ParamFn>
py::array_t<std::int64_t> cpu_batched(const FloatArray& logits, int rows, int n, ParamFn&& param, double t,
                                      const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const auto p = param();
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  Tokens tokens;
  {
    py::gil_scoped_release release;
    tokens = S::batched_reference(logits.data(), logits.size(), rows, n, p, tf, seeds.data(), seeds.size());
  }
  return token_array(tokens);
}

template <class S, class ParamFn>
py::array_t<std::int64_t> staged_batched(const FloatArray& logits, int rows, int n, ParamFn&& param, double t,
                                         const Int64Array& seeds) {
  check_logits_matrix(logits, rows, n);
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  if (rows == 0) return token_array({});
  const auto p = param();  // the driver's check, made before staging
  return token_array(staged_logits(logits, S::batched_label, [&](const float* x) {
    Tokens tokens(static_cast<std::size_t>(rows));
    S::launch_batched(x, rows, n, p, tf, seed_bits(seeds), seeds.size(), tokens.data(), cudaStream_t{});
    return tokens;
  }));
}

template <class S, class ParamFn>
py::array_t<std::int64_t> launch_batched(const DeviceAddress& x, int rows, int n, ParamFn&& param, double t,
                                         const Int64Array& seeds, std::uint64_t stream) {
  require(rows >= 0, "rows must be >= 0");
  require_logits(n);
  const auto p = param();
  const float tf = checked_temperature(t);
  check_seeds(seeds, rows);
  const auto* logits = device_ptr<const float>(x);
  if (rows > 0) require_address(logits, "logits");
  Tokens tokens(static_cast<std::size_t>(rows));
  {
    py::gil_scoped_release release;
    S::launch_batched(logits, rows, n, p, tf, seed_bits(seeds), seeds.size(), tokens.data(), as_stream(stream));
  }
  return token_array(tokens);
}

// The six functions of a sampler with one float parameter named `name`.
template <class S>
void register_one_param(py::module_& m, const std::string& base, const char* name) {
  m.def((base + "_cpu").c_str(),
        [](const FloatArray& logits, double v, double t, std::uint64_t seed) {
          return cpu_single<S>(logits, [&] { return S::param(v); }, t, seed);
        },
        py::arg("logits"), py::arg(name), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def(base.c_str(),
        [](const FloatArray& logits, double v, double t, std::uint64_t seed) {
          return staged_single<S>(logits, [&] { return S::param(v); }, t, seed);
        },
        py::arg("logits"), py::arg(name), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def((base + "_launch").c_str(),
        [](const DeviceAddress& x, int n, double v, double t, std::uint64_t seed, std::uint64_t stream) {
          return launch_single<S>(x, n, [&] { return S::param(v); }, t, seed, stream);
        },
        py::arg("x"), py::arg("n"), py::arg(name), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def((base + "_batched_cpu").c_str(),
        [](const FloatArray& logits, int rows, int n, double v, double t, const Int64Array& seeds) {
          return cpu_batched<S>(logits, rows, n, [&] { return S::param(v); }, t, seeds);
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg(name), py::arg("t") = 1.0, py::arg("seeds"));
  m.def((base + "_batched").c_str(),
        [](const FloatArray& logits, int rows, int n, double v, double t, const Int64Array& seeds) {
          return staged_batched<S>(logits, rows, n, [&] { return S::param(v); }, t, seeds);
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg(name), py::arg("t") = 1.0, py::arg("seeds"));
  m.def((base + "_batched_launch").c_str(),
        [](const DeviceAddress& x, int rows, int n, double v, double t, const Int64Array& seeds, std::uint64_t stream) {
          return launch_batched<S>(x, rows, n, [&] { return S::param(v); }, t, seeds, stream);
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg(name), py::arg("t") = 1.0, py::arg("seeds"),
        py::arg("stream") = 0);
}

void register_xtc(py::module_& m) {
  m.def("sample_xtc_cpu",
        [](const FloatArray& logits, std::int64_t top_n, double probability, double t, std::uint64_t seed) {
          return cpu_single<Xtc>(logits, [&] { return Xtc::param(top_n, probability); }, t, seed);
        },
        py::arg("logits"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_xtc",
        [](const FloatArray& logits, std::int64_t top_n, double probability, double t, std::uint64_t seed) {
          return staged_single<Xtc>(logits, [&] { return Xtc::param(top_n, probability); }, t, seed);
        },
        py::arg("logits"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_xtc_launch",
        [](const DeviceAddress& x, int n, std::int64_t top_n, double probability, double t, std::uint64_t seed,
           std::uint64_t stream) {
          return launch_single<Xtc>(x, n, [&] { return Xtc::param(top_n, probability); }, t, seed, stream);
        },
        py::arg("x"), py::arg("n"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0,
        py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_xtc_batched_cpu",
        [](const FloatArray& logits, int rows, int n, std::int64_t top_n, double probability, double t,
           const Int64Array& seeds) {
          return cpu_batched<Xtc>(logits, rows, n, [&] { return Xtc::param(top_n, probability); }, t, seeds);
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_n"), py::arg("probability"),
        py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_xtc_batched",
        [](const FloatArray& logits, int rows, int n, std::int64_t top_n, double probability, double t,
           const Int64Array& seeds) {
          return staged_batched<Xtc>(logits, rows, n, [&] { return Xtc::param(top_n, probability); }, t, seeds);
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_n"), py::arg("probability"),
        py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_xtc_batched_launch",
        [](const DeviceAddress& x, int rows, int n, std::int64_t top_n, double probability, double t,
           const Int64Array& seeds, std::uint64_t stream) {
          return launch_batched<Xtc>(x, rows, n, [&] { return Xtc::param(top_n, probability); }, t, seeds, stream);
        },
        py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_n"), py::arg("probability"),
        py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
}

}  // namespace

void register_mass_samplers(py::module_& m) {
  register_one_param<MinP>(m, "sample_minp", "min_p");
  register_one_param<TopA>(m, "sample_topa", "top_a");
  register_one_param<NSigma>(m, "sample_nsigma", "nsigma");
  register_xtc(m);
}

}  // namespace kestrune
