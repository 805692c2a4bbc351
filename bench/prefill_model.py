"""Modelled A100 throughput of the tensor-core prefill kernels (fp16, D = 128, seq 4096, causal and not),
before (the wmma kernel of attention_prefill) and after (the flash kernel of ragged / paged prefill),
from their sm_80 machine code.

    python bench/prefill_model.py --before wmma_f16.cubin --after flash_f16.cubin   # reads the SASS
    python bench/prefill_model.py                                                   # from the saved counts

The first form disassembles the cubins (cuobjdump/nvdisasm, as tools/hot_loops.py finds them), counts
the instructions of one iteration of each kernel's key-tile loop (the loop around its HMMAs; loops
nested inside it count once per iteration times their trip count) and saves the counts to
bench/results/prefill_loops.json; both forms write bench/results/prefill_model.md.

Per key tile and multiprocessor, with W warps resident (occupancy from registers and shared memory):
  - tensor cycles: each m16n8k16 HMMA takes 8 cycles of its sub-partition's tensor core (1024 dense
    fp16 FMA per clock per SM), i.e. W * hmma * 8 / 4;
  - shared-memory wavefronts (128 bytes per clock per SM): ldmatrix .x1/.x2/.x4 = 1/2/4, LDS/STS of
    4/8/16 bytes per lane = 1/2/4, a 16-byte cp.async (LDGSTS) = 4 per warp instruction; bank
    conflicts come on top (a lower bound for kernels that have them);
  - issue slots: one instruction per clock per sub-partition, W * instructions / 4.
The tile takes the largest of the three (they overlap when several warps share a sub-partition);
the fraction of the tensor-core peak is tensor / that bound, times the share of computed tiles that
is useful work (causal: the diagonal tiles are half masked). With one warp per sub-partition the
softmax between the two products cannot hide behind another warp's HMMAs: the `serial` column adds
the non-tensor issue slots to the tensor cycles instead of overlapping them.
"""

from __future__ import annotations

import argparse
import collections
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
sys.path.insert(0, str(ROOT / "tools"))

SEQ, DIM, HQ = 4096, 128, 32
SMEM_PER_SM, SMEM_RESERVED, REGS_PER_SM, MAX_WARPS = 167936, 1024, 65536, 64

# Per kernel: threads, query rows and key rows per tile, dynamic shared bytes, the name pattern of its
# D = 128 fp16 instance, and the bytes one thread stages per tile in loops nested in the tile loop.
KERNELS = {
    "before": dict(label="wmma kernel (attention_prefill)", threads=128, bq=64, bk=32,
                   shared=(DIM + 112) * 128, pattern="attn_prefill_wmma_kernel<128",
                   staged_bytes=2 * 32 * DIM * 2 // 128),
    "after": dict(label="flash kernel (every prefill form)", threads=128, bq=64, bk=64,
                  shared=4 * 64 * (DIM + 8) * 2, pattern="attn_prefill_flash_kernel<128, __half, kestrune::RaggedKeys",
                  staged_bytes=0, alternatives=True, first_tile_ldsm=0),
}


def wavefronts(op: str) -> int:
    """Shared-memory wavefronts of one warp instruction (conflict-free)."""
    if op.startswith("LDSM"):
        return 4 if op.endswith(".4") else 2 if op.endswith(".2") else 1
    if op.startswith("LDGSTS"):
        return 4 if ".128" in op else 2 if ".64" in op else 1
    if op.startswith(("LDS", "STS")):
        return 4 if ".128" in op else 2 if ".64" in op else 1
    return 0


def tile_loop_counts(instrs, staged_bytes: int) -> dict:
    """Counts of one key-tile iteration: the smallest loop around every HMMA; nested loops weighted by
    their trip count (the thread's staged bytes over the global bytes one nested iteration loads)."""
    import hot_loops as hl

    code = hl.main_code(instrs)
    mma = [i.address for i in code if i.opcode.startswith("HMMA")]
    backs = {}
    for ins in code:
        t = ins.target()
        if t is not None and t <= ins.address:
            backs[t] = max(backs.get(t, t), ins.address)
    around = [(t, e) for t, e in backs.items() if t <= min(mma) and max(mma) <= e]
    start, end = min(around, key=lambda te: te[1] - te[0])
    nested = [(t, e) for t, e in backs.items() if start < t and e < end]
    counts = collections.Counter()

    def add(ins, weight):
        op = ins.opcode
        counts["instructions"] += weight
        counts["hmma"] += weight * op.startswith("HMMA")
        counts["wavefronts"] += weight * wavefronts(ins.text.split()[1 if ins.predicated else 0])
        counts["ldsm"] += weight * op.startswith("LDSM")
        counts["ldgsts"] += weight * op.startswith("LDGSTS")
        counts["sts128"] += weight * (op.startswith("STS") and ".128" in ins.text.split()[1 if ins.predicated else 0])

    for t, e in nested:
        body = [i for i in code if t <= i.address <= e]
        loaded = sum(int(i.opcode.split(".")[-1]) // 8 if i.opcode.split(".")[-1].isdigit() else 4
                     for i in body if i.opcode.startswith("LDG"))
        trips = max(1, staged_bytes // max(loaded, 1))
        for i in body:
            add(i, trips)
        counts["nested trip count"] = trips
    inside_nested = {i.address for t, e in nested for i in code if t <= i.address <= e}
    for i in code:
        if start <= i.address <= end and i.address not in inside_nested:
            add(i, 1)
    return dict(counts)


def from_cubins(before: str, after: str) -> dict:
    import hot_loops as hl

    saved = {}
    for key, path in (("before", before), ("after", after)):
        kernel = KERNELS[key]
        # (the adjustments below are applied in model(), so the saved counts stay the machine code's)
        regs = hl.registers(path)
        fns = hl.parse_sass(hl.disassemble(path))
        for name, instrs in fns.items():
            demangled = hl.normalise(hl.demangle([name])[0])
            if kernel["pattern"] in demangled:
                saved[key] = dict(kernel=demangled, registers=regs.get(name, regs.get(demangled, 0)),
                                  **tile_loop_counts(instrs, kernel["staged_bytes"]))
                break
        else:
            sys.exit(f"no {kernel['pattern']} in {path}")
        if key == "after":  # registers of every instance (head size x key source)
            saved["after_registers"] = {hl.normalise(hl.demangle([n])[0]): r for n, r in sorted(regs.items())}
    return saved


def occupancy(kernel, registers):
    per_block_regs = ((registers + 7) // 8 * 8) * kernel["threads"]
    by_regs = REGS_PER_SM // per_block_regs
    by_smem = SMEM_PER_SM // (kernel["shared"] + SMEM_RESERVED)
    by_warps = MAX_WARPS // (kernel["threads"] // 32)
    blocks = min(by_regs, by_smem, by_warps)
    return blocks, blocks * kernel["threads"] // 32


def useful_share(kernel, causal):
    """Useful key-tile work over computed key-tile work (causal: tiles up to the diagonal)."""
    bq, bk = kernel["bq"], kernel["bk"]
    tiles = SEQ // bq
    if not causal:
        return 1.0
    computed = sum(-(-min((t + 1) * bq, SEQ) // bk) * bk for t in range(tiles)) * bq
    useful = SEQ * (SEQ + 1) / 2
    return useful / computed


def model(saved: dict) -> str:
    lines = ["# Tensor-core prefill model (A100, fp16, D 128, seq 4096)", "",
             "Generated by `bench/prefill_model.py` from the sm_80 machine code (counts in "
             "`bench/results/prefill_loops.json`). Per key tile and multiprocessor: tensor cycles "
             "(8 per HMMA per sub-partition), shared-memory wavefronts (1 per clock), issue slots (1 per "
             "clock per sub-partition); the tile takes the largest. `serial` adds the non-tensor issue "
             "slots to the tensor cycles (no other warp on the sub-partition to overlap them).", "",
             "| kernel | regs | blocks/SM | warps/SM | HMMA/warp | ldmatrix | cp.async | wavefronts/warp "
             "| instr/warp | tensor cyc | smem cyc | issue cyc | bound | causal | useful | of peak | of peak (serial) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---:|---:|---:|"]
    for key in ("before", "after"):
        kernel, c = KERNELS[key], dict(saved[key])
        if kernel.get("alternatives"):
            # A staged row is either copied (LDGSTS) or zero-filled (STS.128, rows past the sequence),
            # never both. (Query fragments are loaded before the loop up to head size 128.)
            c["wavefronts"] -= 4 * min(c["sts128"], c["ldgsts"]) + 4 * kernel["first_tile_ldsm"]
            c["instructions"] -= min(c["sts128"], c["ldgsts"]) + kernel["first_tile_ldsm"]
        blocks, warps = occupancy(kernel, c["registers"])
        tensor = warps * c["hmma"] * 8 / 4
        smem = warps * c["wavefronts"]
        issue = warps * c["instructions"] / 4
        bound = max(tensor, smem, issue)
        name = "tensor" if bound == tensor else "smem" if bound == smem else "issue"
        serial = tensor + warps * (c["instructions"] - c["hmma"]) / 4 if warps <= 4 else bound
        for causal in (False, True):
            share = useful_share(kernel, causal)
            lines.append(
                f"| {kernel['label']} | {c['registers']} | {blocks} | {warps} | {c['hmma']} "
                f"| {c['ldsm']} | {c['ldgsts']} | {c['wavefronts']} | {c['instructions']} | {tensor:.0f} | {smem:.0f} "
                f"| {issue:.0f} | {name} | {causal} | {share:.1%} | {tensor / bound * share:.0%} "
                f"| {tensor / max(bound, serial) * share:.0%} |")
    if "after_registers" in saved:
        lines += ["", "Registers of every flash instance (fp16; ptxas reports no stack frame and no spills for "
                  "any of them, bf16 alike):", "", "| instance | registers |", "|---|---:|"]
        lines += [f"| `{name}` | {regs} |" for name, regs in saved["after_registers"].items()]
    lines += ["", "Counts are static (every instruction of one iteration once). After: the zero-fill stores "
              "of rows past a sequence (the alternative of the copies) are left out of the per-tile figures.",
              "", "Before: the key-tile loop holds a nested staging loop (synchronous 8-byte global loads "
              "stored to shared memory) counted with its trip count; its probabilities go through shared "
              "memory with scalar stores and loads (bank conflicts not included: a lower bound).",
              "After: one 64-key tile per iteration, fully unrolled (no nested loop): 16-byte cp.async "
              "staging of the next tile, ldmatrix for Q, K and (transposed) V, probabilities repacked "
              "from the score accumulators in registers.", ""]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="cubin of prefill_wmma_f16.cu for sm_80")
    parser.add_argument("--after", help="cubin of prefill_flash_f16.cu for sm_80")
    args = parser.parse_args()
    counts_path = RESULTS / "prefill_loops.json"
    if args.before and args.after:
        saved = from_cubins(args.before, args.after)
        counts_path.write_text(json.dumps(saved, indent=1) + "\n")
    saved = json.loads(counts_path.read_text())
    (RESULTS / "prefill_model.md").write_text(model(saved))
    print(model(saved))
    return 0


if __name__ == "__main__":
    sys.exit(main())
