"""Row-wise softmax: cpu, staged and launch flavours (float and bf16), kernel paths and tuning."""

import numpy as np
import pytest

import _kestrune as ks
from support import from_bf16, round_bf16, to_bf16

f32 = np.float32


# ---- numpy reference: float32, NaN-skipping maximum, sequential sum ---------------------------

def np_softmax(x):
    x = np.atleast_2d(x)
    m = np.fmax.reduce(x, axis=-1, initial=-np.inf, keepdims=True)
    e = np.exp(x - m)
    return (f32(1) / np.cumsum(e, axis=-1, dtype=f32)[..., -1:]) * e


# cpu flavour against numpy: numpy's float32 exp and the C library's expf differ by an ulp at most.
CPU_TOL = (2e-6, 0)
# Device against the cpu flavour (rtol, atol): the hardware base-2 exponential of d * log2 e
# (a few ulp, growing with |d|), tree sums; bf16 outputs may land one bf16 step away.
DEVICE_TOL = {"f32": (2e-5, 1e-10), "bf16": (2 ** -7, 1e-10)}


def long_row_tol(cols):
    """The host's sequential float sum of cols terms drifts by up to about cols * 2^-24 relative
    (the device's tree sum does not), so the agreement loosens on long rows."""
    rtol, atol = DEVICE_TOL["f32"]
    return max(rtol, cols * 2.5e-9), atol


def exact_softmax(x):
    e = np.exp(x.astype(np.float64) - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)
REGISTER_MAX_COLS = 8192
RUNS_PER_CANDIDATE = 11


def data(rows, cols, seed=0, scale=4.0):
    rng = np.random.default_rng(seed + 3 * cols)
    return (rng.standard_normal((rows, cols)) * scale).astype(f32)


@pytest.fixture(autouse=True)
def _quiet_nan():
    with np.errstate(invalid="ignore"):
        yield


# ---- cpu flavour ----------------------------------------------------------------------------

@pytest.mark.parametrize("rows,cols", [(1, 1), (3, 31), (2, 1000), (1, 9000)])
def test_cpu_matches_numpy(rows, cols):
    x = data(rows, cols)
    got = ks.softmax_cpu(x)
    assert got.shape == x.shape and got.dtype == np.float32
    np.testing.assert_allclose(got, np_softmax(x), *CPU_TOL)


def test_cpu_one_dimensional_and_array_likes():
    x = data(1, 8)[0]
    got = ks.softmax_cpu(x)
    assert got.shape == (8,)
    np.testing.assert_array_equal(got, ks.softmax_cpu(x[None])[0])
    np.testing.assert_allclose(ks.softmax_cpu([0, 0]), [0.5, 0.5])


SPECIAL_ROWS = [  # (row, every output NaN)
    ([1.0, np.nan, 2.0, 3.0], True),
    ([1.0, np.inf, 2.0, 3.0], True),
    ([-np.inf] * 4, True),
    ([-np.inf, 0.0, -np.inf, 0.0], False),  # exactly [0, 0.5, 0, 0.5]
]


def test_cpu_special_rows_are_independent():
    x = np.array([r for r, _ in SPECIAL_ROWS] + [[0.0, 1.0, 2.0, 3.0]], f32)
    got = ks.softmax_cpu(x)
    for i, (_, all_nan) in enumerate(SPECIAL_ROWS):
        assert np.isnan(got[i]).all() == all_nan
    np.testing.assert_array_equal(got[3], [0, 0.5, 0, 0.5])
    np.testing.assert_allclose(got[4], np_softmax(x[4]).ravel(), *CPU_TOL)


# ---- validation -----------------------------------------------------------------------------

@pytest.mark.parametrize("fn,x,message", [
    (ks.softmax_cpu, np.zeros((1, 2, 3), f32), "expected a 1-D or 2-D array"),
    (ks.softmax, np.zeros((1, 2, 3), f32), "expected a 1-D or 2-D array"),
    (ks.softmax_cpu, np.float32(2), "expected a 1-D or 2-D array"),
    (ks.softmax_cpu, np.zeros((2, 0), f32), "rows must be >= 0 and cols must be > 0"),
    (ks.softmax_cpu, np.zeros(0, f32), "rows must be >= 0 and cols must be > 0"),
])
def test_validation_messages(fn, x, message):
    with pytest.raises(ValueError) as info:
        fn(x)
    assert str(info.value) == message


@pytest.mark.parametrize("shape", [(2, 0), (0,), (0, 7)])
def test_staged_empty_returns_empty(shape):
    got = ks.softmax(np.zeros(shape, f32))
    assert got.shape == shape and got.dtype == np.float32


def test_keywords_and_types():
    np.testing.assert_array_equal(ks.softmax_cpu(x=np.zeros(2, f32)), [0.5, 0.5])
    with pytest.raises(TypeError):
        ks.softmax_launch(0, 0, 1, 1, stream=-1)
    with pytest.raises(TypeError):
        ks.softmax_launch_bf16(0, 0, 1.0, 1)


def test_nonpositive_sizes_launch_nothing(launch_log):
    for rows, cols in [(0, 5), (5, 0), (-2, 5), (5, -1)]:
        ks.softmax_launch(**{"in": 0, "out": 0, "rows": rows, "cols": cols, "stream": 0})
        ks.softmax_launch_bf16(0, 0, rows, cols)
    assert launch_log.records() == []


# ---- staged and launch flavours against the cpu flavour -------------------------------------

# Both sides of the register/online boundary, the register kernel's 128-thread limit (4096 =
# 128 * 32) and a long online row.
SHAPES = [(2, 1), (2, 31), (1, 4096), (1, 4097), (1, 8192), (1, 8193), (1, 65536)]


@pytest.mark.parametrize("rows,cols", SHAPES)
def test_staged_matches_cpu(staged, rows, cols):
    x = data(rows, cols)
    got = ks.softmax(x)
    np.testing.assert_allclose(got, ks.softmax_cpu(x), *long_row_tol(cols))
    np.testing.assert_allclose(got, exact_softmax(x), rtol=1e-5, atol=1e-12)


def launch(device, dtype, x, stream=0, out=None):
    """Uploads x, runs the launch flavour and returns (out address, reader)."""
    rows, cols = x.shape
    bf16 = dtype == "bf16"
    src = device.upload(to_bf16(x) if bf16 else x)
    out = device.alloc((2 if bf16 else 4) * x.size) if out is None else out
    (ks.softmax_launch_bf16 if bf16 else ks.softmax_launch)(src, out, rows, cols, stream)
    return out


def read(device, dtype, ptr, shape):
    if dtype == "bf16":
        return from_bf16(device.download(ptr, shape, np.uint16))
    return device.download(ptr, shape)


def expected(dtype, x):
    return round_bf16(ks.softmax_cpu(round_bf16(x))) if dtype == "bf16" else ks.softmax_cpu(x)


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("rows,cols", [(2, 100), (1, 8200)])
def test_launch_matches_cpu_on_a_stream(device, dtype, rows, cols):
    x = data(rows, cols, seed=1)
    stream = device.stream()
    out = launch(device, dtype, x, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(read(device, dtype, out, x.shape), expected(dtype, x), *DEVICE_TOL[dtype])


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("cols", [5, 9000])  # register and online paths
def test_special_rows_on_the_device(device, dtype, cols):
    rows = [np.resize(np.array(r, f32), cols) for r, _ in SPECIAL_ROWS] + [data(1, cols)[0]]
    x = np.array(rows, f32)
    got = read(device, dtype, launch(device, dtype, x), x.shape)
    assert np.isnan(got[:3]).all()
    # -infinity entries (masked logits) weigh 0 on both paths, also where a thread's sweep starts
    # with them
    np.testing.assert_allclose(got[3:], expected(dtype, x[3:]), *DEVICE_TOL[dtype])


@pytest.mark.parametrize("cols", [3, 10000])
def test_bf16_equal_values_give_one_over_cols(device, cols):
    x = np.full((2, cols), 0.75, f32)
    got = device.download(launch(device, "bf16", x), x.shape, np.uint16)
    assert (got == to_bf16(np.array([1 / np.float32(cols)], f32))[0]).all()


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
def test_launch_in_place(device, launch_log, dtype):
    x = data(2, 300, seed=2)
    bf16 = dtype == "bf16"
    buf = device.upload(to_bf16(x) if bf16 else x)
    (ks.softmax_launch_bf16 if bf16 else ks.softmax_launch)(buf, buf, 2, 300)
    np.testing.assert_allclose(read(device, dtype, buf, x.shape), expected(dtype, x), *DEVICE_TOL[dtype])
    assert [r["block"] for r in launch_log.records()] == [(256, 1, 1)]  # not tuned


# ---- kernel path and tuning, read from the launch log ----------------------------------------
# Shapes of their own: the block-size cache lives for the process.

def kernel_for(cols):
    return "softmax_online_kernel" if cols > REGISTER_MAX_COLS else "softmax_reg_kernel"


@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("cols,candidates", [
    (1, (128, 256, 512)),
    (4096, (128, 256, 512)),
    (4097, (256, 512)),          # 128 * 32 < 4097
    (8192, (256, 512)),
    (8193, (128, 256, 512, 1024)),
])
def test_tuned_candidates(device, launch_log, dtype, cols, candidates):
    rows = 3
    x = data(rows, cols, seed=3)
    stream = device.stream()
    src = device.upload(to_bf16(x) if dtype == "bf16" else x)
    out = device.alloc(4 * x.size)
    fn = ks.softmax_launch_bf16 if dtype == "bf16" else ks.softmax_launch
    launch_log.clear()
    fn(src, out, rows, cols, stream)
    records = launch_log.records()
    blocks = [r["block"][0] for r in records]
    assert {r["name"] for r in records} == {kernel_for(cols)}
    assert blocks[:-1] == [c for c in candidates for _ in range(RUNS_PER_CANDIDATE)]
    assert blocks[-1] in candidates
    assert all(r["grid"] == (rows, 1, 1) and r["stream"] == stream for r in records)
    assert ("bfloat16" in records[0]["signature"]) == (dtype == "bf16")
    device.synchronize(stream)
    np.testing.assert_allclose(read(device, dtype, out, x.shape), expected(dtype, x), *DEVICE_TOL[dtype])

    launch_log.clear()
    fn(src, out, rows, cols, stream)
    assert [r["block"][0] for r in launch_log.records()] == [blocks[-1]]


@pytest.mark.parametrize("cols", [8192, 8193])
def test_capture_uses_256_and_leaves_the_cache_alone(device, launch_log, cols):
    rows = 2
    x = data(rows, cols, seed=4)
    stream = device.stream()
    src, out = device.upload(x), device.alloc(4 * x.size)
    graph = device.capture(stream, lambda: ks.softmax_launch(src, out, rows, cols, stream))
    assert [(r["name"], r["block"], r["origin"]) for r in launch_log.records()] == [
        (kernel_for(cols), (256, 1, 1), "captured")]
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(device.download(out, x.shape), ks.softmax_cpu(x), *DEVICE_TOL["f32"])

    launch_log.clear()
    ks.softmax_launch(src, out, rows, cols, stream)  # first call outside capture: tunes
    assert len(launch_log.records()) > 1


# ---- every block size of both kernels (emulated build's test hook) ---------------------------

@pytest.mark.parametrize("dtype", ["f32", "bf16"])
@pytest.mark.parametrize("threads,cols_list", [
    (128, (31, 4096, 8193)),      # the register kernel full to its 32 slots, then the online kernel
    (256, (31, 8192, 8193)),
    (512, (31, 8192, 8193)),
    (1024, (31, 8193)),
])
def test_every_block_size_matches_cpu(device, launch_log, testing, dtype, threads, cols_list):
    bf16 = dtype == "bf16"
    for cols in cols_list:
        x = data(2, cols, seed=5)
        src, out = device.upload(to_bf16(x) if bf16 else x), device.alloc(x.nbytes)
        launch_log.clear()
        testing.softmax_block(bf16, src, out, 2, cols, threads)
        assert [(r["name"], r["block"][0]) for r in launch_log.records()] == [(kernel_for(cols), threads)]
        np.testing.assert_allclose(read(device, dtype, out, x.shape), expected(dtype, x), *DEVICE_TOL[dtype])
