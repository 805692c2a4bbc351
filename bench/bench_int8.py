"""Int8 GEMM throughput.

cpu flavour: qgemm_cpu and qgemm_perchannel_cpu at 1 x 4096 x 4096 (the GEMV) and 32 x 4096 x 4096
against numpy float32 `x @ W.T` on the same shapes (what a user would write; ratio = kestrune time /
numpy time, below 1: the cpu flavour is faster). The operands rotate through copies that together
exceed the caches, so both read their weights from memory. Also the GEMV's GMAC/s and its bytes per
second as a fraction of this machine's memory read bandwidth, taken as the faster of numpy's
streaming reads here: a float32 dot product over the pool and the float32 GEMV (a copy's read +
write figure is printed too; above 100 %: the GEMV's interleaved row streams read faster than
numpy's). Thread counts: KESTRUNE_CPU_THREADS for kestrune, OPENBLAS_NUM_THREADS for numpy; both
are printed and should match. On a real GPU (not the emulated
build) also the GEMV at n = k = 4096 as a fraction of the DRAM bandwidth needed to read the weights
once, the GEMM at m = 8, 32, 64 (n = k = 4096) as a fraction of the DRAM bandwidth (operands read
once, output written once) with its TOPS, and the GEMM at 4096^3 as a fraction of the int8 tensor-core peak (given with --peak-tops,
default 4x the multiprocessor count x 1024 int8 operations per clock, the sm_80/sm_86 dense rate).

    python bench/bench_int8.py [--repeat R] [--pool-mb M] [--peak-gbs G] [--peak-tops T]
"""

import argparse
import itertools
import os

import numpy as np

import _kestrune as ks
from bench_common import best_time, blas_info, cuda_ok, cuda_timer, dram_peak

f32 = np.float32
SA, SB = 0.01, 0.02


def rotating(make, nbytes, pool_bytes):
    """A function returning the next of enough copies of make() to fill pool_bytes."""
    copies = [make() for _ in range(max(1, -(-pool_bytes // nbytes)))]
    it = itertools.cycle(copies)
    return lambda: next(it)


def memory_bandwidth(pool_bytes, repeat):
    """Bytes per second of numpy streaming pool_bytes: read (a float32 dot product of two halves:
    each byte read once, the GEMV's pattern) and copied (read + write, counted twice)."""
    src = np.ones(pool_bytes // 4, f32)
    half = src.size // 2
    read = src.nbytes / best_time(lambda: np.dot(src[:half], src[half:2 * half]), repeat)
    dst = np.empty_like(src)
    return read, 2 * src.nbytes / best_time(lambda: np.copyto(dst, src), repeat)


def bench_cpu(repeat, pool_bytes):
    rng = np.random.default_rng(0)
    threads = ks._testing.host_threads() if hasattr(ks, "_testing") else os.environ.get("KESTRUNE_CPU_THREADS", "all")
    variant = ks._testing.qgemm_cpu_isa() if hasattr(ks, "_testing") else "best"
    bandwidth, copied = memory_bandwidth(pool_bytes, repeat)
    print(f"cpu flavour ({variant}, {threads} threads) against numpy float32 x @ W.T (BLAS {blas_info()})")
    print(f"memory bandwidth over {pool_bytes >> 20} MiB: read {bandwidth / 1e9:.1f} GB/s (numpy float32 dot), "
          f"copy {copied / 1e9:.1f} GB/s (read + write)")
    n = k = 4096
    weights = rotating(lambda: rng.integers(-127, 128, (n, k)).astype(np.int8), n * k, pool_bytes)
    floats = rotating(lambda: rng.standard_normal((n, k)).astype(f32), 4 * n * k, pool_bytes)
    sb = rng.uniform(0.001, 0.1, n).astype(f32)
    for m in (1, 32):
        a = rng.integers(-127, 128, (m, k)).astype(np.int8)
        x = rng.standard_normal((m, k)).astype(f32)
        t_np = best_time(lambda: x @ floats().T, repeat)
        if m == 1:  # numpy's own GEMV may stream faster than its dot product: the better is the yardstick
            bandwidth = max(bandwidth, 4 * n * k / t_np)
            print(f"numpy float32 GEMV streams {4 * n * k / t_np / 1e9:.1f} GB/s; 'of bw' is of "
                  f"{bandwidth / 1e9:.1f} GB/s")
        if m == 1:
            print(f"{'m':>4}{'n':>6}{'k':>6}{'scaling':>12}{'kestrune ms':>13}{'numpy ms':>10}{'ratio':>7}"
                  f"{'GMAC/s':>8}{'GB/s':>7}{'of bw':>7}")
        for name, ours in (("per-tensor", lambda: ks.qgemm_cpu(a, weights(), m, n, k, SA, SB)),
                           ("per-channel", lambda: ks.qgemm_perchannel_cpu(a, weights(), sb, m, n, k, SA))):
            t = best_time(ours, repeat)
            moved = n * k + m * k + 4 * m * n
            print(f"{m:>4}{n:>6}{k:>6}{name:>12}{t * 1e3:>13.2f}{t_np * 1e3:>10.2f}{t / t_np:>7.2f}"
                  f"{m * n * k / t / 1e9:>8.1f}{moved / t / 1e9:>7.1f}{moved / t / bandwidth:>7.0%}")


def bench_gpu(repeat, peak_gbs, peak_tops):
    from cuda.bindings import runtime as rt

    ok = cuda_ok
    stream = int(ok(rt.cudaStreamCreate()))
    timed = cuda_timer(rt, stream, repeat)
    dram = dram_peak(rt, peak_gbs)
    if peak_tops is None:
        dev = ok(rt.cudaGetDevice())
        sms = ok(rt.cudaDeviceGetAttribute(rt.cudaDeviceAttr.cudaDevAttrMultiProcessorCount, dev))
        clock_khz = ok(rt.cudaDeviceGetAttribute(rt.cudaDeviceAttr.cudaDevAttrClockRate, dev))
        peak_ops = sms * 4 * 1024 * clock_khz * 1e3
    else:
        peak_ops = peak_tops * 1e12

    def buffers(*sizes):
        out = [int(ok(rt.cudaMalloc(s))) for s in sizes]
        for p, s in zip(out, sizes):
            ok(rt.cudaMemset(p, 1, s))
        return out

    n = k = 4096
    a, b, y, sb = buffers(k, n * k, 4 * n, 4 * n)
    print(f"\nlaunch flavour; DRAM peak {dram / 1e9:.0f} GB/s, int8 tensor-core peak {peak_ops / 1e12:.0f} TOPS")
    for name, fn in (("gemv per-tensor", lambda: ks.qgemm_launch(a, b, y, 1, n, k, SA, SB, stream)),
                     ("gemv per-channel", lambda: ks.qgemm_perchannel_launch(a, b, sb, y, 1, n, k, SA, stream))):
        t = timed(fn)
        moved = n * k + k + 4 * n
        print(f"{name:>18} 1 x {n} x {k}: {t * 1e6:8.1f} us {moved / t / 1e9:7.0f} GB/s {moved / t / dram:6.0%} of DRAM")
    for p in (a, b, y, sb):
        ok(rt.cudaFree(p))

    for m in (8, 32, 64):  # decode batches: the weights read once
        a, b, y, sb = buffers(m * k, n * k, 4 * m * n, 4 * n)
        fn = lambda: ks.qgemm_perchannel_launch(a, b, sb, y, m, n, k, SA, stream)  # noqa: E731
        t = timed(fn)
        moved = m * k + n * k + 4 * m * n + 4 * n
        ops = 2.0 * m * n * k
        print(f"{'gemm per-channel':>18} {m} x {n} x {k}: {t * 1e6:8.1f} us {moved / t / 1e9:7.0f} GB/s "
              f"{moved / t / dram:6.0%} of DRAM {ops / t / 1e12:7.1f} TOPS")
        for p in (a, b, y, sb):
            ok(rt.cudaFree(p))

    m = n = k = 4096
    a, b, y, sb = buffers(m * k, n * k, 4 * m * n, 4 * n)
    for name, fn in (("gemm per-tensor", lambda: ks.qgemm_launch(a, b, y, m, n, k, SA, SB, stream)),
                     ("gemm per-channel", lambda: ks.qgemm_perchannel_launch(a, b, sb, y, m, n, k, SA, stream))):
        t = timed(fn)
        ops = 2.0 * m * n * k
        print(f"{name:>18} {m}^3: {t * 1e3:8.2f} ms {ops / t / 1e12:7.1f} TOPS {ops / t / peak_ops:6.0%} of peak")
    for p in (a, b, y, sb):
        ok(rt.cudaFree(p))
    ok(rt.cudaStreamDestroy(stream))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--pool-mb", type=int, default=2048, help="MiB of rotating operand copies per flavour (well above the caches)")
    parser.add_argument("--peak-gbs", type=float, default=None,
                        help="DRAM bandwidth to compare with (default: from the device attributes)")
    parser.add_argument("--peak-tops", type=float, default=None, help="int8 tensor-core peak in TOPS")
    args = parser.parse_args()
    bench_cpu(args.repeat, args.pool_mb << 20)
    if ks.cuda_available() and not hasattr(ks, "_testing"):
        bench_gpu(20 * args.repeat, args.peak_gbs, args.peak_tops)
    else:
        print("\n(no real GPU: launch flavour not measured)")


if __name__ == "__main__":
    main()
