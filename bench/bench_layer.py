"""The kestrune package's own cost per call: the layer against the module function it runs, on
tiny arrays so the work itself is negligible. numpy arrays (the cpu flavour) always; emulated
device arrays (the launch flavour with out= given) on the emulated build.

    PYTHONPATH=build/stage/emulated:. python bench/bench_layer.py [--calls N]
"""

import argparse

import numpy as np

import _kestrune as k
import kestrune as ks
from bench_common import best_time


def per_call(fn, calls):
    return best_time(lambda: [fn() for _ in range(calls)], 5) / calls * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    calls = parser.parse_args().calls
    x = np.ones(8, np.float32)
    w = np.ones(8, np.float32)
    rows = np.ones((2, 8), np.float32)
    q, cache = np.ones((1, 4, 8), np.float32), np.ones((1, 2, 4, 8), np.float32)
    cases = [
        ("silu (numpy)", lambda: k.silu_cpu(x), lambda: ks.silu(x)),
        ("rmsnorm (numpy)", lambda: k.rmsnorm_cpu(rows, w, None, 1e-6), lambda: ks.rmsnorm(rows, w)),
        ("attention_decode (numpy)", lambda: k.attention_decode_cpu(q, cache, cache, None, 1, 4, 2, 4, 8),
         lambda: ks.attention_decode(q, cache, cache)),
    ]
    if hasattr(k, "_testing"):
        d, out = k._testing.DeviceArray.from_host(x), k._testing.DeviceArray([8])
        cases.append(("silu (emulated device, out=)", lambda: k.silu_launch(d.ptr, out.ptr, 8),
                      lambda: ks.silu(d, out=out)))
    print(f"{'operation':32} {'module µs':>10} {'kestrune µs':>12} {'layer cost µs':>14}")
    for name, direct, layer in cases:
        a, b = per_call(direct, calls), per_call(layer, calls)
        print(f"{name:32} {a:10.1f} {b:12.1f} {b - a:14.1f}")


if __name__ == "__main__":
    main()
