"""Modelled A100 figures of the int8 GEMM: % of the 624 TOPS int8 tensor-core peak at 4096^3 and
% of the 1555 GB/s DRAM bandwidth for decode-batch shapes (m = 8, 32, 64; n = k = 4096), for the
kernels before (the wmma pipeline, the GEMV) and after (the m16n8k32 core).

    python bench/int8_model.py --before OLD.cubin ... --after NEW.cubin ...   # re-read the machine code
    python bench/int8_model.py --add qgemm_rows.cubin                         # add kernels to the counts
    python bench/int8_model.py                                                # model from the stored counts

The machine-code step reads each kernel's sm_80 SASS (tools/hot_loops.py's parser) and stores, in
bench/results/int8_gemm_sass.json, its registers and its K loop: a backward-branch region that
holds IMMA and 16-byte asynchronous copies, counted statically (every instruction of
one K tile once, inner loops once: the copy loops of the old kernel run once per K tile), with its
IMMA (k = 16 or 32), ldmatrix and copy instructions; the region chosen is the smallest that holds
both IMMA and 16-byte copies (the K loop of the aligned path, not the tile loop around it).

The model (A100: 108 SMs, 4 tensor cores and 4 schedulers per SM, 1.41 GHz), per launch:
- tensor: an m16n8k16 s8 IMMA takes 4 tensor-core cycles, m16n8k32 8 (1024 int8 ops per cycle);
- issue: the K loop's instructions, one per scheduler per cycle;
- shared memory: 128 bytes (one wavefront) per cycle per SM: the ldmatrix bytes plus the stage
  fill per K tile (conflict-free by the swizzle; the old kernel's wmma loads counted the same way)
  plus, before, the int32 result tile written and read back;
- every SM runs ceil(blocks / 108) blocks one after another (waves, imbalance), each the largest of
  the three per-block costs above;
- L2: operand bytes re-read per tile (A per tile column, B per tile row) + outputs + split partials
  twice, at 4000 GB/s; DRAM: operands once + outputs + split partials once, at 1555 GB/s;
- latency (Little's law): each resident block keeps (stages - 1) stages in flight; DRAM bytes
  cannot arrive faster than bytes in flight / 600 ns;
- 2 us of launch overhead per launch; time = overhead + the largest bound.
The skinny shapes use the pure plan of the launcher (qgemm_mma_plan.h, mirrored in `plan` below
and checked against `_kestrune._testing.qgemm_plan` when the emulated module is importable).

qgemm_rows (the demo's projections) takes the warp-per-column kernel up to 4 rows, and past that
until the core's blocks times that kernel's weight passes reach half the SMs, and the core then
(qgemm_rows_plan.h, mirrored in `rows_route`). The warp-per-column kernel is modelled
from its own K loop (4 weight words per lane per iteration, with the 4 rows' activation words):
ceil(m / 4) passes over the weights, each of n * k / 512 warp-iterations issued on the SMs its
n / 8 blocks occupy; the weights come from DRAM once when they fit in half the 40 MB L2, per pass
otherwise; every pass re-reads them through L2, and each block its 4 activation rows; the loads of
one iteration are in flight per resident warp. Optimistic for that kernel (no reduction or
epilogue cost), so the gain of the core is understated. The core's K loop is the same for every
epilogue: its TensorScale instance's counts are used.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import pathlib
import subprocess
import sys

import traffic_model as tm

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = pathlib.Path(__file__).resolve().parent / "results"
SASS_JSON = RESULTS / "int8_gemm_sass.json"
PEAK_OPS = 624e12
TENSOR_CORES = 4
SCHEDULERS = tm.ISSUE_PER_SM_PER_CLOCK
SMEM_BYTES_PER_CLOCK = 128
SMEM_PER_SM = 164 * 1024
THREADS_PER_SM = 2048
L2_LATENCY_S = 300e-9


# ---- the kernels -----------------------------------------------------------------------------------

@dataclasses.dataclass
class Kernel:
    label: str
    sass_name: str      # substring of the demangled kernel name
    rows: int
    cols: int
    bk: int             # bytes of k per K tile
    threads: int
    stages: int
    shared_bytes: int
    splits_ok: bool = False
    result_tile_bytes: int = 0  # int32 tile through shared memory (before)

    @property
    def warps(self):
        return self.threads // 32

    @property
    def stage_bytes(self):
        return (self.rows + self.cols) * self.bk


BEFORE = [
    Kernel("wmma 64x64x64", "qgemm_pipe_kernel<64, 64, 64, 2, 1, 256, false>", 64, 64, 64, 256, 2, 32768,
           result_tile_bytes=64 * 64 * 4),
    Kernel("wmma 64x64x128", "qgemm_pipe_kernel<64, 64, 128, 2, 1, 256, false>", 64, 64, 128, 256, 2, 49152,
           result_tile_bytes=64 * 64 * 4),
    Kernel("wmma 128x128x64", "qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, false>", 128, 128, 64, 512, 2, 98304,
           result_tile_bytes=128 * 128 * 4),
]
AFTER = [
    Kernel("mma 128x128 (0)", "int8_mma_kernel<0, kestrune::qgemm::TensorScaleStore>", 128, 128, 64, 128, 4, 65536),
    Kernel("mma 64x64 (1)", "int8_mma_kernel<1, kestrune::qgemm::TensorScaleStore>", 64, 64, 64, 128, 4, 32768, True),
    Kernel("mma 32x128 (2)", "int8_mma_kernel<2, kestrune::qgemm::TensorScaleStore>", 32, 128, 64, 128, 4, 40960, True),
    Kernel("mma 16x128 (3)", "int8_mma_kernel<3, kestrune::qgemm::TensorScaleStore>", 16, 128, 64, 128, 4, 36864, True),
]


# ---- reading the machine code ---------------------------------------------------------------------

def extract(cubins: list[str]) -> dict:
    sys.path.insert(0, str(ROOT / "tools"))
    import hot_loops as hl  # noqa: E402

    out = {}
    for path in cubins:
        regs = hl.registers(path)
        for mangled, instrs in hl.parse_sass(hl.disassemble(path)).items():
            name = hl.demangle([mangled])[0]
            code = hl.main_code(instrs)
            regions = sorted({(ins.target(), ins.address) for ins in code
                              if ins.target() is not None and ins.target() <= ins.address})
            best = None
            for start, end in regions:
                body = [ins for ins in code if start <= ins.address <= end]
                ops = [ins._words()[0] for ins in body]  # with modifiers: IMMA.16832, LDGSTS.E.BYPASS.128
                imma = [o for o in ops if o.startswith("IMMA")]
                copies = sum(o.startswith("LDGSTS") and "128" in o for o in ops)
                if not imma or not copies:
                    continue
                if best is None or len(body) < best["instructions"]:  # the innermost such region
                    best = {"instructions": len(body), "imma": len(imma), "imma_k": 32 if "16832" in imma[0] else 16,
                            "ldmatrix": sum(o.startswith("LDSM") for o in ops), "async_copies_16": copies}
            gemv = None
            if "qgemv" in name or "qgemm_rows_kernel" in name:
                loops = hl.find_loops(instrs)
                main = max(loops, key=lambda l: l.global_load_bytes)
                gemv = {"instructions": main.body_count, "global_load_bytes": main.global_load_bytes}
            if best or gemv:
                out[name] = {"registers": regs.get(mangled, regs.get(name)), "k_loop": best, "gemv_loop": gemv}
    return out


def find(sass: dict, fragment: str) -> dict:
    hits = [v for k, v in sass.items() if fragment in k]
    if not hits:
        raise KeyError(f"no kernel named like {fragment!r} in {SASS_JSON.name}")
    return hits[0]


# ptxas -v of the four instances of each configuration (nvcc -O3 -arch=sm_80, one file at a time).
RESOURCES = """ptxas (sm_80) for the epilogue instances of each configuration (four; six in (1)-(3), whose
row-by-channel epilogue also has a column-part routing instance): (0) 254 registers, 2 blocks =
8 warps per SM; (1) 128-138 registers, (2) 136-138, (3) 110; no stack frame and no spill in any
instance (the part routing spilled 4 bytes in (0), which therefore has none). Before: 127-128 registers, no spill; its 128 x 128 tile ran 1 block (16
warps) per SM."""


# ---- the model ------------------------------------------------------------------------------------

def blocks_per_sm(k: Kernel, registers: int) -> int:
    by_regs = tm.blocks_per_sm_by_registers(registers, k.threads)
    return max(1, min(by_regs, SMEM_PER_SM // k.shared_bytes, THREADS_PER_SM // k.threads))


@dataclasses.dataclass
class Plan:
    splits: int
    tiles_per_split: int


def plan(config: int, m: int, n: int, kdim: int, sms: int = tm.SMS) -> Plan:
    """qgemm_mma_plan.h's plan_mma (aligned operands)."""
    c = AFTER[config]
    tiles = -(-m // c.rows) * -(-n // c.cols)
    k_tiles = -(-kdim // 64)
    if not c.splits_ok or tiles >= sms or k_tiles < 8:
        return Plan(1, k_tiles)
    want = min(-(-sms // tiles), k_tiles // 4, 16, kdim // (128 * min(m, c.rows)))
    if want < 2:
        return Plan(1, k_tiles)
    per = -(-k_tiles // want)
    splits = -(-k_tiles // per)
    return Plan(splits, per) if splits >= 2 else Plan(1, k_tiles)


def default_config(m: int, n: int, sms: int = tm.SMS) -> int:
    if m <= 16:
        return 3
    if m <= 32:
        return 2
    return 0 if -(-m // 128) * -(-n // 128) >= sms else 1


@dataclasses.dataclass
class Result:
    kernel: str
    seconds: float
    bounds: dict
    blocks: int
    splits: int
    resident: int

    @property
    def limiter(self):
        return max(self.bounds, key=self.bounds.get)


def model_gemm(k: Kernel, sass: dict, m: int, n: int, kdim: int, p: Plan | None = None) -> Result:
    loop = sass["k_loop"]
    p = p or Plan(1, -(-kdim // k.bk))
    tiles_m, tiles_n = -(-m // k.rows), -(-n // k.cols)
    tiles = tiles_m * tiles_n
    blocks = tiles * p.splits
    resident = blocks_per_sm(k, sass["registers"])
    per_sm = -(-blocks // tm.SMS)
    k_tiles = p.tiles_per_split
    imma_cycles = 8 if loop["imma_k"] == 32 else 4
    tensor = k_tiles * k.warps * loop["imma"] * imma_cycles / TENSOR_CORES
    issue = k_tiles * k.warps * loop["instructions"] / SCHEDULERS
    ldsm_bytes = loop["ldmatrix"] * 512 if loop["ldmatrix"] else 0
    smem = (k_tiles * (k.warps * ldsm_bytes + k.stage_bytes) + 2 * k.result_tile_bytes) / SMEM_BYTES_PER_CLOCK
    compute = per_sm * max(tensor, issue, smem) / tm.CLOCK_HZ
    rows_used = min(m, k.rows)
    partials = 4 * tiles * p.splits * rows_used * k.cols if p.splits > 1 else 0
    out_bytes = 4 * m * n
    dram = m * kdim + n * kdim + out_bytes + partials
    l2 = m * kdim * tiles_n + n * kdim * tiles_m + out_bytes + 2 * partials
    in_flight = min(blocks, tm.SMS * resident) * (k.stages - 1) * k.stage_bytes
    latency = max(dram * tm.DRAM_LATENCY_S, l2 * L2_LATENCY_S) / in_flight
    bounds = {"tensor/issue/shared": compute, "DRAM": dram / tm.DRAM_BYTES_PER_S, "L2": l2 / tm.L2_BYTES_PER_S,
              "latency": latency}
    return Result(k.label, tm.LAUNCH_OVERHEAD_S + max(bounds.values()), bounds, blocks, p.splits, resident)


def model_gemv(sass: dict, n: int, kdim: int) -> Result:
    loop = sass["gemv_loop"]
    blocks = -(-n // 8)
    dram = n * kdim + kdim + 4 * n
    weight_bytes_per_iter = loop["global_load_bytes"] * 32 / 2  # half the loads are the weight row
    iters = n * kdim / weight_bytes_per_iter
    issue = iters * loop["instructions"] / (tm.SMS * SCHEDULERS * tm.CLOCK_HZ)
    resident_warps = min(THREADS_PER_SM // 256, tm.REGISTERS_PER_SM // (256 * max(sass["registers"], 1))) * 8
    in_flight = tm.SMS * resident_warps * weight_bytes_per_iter
    bounds = {"tensor/issue/shared": issue, "DRAM": dram / tm.DRAM_BYTES_PER_S, "L2": 2 * dram / tm.L2_BYTES_PER_S,
              "latency": dram * tm.DRAM_LATENCY_S / in_flight}
    return Result("GEMV (warp per column)", tm.LAUNCH_OVERHEAD_S + max(bounds.values()), bounds, blocks, 1, 0)


L2_BYTES = 40 * 1024 * 1024
ROWS_TILE = 4          # activation rows per weight pass of the warp-per-column kernel
CORE_SM_DIVISOR = 2    # qgemm_rows_plan.h: core once blocks x passes >= SMs / 2


def model_rows_gemv(sass: dict, m: int, n: int, kdim: int) -> Result:
    loop = sass["gemv_loop"]
    passes = -(-m // ROWS_TILE)
    blocks = -(-n // 8)
    active_sms = min(blocks, tm.SMS)
    weight_bytes_per_iter = 32 * loop["global_load_bytes"] // (1 + ROWS_TILE)  # per warp: weights, then 4 rows
    iters = passes * n * kdim / weight_bytes_per_iter
    issue = iters * loop["instructions"] / (active_sms * SCHEDULERS * tm.CLOCK_HZ)
    out_bytes = 4 * m * n
    weights_from_dram = 1 if n * kdim <= L2_BYTES // 2 else passes
    dram = weights_from_dram * n * kdim + m * kdim + out_bytes
    l2 = passes * (n * kdim + blocks * ROWS_TILE * kdim) + out_bytes
    resident_warps = min(THREADS_PER_SM // 256, tm.REGISTERS_PER_SM // (256 * max(sass["registers"], 1))) * 8
    in_flight = min(blocks * 8, tm.SMS * resident_warps) * 32 * loop["global_load_bytes"]
    bounds = {"tensor/issue/shared": issue, "DRAM": dram / tm.DRAM_BYTES_PER_S, "L2": l2 / tm.L2_BYTES_PER_S,
              "latency": max(dram * tm.DRAM_LATENCY_S, l2 * L2_LATENCY_S) / in_flight}
    return Result(f"warp per column, {passes} pass(es)", tm.LAUNCH_OVERHEAD_S + max(bounds.values()), bounds,
                  blocks, 1, 0)


def rows_route(m: int, n: int, kdim: int, parts: int = 1) -> tuple[str, int, Plan | None]:
    """qgemm_rows_plan.h: (path, core configuration, core plan)."""
    passes = -(-m // ROWS_TILE)
    if passes < 2:
        return "gemv", -1, None
    c = default_config(m, n)
    if parts > 1 and c == 0:  # the large tile routes no column parts
        c = 1
    p = plan(c, m, n, kdim)
    blocks = -(-m // AFTER[c].rows) * -(-n // AFTER[c].cols) * p.splits
    if blocks * passes < tm.SMS // CORE_SM_DIVISOR:
        return "gemv", -1, None
    return "core", c, p


# SmolLM2-135M (the demo): dim 576, hidden 1536, 9 query and 3 kv heads of 64; per layer the
# fused q/k/v (3 parts), the output projection (+ residual), the fused gate/up (2 parts) and down.
DEMO_GEMMS = (("q/k/v", 960, 576, 3), ("out", 576, 576, 1), ("gate/up", 3072, 576, 2), ("down", 576, 1536, 1))
DEMO_LAYERS = 30


def check_rows_route_against_module():
    try:
        import _kestrune as ks
        t = ks._testing
    except (ImportError, AttributeError):
        return "not checked (no emulated module importable)"
    for m in (1, 4, 5, 8, 16, 32, 33, 64, 128, 512, 1024, 2048):
        for _, n, kdim, parts in DEMO_GEMMS + (("", 4096, 4096, 1),):
            path, c, p = rows_route(m, n, kdim, parts)
            got = t.qgemm_rows_route(m, n, kdim, True, parts, tm.SMS)
            assert got == (path, c, p.splits if p else 0), (m, n, kdim, parts, got)
    return "checked against _kestrune._testing.qgemm_rows_route"


def rows_report(sass: dict) -> list[str]:
    rows_kernel = find(sass, "qgemm_rows_kernel<true")
    lines = ["", "## qgemm_rows on the demo's prompt pass (SmolLM2-135M, per layer; A100 model)", "",
             f"Route mirror: {check_rows_route_against_module()}. Before: every m on the warp-per-column kernel "
             f"({rows_kernel['registers']} registers, K loop {rows_kernel['gemv_loop']['instructions']} instructions "
             "per 4 weight words per lane); after: the route.", "",
             "| tokens | GEMM (n x k, parts) | before: kernel | before | after: kernel | splits | after | limiter | speed-up |",
             "|---:|---|---|---:|---|---:|---:|---|---:|"]
    for m in (8, 16, 32, 128, 512, 2048):
        total_before = total_after = 0.0
        for label, n, kdim, parts in DEMO_GEMMS:
            before = model_rows_gemv(rows_kernel, m, n, kdim)
            path, c, p = rows_route(m, n, kdim, parts)
            after = before if path == "gemv" else model_gemm(AFTER[c], find(sass, AFTER[c].sass_name), m, n, kdim, p)
            total_before += before.seconds
            total_after += after.seconds
            lines.append(f"| {m} | {label} ({n} x {kdim}, {parts}) | {before.kernel} | {before.seconds * 1e6:.1f} us | "
                         f"{after.kernel} | {after.splits} | {after.seconds * 1e6:.1f} us | {after.limiter} | "
                         f"{before.seconds / after.seconds:.1f}x |")
        lines.append(f"| {m} | **layer (4 GEMMs)**; x {DEMO_LAYERS} layers | | {total_before * 1e6:.1f} us; "
                     f"{total_before * DEMO_LAYERS * 1e3:.2f} ms | | | {total_after * 1e6:.1f} us; "
                     f"{total_after * DEMO_LAYERS * 1e3:.2f} ms | | **{total_before / total_after:.1f}x** |")
    return lines


def check_plan_against_module():
    try:
        import _kestrune as ks
        t = ks._testing
    except (ImportError, AttributeError):
        return "not checked (no emulated module importable)"
    for m in (2, 8, 16, 32, 40, 64, 200, 4096):
        for n, kdim in ((4096, 4096), (1024, 16384), (11008, 4096)):
            c = default_config(m, n)
            assert t.qgemm_default_config(m, n, tm.SMS) == c, (m, n)
            got = t.qgemm_plan(c, m, n, kdim, tm.SMS)
            p = plan(c, m, n, kdim)
            assert (got[4], got[5]) == (p.splits, p.tiles_per_split), (m, n, kdim, got, p)
    return "checked against _kestrune._testing.qgemm_plan"


def report(sass: dict) -> str:
    lines = ["# Int8 GEMM on the A100 model: before and after", "",
             "Generated by `bench/int8_model.py` from `bench/results/int8_gemm_sass.json` (the sm_80 machine code of "
             "the kernels, read by the same script with `--before/--after`). Model and constants: the script's "
             f"docstring. Plan mirror: {check_plan_against_module()}.", ""]
    lines += ["## Machine code (sm_80)", "",
              "| kernel | registers | blocks/SM | warps/SM | K-loop instructions | IMMA per K tile | instructions per IMMA | per k=32 IMMA-equivalent |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for k in BEFORE + AFTER:
        s = find(sass, k.sass_name)
        loop = s["k_loop"]
        res = blocks_per_sm(k, s["registers"])
        per = loop["instructions"] / loop["imma"]
        per32 = per * (2 if loop["imma_k"] == 16 else 1)
        lines.append(f"| {k.label} | {s['registers']} | {res} | {res * k.warps} | {loop['instructions']} | "
                     f"{loop['imma']} (k={loop['imma_k']}) | {per:.2f} | {per32:.2f} |")
    lines += ["", RESOURCES, "", "## 4096^3 (% of 624 TOPS)", "",
              "| kernel | blocks | modelled time | tensor/issue/shared | L2 | DRAM | latency | limiter | % of peak |",
              "|---|---:|---:|---:|---:|---:|---:|---|---:|"]
    ideal = 2 * 4096 ** 3 / PEAK_OPS
    best = {}
    for tag, kernels in (("before", BEFORE), ("after", AFTER[:2])):
        for k in kernels:
            r = model_gemm(k, find(sass, k.sass_name), 4096, 4096, 4096)
            pct = ideal / r.seconds
            best[tag] = max(best.get(tag, 0), pct)
            b = r.bounds
            lines.append(f"| {tag}: {k.label} | {r.blocks} | {r.seconds * 1e3:.3f} ms | {b['tensor/issue/shared'] * 1e3:.3f} | "
                         f"{b['L2'] * 1e3:.3f} | {b['DRAM'] * 1e3:.3f} | {b['latency'] * 1e3:.3f} | {r.limiter} | {pct:.0%} |")
    lines += ["", f"Best (the tuner's pick in the model): before {best['before']:.0%}, after {best['after']:.0%} of peak.",
              "", "## Decode batches, n = k = 4096 (% of 1555 GB/s: operands read once and the output written once)", "",
              "| m | kernel | splits | blocks | modelled time | compute | L2 | DRAM | latency | limiter | % of DRAM |",
              "|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---:|"]
    gemv = find(sass, "qgemv_kernel<false>")
    r = model_gemv(gemv, 4096, 4096)
    minimal = (4096 * 4096 + 4096 + 4 * 4096) / tm.DRAM_BYTES_PER_S
    b = r.bounds
    lines.append(f"| 1 | before = after: {r.kernel} | 1 | {r.blocks} | {r.seconds * 1e6:.1f} us | {b['tensor/issue/shared'] * 1e6:.1f} | "
                 f"{b['L2'] * 1e6:.1f} | {b['DRAM'] * 1e6:.1f} | {b['latency'] * 1e6:.1f} | {r.limiter} | {minimal / r.seconds:.0%} |")
    for m in (8, 32, 64):
        minimal = (m * 4096 + 4096 * 4096 + 4 * m * 4096) / tm.DRAM_BYTES_PER_S
        before = min((model_gemm(k, find(sass, k.sass_name), m, 4096, 4096) for k in BEFORE), key=lambda r: r.seconds)
        c = default_config(m, 4096)
        after = model_gemm(AFTER[c], find(sass, AFTER[c].sass_name), m, 4096, 4096, plan(c, m, 4096, 4096))
        for tag, r in (("before", before), ("after", after)):
            b = r.bounds
            lines.append(f"| {m} | {tag}: {r.kernel} | {r.splits} | {r.blocks} | {r.seconds * 1e6:.1f} us | "
                         f"{b['tensor/issue/shared'] * 1e6:.1f} | {b['L2'] * 1e6:.1f} | {b['DRAM'] * 1e6:.1f} | "
                         f"{b['latency'] * 1e6:.1f} | {r.limiter} | {minimal / r.seconds:.0%} |")
    lines += rows_report(sass)
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", nargs="*", default=[], help="cubins of the kernels before")
    parser.add_argument("--after", nargs="*", default=[], help="cubins of the kernels after")
    parser.add_argument("--add", nargs="*", default=[], help="cubins whose kernels join the stored counts")
    parser.add_argument("--out", default=str(RESULTS / "int8_gemm_model.md"))
    args = parser.parse_args()
    if args.before or args.after:
        SASS_JSON.write_text(json.dumps(extract(args.before + args.after), indent=1) + "\n")
    if args.add:
        stored = json.loads(SASS_JSON.read_text())
        stored.update(extract(args.add))
        SASS_JSON.write_text(json.dumps(stored, indent=1) + "\n")
    sass = json.loads(SASS_JSON.read_text())
    text = report(sass)
    pathlib.Path(args.out).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
