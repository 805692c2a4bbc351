"""Smoke test of an installed kestrune wheel (run by tools/wheel_smoke.sh in a clean virtual
environment, outside the source tree): the module imports without a compiler, reports the device
as expected, every cpu flavour of the elementwise family matches numpy, and the kestrune layer
on numpy arrays gives the cpu flavours' results.

Usage: python wheel_smoke.py --no-device|--device
"""

from __future__ import annotations

import math
import os
import shutil
import sys
import traceback

import numpy as np

CHECKS = []


def check(fn):
    CHECKS.append(fn)
    return fn


@check
def no_compiler_on_path():
    found = [c for c in ("cc", "gcc", "g++", "c++", "clang", "nvcc") if shutil.which(c)]
    assert not found, f"compilers on PATH: {found}"


@check
def installed_from_the_wheel():
    import _kestrune
    import kestrune

    for mod in (_kestrune, kestrune):
        assert os.path.realpath(mod.__file__).startswith(os.path.realpath(sys.prefix)), mod.__file__
    package = os.path.dirname(kestrune.__file__)
    for name in ("py.typed", "__init__.pyi", "attention.pyi"):
        assert os.path.exists(os.path.join(package, name)), name
    assert os.path.exists(os.path.join(os.path.dirname(_kestrune.__file__), "_kestrune.pyi"))


@check
def device_as_expected():
    import _kestrune

    expected = sys.argv[1] == "--device"
    assert _kestrune.cuda_available() is expected, f"cuda_available() is {_kestrune.cuda_available()}"


@check
def elementwise_cpu_flavours():
    import _kestrune as k

    rng = np.random.default_rng(0)
    x = rng.standard_normal(1001).astype(np.float32)
    y = rng.standard_normal(1001).astype(np.float32)
    xd, yd = x.astype(np.float64), y.astype(np.float64)
    sigmoid = 1 / (1 + np.exp(-xd))
    erf = np.vectorize(math.erf)
    expected = {
        "silu_cpu": (k.silu_cpu(x), xd * sigmoid),
        "gelu_cpu": (k.gelu_cpu(x), 0.5 * xd * (1 + erf(xd / math.sqrt(2)))),
        "gelu_tanh_cpu": (k.gelu_tanh_cpu(x),
                          0.5 * xd * (1 + np.tanh(math.sqrt(2 / math.pi) * (xd + 0.044715 * xd**3)))),
        "relu_cpu": (k.relu_cpu(x), np.maximum(xd, 0)),
        "tanh_cpu": (k.tanh_cpu(x), np.tanh(xd)),
        "sigmoid_cpu": (k.sigmoid_cpu(x), sigmoid),
        "temperature_cpu": (k.temperature_cpu(x, 0.7), xd / 0.7),
        "add_cpu": (k.add_cpu(x, y), xd + yd),
        "mul_cpu": (k.mul_cpu(x, y), xd * yd),
        "swiglu_cpu": (k.swiglu_cpu(x, y), xd * sigmoid * yd),
        "axpy_cpu": (k.axpy_cpu(x, 1.5, -0.25), 1.5 * xd - 0.25),
    }
    cpu_functions = {n for n in dir(k) if n.endswith("_cpu")}
    for name, (got, want) in expected.items():
        assert name in cpu_functions, name
        assert got.dtype == np.float32 and got.shape == x.shape, name
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-6, err_msg=name)


@check
def layer_on_numpy():
    import _kestrune as k
    import kestrune as ks

    rng = np.random.default_rng(1)
    x = rng.standard_normal((3, 40)).astype(np.float32)
    w = rng.standard_normal(40).astype(np.float32)
    np.testing.assert_array_equal(ks.silu(x), k.silu_cpu(x))
    np.testing.assert_array_equal(ks.rmsnorm(x, w, eps=1e-5), k.rmsnorm_cpu(x, w, None, 1e-5))
    np.testing.assert_array_equal(ks.softmax(x), k.softmax_cpu(x))
    assert ks.argmax(x[0]) == k.argmax_cpu(x[0])
    assert ks.sample_topk(x[0], top_k=5, temperature=0.8, seed=3) == k.sample_topk_cpu(x[0], 5, 0.8, 3)
    seeds = np.array([1, 2, 3], dtype=np.int64)
    np.testing.assert_array_equal(ks.sample_minp_batched(x, min_p=0.1, seeds=seeds),
                                  k.sample_minp_batched_cpu(x, 3, 40, 0.1, 1.0, seeds))
    q = rng.standard_normal((2, 4, 8)).astype(np.float32)
    kc = rng.standard_normal((2, 2, 5, 8)).astype(np.float32)
    vc = rng.standard_normal((2, 2, 5, 8)).astype(np.float32)
    lens = np.array([3, 5], dtype=np.int32)
    np.testing.assert_array_equal(ks.attention_decode(q, kc, vc, seq_lens=lens),
                                  k.attention_decode_cpu(q, kc, vc, lens, 2, 4, 2, 5, 8))
    try:
        ks.silu(x.astype(np.float64))
    except ValueError as e:
        assert "float32" in str(e)
    else:
        raise AssertionError("float64 input was accepted")


def main() -> int:
    failed = 0
    for fn in CHECKS:
        try:
            fn()
            print(f"ok   {fn.__name__}")
        except Exception:
            failed += 1
            print(f"FAIL {fn.__name__}")
            traceback.print_exc()
    print(f"{len(CHECKS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
