"""The cpu int8 GEMM's instruction-set variants (scalar, AVX2, AVX-512 VNNI): each one, forced on
this machine, bit for bit equal to the wrapping int32 reference over every tail of the micro-tiles,
misaligned rows, wrapping sums and shapes large enough to run on several threads; the plan that
cuts a call into tasks; the environment's choice of variant and thread count; concurrent and
forked callers of the worker pool."""

import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import _kestrune as ks

f32 = np.float32
SA, SB = 0.0123, 0.0456
ISAS = ["scalar", "avx2", "avx512_vnni"]
EMULATED = hasattr(ks, "_testing")


def reference(a, b, sa, sb):
    """int32 accumulation wrapping modulo 2^32, then one rounded float32 product per scaling."""
    acc = a.astype(np.int64) @ b.T.astype(np.int64)
    v = (((acc + 2 ** 31) % 2 ** 32) - 2 ** 31).astype(np.int32).astype(f32)
    if np.ndim(sb) == 0:
        return v * (f32(sa) * f32(sb))
    return (f32(sa) * np.asarray(sb, f32)[None, :]) * v


def misaligned(x, offset):
    """A C-contiguous copy of x starting `offset` bytes past a 64-byte boundary."""
    raw = np.empty(x.nbytes + 64 + offset, np.int8)
    start = (-raw.ctypes.data) % 64 + offset
    out = raw[start:start + x.size].reshape(x.shape)
    out[...] = x
    return out


def operands(m, n, k, seed, offset=0):
    rng = np.random.default_rng(seed)
    a = rng.integers(-128, 128, (m, k)).astype(np.int8)
    b = rng.integers(-128, 128, (n, k)).astype(np.int8)
    sb = rng.uniform(0.001, 0.1, n).astype(f32)
    return misaligned(a, offset), misaligned(b, (offset * 7) % 64), sb


def both_scalings(a, b, sb, m, n, k):
    return (ks.qgemm_perchannel_cpu(a, b, sb, m, n, k, SA), reference(a, b, SA, sb)), \
           (ks.qgemm_cpu(a, b, m, n, k, SA, SB), reference(a, b, SA, SB))


def assert_bits(got, want):
    assert got.dtype == f32 and got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.int32), want.view(np.int32))


@pytest.fixture(params=ISAS)
def isa(request):
    """Forces one variant for the test, restoring the one in use afterwards."""
    if not EMULATED:
        pytest.skip("emulated build only (the variant hook)")
    t = ks._testing
    if request.param not in t.qgemm_cpu_isas():
        pytest.skip(f"this processor lacks {request.param}")
    before = t.qgemm_cpu_isa()
    t.set_qgemm_cpu_isa(request.param)
    yield request.param
    t.set_qgemm_cpu_isa(before)


# Every micro-tile edge (rows 1..5, columns 1..17 against tiles of 2x4 and 4x4), k around the
# 16- and 64-byte steps, k = 4097, and shapes above the threshold that splits a call into tasks
# (several row blocks of 64 and column blocks of 16, with ragged last blocks).
SHAPES = [
    (1, 1, 1), (1, 3, 15), (2, 4, 16), (3, 5, 17), (4, 8, 63), (5, 9, 64), (5, 13, 65), (2, 17, 127),
    (3, 6, 129), (1, 7, 4097), (4097, 3, 5), (3, 4097, 2), (1, 4097, 1024), (33, 130, 600),
    (130, 37, 500), (67, 67, 777),
]


@pytest.mark.parametrize("m, n, k", SHAPES)
@pytest.mark.parametrize("offset", [0, 1, 37])
def test_variant_equals_reference(isa, m, n, k, offset):
    a, b, sb = operands(m, n, k, seed=m * 31 + n * 7 + k + offset, offset=offset)
    for got, want in both_scalings(a, b, sb, m, n, k):
        assert_bits(got, want)


@pytest.mark.parametrize("m, n, k, fill_a, fill_b", [
    (2, 3, 140_000, -128, -128),   # 128^2 * k passes 2^31: the sum wraps to a negative
    (3, 5, 140_001, -128, 127),    # the negative side wraps to a positive
    (1, 17, 262_145, -128, -128),  # past 2^32: a full turn and a tail byte
])
def test_variant_wraps_like_int32(isa, m, n, k, fill_a, fill_b):
    a = np.full((m, k), fill_a, np.int8)
    b = np.full((n, k), fill_b, np.int8)
    b[::2, -1] = 3  # distinct columns, and the last byte in the masked tail
    sb = np.linspace(0.5, 2.0, n, dtype=f32)
    for got, want in both_scalings(a, b, sb, m, n, k):
        assert_bits(got, want)


def test_variant_k_zero_and_empty(isa):
    a = np.zeros((3, 0), np.int8)
    b = np.zeros((5, 0), np.int8)
    assert_bits(ks.qgemm_cpu(a, b, 3, 5, 0, SA, SB), np.zeros((3, 5), f32))
    assert ks.qgemm_perchannel_cpu(np.zeros((0, 4), np.int8), np.ones((2, 4), np.int8), np.ones(2, f32),
                                   0, 2, 4, SA).shape == (0, 2)


def test_variants_listed_and_unknown_rejected():
    if not EMULATED:
        pytest.skip("emulated build only (the variant hook)")
    t = ks._testing
    have = t.qgemm_cpu_isas()
    assert have[0] == "scalar" and set(have) <= set(ISAS)
    assert t.qgemm_cpu_isa() == have[-1]  # the best the processor has, unless the environment lowers it
    with pytest.raises(ValueError, match="no such cpu GEMM variant"):
        t.set_qgemm_cpu_isa("sse9")
    assert t.qgemm_cpu_isa() == have[-1]


# ---- the plan ------------------------------------------------------------------------------------

@pytest.mark.parametrize("m, n, k, threads, split", [
    (1, 4096, 4096, 2, True), (32, 4096, 4096, 2, True), (4097, 3, 5000, 4, True), (1, 4097, 1024, 8, True),
    (200, 17, 900, 2, True), (5, 5, 5, 2, False), (1, 4096, 4096, 1, False), (0, 10, 10, 2, False),
    (10, 0, 10, 2, False),
])
def test_plan_covers_the_output_once(m, n, k, threads, split):
    """Blocks tile the output exactly; large shapes give every thread work in whole micro-tile
    columns and L2-sized row blocks; small ones (or one thread) stay one task on the caller."""
    if not EMULATED:
        pytest.skip("emulated build only (the plan hook)")
    row_block, col_block, row_blocks, col_blocks = ks._testing.qgemm_cpu_plan(m, n, k, threads)
    assert (row_blocks, col_blocks) == (-(-m // row_block), -(-n // col_block))
    if not split:
        assert row_blocks * col_blocks == (1 if m and n else 0)
        return
    assert row_block <= 64 and (col_block % 16 == 0 or col_block == n)
    assert row_blocks * col_blocks >= min(threads, row_blocks * -(-n // 16))


# ---- the environment and the worker pool -----------------------------------------------------------

def run_python(code, **env):
    full = dict(os.environ, **env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("value, expect", [("scalar", "scalar"), ("avx2", "avx2"), ("nonsense", None)])
def test_environment_lowers_the_variant(value, expect):
    if not EMULATED:
        pytest.skip("emulated build only (the variant hook)")
    have = ks._testing.qgemm_cpu_isas()
    if expect is not None and expect not in have:
        pytest.skip(f"this processor lacks {expect}")
    got = run_python("import _kestrune as ks; print(ks._testing.qgemm_cpu_isa())", KESTRUNE_CPU_GEMM=value)
    assert got == (expect or have[-1])


@pytest.mark.parametrize("value, expect", [("1", 1), ("3", 3), ("0", None), ("x", None)])
def test_environment_sets_the_thread_count(value, expect):
    if not EMULATED:
        pytest.skip("emulated build only (the thread-count hook)")
    code = ("import numpy as np, _kestrune as ks\n"
            "a = np.ones((8, 4096), np.int8); b = np.ones((600, 4096), np.int8)\n"
            "assert (ks.qgemm_cpu(a, b, 8, 600, 4096, 1.0, 1.0) == 4096).all()\n"
            "print(ks._testing.host_threads())")
    got = int(run_python(code, KESTRUNE_CPU_THREADS=value))
    assert got == (expect or len(os.sched_getaffinity(0)))


def test_concurrent_callers_get_their_own_results():
    """Several Python threads in the pool at once (the GIL is released): a caller that finds the
    pool busy runs its tasks itself; every result is still exact."""
    jobs = [operands(9, 300, 1000 + 64 * i, seed=i) for i in range(6)]
    want = [reference(a, b, SA, sb) for a, b, sb in jobs]
    got = [None] * len(jobs)

    def work(i):
        a, b, sb = jobs[i]
        (m, k), n = a.shape, b.shape[0]
        for _ in range(3):
            got[i] = ks.qgemm_perchannel_cpu(a, b, sb, m, n, k, SA)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        assert_bits(g, w)


def test_many_small_parallel_calls_from_several_threads():
    """Back-to-back calls just above the size that uses the pool, from four threads: generations
    follow each other quickly, so a worker that wakes late meets a newer one (it must not run a
    task of it with the old call's operands)."""
    shapes = [(1, 4096, 40), (2, 640, 128), (1, 300, 512), (3, 96, 512)]
    jobs = [operands(m, n, k, seed=10 + i) for i, (m, n, k) in enumerate(shapes)]
    want = [reference(a, b, SA, sb) for a, b, sb in jobs]
    bad = []

    def work(i):
        a, b, sb = jobs[i]
        (m, k), n = a.shape, b.shape[0]
        for _ in range(200):
            got = ks.qgemm_perchannel_cpu(a, b, sb, m, n, k, SA)
            if not np.array_equal(got.view(np.int32), want[i].view(np.int32)):
                bad.append(i)
                return

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_gets_a_working_pool():
    a, b, sb = operands(16, 512, 1024, seed=5)
    want = reference(a, b, SA, sb)
    assert_bits(ks.qgemm_perchannel_cpu(a, b, sb, 16, 512, 1024, SA), want)  # the parent's pool exists
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a multi-threaded process
        pid = os.fork()
    if pid == 0:
        ok = np.array_equal(ks.qgemm_perchannel_cpu(a, b, sb, 16, 512, 1024, SA).view(np.int32), want.view(np.int32))
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
