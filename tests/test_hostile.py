"""Hostile arguments: every case runs in its own interpreter, so a crash fails that case only. Each
must end in a clean Python exception (or a correct result), never in a fault, a write outside the
caller's arrays or a silently different index."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _kestrune as ks
from conftest import EMULATED, HAS_DEVICE

PRELUDE = """
import numpy as np, _kestrune as ks
f32 = np.float32
def raises(kind, fn, match=None):
    try:
        fn()
    except kind as e:
        if match is not None and match not in str(e):
            raise AssertionError(f"wrong message: {e}")
        return
    raise AssertionError("no exception")
"""

DEVICE_PRELUDE = PRELUDE + """
t = ks._testing
def buf(nbytes):
    return t.malloc(nbytes)
"""

HOST_CASES = {
    # size products that wrap in 64 bits
    "kv_append_cpu wrapping product": """
        k = np.zeros(20480, f32); c = np.zeros(20480, f32)
        raises(ValueError, lambda: ks.kv_append_cpu(k, k, np.zeros(1024, np.int32), c, c.copy(), 1024,
                                                    2139923541, 8418244, 1))""",
    "kv_append_paged_cpu wrapping pool": """
        k = np.zeros(64, f32); pool = np.zeros(64, f32)
        raises(ValueError, lambda: ks.kv_append_paged_cpu(k, k, np.zeros(4, np.int32), np.zeros(1, np.int32), pool,
                                                          pool.copy(), 1, 4, 16, 2**30, 4, 2**31 - 1))""",
    "attention_decode_paged_cpu wrapping pool": """
        q = np.zeros(8, f32); pool = np.zeros(64, f32)
        raises(ValueError, lambda: ks.attention_decode_paged_cpu(q, pool, pool, np.zeros(1, np.int32), None, 1, 1, 1,
                                                                 2**20, 1, 2**31 - 1, 8))""",
    "attention_prefill_cpu wrapping": """
        a = np.zeros(64, f32)
        raises(ValueError, lambda: ks.attention_prefill_cpu(a, a, a, 2**31 - 1, 2**31 - 1, 1, 2**31 - 1, 8, True))""",
    "qgemm_cpu wrapping": """
        a = np.zeros(16, np.int8)
        raises(ValueError, lambda: ks.qgemm_cpu(a, a, 2**31 - 1, 2**31 - 1, 2**31 - 1, 1.0, 1.0))""",
    # negative geometry
    "kv_append_cpu negative geometry": """
        k = np.zeros(16, f32); c = np.zeros(64, f32)
        raises(ValueError, lambda: ks.kv_append_cpu(k, k, np.zeros(1, np.int32), c, c.copy(), 1, -1, -4, 1))""",
    "kv_append_paged_cpu negative geometry": """
        k = np.zeros(16, f32); pool = np.zeros(64, f32)
        raises(ValueError, lambda: ks.kv_append_paged_cpu(k, k, np.zeros(1, np.int32), np.zeros(1, np.int32), pool,
                                                          pool.copy(), 1, -1, -4, 1, 1, 1))""",
    # index arrays are checked, not cast
    "kv_append_cpu lens 2^32+1": """
        k = np.ones(4, f32); c = np.zeros(16, f32); c2 = c.copy()
        raises(ValueError, lambda: ks.kv_append_cpu(k, k, np.array([2**32 + 1]), c, c2, 1, 1, 4, 4), "lens")
        assert not c.any() and not c2.any()""",
    "kv_append_cpu lens 1.9": """
        k = np.ones(4, f32); c = np.zeros(16, f32)
        raises(ValueError, lambda: ks.kv_append_cpu(k, k, np.array([1.9]), c, c.copy(), 1, 1, 4, 4), "lens")""",
    "kv_append_cpu lens 2.0 still converts": """
        k = np.ones(4, f32); c = np.zeros(16, f32); v = np.zeros(16, f32)
        ks.kv_append_cpu(k, k, np.array([2.0]), c, v, 1, 1, 4, 4)
        assert c[8:12].all() and not c[:8].any()""",
    "attention_decode_cpu lens 2^32+1": """
        q = np.ones(4, f32); kv = np.ones(16, f32)
        raises(ValueError, lambda: ks.attention_decode_cpu(q, kv, kv, np.array([2**32 + 1]), 1, 1, 1, 4, 4), "lens")""",
    "attention_decode_paged_cpu table 2^32": """
        q = np.ones(4, f32); pool = np.ones(16, f32)
        raises(ValueError, lambda: ks.attention_decode_paged_cpu(q, pool, pool, np.array([2**32]), None, 1, 1, 1, 4,
                                                                 1, 1, 4), "table")""",
    "kv_append_paged_cpu table 1.5": """
        k = np.ones(4, f32); pool = np.zeros(16, f32)
        raises(ValueError, lambda: ks.kv_append_paged_cpu(k, k, np.array([0.5]), np.array([0]), pool, pool.copy(),
                                                          1, 1, 4, 4, 1, 1), "table")""",
    # positions past 2^31 on the host
    "rope_cpu pos_offset near 2^31": """
        q = np.ones((3, 8), f32)
        out, _ = ks.rope_cpu(False, q, None, 10000.0, 2**31 - 2)
        assert np.isfinite(out).all()""",
    # ids outside the row
    "decode_step_batched_cpu id 2^32+5": """
        raises(ValueError, lambda: ks.decode_step_batched_cpu(np.ones((1, 8), f32), 1, 8, np.array([2**32 + 5]),
                                                              np.array([0, 1]), 1.5, 0.9, 1.0, [1]))""",
    # DRY's multiplier is checked as the double it arrives as
    "sample_dry_cpu multiplier just below 1": """
        x = np.ones(8, f32)
        raises(ValueError, lambda: ks.sample_dry_cpu(x, np.array([1, 2], np.int64), 2, 1 - 1e-12), "multiplier")
        raises(ValueError, lambda: ks.sample_dry_batched_cpu(x[None], 1, 8, np.array([1], np.int64),
                                                             np.array([0, 1]), 2, 1 - 1e-12, 1.0, np.arange(1)),
               "multiplier")
        ks.sample_dry_cpu(x, np.array([1, 2], np.int64), 2, 1.0)  # 1 itself is fine""",
    # an id sequence that reports an impossible length
    "logit_penalties_cpu id sequence of 2^62": """
        class Huge:
            def __len__(self): return 2**62
            def __getitem__(self, i): raise IndexError
        x = np.ones(8, f32)
        raises(ValueError, lambda: ks.logit_penalties_cpu(x, Huge(), 1.5, 0.0, 0.0), "at most 2147483647")
        raises(ValueError, lambda: ks.repetition_penalty_cpu(x, Huge(), 1.5), "at most 2147483647")""",
}

DEVICE_CASES = {
    "kv_append staged negative geometry": """
        k = np.zeros(4, f32); c = np.zeros(4, f32)
        raises(ValueError, lambda: ks.kv_append(k, k, np.zeros(1, np.int32), c, c.copy(), 1, -1, -4, 1))""",
    "kv_append_paged staged negative geometry": """
        k = np.zeros(4, f32); pool = np.zeros(4, f32)
        raises(ValueError, lambda: ks.kv_append_paged(k, k, np.zeros(1, np.int32), np.zeros(1, np.int32), pool,
                                                      pool.copy(), 1, -1, -4, 1, 1, 1))""",
    "kv_append_launch negative geometry": """
        p = buf(4096)
        raises(ValueError, lambda: ks.kv_append_launch(p, p, p, p, p, 1, -1, -4, 1))""",
    "kv_append_launch misaligned": """
        p = buf(4096)
        raises(ValueError, lambda: ks.kv_append_launch(p + 4, p, p + 1024, p + 2048, p + 3072, 1, 1, 4, 2),
               "aligned")""",
    "attention_decode_paged_launch misaligned": """
        p = buf(8192)
        raises(ValueError, lambda: ks.attention_decode_paged_launch(p + 4, p + 1024, p + 2048, p + 4096, None,
                                                                    p + 6144, 1, 1, 1, 4, 1, 8), "aligned")""",
    "rope staged positions past 2^31 - 1": """
        # Positions 2^31 - 2 ... 2^31 + 1 all round to the float 2^31, so equal rows must rotate
        # equally; a 32-bit sum would send the last two rows to position -2^31.
        q = np.tile(np.random.default_rng(0).standard_normal(8).astype(f32), (4, 1))
        dev, _ = ks.rope(False, q, None, 10000.0, 2**31 - 2)
        assert (dev == dev[0]).all(), dev""",
    "elementwise launch n = 2^40 + 256": """
        # An odd address takes the one-element kernel: 2^32 + 1 blocks do not fit one grid.
        p = buf(1024)
        t.clear_launch_log()
        raises(ValueError, lambda: ks.relu_launch(p + 1, p + 1, 2**40 + 256), "too large")
        assert t.launch_log() == []""",
    "required address 0": """
        p = buf(1024)
        raises(ValueError, lambda: ks.relu_launch(0, p, 16), "null")
        raises(ValueError, lambda: ks.softmax_launch(p, 0, 1, 16), "null")
        raises(ValueError, lambda: ks.kv_append_launch(0, p, p, p, p, 1, 1, 4, 1), "null")
        ks.relu_launch(0, 0, 0)  # no work: no address is read""",
    "non-integer addresses": """
        p = buf(1024)
        for bad in ("12345", 1.0, True):
            raises(TypeError, lambda: ks.relu_launch(bad, p, 4))
        ks.relu_launch(np.uint64(p), np.int64(p), 4)  # numpy integers are addresses
        t.stream_synchronize(0)""",
    "negative address": """
        raises(OverflowError, lambda: ks.relu_launch(-64, 0, 4))""",
    "topk_launch null input": """
        p = buf(4096)
        raises(ValueError, lambda: ks.topk_launch(0, p, p, 16, 4), "null")""",
    "decode_step_launch hostile ids are ignored": """
        x = np.zeros(64, f32); x[7] = 5.0
        xp = buf(256); t.memcpy_htod(xp, x)
        ids = np.array([-1, 64, 2**32 + 7, -(2**40)], np.int64)
        ip = buf(32); t.memcpy_htod(ip, ids)
        assert ks.decode_step_launch(xp, ip, 64, 4, 1e6, 1e-6, 1.0, 0) == 7""",
    "optional addresses take integers only": """
        p = buf(1 << 16)
        for bad in ("12345", 3.5, True, np.float64(4096)):
            raises(TypeError, lambda: ks.rmsnorm_launch(p, p, bad, p, 1, 8, 1e-6), "integer or None")
            raises(TypeError, lambda: ks.qgemm_perchannel_launch(p, p, bad, p, 16, 16, 16, 1.0), "integer or None")
            raises(TypeError, lambda: ks.attention_decode_launch(p, p, p, bad, p, 1, 1, 1, 4, 8), "integer or None")
        ks.rmsnorm_launch(p, p, np.int64(p), p, 1, 8, 1e-6)  # an __index__ object is an address
        ks.rmsnorm_launch(p, p, None, p, 1, 8, 1e-6)
        t.stream_synchronize(0)""",
    "kv_append_paged_launch negative table width": """
        p = buf(4096)
        t.clear_launch_log()
        raises(ValueError, lambda: ks.kv_append_paged_launch(p, p, p, p, p, p, 1, 1, 4, 4, -3), "tbl_width")
        raises(ValueError, lambda: ks.kv_append_paged_launch(p, p, p, p, p, p, 1, 1, 4, 4, 0), "tbl_width")
        raises(ValueError, lambda: ks.kv_append_launch(p, p, p, p, p, 1, 1, 4, -1), "t_rows")
        assert t.launch_log() == []""",
    "sample_dry multiplier just below 1 in every device flavour": """
        x = np.ones(8, f32); ids = np.array([1, 2], np.int64)
        xp = buf(64); t.memcpy_htod(xp, x); ip = buf(64); t.memcpy_htod(ip, ids)
        raises(ValueError, lambda: ks.sample_dry(x, ids, 2, 1 - 1e-12), "multiplier")
        raises(ValueError, lambda: ks.sample_dry_launch(xp, 8, ip, 2, 2, 1 - 1e-12), "multiplier")
        raises(ValueError, lambda: ks.sample_dry_batched(x[None], 1, 8, ids[:1], np.array([0, 1]), 2, 1 - 1e-12,
                                                         1.0, np.arange(1)), "multiplier")
        raises(ValueError, lambda: ks.sample_dry_batched_launch(xp, 1, 8, ids[:1], np.array([0, 1]), 2, 1 - 1e-12,
                                                                1.0, np.arange(1)), "multiplier")""",
    "staged samplers refuse a row of 2^31 entries": """
        # np.zeros maps untouched pages: the 8 GiB row costs nothing unless a flavour copies it.
        x = np.zeros(2**31, f32)
        t.clear_launch_log()
        for call in (lambda: ks.sample_topk(x, 4), lambda: ks.sample_topp(x, 0.9), lambda: ks.sample_minp(x, 0.1),
                     lambda: ks.sample_topa(x, 0.1), lambda: ks.sample_nsigma(x, 1.0),
                     lambda: ks.sample_xtc(x, 2, 0.5), lambda: ks.sample_mirostat(x, 10.0),
                     lambda: ks.sample_eta(x, 0.1), lambda: ks.sample_typical(x, 0.9), lambda: ks.sample_tfs(x, 0.9),
                     lambda: ks.sample_dry(x, np.array([1, 2], np.int64))):
            raises(ValueError, call, "fewer than 2^31")
        assert t.launch_log() == []""",
    "logit_penalties staged id sequence of 2^62": """
        class Huge:
            def __len__(self): return 2**62
            def __getitem__(self, i): raise IndexError
        x = np.ones(8, f32)
        raises(ValueError, lambda: ks.logit_penalties(x, Huge(), 1.5, 0.0, 0.0), "at most 2147483647")
        raises(ValueError, lambda: ks.repetition_penalty(x, Huge(), 1.5), "at most 2147483647")""",
    "penalty launches refuse a negative id count": """
        p = buf(4096)
        t.clear_launch_log()
        raises(ValueError, lambda: ks.logit_penalties_launch(p, p, p + 1024, 8, -1, 1.5, 0.0, 0.0), "m must be")
        raises(ValueError, lambda: ks.repetition_penalty_launch(p, p, p + 1024, 8, -1, 1.5), "m must be")
        assert t.launch_log() == []""",
}


def run_case(prelude, body):
    code = textwrap.dedent(prelude) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"


@pytest.mark.parametrize("name", list(HOST_CASES))
def test_host_flavours(name):
    run_case(PRELUDE, HOST_CASES[name])


@pytest.mark.parametrize("name", list(DEVICE_CASES))
def test_device_flavours(testing, name):
    run_case(DEVICE_PRELUDE, DEVICE_CASES[name])


# ---- the GIL -----------------------------------------------------------------------------------

def longest_stall_during(call):
    """The longest gap between ticks of a Python thread while `call()` runs, and its duration."""
    ticks, done = [], threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    th = threading.Thread(target=ticker)
    th.start()
    time.sleep(0.01)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    done.set()
    th.join()
    inside = [t for t in ticks if start <= t <= end] + [end]
    gaps = np.diff([start] + inside)
    return float(gaps.max()), end - start


BIG = np.random.default_rng(0).standard_normal((2048, 4096)).astype(np.float32)


@pytest.mark.parametrize("call", [
    lambda: ks.softmax_cpu(BIG),
    lambda: ks.rmsnorm_cpu(BIG, np.ones(4096, np.float32)),
    lambda: ks.sample_topp_batched_cpu(BIG[:16], 16, 4096, 0.9, 1.0, np.arange(16)),
    lambda: ks.sample_filtered_cpu(BIG[:64], 64, 4096, np.arange(64), top_p=np.full(64, 0.9, np.float32)),
], ids=["softmax_cpu", "rmsnorm_cpu", "sample_topp_batched_cpu", "sample_filtered_cpu"])
def test_cpu_calls_let_other_threads_run(call):
    stall, duration = longest_stall_during(call)
    assert stall < max(0.5 * duration, 0.03), (stall, duration)  # held GIL: stall == duration


def test_staged_calls_let_other_threads_run(staged):
    x = BIG[:256].copy()
    stall, duration = longest_stall_during(lambda: ks.softmax(x))
    assert stall < max(0.5 * duration, 0.03), (stall, duration)  # held GIL: stall == duration


def test_two_threads_run_native_calls_at_once():
    # Each thread records when its native call ran; with the GIL held for the whole call the two
    # intervals could not overlap.
    spans = {}

    def work(name):
        start = time.perf_counter()
        ks.softmax_cpu(BIG)
        spans[name] = (start, time.perf_counter())

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    (a0, a1), (b0, b1) = spans[0], spans[1]
    overlap = min(a1, b1) - max(a0, b0)
    assert overlap > 0.3 * min(a1 - a0, b1 - b0), spans


@pytest.mark.skipif(not EMULATED or not HAS_DEVICE, reason="the tuner hook is in the emulated build")
def test_tuner_hook_and_a_concurrent_norm_on_a_new_shape_both_finish():
    # The hook's callable lets another thread tune a new rmsnorm shape while the tuner runs; in a
    # subprocess, so a deadlock fails this test instead of hanging the suite.
    run_case(DEVICE_PRELUDE, """
        import threading, time
        x = np.ones((3, 1000), f32); w = np.ones(1000, f32)
        results, started = [], []
        def other():
            results.append(ks.rmsnorm(x, w, None, 1e-6))
        def run(threads):
            if not started:
                started.append(threading.Thread(target=other))
                started[0].start()
            time.sleep(0.02)  # lets the other thread run, and meet the tuner's mutex
        t.tune_block_size("hook-test", 5, 7, run, 0, 128, 256)
        started[0].join(timeout=120)
        assert not started[0].is_alive() and len(results) == 1""")


def test_concurrent_samplers_keep_their_own_results(staged):
    # The GIL is released during sampling: calls from two threads must not interleave on the one
    # selection workspace (each would clear and overwrite the other's words).
    rng = np.random.default_rng(3)
    rows = [(rng.standard_normal(n) * 3).astype(np.float32) for n in (3000, 1500, 700)]
    calls = [lambda: ks.sample_topp(rows[0], 0.9, 1.0, 3),
             lambda: ks.decode_step(rows[1], np.array([1, 2, 3], np.int64), 1.3, 0.9, 1.0, 4),
             lambda: list(ks.sample_topk_batched(np.stack([rows[2]] * 3), 3, 700, 40, 1.0, np.arange(3)))]
    expected = [c() for c in calls]
    got = {}

    def work(i):
        got[i] = [calls[i]() for _ in range(4)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for i in range(3):
        assert got[i] == [expected[i]] * 4, i


NULL_ADDRESS_SWEEP = r"""
import re, sys, numpy as np, _kestrune as ks
SIZES = {"rows": 1, "batch": 1, "hq": 1, "hkv": 1, "m": 1}
ARRAYS = {"offs": np.array([0, 3], np.int64), "ids": np.zeros(3, np.int64), "sampled_ids": np.zeros(3, np.int64),
          "mus": np.ones(1, np.float32), "seeds": np.arange(1)}
src = open(sys.argv[1]).read()
for name, params in dict(re.findall(r"def (\w+_launch\w*)\((.*?)\) ->", src, flags=re.S)).items():
    args = []
    for p in [x.strip() for x in params.replace("\n", " ").split(",")]:
        if not p or p in ("/", "*") or p.startswith("stream"):
            continue
        pname, _, typ = p.partition(":")
        pname, typ = pname.strip(), typ.split("=")[0].strip()
        if pname in ARRAYS:
            args.append(ARRAYS[pname])
        elif typ == "int" or typ == "object":  # device addresses (and optional ones)
            args.append(0)
        elif "float" in typ.lower():
            args.append(0.5)
        elif typ == "bool":
            args.append(False)
        else:
            args.append(SIZES.get(pname, 8))
    print(name, flush=True)
    try:
        getattr(ks, name)(*args)
    except (ValueError, TypeError, OverflowError):
        pass
print("done", flush=True)
"""


def test_every_launch_function_refuses_null_addresses(testing):
    # Every launch function with every address 0 and small positive sizes: an exception each, no
    # fault. The stub file lists them all; the last name printed is the one that crashed.
    import pathlib
    stubs = pathlib.Path(__file__).resolve().parent.parent / "src" / "module" / "_kestrune.pyi"
    proc = subprocess.run([sys.executable, "-c", NULL_ADDRESS_SWEEP, str(stubs)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("done"), \
        f"exit {proc.returncode} after {proc.stdout.strip().splitlines()[-1:]}\n{proc.stderr[-2000:]}"
    assert len(proc.stdout.split()) > 70


NEGATIVE_SIZE_SWEEP = r"""
import re, sys, numpy as np, _kestrune as ks
t = ks._testing
BUF = t.malloc(1 << 22) + 4096
ARRAYS = {"offs": np.array([0, 3], np.int64), "ids": np.zeros(3, np.int64), "sampled_ids": np.zeros(3, np.int64),
          "mus": np.ones(1, np.float32), "seeds": np.arange(1)}
SIZES = {"rows": 1, "batch": 1, "hq": 1, "hkv": 1, "m": 1}
src = open(sys.argv[1]).read()
for name, params in dict(re.findall(r"def (\w+_launch\w*)\((.*?)\) ->", src, flags=re.S)).items():
    plist = []
    for p in [x.strip() for x in params.replace("\n", " ").split(",")]:
        if not p or p in ("/", "*") or p.startswith("stream"):
            continue
        pname, _, typ = p.partition(":")
        plist.append((pname.strip(), typ.split("=")[0].strip()))
    sizes = [i for i, (pn, ty) in enumerate(plist) if "SupportsInt" in ty and pn not in ("seed", "pos_offset")]
    for target in sizes:
        for bad in (-1, -(2**31)):
            args = []
            for i, (pname, typ) in enumerate(plist):
                if pname in ARRAYS: args.append(ARRAYS[pname])
                elif i == target: args.append(bad)
                elif typ == "object": args.append(None)
                elif typ == "int": args.append(BUF)
                elif "SupportsFloat" in typ: args.append(0.5)
                elif typ == "bool": args.append(False)
                else: args.append(SIZES.get(pname, 8))
            print(name, plist[target][0], bad, flush=True)
            t.clear_launch_log()
            try:
                getattr(ks, name)(*args)
                t.stream_synchronize(0)
            except (ValueError, TypeError, OverflowError):
                continue
            assert t.launch_log() == [], (name, plist[target][0], bad, [r["name"] for r in t.launch_log()])
print("done", flush=True)
"""


def test_every_launch_function_launches_nothing_for_a_negative_size(testing):
    # Every size argument of every launch function at -1 and -2^31 (the others small and positive,
    # every address a real buffer): a ValueError, or nothing launched at all.
    import pathlib
    stubs = pathlib.Path(__file__).resolve().parent.parent / "src" / "module" / "_kestrune.pyi"
    proc = subprocess.run([sys.executable, "-c", NEGATIVE_SIZE_SWEEP, str(stubs)], capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("done"), \
        f"exit {proc.returncode} after {proc.stdout.strip().splitlines()[-1:]}\n{proc.stderr[-2000:]}"
