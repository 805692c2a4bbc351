"""The filtered sampler (per-row top-k, top-p, min-p, temperature; one launch per call).

cpu flavour: ms per row at n = 131072 (goal: <= 5 ms). Emulated build: the launch count of one
call. Profile build: modelled A100 figures at 128 x 128256 float32 (goal: <= 150 µs and <= 3x the
logits read once) and at one row (goal: <= 10 µs). Real GPU: µs per call at those shapes.

    python bench/bench_filtered_sampling.py [--n N] [--repeat R]
"""

import argparse

import numpy as np

import _kestrune as ks
from bench_common import best_time, cuda_ok, cuda_timer
from traffic_goals import FILTERED_CONFIGS, print_family

f32 = np.float32
EMULATED = hasattr(ks, "_testing")


def arrays(rows, k, p, min_p):
    return dict(top_k=np.full(rows, k, np.int32), top_p=np.full(rows, p, f32), min_p=np.full(rows, min_p, f32),
                temperature=np.ones(rows, f32))


def bench_cpu(n, rows, repeat):
    rng = np.random.default_rng(0)
    x = (rng.standard_normal((rows, n)) * 3).astype(f32)
    flat = (rng.standard_normal((rows, n)) * 0.01).astype(f32)  # a wide nucleus
    seeds = np.arange(rows, dtype=np.int64)
    print(f"cpu flavour, n = {n}, {rows} rows (ms per row, goal 5)")
    for label, k, p, min_p in FILTERED_CONFIGS:
        for kind, batch in (("peaked", x), ("flat", flat)):
            t = best_time(lambda: ks.sample_filtered_cpu(batch, rows, n, seeds, **arrays(rows, k, p, min_p)), repeat)
            print(f"  {label:34s} {kind:7s} {t / rows * 1e3:8.2f}")


def bench_emulated(n):
    x = (np.random.default_rng(1).standard_normal((2, n)) * 3).astype(f32)
    t = ks._testing
    t.clear_launch_log()
    ks.sample_filtered(x, 2, n, np.arange(2, dtype=np.int64), **arrays(2, 50, 0.9, 0.05))
    print(f"emulated device: {len(t.launch_log())} kernel launch(es) per call")


def bench_gpu(repeat, n=128256):
    from cuda.bindings import runtime as rt

    stream = int(cuda_ok(rt.cudaStreamCreate()))
    timed = cuda_timer(rt, stream, repeat * 20)
    kind = rt.cudaMemcpyKind.cudaMemcpyHostToDevice

    def upload(a):
        ptr = cuda_ok(rt.cudaMalloc(max(a.nbytes, 1)))
        cuda_ok(rt.cudaMemcpy(ptr, a.ctypes.data, a.nbytes, kind))
        return ptr

    for rows in (128, 1):
        x = upload((np.random.default_rng(rows).standard_normal((rows, n)) * 3).astype(f32))
        seeds, tokens = upload(np.arange(rows, dtype=np.int64)), cuda_ok(rt.cudaMalloc(8 * rows))
        print(f"device, {rows} x {n} float32 (µs per call; goals: 150 at 128 rows, 10 at 1 row)")
        for label, k, p, min_p in FILTERED_CONFIGS:
            params = {name: upload(a) for name, a in arrays(rows, k, p, min_p).items()}
            per_call = timed(lambda: ks.sample_filtered_launch(x, rows, n, seeds, tokens, stream, **params))
            print(f"  {label:34s} {per_call * 1e6:8.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=131072)
    ap.add_argument("--rows", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    bench_cpu(args.n, args.rows, args.repeat)
    if ks.cuda_available():
        if EMULATED:
            bench_emulated(args.n)
        else:
            bench_gpu(args.repeat)
    print_family("sampling")  # modelled A100 figures on the profile build


if __name__ == "__main__":
    main()
