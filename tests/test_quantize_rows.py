"""Per-row int8 quantisation, alone and fused after RMSNorm: cpu against a literal numpy model
(the fused norm's sum of squares in its stated order: per-thread sequential partial sums over
columns t, t + 256, ..., then the block tree), device and staged equal to cpu bit for bit, scales
in device memory (capture-safe: captured and replayed with new rows)."""

import numpy as np
import pytest

import _kestrune as ks

f32 = np.float32
THREADS = 256


# ---- numpy model ----------------------------------------------------------------------------

def np_quantize_row(y):
    absmax = f32(np.nanmax(np.abs(y))) if not np.isnan(y).all() else f32(0)
    scale = f32(absmax / f32(127)) if absmax > 0 else f32(1)
    inverse = f32(f32(1) / scale)
    with np.errstate(invalid="ignore"):
        r = np.rint((inverse * y).astype(f32))
    q = np.fmax(np.fmin(r, f32(127)), f32(-127))  # NaN -> 127
    return q.astype(np.int8), scale


def np_quantize_rows(x):
    rows = [np_quantize_row(row) for row in x]
    return (np.stack([q for q, _ in rows]) if rows else np.zeros(x.shape, np.int8),
            np.array([s for _, s in rows], f32))


def tree(v):
    """Lane 0 of a shuffle-down tree over 32 float32 values."""
    v = list(v)
    for offset in (16, 8, 4, 2, 1):
        v = [f32(v[i] + v[i + offset]) if i + offset < 32 else v[i] for i in range(32)]
    return v[0]


def ordered_sum_of_squares(v):
    partial = [f32(0)] * THREADS
    for c, value in enumerate(v):
        partial[c % THREADS] = f32(partial[c % THREADS] + f32(value * value))
    per_warp = [tree(partial[w * 32:(w + 1) * 32]) for w in range(THREADS // 32)] + [f32(0)] * 24
    return tree(per_warp)


def np_rmsnorm_quantize_rows(x, w, residual=None, eps=1e-6):
    ys = []
    for r, row in enumerate(x):
        v = row if residual is None else (row + residual[r]).astype(f32)
        s = ordered_sum_of_squares(v)
        inv = f32(f32(1) / np.sqrt(f32(f32(s / f32(len(v))) + f32(eps))))
        ys.append(((v * inv).astype(f32) * w).astype(f32))
    return np_quantize_rows(np.stack(ys) if ys else x)


def data(rows, cols, seed=0):
    rng = np.random.default_rng(seed + 7 * rows + cols)
    spread = rng.choice([1.0, 100.0, 1e-3], (rows, 1))  # rows of very different size
    return (rng.standard_normal((rows, cols)) * spread).astype(f32)


SHAPES = [(1, 1), (3, 7), (5, 256), (2, 1000), (4, 4097)]


def assert_same(got, want):
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    assert got[0].dtype == np.int8 and got[1].dtype == f32


# ---- cpu flavour ----------------------------------------------------------------------------

@pytest.mark.parametrize("rows,cols", SHAPES)
def test_cpu_matches_numpy(rows, cols):
    x, r = data(rows, cols), data(rows, cols, seed=1)
    w = np.random.default_rng(cols).standard_normal(cols).astype(f32)
    assert_same(ks.quantize_rows_cpu(x), np_quantize_rows(x))
    assert_same(ks.rmsnorm_quantize_rows_cpu(x, w), np_rmsnorm_quantize_rows(x, w))
    assert_same(ks.rmsnorm_quantize_rows_cpu(x, w, r, 1e-5), np_rmsnorm_quantize_rows(x, w, r, 1e-5))


def test_each_row_quantises_as_the_whole_tensor_quantiser():
    x = data(4, 33, seed=2)
    q, scales = ks.quantize_rows_cpu(x)
    for row in range(4):
        want_q, want_scale = ks.quantize_int8_cpu(x[row])
        np.testing.assert_array_equal(q[row], want_q)
        assert scales[row] == f32(want_scale)


def test_special_rows():
    x = np.array([[0, 0, 0, 0], [np.nan, 1, -2, 0], [np.inf, 1, -1, 0], [1e-30, -1e-30, 0, 0]], f32)
    q, scales = ks.quantize_rows_cpu(x)
    assert scales[0] == 1 and (q[0] == 0).all()            # nothing to scale by
    assert scales[1] == f32(2 / 127) and list(q[1]) == [127, 64, -127, 0]  # NaN loses the max, stores 127
    assert scales[2] == np.inf and list(q[2]) == [127, 0, 0, 0]
    assert list(q[3]) == [127, -127, 0, 0]


# ---- validation -----------------------------------------------------------------------------

_X, _W = np.zeros((2, 3), f32), np.ones(3, f32)
HOST_ERRORS = [
    (lambda f, n: f(np.zeros(3, f32)), "x must be 2-D [rows, cols]"),
    (lambda f, n: n(np.zeros((2, 3, 1), f32), _W), "x must be 2-D [rows, cols]"),
    (lambda f, n: f(np.zeros((2, 0), f32)), "rows must be >= 0 and cols must be >= 1"),
    (lambda f, n: n(np.zeros((2, 0), f32), np.ones(0, f32)), "rows must be >= 0 and cols must be >= 1"),
    (lambda f, n: n(_X, np.ones(4, f32)), "weight must be 1-D [cols]"),
    (lambda f, n: n(_X, np.ones((1, 3), f32)), "weight must be 1-D [cols]"),
    (lambda f, n: n(_X, _W, np.zeros((3, 2), f32)), "residual must have x's shape"),
]


@pytest.mark.parametrize("flavour", ["cpu", "staged"])
@pytest.mark.parametrize("call,message", HOST_ERRORS)
def test_host_errors(flavour, call, message):
    if flavour == "staged" and not ks.cuda_available():
        pytest.skip("no CUDA device")
    fns = (ks.quantize_rows_cpu, ks.rmsnorm_quantize_rows_cpu) if flavour == "cpu" else \
        (ks.quantize_rows, ks.rmsnorm_quantize_rows)
    with pytest.raises(ValueError) as info:
        call(*fns)
    assert str(info.value) == message


LAUNCH_ERRORS = [
    (dict(rows=-1), "rows must be >= 0 and cols must be >= 1"),
    (dict(cols=0), "rows must be >= 0 and cols must be >= 1"),
    (dict(x=0), "x must not be a null device address"),
    (dict(x=4098), "x must be 4-byte aligned"),
    (dict(q=0), "q must not be a null device address"),
    (dict(scales=0), "scales must not be a null device address"),
    (dict(scales=4097), "scales must be 4-byte aligned"),
]


NORM_ERRORS = [(dict(weight=0), "weight must not be a null device address"),
               (dict(residual=4099), "residual must be 4-byte aligned")]


@pytest.mark.parametrize("fused,change,message", [(False, c, m) for c, m in LAUNCH_ERRORS] +
                         [(True, c, m) for c, m in LAUNCH_ERRORS + NORM_ERRORS])
def test_launch_errors_enqueue_nothing(launch_log, fused, change, message):
    args = dict(x=4096, q=8192, scales=4096, rows=2, cols=3)
    if fused:
        args.update(weight=4096, residual=None, eps=1e-6)
    args.update(change)
    with pytest.raises(ValueError) as info:
        (ks.rmsnorm_quantize_rows_launch if fused else ks.quantize_rows_launch)(**args)
    assert str(info.value) == message
    assert launch_log.records() == []


def test_no_rows_launch_nothing(launch_log):
    ks.quantize_rows_launch(0, 0, 0, 0, 5)
    ks.rmsnorm_quantize_rows_launch(0, 0, None, 0, 0, 0, 5, 1e-6)
    q, scales = ks.rmsnorm_quantize_rows(np.zeros((0, 4), f32), np.ones(4, f32))
    assert q.shape == (0, 4) and scales.shape == (0,)
    assert launch_log.records() == []


# ---- device flavours: bit for bit ----------------------------------------------------------

def run(device, x, w=None, residual=None, eps=1e-6, stream=0):
    rows, cols = x.shape
    dx, dq, ds = device.upload(x), device.alloc(x.size), device.alloc(rows * 4)
    if w is None:
        ks.quantize_rows_launch(dx, dq, ds, rows, cols, stream)
    else:
        dr = device.upload(residual) if residual is not None else None
        ks.rmsnorm_quantize_rows_launch(dx, device.upload(w), dr, dq, ds, rows, cols, eps, stream)
    device.synchronize(stream)
    return device.download(dq, x.shape, np.int8), device.download(ds, (rows,))


@pytest.mark.parametrize("rows,cols", SHAPES)
def test_launch_and_staged_equal_cpu(device, staged, launch_log, rows, cols):
    x, r = data(rows, cols, seed=3), data(rows, cols, seed=4)
    w = np.random.default_rng(cols + 1).standard_normal(cols).astype(f32)
    stream = device.stream()
    assert_same(run(device, x, stream=stream), ks.quantize_rows_cpu(x))
    assert_same(run(device, x, w, stream=stream), ks.rmsnorm_quantize_rows_cpu(x, w))
    assert_same(run(device, x, w, r, 0.25, stream), ks.rmsnorm_quantize_rows_cpu(x, w, r, 0.25))
    assert_same(ks.quantize_rows(x), ks.quantize_rows_cpu(x))
    assert_same(ks.rmsnorm_quantize_rows(x, w, r), ks.rmsnorm_quantize_rows_cpu(x, w, r))
    names = ["quantize_rows_kernel", "rmsnorm_quantize_rows_kernel", "rmsnorm_quantize_rows_kernel",
             "quantize_rows_kernel", "rmsnorm_quantize_rows_kernel"]
    assert [(r["name"], r["grid"], r["block"]) for r in launch_log.records()] == [
        (n, (rows, 1, 1), (256, 1, 1)) for n in names]


@pytest.mark.parametrize("cols,held", [(12032, True), (12033, False)])
def test_fused_rows_held_in_shared_memory_or_reread(device, launch_log, cols, held):
    """Rows up to 47 KiB stay in shared memory between the passes; longer ones are read again.
    Both give the cpu flavour's results bit for bit."""
    x, r = data(2, cols, seed=6), data(2, cols, seed=7)
    w = np.random.default_rng(3).standard_normal(cols).astype(f32)
    assert_same(run(device, x, w, r), ks.rmsnorm_quantize_rows_cpu(x, w, r))
    assert [rec["shared_bytes"] for rec in launch_log.records()] == [4 * cols if held else 0]


def test_special_rows_on_the_device(device):
    x = np.array([[0, 0, 0], [np.nan, 1, -2], [np.inf, 1, -1]], f32)
    assert_same(run(device, x), ks.quantize_rows_cpu(x))
    assert_same(run(device, x, np.ones(3, f32)), ks.rmsnorm_quantize_rows_cpu(x, np.ones(3, f32)))


def test_rows_past_the_grid_cap_loop(device, launch_log):
    x = data(16390, 2, seed=5)
    assert_same(run(device, x), ks.quantize_rows_cpu(x))
    assert [r["grid"] for r in launch_log.records()] == [(16384, 1, 1)]


def test_captured_launch_replays_with_new_rows(device, launch_log):
    rows, cols = 3, 300
    stream = device.stream()
    w = np.random.default_rng(9).standard_normal(cols).astype(f32)
    dx, dr, dw = device.alloc(rows * cols * 4), device.alloc(rows * cols * 4), device.upload(w)
    dq, ds, dq2, ds2 = device.alloc(rows * cols), device.alloc(rows * 4), device.alloc(rows * cols), device.alloc(rows * 4)

    def record():
        ks.rmsnorm_quantize_rows_launch(dx, dw, dr, dq, ds, rows, cols, 1e-5, stream)
        ks.quantize_rows_launch(dx, dq2, ds2, rows, cols, stream)

    graph = device.capture(stream, record)
    launch_log.clear()
    for step in range(2):
        x, r = data(rows, cols, seed=10 + step), data(rows, cols, seed=20 + step)
        device.write(dx, x), device.write(dr, r)
        device.launch_graph(graph, stream)
        device.synchronize(stream)
        assert_same((device.download(dq, x.shape, np.int8), device.download(ds, (rows,))),
                    ks.rmsnorm_quantize_rows_cpu(x, w, r, 1e-5))
        assert_same((device.download(dq2, x.shape, np.int8), device.download(ds2, (rows,))), ks.quantize_rows_cpu(x))
    assert [r["origin"] for r in launch_log.records()] == ["replayed"] * 4
