"""RMSNorm, LayerNorm and the block-size tuner: cpu, staged and launch flavours (float and bf16)."""

import time

import numpy as np
import pytest

import _kestrune as ks
from support import from_bf16, round_bf16, to_bf16

f32 = np.float32
EPS = 1e-6


# ---- numpy references: float32 throughout, row sums sequential (cumsum) ------------------------

def seq_sum(v):
    return np.cumsum(v, axis=-1, dtype=f32)[..., -1:]


def np_rmsnorm(x, w, r=None, eps=EPS):
    v = x if r is None else x + r
    s = np.sqrt(seq_sum(v * v) / f32(x.shape[-1]) + f32(eps))
    return (v * (f32(1) / s)) * w


def np_layernorm(x, w, b, eps=EPS):
    n = f32(x.shape[-1])
    d = x - seq_sum(x) / n
    return (d * (f32(1) / np.sqrt(seq_sum(d * d) / n + f32(eps)))) * w + b


# Device against the cpu flavour (rtol, atol): sums in a tree instead of in column order, the
# hardware rsqrt (2 ulp) and the fused multiply-adds; bf16 results may land one bf16 step away.
# The host's sequential row sum drifts like sqrt(cols) ulps of the running sum, which moves the
# LayerNorm mean (and so every x - mean) by an absolute amount: atol grows with sqrt(cols).
DEVICE_TOL = {"f32": (2e-5, 2e-6), "bf16": (2 ** -7, 1e-3)}


def tol(dtype, cols):
    rtol, atol = DEVICE_TOL[dtype]
    return rtol, atol * max(1.0, np.sqrt(cols) / 8)
TUNED_SIZES = (128, 256, 512, 1024)
RUNS_PER_CANDIDATE = 11  # 3 warm-up + 8 timed


def data(rows, cols, seed=0, offset=0.0):
    rng = np.random.default_rng(seed + 7 * cols)
    x = (rng.standard_normal((rows, cols)) * 2 + offset).astype(f32)
    w = rng.uniform(0.5, 1.5, cols).astype(f32)
    b = rng.standard_normal(cols).astype(f32)
    r = rng.standard_normal((rows, cols)).astype(f32)
    return x, w, b, r


# ---- cpu flavour ----------------------------------------------------------------------------

@pytest.mark.parametrize("rows,cols", [(1, 1), (3, 31), (5, 256), (9, 1000)])
def test_cpu_is_the_numpy_formula(rows, cols):
    x, w, b, r = data(rows, cols, offset=3.0)
    np.testing.assert_array_equal(ks.rmsnorm_cpu(x, w), np_rmsnorm(x, w))
    np.testing.assert_array_equal(ks.rmsnorm_cpu(x, w, r), np_rmsnorm(x, w, r))
    np.testing.assert_array_equal(ks.rmsnorm_cpu(x, w, r, 0.5), np_rmsnorm(x, w, r, 0.5))
    np.testing.assert_array_equal(ks.layernorm_cpu(x, w, b), np_layernorm(x, w, b))
    np.testing.assert_array_equal(ks.layernorm_cpu(x, w, b, eps=0.25), np_layernorm(x, w, b, 0.25))


def test_one_dimensional_input_is_one_row():
    x, w, b, r = data(1, 8)
    got = ks.rmsnorm_cpu(x[0], w)
    assert got.shape == (8,) and got.dtype == np.float32
    np.testing.assert_array_equal(got, np_rmsnorm(x, w)[0])
    assert ks.layernorm_cpu(list(x[0]), w, b).shape == (8,)


def test_zero_residual_equals_none_and_constant_row_gives_bias():
    x, w, b, _ = data(4, 24)
    np.testing.assert_array_equal(ks.rmsnorm_cpu(x, w, np.zeros_like(x)), ks.rmsnorm_cpu(x, w, None))
    const = np.full((2, 6), 1.5, f32)  # the mean is exact, so x - mean is 0
    np.testing.assert_array_equal(ks.layernorm_cpu(const, w[:6], b[:6]), np.broadcast_to(b[:6], (2, 6)))


def test_zero_eps_on_a_zero_row_is_nan():
    z = np.zeros((1, 5), f32)
    assert np.isnan(ks.rmsnorm_cpu(z, np.ones(5, f32), eps=0.0)).all()
    assert np.isnan(ks.layernorm_cpu(z, np.ones(5, f32), np.ones(5, f32), 0.0)).all()


# ---- validation -----------------------------------------------------------------------------

_X, _W = np.zeros((2, 3), f32), np.ones(3, f32)
VALIDATION = [
    (ks.rmsnorm_cpu, (np.zeros((1, 2, 3), f32), np.ones(4, f32)), "expected a 1-D or 2-D array"),
    (ks.rmsnorm, (np.zeros((1, 2, 3), f32), _W), "expected a 1-D or 2-D array"),
    (ks.rmsnorm_cpu, (np.float32(1), _W), "expected a 1-D or 2-D array"),
    (ks.rmsnorm_cpu, (_X, np.ones(4, f32), np.zeros((3, 2), f32)), "weight must be 1-D with length cols"),
    (ks.rmsnorm, (_X, np.ones((1, 3), f32)), "weight must be 1-D with length cols"),
    (ks.rmsnorm_cpu, (_X, _W, np.zeros((3, 2), f32)), "residual must have the same shape as x"),
    (ks.rmsnorm, (_X, _W, np.zeros(6, f32)), "residual must have the same shape as x"),
    (ks.rmsnorm_cpu, (np.zeros((2, 0), f32), np.ones(0, f32)), "rows must be >= 0 and cols must be > 0"),
    (ks.rmsnorm_cpu, (np.zeros(0, f32), np.ones(0, f32)), "rows must be >= 0 and cols must be > 0"),
    (ks.layernorm_cpu, (np.zeros((1, 2, 3), f32), _W, _W), "expected a 1-D or 2-D array"),
    (ks.layernorm, (_X, np.ones(2, f32), _W), "weight/bias must be 1-D with length cols"),
    (ks.layernorm_cpu, (_X, _W, np.ones((3, 1), f32)), "weight/bias must be 1-D with length cols"),
    (ks.layernorm_cpu, (np.zeros((2, 0), f32), np.ones(0, f32), np.ones(0, f32)),
     "rows must be >= 0 and cols must be > 0"),
]


@pytest.mark.parametrize("fn,args,message", VALIDATION, ids=lambda v: getattr(v, "__name__", None))
def test_validation_messages(fn, args, message):
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert str(info.value) == message


def test_residual_conversion_error_is_numpys():
    for fn in (ks.rmsnorm_cpu, ks.rmsnorm):
        with pytest.raises(ValueError, match="could not convert"):
            fn(_X, _W, "not a number")


@pytest.mark.parametrize("shape", [(2, 0), (0,), (0, 5)])
def test_staged_empty_input_returns_empty(shape):
    x = np.zeros(shape, f32)
    w = np.ones(shape[-1], f32)
    for got in (ks.rmsnorm(x, w), ks.rmsnorm(x, w, np.zeros(shape, f32)), ks.layernorm(x, w, w)):
        assert got.shape == shape and got.dtype == np.float32


def test_keyword_names_and_defaults():
    x, w, b, r = data(2, 4)
    np.testing.assert_array_equal(ks.rmsnorm_cpu(x=x, weight=w, residual=r, eps=EPS), ks.rmsnorm_cpu(x, w, r))
    np.testing.assert_array_equal(ks.layernorm_cpu(x=x, weight=w, bias=b, eps=EPS), ks.layernorm_cpu(x, w, b))
    with pytest.raises(TypeError):
        ks.rmsnorm_launch(0, 0, None, 0, 4, 4)  # eps has no default
    with pytest.raises(TypeError):
        ks.layernorm_launch(0, 0, 0, 0, 4, 4, EPS, stream=-1)


def test_nonpositive_sizes_launch_nothing(launch_log):
    for rows, cols in [(0, 8), (4, 0), (-1, 8), (4, -2)]:  # nothing to do: null addresses are never read
        ks.rmsnorm_launch(x=0, weight=0, residual=None, out=0, rows=rows, cols=cols, eps=EPS, stream=0)
        ks.rmsnorm_launch_bf16(0, 0, None, 0, rows, cols, EPS)
        ks.layernorm_launch(x=0, weight=0, bias=0, out=0, rows=rows, cols=cols, eps=EPS)
        ks.layernorm_launch_bf16(0, 0, 0, 0, rows, cols, EPS)
    assert launch_log.records() == []


# ---- staged and launch flavours against the cpu flavour -------------------------------------

# One or two rows of every awkward length: a single column, below one warp, the register /
# online boundaries of softmax that share the tuner, and a long row.
SHAPES = [(2, 1), (3, 31), (1, 4096), (1, 4097), (1, 8192), (2, 8193), (1, 65536)]


@pytest.mark.parametrize("rows,cols", SHAPES)
def test_staged_matches_cpu(staged, rows, cols):
    x, w, b, r = data(rows, cols, offset=2.0)
    np.testing.assert_allclose(ks.rmsnorm(x, w, r), ks.rmsnorm_cpu(x, w, r), *tol("f32", cols))
    np.testing.assert_allclose(ks.layernorm(x, w, b), ks.layernorm_cpu(x, w, b), *tol("f32", cols))


def test_staged_edge_cases(staged):
    x, w, b, _ = data(1, 8)
    assert ks.rmsnorm(x[0], w).shape == (8,)
    np.testing.assert_array_equal(ks.rmsnorm(x, w, np.zeros_like(x)), ks.rmsnorm(x, w))
    const = np.full((3, 6), 1.5, f32)
    np.testing.assert_array_equal(ks.layernorm(const, w[:6], b[:6]), np.broadcast_to(b[:6], (3, 6)))
    z = np.zeros((1, 7), f32)
    assert np.isnan(ks.rmsnorm(z, np.ones(7, f32), eps=0.0)).all()
    assert np.isnan(ks.layernorm(z, np.ones(7, f32), np.ones(7, f32), 0.0)).all()


def prepare_norm(device, op, dtype, x, w, b, r, stream, out=None):
    """Uploads the operands; returns (launch(), out address)."""
    rows, cols = x.shape
    enc = to_bf16 if dtype == "bf16" else (lambda a: a)
    out = device.alloc((2 if dtype == "bf16" else 4) * x.size) if out is None else out
    fn = getattr(ks, op + ("_launch_bf16" if dtype == "bf16" else "_launch"))
    dx, dw = device.upload(enc(x)), device.upload(w)
    third = (None if r is None else device.upload(enc(r))) if op == "rmsnorm" else device.upload(b)
    return (lambda: fn(dx, dw, third, out, rows, cols, EPS, stream)), out


def run_norm(device, op, dtype, x, w, b, r, stream, out=None):
    launch, out = prepare_norm(device, op, dtype, x, w, b, r, stream, out)
    launch()
    return out


def expected(op, dtype, x, w, b, r):
    if dtype == "bf16":  # the cpu flavour on the exactly widened inputs, narrowed to bf16
        x = round_bf16(x)
        r = None if r is None else round_bf16(r)
    got = ks.rmsnorm_cpu(x, w, r) if op == "rmsnorm" else ks.layernorm_cpu(x, w, b)
    return round_bf16(got) if dtype == "bf16" else got


def download(device, ptr, shape, dtype):
    if dtype == "bf16":
        return from_bf16(device.download(ptr, shape, np.uint16))
    return device.download(ptr, shape)


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("op,rows,cols,residual", [
    ("rmsnorm", 3, 33, True), ("rmsnorm", 2, 1025, False), ("layernorm", 3, 33, False),
    ("layernorm", 2, 1025, False),
])
def test_launch_matches_cpu_on_a_stream(device, op, dtype, rows, cols, residual):
    x, w, b, r = data(rows, cols, seed=1, offset=1.0)
    r = r if residual else None
    stream = device.stream()
    out = run_norm(device, op, dtype, x, w, b, r, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(download(device, out, x.shape, dtype), expected(op, dtype, x, w, b, r),
                               *tol(dtype, cols))


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_launch_in_place(device, dtype):
    """out == x: each element is read before it is written; such a call is launched once."""
    x, w, b, r = data(3, 70, seed=2)
    for op in ("rmsnorm", "layernorm"):
        enc = to_bf16 if dtype == "bf16" else (lambda a: a)
        buf = device.upload(enc(x))
        suffix = "_launch_bf16" if dtype == "bf16" else "_launch"
        if op == "rmsnorm":
            getattr(ks, op + suffix)(buf, device.upload(w), device.upload(enc(r)), buf, 3, 70, EPS)
        else:
            getattr(ks, op + suffix)(buf, device.upload(w), device.upload(b), buf, 3, 70, EPS)
        device.synchronize()
        want = expected(op, dtype, x, w, b, r if op == "rmsnorm" else None)
        np.testing.assert_allclose(download(device, buf, x.shape, dtype), want, *DEVICE_TOL[dtype])


def test_in_place_is_not_tuned(device, launch_log):
    """Repeated timing runs would normalise an aliased output again and again."""
    x, w, b, r = data(2, 77, seed=3)
    buf, dw = device.upload(x), device.upload(w)
    ks.rmsnorm_launch(buf, dw, None, buf, 2, 77, EPS)
    res = device.upload(r)  # out == residual: the fused residual-add pattern
    ks.rmsnorm_launch(device.upload(x), dw, res, res, 2, 77, EPS)
    np.testing.assert_allclose(device.download(res, x.shape), ks.rmsnorm_cpu(x, w, r), *DEVICE_TOL["f32"])
    ks.layernorm_launch(buf, dw, device.upload(b), buf, 2, 77, EPS)
    assert [r["block"] for r in launch_log.records()] == [(256, 1, 1)] * 3


# ---- the block-size tuner, read from the launch log -----------------------------------------
# Each test uses shapes of its own: the cache lives for the process.

def check_tuned(records, name, candidates, stream):
    """One new shape: 11 runs of each admissible candidate in order, then the chosen size."""
    blocks = [r["block"][0] for r in records]
    assert [r["name"] for r in records] == [name] * (RUNS_PER_CANDIDATE * len(candidates) + 1)
    assert blocks[:-1] == [c for c in candidates for _ in range(RUNS_PER_CANDIDATE)]
    assert blocks[-1] in candidates
    assert all(r["stream"] == stream and r["origin"] == "direct" and r["shared_bytes"] == 0 for r in records)
    return blocks[-1]


def test_tuner_times_each_candidate_once_per_shape(device, launch_log, testing):
    rows, cols = 3, 45
    x, w, b, r = data(rows, cols, seed=4)
    stream = device.stream()
    out = device.alloc(4 * x.size)

    testing.reset_counters()
    run_norm(device, "rmsnorm", "f32", x, w, b, r, stream, out)
    records = launch_log.records()
    chosen = check_tuned(records, "rmsnorm_kernel", TUNED_SIZES, stream)
    assert all(rec["grid"] == (rows, 1, 1) for rec in records)
    assert "float" in records[0]["signature"] and "bfloat16" not in records[0]["signature"]
    assert testing.counters().get("cudaEventRecord", 0) == 2 * len(TUNED_SIZES)  # it waited on the stream
    device.synchronize(stream)
    np.testing.assert_allclose(device.download(out, x.shape), ks.rmsnorm_cpu(x, w, r), *DEVICE_TOL["f32"])

    # the same shape again: one launch with the remembered size, no timing
    launch_log.clear()
    testing.reset_counters()
    run_norm(device, "rmsnorm", "f32", x, w, b, None, stream, out)
    assert [(rec["name"], rec["block"][0]) for rec in launch_log.records()] == [("rmsnorm_kernel", chosen)]
    assert testing.counters().get("cudaEventRecord", 0) == 0

    # bf16 and layernorm have their own entries for the same shape
    for op, dtype, name in [("rmsnorm", "bf16", "rmsnorm_kernel"), ("layernorm", "f32", "layernorm_kernel"),
                            ("layernorm", "bf16", "layernorm_kernel")]:
        launch_log.clear()
        run_norm(device, op, dtype, x, w, b, None, stream)
        records = launch_log.records()
        check_tuned(records, name, TUNED_SIZES, stream)
        assert ("bfloat16" in records[0]["signature"]) == (dtype == "bf16")


def test_staged_call_tunes_too(staged, launch_log):
    x, w, b, _ = data(5, 19, seed=5)
    ks.layernorm(x, w, b)
    check_tuned(launch_log.records(), "layernorm_kernel", TUNED_SIZES, 0)
    launch_log.clear()
    np.testing.assert_allclose(ks.layernorm(x, w, b), ks.layernorm_cpu(x, w, b), *DEVICE_TOL["f32"])
    assert len(launch_log.records()) == 1


@pytest.mark.parametrize("op", ["rmsnorm", "layernorm"])
def test_capture_uses_256_and_leaves_the_cache_alone(device, launch_log, op):
    rows, cols = 3, 300
    x, w, b, r = data(rows, cols, seed=6)
    r = r if op == "rmsnorm" else None
    stream = device.stream()
    out = device.alloc(4 * x.size)
    device.memset(out, 0, 4 * x.size)
    launch, _ = prepare_norm(device, op, "f32", x, w, b, r, stream, out)
    graph = device.capture(stream, launch)
    records = launch_log.records()
    assert [(rec["name"], rec["block"], rec["grid"], rec["origin"]) for rec in records] == [
        (f"{op}_kernel", (256, 1, 1), (rows, 1, 1), "captured")]
    device.synchronize(stream)
    assert not device.download(out, x.shape).any()  # recorded, not run

    launch_log.clear()
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    assert [rec["origin"] for rec in launch_log.records()] == ["replayed"]
    want = ks.rmsnorm_cpu(x, w, r) if op == "rmsnorm" else ks.layernorm_cpu(x, w, b)
    np.testing.assert_allclose(device.download(out, x.shape), want, *DEVICE_TOL["f32"])

    # nothing was cached: the first call outside capture tunes
    launch_log.clear()
    launch()
    check_tuned(launch_log.records(), f"{op}_kernel", TUNED_SIZES, stream)


# ---- every block size, and the tuner itself (emulated build's test hooks) --------------------

@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("threads", TUNED_SIZES)
def test_every_block_size_matches_cpu(device, launch_log, testing, dtype, threads):
    bf16 = dtype == "bf16"
    enc = to_bf16 if bf16 else (lambda a: a)
    for cols in (5, 1500):  # most threads idle; every thread busy with a ragged last sweep
        x, w, b, r = data(2, cols, seed=7, offset=1.0)
        dx, dw, db, dr = device.upload(enc(x)), device.upload(w), device.upload(b), device.upload(enc(r))
        out = device.alloc(x.nbytes)
        launch_log.clear()
        testing.rmsnorm_block(bf16, dx, dw, dr, out, 2, cols, EPS, threads)
        np.testing.assert_allclose(download(device, out, x.shape, dtype), expected("rmsnorm", dtype, x, w, b, r),
                                   *tol(dtype, cols))
        testing.layernorm_block(bf16, dx, dw, db, out, 2, cols, EPS, threads)
        np.testing.assert_allclose(download(device, out, x.shape, dtype),
                                   expected("layernorm", dtype, x, w, b, None), *tol(dtype, cols))
        assert [(rec["name"], rec["block"][0]) for rec in launch_log.records()] == [
            ("rmsnorm_kernel", threads), ("layernorm_kernel", threads)]


def test_block_sizes_other_than_the_four_run_256(device, launch_log, testing):
    x, w, _, _ = data(1, 40, seed=8)
    out = device.alloc(x.nbytes)
    for threads in (0, 64, 300, 2048):
        testing.rmsnorm_block(False, device.upload(x), device.upload(w), 0, out, 1, 40, EPS, threads)
    assert [rec["block"][0] for rec in launch_log.records()] == [256] * 4


class Runs:
    """A tuning callable: records its calls, raises for `failing` sizes, dawdles for `slow` ones."""

    def __init__(self, failing=(), slow=(), delay=0.004):
        self.calls, self.failing, self.slow, self.delay = [], set(failing), set(slow), delay

    def __call__(self, threads):
        self.calls.append(threads)
        if threads in self.failing:
            raise RuntimeError("launch failed")
        if threads in self.slow:
            time.sleep(self.delay)


def test_tuner_skips_failing_candidates_and_remembers(testing):
    runs = Runs(failing={128, 512}, slow={1024})
    assert testing.tune_block_size("test:skip", 1, 1, runs, 0, 1, 1024) == 256
    # a failing candidate stops at its first run; the others run 3 + 8 times
    assert runs.calls == [128] + [256] * 11 + [512] + [1024] * 11
    assert testing.cached_block_size("test:skip", 1, 1) == 256
    again = Runs()
    assert testing.tune_block_size("test:skip", 1, 1, again, 0, 1, 1024) == 256 and again.calls == []
    assert testing.cached_block_size("test:skip", 1, 2) is None  # keyed by shape
    assert testing.cached_block_size("test:other", 1, 1) is None  # and by tag


def test_tuner_picks_the_fastest_admissible_candidate(testing):
    runs = Runs(slow={256})
    assert testing.tune_block_size("test:range", 2, 3, runs, 0, 200, 600) == 512
    assert runs.calls == [256] * 11 + [512] * 11


def test_tuner_stores_256_when_nothing_could_be_timed(testing):
    runs = Runs(failing=set(TUNED_SIZES))
    assert testing.tune_block_size("test:none", 4, 5, runs, 0, 512, 1024) == 256
    assert runs.calls == [512, 1024]
    assert testing.cached_block_size("test:none", 4, 5) == 256


def test_cache_entries_of_public_calls(device, launch_log, testing):
    x, w, _, _ = data(6, 50, seed=9)
    stream = device.stream()
    launch, out = prepare_norm(device, "rmsnorm", "bf16", x, w, None, None, stream)
    device.capture(stream, launch)
    assert testing.cached_block_size("rmsnorm:bf16", 6, 50) is None
    launch()
    assert testing.cached_block_size("rmsnorm:bf16", 6, 50) == launch_log.records()[-1]["block"][0]
    assert testing.cached_block_size("rmsnorm:f32", 6, 50) is None
