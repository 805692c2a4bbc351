"""Prefill attention throughput.

cpu flavour: attention_prefill_cpu at batch 1, 32 query heads, 8 kv heads, seq 1024, dim 128, causal
(and the same shape without the mask), against a numpy implementation of the same math (batched
matmuls, a causal mask, a max-shifted softmax), and the ragged cpu flavour against head-major prefill
of the same sequences per token. On a real GPU (not the emulated build) also the
tensor-core kernel in fp16 at seq 4096, dim 128 (causal and not), as TFLOP/s and as a fraction of the
fp16 tensor-core peak with float accumulation; also ragged prefill's flash kernel on the same work (from the device attributes: 2048 FLOP per clock per
multiprocessor on compute capability 8.0, 1024 on 8.6; or --peak-tflops), and the tiled kernel in
float for comparison.

    python bench/bench_prefill.py [--repeat R] [--peak-tflops T]
"""

import argparse

import numpy as np

import _kestrune as ks
from bench_common import best_time, cuda_ok, cuda_timer

f32 = np.float32
HQ, HKV, DIM = 32, 8, 128


def numpy_prefill(q, k, v, causal):
    """The same attention in numpy: per kv head, the group's query rows in one matmul."""
    batch, hq, seq, dim = q.shape
    hkv = k.shape[1]
    group = hq // hkv
    qg = q.reshape(batch, hkv, group * seq, dim)
    s = (qg @ k.swapaxes(-1, -2)).reshape(batch, hkv, group, seq, seq) * f32(1 / np.sqrt(dim))
    if causal:
        s = np.where(np.tril(np.ones((seq, seq), bool)), s, f32(-np.inf))
    s = np.exp(s - s.max(-1, keepdims=True))
    s /= s.sum(-1, keepdims=True)
    return (s.reshape(batch, hkv, group * seq, seq) @ v).reshape(batch, hq, seq, dim)


def bench_cpu(repeat, seq=1024):
    rng = np.random.default_rng(0)
    q = rng.standard_normal((1, HQ, seq, DIM)).astype(f32)
    k = rng.standard_normal((1, HKV, seq, DIM)).astype(f32)
    v = rng.standard_normal((1, HKV, seq, DIM)).astype(f32)
    print(f"cpu flavour: attention_prefill_cpu, batch 1, hq {HQ}, hkv {HKV}, seq {seq}, dim {DIM}")
    print(f"{'causal':>7}{'cpu ms':>10}{'numpy ms':>10}{'numpy / cpu':>13}{'max |diff|':>12}")
    for causal in (True, False):
        t_cpu = best_time(lambda: ks.attention_prefill_cpu(q, k, v, 1, HQ, HKV, seq, DIM, causal), repeat)
        t_np = best_time(lambda: numpy_prefill(q, k, v, causal), repeat)
        diff = np.abs(ks.attention_prefill_cpu(q, k, v, 1, HQ, HKV, seq, DIM, causal) -
                      numpy_prefill(q, k, v, causal)).max()
        print(f"{str(causal):>7}{t_cpu * 1e3:>10.1f}{t_np * 1e3:>10.1f}{t_np / t_cpu:>13.2f}{diff:>12.2e}")


def bench_ragged_cpu(repeat, lens=(1024,), label="one sequence"):
    """Ragged cpu prefill against head-major cpu prefill of the same sequences, per token."""
    rng = np.random.default_rng(0)
    total = sum(lens)
    q = rng.standard_normal((total, HQ, DIM)).astype(f32)
    k = rng.standard_normal((total, HKV, DIM)).astype(f32)
    v = rng.standard_normal((total, HKV, DIM)).astype(f32)
    starts = np.concatenate([[0], np.cumsum(lens)]).astype(np.int32)
    heads = [tuple(np.ascontiguousarray(a[starts[i]:starts[i + 1]].transpose(1, 0, 2))[None] for a in (q, k, v))
             for i in range(len(lens))]
    for causal in (True, False):
        t_ragged = best_time(lambda: ks.attention_prefill_ragged_cpu(q, k, v, starts, len(lens), HQ, HKV, DIM,
                                                                     causal), repeat)
        t_head = best_time(lambda: [ks.attention_prefill_cpu(*h, 1, HQ, HKV, h[0].shape[2], DIM, causal)
                                    for h in heads], repeat)
        print(f"{label:>16}{str(causal):>8}{t_ragged / total * 1e6:>15.1f}{t_head / total * 1e6:>19.1f}"
              f"{t_head / t_ragged:>10.2f}")


# ---- real GPU -------------------------------------------------------------------------------

def tensor_peak(rt, peak_tflops):
    if peak_tflops:
        return peak_tflops * 1e12
    dev = cuda_ok(rt.cudaGetDevice())
    attr = rt.cudaDeviceAttr
    sms = cuda_ok(rt.cudaDeviceGetAttribute(attr.cudaDevAttrMultiProcessorCount, dev))
    clock_khz = cuda_ok(rt.cudaDeviceGetAttribute(attr.cudaDevAttrClockRate, dev))
    major = cuda_ok(rt.cudaDeviceGetAttribute(attr.cudaDevAttrComputeCapabilityMajor, dev))
    minor = cuda_ok(rt.cudaDeviceGetAttribute(attr.cudaDevAttrComputeCapabilityMinor, dev))
    per_clock = 2048 if (major, minor) == (8, 0) else 1024
    return sms * clock_khz * 1e3 * per_clock


def bench_gpu(repeat, peak_tflops, seq=4096, batch=1):
    from cuda.bindings import runtime as rt

    ok = cuda_ok
    peak = tensor_peak(rt, peak_tflops)
    stream = int(ok(rt.cudaStreamCreate()))
    timed = cuda_timer(rt, stream, repeat)
    print(f"\nlaunch flavour, batch {batch}, hq {HQ}, hkv {HKV}, seq {seq}, dim {DIM}; "
          f"fp16 tensor-core peak {peak / 1e12:.0f} TFLOP/s")
    print(f"{'kernel':>22}{'causal':>8}{'ms':>9}{'TFLOP/s':>9}{'of peak':>9}")
    for name, fn, size in (("tensor core, fp16", ks.attention_prefill_launch_fp16, 2),
                           ("tiled, float", ks.attention_prefill_launch, 4)):
        q_bytes = batch * HQ * seq * DIM * size
        kv_bytes = batch * HKV * seq * DIM * size
        q, k, v, out = (int(ok(rt.cudaMalloc(n))) for n in (q_bytes, kv_bytes, kv_bytes, q_bytes))
        for p, n in ((q, q_bytes), (k, kv_bytes), (v, kv_bytes)):
            ok(rt.cudaMemset(p, 0, n))
        for causal in (True, False):
            t = timed(lambda: fn(q, k, v, out, batch, HQ, HKV, seq, DIM, causal, stream))
            flops = 4.0 * batch * HQ * seq * seq * DIM * (0.5 if causal else 1.0)
            print(f"{name:>22}{str(causal):>8}{t * 1e3:>9.2f}{flops / t / 1e12:>9.1f}{flops / t / peak:>9.0%}")
        for p in (q, k, v, out):
            ok(rt.cudaFree(p))
    # Ragged prefill (flash kernel) on the same work: `batch` sequences of `seq` tokens, token-major.
    tokens = batch * seq
    q_bytes, kv_bytes = tokens * HQ * DIM * 2, tokens * HKV * DIM * 2
    q, k, v, out = (int(ok(rt.cudaMalloc(n))) for n in (q_bytes, kv_bytes, kv_bytes, q_bytes))
    for p, n in ((q, q_bytes), (k, kv_bytes), (v, kv_bytes)):
        ok(rt.cudaMemset(p, 0, n))
    starts_host = (np.arange(batch + 1, dtype=np.int32) * seq)
    starts = int(ok(rt.cudaMalloc(starts_host.nbytes)))
    ok(rt.cudaMemcpy(starts, starts_host.ctypes.data, starts_host.nbytes, rt.cudaMemcpyKind.cudaMemcpyHostToDevice))
    for causal in (True, False):
        t = timed(lambda: ks.attention_prefill_ragged_launch_fp16(q, k, v, starts, out, batch, tokens, seq, HQ, HKV,
                                                                   DIM, causal, stream))
        flops = 4.0 * batch * HQ * seq * seq * DIM * (0.5 if causal else 1.0)
        print(f"{'flash ragged, fp16':>22}{str(causal):>8}{t * 1e3:>9.2f}{flops / t / 1e12:>9.1f}{flops / t / peak:>9.0%}")
    for p in (q, k, v, out, starts):
        ok(rt.cudaFree(p))
    ok(rt.cudaStreamDestroy(stream))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peak-tflops", type=float, default=None,
                        help="fp16 tensor-core peak to compare with (default: from the device attributes)")
    args = parser.parse_args()
    bench_cpu(args.repeat)
    print(f"\nragged cpu flavour against head-major prefill of the same sequences, hq {HQ}, hkv {HKV}, dim {DIM}")
    print(f"{'batch':>16}{'causal':>8}{'ragged us/tok':>15}{'head-major us/tok':>19}{'ratio':>10}")
    bench_ragged_cpu(args.repeat)
    bench_ragged_cpu(args.repeat, (300, 1, 0, 700, 23), "5 ragged")
    if ks.cuda_available() and not hasattr(ks, "_testing"):
        bench_gpu(10 * args.repeat, args.peak_tflops)
    else:
        print("\n(no real GPU: launch flavour not measured)")


if __name__ == "__main__":
    main()
