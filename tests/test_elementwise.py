"""Elementwise activations and arithmetic: cpu, staged and launch flavours (float and bf16)."""

import ctypes
import ctypes.util
import math

import numpy as np
import pytest

import _kestrune as ks
from support import from_bf16, round_bf16, to_bf16

f32 = np.float32


# ---- numpy references, every step in float32 -------------------------------------------------

def _erf(x):
    # numpy has no erf: the double-precision one, rounded to float32.
    return np.vectorize(math.erf, otypes=[np.float64])(x.astype(np.float64)).astype(f32)


def _tanh(x):
    return np.tanh(x.astype(np.float64)).astype(f32)


def np_silu(x):
    return x / (np.exp(-x) + f32(1))


UNARY_REF = {
    "silu": np_silu,
    "gelu": lambda x: (_erf(x / f32(1.4142135)) + f32(1)) * (x * f32(0.5)),
    "gelu_tanh": lambda x: (_tanh((((x * f32(0.044715)) * x) * x + x) * f32(0.7978846)) + f32(1))
    * (x * f32(0.5)),
    "relu": lambda x: np.where(x > 0, x, f32(0)).astype(f32),
    "tanh": _tanh,
    "sigmoid": lambda x: f32(1) / (np.exp(-x) + f32(1)),
}
BINARY_REF = {
    "add": lambda a, b: a + b,
    "mul": lambda a, b: a * b,
    "swiglu": lambda g, u: np_silu(g) * u,
}
UNARY = list(UNARY_REF)
BINARY = list(BINARY_REF)
A, B, T = 1.5, -0.25, 0.7  # axpy and temperature scalars

# cpu flavour against numpy: exact where numpy does the same float32 steps, else a few ulp of
# expf / erff / tanhf (C library vs numpy) scaled by the factor around them.
CPU_TOL = {"silu": 2e-6, "gelu": 2e-6, "sigmoid": 2e-6, "swiglu": 2e-6, "tanh": 3e-7, "gelu_tanh": 2e-6}

# Device against the cpu flavour (rtol, atol): the device math library is within 2 ulp, gelu_tanh
# fuses its cubic term, temperature multiplies by 1/t, axpy fuses its multiply-add.
DEVICE_TOL = {
    "silu": (1e-5, 1e-6), "gelu": (1e-5, 1e-6), "gelu_tanh": (1e-5, 1e-6), "relu": (0, 0),
    "tanh": (1e-5, 1e-6), "sigmoid": (1e-5, 1e-6), "add": (0, 0), "mul": (0, 0),
    "swiglu": (1e-5, 1e-6), "temperature": (3e-7, 0), "axpy": (1e-6, 1e-6),
}
# bf16 results: the float result rounded to bf16 may land one bf16 step away (2^-8 relative).
BF16_TOL = (2 ** -7, 1e-6)


def sample(n=3001, seed=0):
    """Smooth range, random values, and saturating, tiny and signed-zero inputs."""
    rng = np.random.default_rng(seed)
    special = [0.0, -0.0, 1e-30, -1e-30, 1e-3, -1e-3, 20, -20, 100, -100]
    x = np.concatenate([np.linspace(-10, 10, 1001), rng.standard_normal(n) * 3, special])
    return x.astype(f32)


def pair(n=3001):
    a = sample(n, seed=1)
    return a, sample(n, seed=2)[: a.size][::-1].copy()


def cpu(op, *xs):
    if op == "axpy":
        return ks.axpy_cpu(xs[0], A, B)
    if op == "temperature":
        return ks.temperature_cpu(xs[0], T)
    return getattr(ks, op + "_cpu")(*xs)


def ref_args(op):
    return pair() if op in BINARY else (sample(),)


@pytest.fixture(autouse=True)
def _quiet_overflow():
    with np.errstate(over="ignore", invalid="ignore"):
        yield


# ---- cpu flavour ----------------------------------------------------------------------------

@pytest.mark.parametrize("op", UNARY + BINARY + ["axpy", "temperature"])
def test_cpu_matches_numpy(op):
    xs = ref_args(op)
    if op == "axpy":
        expected = f32(A) * xs[0] + f32(B)
    elif op == "temperature":
        expected = xs[0] / f32(T)
    else:
        expected = (UNARY_REF | BINARY_REF)[op](*xs)
    got = cpu(op, *xs)
    assert got.dtype == np.float32 and got.shape == xs[0].shape
    if op in CPU_TOL:
        np.testing.assert_allclose(got, expected, rtol=CPU_TOL[op], atol=1e-6)
    else:
        np.testing.assert_array_equal(got, expected)


def test_tanh_is_the_c_library_tanhf():
    libm_tanhf = ctypes.CDLL(ctypes.util.find_library("m")).tanhf
    libm_tanhf.restype, libm_tanhf.argtypes = ctypes.c_float, [ctypes.c_float]
    bits = np.random.default_rng(3).integers(0, 2 ** 32, 4000, dtype=np.uint64).astype(np.uint32)
    x = np.concatenate([bits.view(f32), np.array([np.inf, -np.inf, 0.0, -0.0, 1e-45, 9.1, 0.3], f32)])
    x = x[~np.isnan(x)]
    expected = np.array([libm_tanhf(float(v)) for v in x], f32)
    got = ks.tanh_cpu(x)
    np.testing.assert_array_equal(got, expected)
    assert np.signbit(got[-4]) and not np.signbit(got[-5])
    assert np.isnan(ks.tanh_cpu([np.nan])[0])


def test_relu_maps_nan_and_negative_zero_to_zero():
    got = ks.relu_cpu(np.array([np.nan, -0.0, -np.inf, np.inf, 2.5], f32))
    np.testing.assert_array_equal(got, [0, 0, 0, np.inf, 2.5])
    assert not np.signbit(got[1])


def test_cpu_keeps_shape_and_converts_array_likes():
    x = np.arange(24, dtype=np.float64).reshape(2, 3, 4) - 12
    got = ks.silu_cpu(x)
    assert got.shape == (2, 3, 4) and got.dtype == np.float32
    np.testing.assert_array_equal(ks.relu_cpu([[-1, 2], [3, -4]]), [[0, 2], [3, 0]])
    np.testing.assert_array_equal(ks.add_cpu([1, 2], [0.5, 0.25]), np.array([1.5, 2.25], f32))
    # add_cpu and mul_cpu only need equal sizes; the result has the first input's shape.
    a = np.arange(6, dtype=f32).reshape(2, 3)
    b = np.ones((3, 2), f32)
    assert ks.add_cpu(a, b).shape == (2, 3)
    assert ks.mul_cpu(a, b).shape == (2, 3)


# ---- validation (host-side, no device needed) -----------------------------------------------

_M23, _M32, _V5 = np.zeros((2, 3), f32), np.zeros((3, 2), f32), np.zeros(5, f32)
VALIDATION = [
    (ks.temperature_cpu, (_V5, 0.0), "temperature must be > 0"),
    (ks.temperature_cpu, (_V5, -1.0), "temperature must be > 0"),
    (ks.temperature_cpu, (_V5, math.nan), "temperature must be > 0"),
    (ks.temperature_cpu, (_V5, 1e-50), "temperature must be > 0"),  # 0 in single precision
    (ks.temperature, (_V5, 0.0), "temperature must be > 0"),
    (ks.temperature, (np.zeros(0, f32), math.nan), "temperature must be > 0"),
    (ks.temperature_launch, (0, 0, 16, 0.0), "temperature must be > 0"),
    (ks.temperature_launch, (0, 0, 0, math.nan), "temperature must be > 0"),
    (ks.add, (_M23, _M32), "inputs must have the same shape"),
    (ks.mul, (_M23, _M32), "inputs must have the same shape"),
    (ks.add, (np.zeros((6,), f32), _M23), "inputs must have the same shape"),
    (ks.swiglu, (_M23, _M32), "gate and up must have the same shape"),
    (ks.swiglu_cpu, (_M23, _M32), "gate and up must have the same shape"),
    (ks.add_cpu, (_V5, np.zeros(4, f32)), "add: inputs must have the same size"),
    (ks.mul_cpu, (_V5, np.zeros(6, f32)), "mul: inputs must have the same size"),
]


@pytest.mark.parametrize("fn,args,message", VALIDATION, ids=lambda v: getattr(v, "__name__", None))
def test_validation_messages(fn, args, message):
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda: ks.relu_launch(0, 0, 4, stream=-1),
    lambda: ks.relu_launch(0, 0, 4.0),
    lambda: ks.add_launch(0, 0, 0, 4, -1),
])
def test_launch_argument_types_rejected(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_names():
    x = np.ones(3, f32)
    ks.axpy_cpu(x=x, a=2.0, b=1.0)
    ks.temperature_cpu(x=x, t=2.0)
    ks.add_cpu(a=x, b=x)
    ks.swiglu_cpu(gate=x, up=x)
    for n in (0, -3):  # nothing is launched, so null addresses are fine
        ks.axpy_launch(**{"in": 0, "out": 0, "n": n, "a": 1.0, "b": 0.0, "stream": 0})
        ks.swiglu_launch(gate=0, up=0, out=0, n=n)
        ks.add_launch_bf16(a=0, b=0, out=0, n=n)
        ks.temperature_launch(**{"in": 0, "out": 0, "n": n, "t": 1.0})


STAGED_AND_CPU = (
    [(op, 1) for op in UNARY] + [(op, 2) for op in BINARY] + [("axpy", 1), ("temperature", 1)]
)


@pytest.mark.parametrize("shape", [(0,), (3, 0)])
@pytest.mark.parametrize("op,arity", STAGED_AND_CPU)
def test_empty_arrays(op, arity, shape):
    xs = [np.zeros(shape, f32)] * arity
    extra = {"axpy": (A, B), "temperature": (T,)}.get(op, ())
    for fn in (getattr(ks, op), getattr(ks, op + "_cpu")):
        got = fn(*xs, *extra)
        assert got.shape == shape and got.dtype == np.float32


# ---- staged flavour -------------------------------------------------------------------------

def staged(op, *xs):
    if op == "axpy":
        return ks.axpy(xs[0], A, B)
    if op == "temperature":
        return ks.temperature(xs[0], T)
    return getattr(ks, op)(*xs)


@pytest.mark.parametrize("op", UNARY + BINARY + ["axpy", "temperature"])
def test_staged_matches_cpu(device, op):
    xs = [x.reshape(-1)[:2 * 3 * 167].reshape(2, 3, 167) for x in ref_args(op)]  # odd length: a tail
    got = staged(op, *xs)
    assert got.shape == (2, 3, 167) and got.dtype == np.float32
    rtol, atol = DEVICE_TOL[op]
    np.testing.assert_allclose(got, cpu(op, *xs), rtol=rtol, atol=atol)


def test_staged_relu_of_nan_is_zero(device):
    np.testing.assert_array_equal(ks.relu(np.array([np.nan, -1, 1], f32)), [0, 0, 1])


# ---- launch flavour: float ------------------------------------------------------------------

def launch(op, ins, out, n, stream=0):
    if op == "axpy":
        ks.axpy_launch(ins[0], out, n, A, B, stream)
    elif op == "temperature":
        ks.temperature_launch(ins[0], out, n, T, stream)
    else:
        getattr(ks, op + "_launch")(*ins, out, n, stream)


@pytest.mark.parametrize("op", UNARY + BINARY + ["axpy", "temperature"])
def test_launch_matches_cpu_on_a_stream(device, op):
    xs = ref_args(op)
    n = xs[0].size
    stream = device.stream()
    out = device.alloc(4 * n)
    launch(op, [device.upload(x) for x in xs], out, n, stream)
    device.synchronize(stream)
    rtol, atol = DEVICE_TOL[op]
    np.testing.assert_allclose(device.download(out, (n,)), cpu(op, *xs), rtol=rtol, atol=atol)


# (n, byte offset of the output, expected launches as (kernel, items)); inputs are 16-byte aligned.
FLOAT_PLANS = [
    (7, 0, [("f1", 7)]),
    (8, 0, [("f4", 2)]),
    (10, 0, [("f4", 2), ("f1", 2)]),
    (2051, 0, [("f4", 512), ("f1", 3)]),
    (10, 4, [("f1", 10)]),      # one misaligned address decides for all
    (2051, 8, [("f1", 2051)]),
]


def grid_of(items):
    return ((items + 255) // 256, 1, 1)


def check_launches(records, shapes, expected, stream=0):
    assert [(r["name"], r["grid"]) for r in records] == [
        (f"{shapes}_{kind}_kernel", grid_of(items)) for kind, items in expected
    ]
    for r in records:
        assert r["block"] == (256, 1, 1) and r["shared_bytes"] == 0 and r["stream"] == stream


@pytest.mark.parametrize("n,offset,expected", FLOAT_PLANS)
@pytest.mark.parametrize("op", ["gelu_tanh", "mul", "temperature"])
def test_float_variant_choice(device, launch_log, op, n, offset, expected):
    xs = [x[:n] for x in ref_args(op)]
    ins = [device.upload(x) for x in xs]
    out = device.alloc(4 * n, offset=offset)
    launch_log.clear()
    launch(op, ins, out, n)
    check_launches(launch_log.records(), "binary" if op in BINARY else "unary", expected)
    rtol, atol = DEVICE_TOL[op]
    np.testing.assert_allclose(device.download(out, (n,)), cpu(op, *xs), rtol=rtol, atol=atol)


def test_axpy_is_one_plain_launch(device, launch_log):
    x = sample()[:2051]
    out = device.alloc(4 * x.size)
    ks.axpy_launch(device.upload(x), out, x.size, A, B)
    assert [(r["name"], r["grid"]) for r in launch_log.records()] == [("axpy_kernel", grid_of(2051))]


def test_nonpositive_n_launches_nothing(launch_log):
    for n in (0, -1, -(2 ** 40)):
        ks.axpy_launch(0, 0, n, A, B)
        ks.temperature_launch(0, 0, n, T)
        for op in UNARY:
            getattr(ks, op + "_launch")(0, 0, n)
            getattr(ks, op + "_launch_bf16")(0, 0, n)
        for op in BINARY:
            getattr(ks, op + "_launch")(0, 0, 0, n)
            getattr(ks, op + "_launch_bf16")(0, 0, 0, n)
    assert launch_log.records() == []


def test_launch_recorded_in_capture_and_replayed(device):
    x = sample()[:1030]
    n = x.size
    stream = device.stream()
    src, out = device.upload(x), device.alloc(4 * n)
    device.memset(out, 0, 4 * n)
    graph = device.capture(stream, lambda: ks.silu_launch(src, out, n, stream))
    device.synchronize(stream)
    assert not device.download(out, (n,)).any()  # recorded, not run
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(device.download(out, (n,)), ks.silu_cpu(x), *DEVICE_TOL["silu"])
    device.write(src, -x)  # a replay reads the buffers as they are now
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(device.download(out, (n,)), ks.silu_cpu(-x), *DEVICE_TOL["silu"])


# ---- launch flavour: bfloat16 ---------------------------------------------------------------

def bf16_expected(op, *xs):
    """The cpu flavour on the exactly widened inputs, narrowed to bf16."""
    return round_bf16(cpu(op, *[from_bf16(to_bf16(x)) for x in xs]))


@pytest.mark.parametrize("op", UNARY + BINARY)
def test_bf16_launch_matches_cpu(device, op):
    xs = ref_args(op)
    n = xs[0].size
    stream = device.stream()
    out = device.alloc(2 * n)
    getattr(ks, op + "_launch_bf16")(*[device.upload(to_bf16(x)) for x in xs], out, n, stream)
    device.synchronize(stream)
    got = from_bf16(device.download(out, (n,), np.uint16))
    np.testing.assert_allclose(got, bf16_expected(op, *xs), *BF16_TOL)


# (n, byte offsets of the inputs and of the output, expected launches)
BF16_PLANS = [
    (40, (0, 0), [("b16x8", 5)]),
    (40, (8, 8), [("b16x4", 10)]),       # 8- but not 16-byte aligned
    (40, (0, 8), [("b16x4", 10)]),       # alignment of all addresses together
    (20, (0, 0), [("b16x4", 5)]),        # too short for uint4
    (35, (0, 0), [("b16x8", 4), ("f1", 3)]),
    (19, (8, 0), [("b16x4", 4), ("f1", 3)]),
    (15, (0, 0), [("f1", 15)]),
    (40, (2, 2), [("f1", 40)]),          # misaligned to 4 bytes
    (40, (4, 0), [("f1", 40)]),
    (4003, (0, 0), [("b16x8", 500), ("f1", 3)]),
]


@pytest.mark.parametrize("n,offsets,expected", BF16_PLANS)
@pytest.mark.parametrize("op", ["silu", "swiglu"])
def test_bf16_variant_choice(device, launch_log, op, n, offsets, expected):
    xs = [x[:n] for x in ref_args(op)]
    in_offsets = offsets[:1] * len(xs)
    ins = [device.upload(to_bf16(x), offset=o) for x, o in zip(xs, in_offsets)]
    out = device.alloc(2 * n, offset=offsets[-1])
    launch_log.clear()
    getattr(ks, op + "_launch_bf16")(*ins, out, n)
    records = launch_log.records()
    check_launches(records, "binary" if op in BINARY else "unary", expected)
    assert all("bfloat16" in r["signature"] for r in records if r["name"].endswith("f1_kernel"))
    got = from_bf16(device.download(out, (n,), np.uint16))
    np.testing.assert_allclose(got, bf16_expected(op, *xs), *BF16_TOL)


def test_relu_of_nan_is_zero_on_the_device(device):
    x = np.array([np.nan, -np.nan, -2, 3] * 4, f32)  # 16 values: float4 and ushort4 shapes
    out = device.alloc(4 * x.size)
    ks.relu_launch(device.upload(x), out, x.size)
    np.testing.assert_array_equal(device.download(out, x.shape), np.tile([0, 0, 0, 3], 4))
    out16 = device.alloc(2 * x.size)
    ks.relu_launch_bf16(device.upload(to_bf16(x)), out16, x.size)
    np.testing.assert_array_equal(from_bf16(device.download(out16, x.shape, np.uint16)), np.tile([0, 0, 0, 3], 4))
