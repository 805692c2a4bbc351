"""Modelled A100 time of decode attention at D = 128, bf16: the kernels before the row layouts, the
row-layout (scalar) kernels, and the tensor-core kernels that pack the group into MMA rows, with the
three-bound model of bench/traffic_model.py (memory, issue, latency).

    python bench/decode_model.py     # writes bench/results/decode_model.md

Inputs: the static hot-loop instruction counts and registers that tools/hot_loops.py reads from the
sm_80 machine code (bench/results/hot_loops_before.json: the kernels before, at commit 8ad8786;
bench/results/hot_loops.json: the row layouts; the tensor-core kernels from hot_loops.json once a
full build has profiled them, else bench/results/hot_loops_decode_mma.json, profiled from
decode_mma_{bf16,f16}.cu compiled alone for sm_80) and the launchers' plans (split count, row
layout, heads per pass, MMA warps and ring), mirrored here from decode_plan.h.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib

import traffic_model as tm

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
DIM, ELEMENT, THREADS, WARPS = 128, 2, 256, 8
HKV = 4  # kv heads of every case: G = 7 is 28 query heads over 4, as in the goal
GROUPS = (1, 3, 4, 7, 8)
SHAPES = ((1, 32768), (32, 4096))  # (batch, cache rows)

# The tensor-core kernels (DecodeMmaPolicy): 16 heads per M tile, tiles of 16 keys, a two-stage
# ring per warp (one tile in flight while one is computed), warps by the ring budget.
MMA_HEADS, MMA_KEYS, MMA_STAGES, MMA_ROW_PAD, MMA_RING_BYTES = 16, 16, 2, 8, 36 * 1024
# A100 shared memory per SM for blocks, and what the system reserves per block.
SHARED_PER_SM, SHARED_RESERVED_PER_BLOCK = 164 * 1024, 1024


def mma_warps(dim=DIM):
    per_warp = MMA_STAGES * MMA_KEYS * (dim + MMA_ROW_PAD) * ELEMENT * 2
    return max(1, min(4, MMA_RING_BYTES // per_warp))


def mma_shared_bytes(dim=DIM):
    """The block's static shared memory: the query tile and the K and V rings (the merge area reuses them)."""
    stride = dim + MMA_ROW_PAD
    return (MMA_HEADS * stride + 2 * mma_warps(dim) * MMA_STAGES * MMA_KEYS * stride) * ELEMENT


def blocks_per_sm(registers, threads, shared_bytes=0):
    by_shared = SHARED_PER_SM // (shared_bytes + SHARED_RESERVED_PER_BLOCK) if shared_bytes else 32
    return min(tm.blocks_per_sm_by_registers(registers, threads), by_shared)


def split_count(batch, hkv, rows, sms=tm.SMS):
    if rows < 512:
        return 1
    target = max(4 * sms // max(batch * hkv, 1), 1)
    if target <= 1:
        return 1
    chunk = max(256, -(-rows // target))
    return min(32, -(-rows // chunk))


def load_json(name):
    return json.loads((RESULTS / name).read_text())


def kernel(entries, name):
    return next(e for e in entries if e["name"] == name)


def before_row_loop(entries, name):
    """The row loop of an old kernel for dim <= 128: the smallest of its four row loops (one per
    vector count), i.e. the loop with shuffles that loads the fewest bytes."""
    k = kernel(entries, name)
    loops = [lp for lp in k["loops"] if lp["classes"].get("shuffle")]
    def loaded(lp):
        return sum(v * int(c.split()[-1][:-1]) for c, v in lp["classes"].items() if c.startswith("global load"))
    return min(loops, key=loaded)["body"]


def after_plan(group):
    """(layout, heads, passes) for bf16 dim 128 with 16-byte aligned caches (decode_plan.h)."""
    def tile(floats, in_flight):
        cap = 8
        while cap > 1 and (cap * floats > 32 or cap * floats + in_flight > 64):
            cap //= 2
        passes = -(-group // cap)
        per = -(-group // passes)
        heads = 1
        while heads < per:
            heads *= 2
        return heads, passes
    exact = ("vec8_dim128",) + tile(8, 16)
    general = ("vec4_upto128",) + tile(4, 8)
    return general if general[2] < exact[2] else exact


def steps_ahead(layout, heads):
    """Steps of rows a warp has requested ahead (decode_steps_ahead in decode_plan.h), bf16."""
    floats = {"vec8_dim128": 8, "vec4_upto128": 4}[layout]
    return 2 if heads * floats + 6 * floats * ELEMENT // 4 <= 48 else 1


@dataclasses.dataclass
class Case:
    variant: str
    batch: int
    rows: int
    group: int
    kernel: str
    bounds: tm.Bounds
    minimal_bytes: float
    registers: int
    blocks_per_sm: int

    @property
    def fraction(self):
        return self.minimal_bytes / tm.DRAM_BYTES_PER_S / self.bounds.seconds


def model(variant, batch, rows, group, before, after):
    """variant: "before" (hot_loops_before.json), "rows" (the row-layout kernels), "mma"."""
    hq = HKV * group
    kv_bytes = 2.0 * batch * HKV * rows * DIM * ELEMENT
    io_bytes = 2.0 * batch * hq * DIM * ELEMENT
    minimal = kv_bytes + io_bytes
    splits = split_count(batch, HKV, rows)
    row_bytes = DIM * ELEMENT
    if variant == "before" and group not in (1, 2, 4, 8, 16):
        # one single-pass block per query head: the group's blocks read the same rows together
        # (DRAM once, L2 G times); 8 warps, each with a value row and the next key row in flight
        name = "kestrune::attn_decode_kernel<__nv_bfloat16>"
        per_row = before_row_loop(before, name)
        grid = batch * hq
        resident = min(tm.blocks_per_sm_by_registers(kernel(before, name)["registers"], THREADS), -(-grid // tm.SMS))
        b = tm.Bounds(dram_bytes=kv_bytes + io_bytes, l2_bytes=group * kv_bytes + io_bytes,
                      warp_instructions=float(batch) * hq * rows * per_row, active_sms=min(tm.SMS, grid),
                      bytes_in_flight_per_sm=resident * WARPS * 2 * row_bytes, launches=1)
        return Case(variant, batch, rows, group, "single pass per query head", b, minimal,
                    kernel(before, name)["registers"], blocks_per_sm(kernel(before, name)["registers"], THREADS))
    work = 2.0 * batch * hq * splits * (DIM + 2) * 4 if splits > 1 else 0.0  # partials written and read
    grid = batch * HKV * splits
    threads, warps, shared = THREADS, WARPS, 0
    if variant == "mma":
        entry = next(e for e in after if e.get("decode", {}).get("kernel") == "attn_split_mma_kernel"
                     and e["decode"]["layout"] == f"mma_dim{DIM}" and e["decode"]["element"] == "__nv_bfloat16")
        per_row = entry["decode"]["per_row"]  # every instruction of the tile loop, the rescale included
        regs, passes = entry["registers"], -(-group // MMA_HEADS)
        warps, shared = mma_warps(), mma_shared_bytes()
        threads = 32 * warps
        in_flight = (MMA_STAGES - 1) * MMA_KEYS * 2 * row_bytes  # the K and V tiles of the next step
        label = f"MMA, {passes} M tile{'s' if passes > 1 else ''}, {warps} warps"
    elif variant == "before":
        name = f"kestrune::attn_split_kernel<{group}, __nv_bfloat16>"
        per_row = before_row_loop(before, name)
        regs, passes, in_flight, label = kernel(before, name)["registers"], 1, 2 * row_bytes, f"split G={group}"
    else:
        layout, heads, passes = after_plan(group)
        entry = next(e for e in after if e.get("decode", {}).get("kernel") == "attn_split_kernel"
                     and e["decode"]["layout"] == layout and e["decode"]["heads"] == heads
                     and e["decode"]["element"] == "__nv_bfloat16")
        per_row = entry["decode"]["common_per_row"]  # the rescale on a new maximum is branched around
        rows_per_step = entry["decode"]["rows_per_iteration"]
        regs = entry["registers"]
        in_flight = steps_ahead(layout, heads) * 2 * rows_per_step * row_bytes  # key and value rows requested
        label = f"{layout}, {heads} heads x {passes}"
    fit = blocks_per_sm(regs, threads, shared)
    resident = min(fit, -(-grid // tm.SMS))
    b = tm.Bounds(dram_bytes=kv_bytes * passes + io_bytes + work, l2_bytes=kv_bytes * passes + io_bytes + work,
                  warp_instructions=float(batch) * HKV * rows * per_row * passes, active_sms=min(tm.SMS, grid),
                  bytes_in_flight_per_sm=resident * warps * in_flight,
                  launches=2 if splits > 1 or variant == "mma" else 1)
    return Case(variant, batch, rows, group, label, b, minimal, regs, fit)


def mma_profile(after):
    """The tensor-core kernels' profile: from the full build's when it has them."""
    if any(e.get("decode", {}).get("kernel") == "attn_split_mma_kernel" for e in after):
        return after
    return load_json("hot_loops_decode_mma.json")


def main():
    before, after = load_json("hot_loops_before.json"), load_json("hot_loops.json")
    mma = mma_profile(after)
    cases = [model(v, b, r, g, before, mma if v == "mma" else after)
             for b, r in SHAPES for g in GROUPS for v in ("before", "rows", "mma")]
    md = ["# Decode attention: modelled A100 time at D = 128, bf16 (three-bound model)", "",
          "Written by `bench/decode_model.py`. " + __doc__.split("\n\n", 2)[2].strip(), "",
          "Model (bench/traffic_model.py): time = launches x 2 µs + max(memory, issue, latency);",
          f"memory = max(DRAM bytes / {tm.DRAM_BYTES_PER_S / 1e9:.0f} GB/s, L2 bytes / {tm.L2_BYTES_PER_S / 1e9:.0f} GB/s); "
          f"issue = warp instructions / (busy SMs x {tm.ISSUE_PER_SM_PER_CLOCK} x {tm.CLOCK_HZ / 1e9:.2f} GHz); "
          f"latency = DRAM bytes x {tm.DRAM_LATENCY_S * 1e9:.0f} ns / (busy SMs x resident blocks x warps x bytes "
          "in flight per warp). Blocks/SM = what registers and shared memory "
          f"({SHARED_PER_SM // 1024} KB per SM, {SHARED_RESERVED_PER_BLOCK} B reserved per block) allow; "
          "the MMA blocks have 2 warps at D = 128, each with the next tile of 16 keys (8 KB of K and V) in "
          "flight, and always launch split + reduce. Fraction = minimal bytes (K and V once, q and out) / 1555 GB/s / modelled time.",
          f"{HKV} kv heads, hq = {HKV} G; {tm.SMS} SMs. Warp instructions = kv-head rows x row-loop "
          "instructions per row (all heads of the pass; the common path of tools/hot_loops.py, i.e. without the "
          "accumulator rescale that a warp vote branches around when no maximum moved; the kernels before had no "
          "such branch) x passes; the old single-pass path (G outside "
          "1/2/4/8/16 on contiguous caches; paged decode refused these groups) reads every row once per query head. "
          "The MMA rows count every instruction of the tile loop, the rescale that a warp vote branches around "
          "included (conservative: the common path is 4 instructions per row fewer). "
          "The issue bound assumes four warps issuing per SM; at batch 1 the MMA grid (128 blocks of 2 warps) "
          "leaves 2-4 warps per SM, so its issue time may be up to twice the figure: still far below the memory "
          "bound.",
          "", "| batch x rows | G | variant | kernel | registers | blocks/SM | instr/row | mem µs | issue µs "
          "| latency µs | modelled µs | limiter | of DRAM bw |",
          "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---|---:|"]
    for c in cases:
        b = c.bounds
        per_row = b.warp_instructions / (c.batch * HKV * c.rows)
        blocks = c.blocks_per_sm
        md.append(f"| {c.batch} x {c.rows} | {c.group} | {c.variant} | {c.kernel} | {c.registers} | {blocks} "
                  f"| {per_row:.0f} | "
                  f"{b.memory_seconds * 1e6:.1f} | {b.issue_seconds * 1e6:.1f} | {b.latency_seconds * 1e6:.1f} | "
                  f"{b.seconds * 1e6:.1f} | {b.limiter} | {c.fraction:.0%} |")
    (RESULTS / "decode_model.md").write_text("\n".join(md) + "\n")
    print("\n".join(md))


if __name__ == "__main__":
    main()
