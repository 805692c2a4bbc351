#include "kernels/qgemm/qgemm_cpu.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "kernels/qgemm/qgemm_reference.h"
#include "runtime/host_pool.h"

namespace kestrune::cpu_gemm {

namespace {

constexpr Isa kAll[] = {Isa::Scalar, Isa::Avx2, Isa::Avx512Vnni};

bool processor_has(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  switch (isa) {
    case Isa::Scalar: return true;
    case Isa::Avx2: return __builtin_cpu_supports("avx2");
    case Isa::Avx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  }
  return false;
#else
  return isa == Isa::Scalar;
#endif
}

Isa best_supported() {
  Isa best = Isa::Scalar;
  for (Isa isa : kAll)
    if (processor_has(isa)) best = isa;
  return best;
}

// The environment may only lower the choice: an unknown or unsupported name leaves the best.
Isa initial_isa() {
  const Isa best = best_supported();
  if (const char* env = std::getenv("KESTRUNE_CPU_GEMM")) {
    const auto wanted = isa_from_name(env);
    if (wanted && processor_has(*wanted)) return *wanted;
  }
  return best;
}

std::atomic<int>& active() {
  static std::atomic<int> isa{static_cast<int>(initial_isa())};
  return isa;
}

BlockKernel kernel_of(Isa isa) {
  switch (isa) {
    case Isa::Avx2: return avx2_block;
    case Isa::Avx512Vnni: return avx512_vnni_block;
    case Isa::Scalar: break;
  }
  return scalar_block;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

Plan plan(int m, int n, int k, int threads) {
  const std::int64_t macs = std::int64_t{m} * n * k;
  if (threads <= 1 || macs < Policy::parallel_min_macs || m == 0 || n == 0)
    return Plan{std::max(m, 1), std::max(n, 1), m > 0 ? 1 : 0, n > 0 ? 1 : 0};
  const int row_block = std::min(m, Policy::row_block);
  const std::int64_t row_blocks = ceil_div(m, row_block);
  // Enough column blocks for every thread to get several tasks, each at least one aligned tile.
  const std::int64_t wanted = ceil_div(std::int64_t{threads} * Policy::tasks_per_thread, row_blocks);
  std::int64_t col_block = ceil_div(ceil_div(n, wanted), Policy::col_align) * Policy::col_align;
  col_block = std::min<std::int64_t>(col_block, n);
  return Plan{row_block, static_cast<int>(col_block), row_blocks, ceil_div(n, col_block)};
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Avx2: return "avx2";
    case Isa::Avx512Vnni: return "avx512_vnni";
    case Isa::Scalar: break;
  }
  return "scalar";
}

std::optional<Isa> isa_from_name(const std::string& name) {
  for (Isa isa : kAll)
    if (name == isa_name(isa)) return isa;
  return std::nullopt;
}

bool isa_supported(Isa isa) { return processor_has(isa); }

std::vector<Isa> supported_isas() {
  std::vector<Isa> out;
  for (Isa isa : kAll)
    if (processor_has(isa)) out.push_back(isa);
  return out;
}

Isa active_isa() { return static_cast<Isa>(active().load(std::memory_order_relaxed)); }

void force_isa(Isa isa) {
  if (!processor_has(isa)) throw std::invalid_argument(std::string("this processor lacks ") + isa_name(isa));
  active().store(static_cast<int>(isa), std::memory_order_relaxed);
}

void run(const Problem& p) {
  if (p.m <= 0 || p.n <= 0) return;
  const BlockKernel kernel = kernel_of(active_isa());
  const Plan pl = plan(p.m, p.n, p.k, host_threads());
  host_parallel_for(pl.tasks(), [&](std::int64_t task) {
    const std::int64_t rb = task % pl.row_blocks, cb = task / pl.row_blocks;
    const int row0 = static_cast<int>(rb * pl.row_block), col0 = static_cast<int>(cb * pl.col_block);
    kernel(p, Block{row0, std::min(p.m, row0 + pl.row_block), col0, std::min(p.n, col0 + pl.col_block)});
  });
}

}  // namespace kestrune::cpu_gemm

namespace kestrune {

void qgemm_reference(const std::int8_t* a, const std::int8_t* b, const float* sb, float* y, int m, int n, int k,
                     float scale) {
  cpu_gemm::run(cpu_gemm::Problem{a, b, sb, y, m, n, k, scale});
}

}  // namespace kestrune
