"""Argmax, top-k and top-p: cpu references, staged and launch flavours, validation."""

import math

import numpy as np
import pytest

import _kestrune as ks

f32 = np.float32


# ---- literal references ---------------------------------------------------------------------

def lit_argmax(x):
    best = 0
    for i in range(1, len(x)):
        if x[i] > x[best]:
            best = i
    return best


def lit_topk(x, k):
    """k scans: the first untaken position, replaced by any later untaken value strictly greater."""
    taken = [False] * len(x)
    vals, idxs = [], []
    for _ in range(k):
        pick = taken.index(False)
        for j in range(pick + 1, len(x)):
            if not taken[j] and x[j] > x[pick]:
                pick = j
        taken[pick] = True
        vals.append(x[pick])
        idxs.append(pick)
    return np.array(vals, f32), np.array(idxs, np.int64)


def lit_topp(x, p):
    vals, idxs = lit_topk(x, len(x))
    s, c = f32(0), 0
    while c < len(vals):
        s = f32(s + vals[c])
        c += 1
        if s >= f32(p):
            break
    return vals[:c], idxs[:c]


def key_order(x):
    """The device order: selection keys (sortable score bits, complemented index) descending."""
    b = x.astype(f32).view(np.uint32).astype(np.uint64)
    sortable = np.where(b & 0x80000000, ~b & 0xFFFFFFFF, b | 0x80000000)
    keys = (sortable << np.uint64(32)) | (~np.arange(len(x), dtype=np.uint64) & np.uint64(0xFFFFFFFF))
    return np.argsort(keys)[::-1]


def blocked_count(sorted_vals, p):
    """Device nucleus count for more than 1024 winners: slice sums (per-thread strided sums, a
    shuffle-down tree per warp, warps added in order), then a sequential scan of the crossing slice."""
    k = len(sorted_vals)
    h = min(max(-(-k // 256), 1), 1024)
    m = -(-k // h)
    partials = []
    for b in range(h):
        part = sorted_vals[b * m:min(b * m + m, k)]
        strided = np.zeros(-(-len(part) // 256) * 256, f32)
        strided[:len(part)] = part
        lanes = np.zeros(256, f32)
        for row in strided.reshape(-1, 256):  # thread t adds positions t, t + 256, ... in order
            lanes = lanes + row
        warps = lanes.reshape(8, 32).copy()
        for off in (16, 8, 4, 2, 1):
            warps[:, :32 - off] = warps[:, :32 - off] + warps[:, off:]
        s = f32(0)
        for w in range(8):
            s = f32(s + warps[w, 0])
        partials.append(s)
    s, p = f32(0), f32(p)
    for b in range(h):
        if f32(s + partials[b]) >= p:
            for i in range(b * m, min(b * m + m, k)):
                s = f32(s + sorted_vals[i])
                if s >= p:
                    return i + 1
            return k
        s = f32(s + partials[b])
    return k


def bits(a):
    return np.asarray(a, f32).view(np.uint32)


POOL = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, 1.0, -1.0, 2.5, -2.5, 1e-30, 3.0],
                f32)


def awkward_rows(count, seed=0):
    """Small rows with NaNs of both signs, infinities, duplicates and signed zeros."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(1, 24))
        row = np.where(rng.random(n) < 0.6, rng.choice(POOL, n), rng.standard_normal(n)).astype(f32)
        yield row


# ---- cpu flavour against the literal algorithms ------------------------------------------------

def test_cpu_references_match_literal_algorithms_on_awkward_rows():
    for row in awkward_rows(250):
        assert ks.argmax_cpu(row) == lit_argmax(row)
        for k in range(len(row) + 1):
            v, i = ks.topk_cpu(row, k)
            lv, li = lit_topk(row, k)
            np.testing.assert_array_equal(i, li)
            np.testing.assert_array_equal(bits(v), bits(lv))
        for p in (0.1, 0.5, 0.999, 1.0):
            v, i = ks.topp_cpu(np.abs(row), p)
            lv, li = lit_topp(np.abs(row), p)
            np.testing.assert_array_equal(i, li)
            np.testing.assert_array_equal(bits(v), bits(lv))


def test_argmax_batched_cpu_rows():
    x = np.stack([r[:5] for r in awkward_rows(60, seed=1) if len(r) >= 5])
    np.testing.assert_array_equal(ks.argmax_batched_cpu(x, *x.shape), [lit_argmax(r) for r in x])
    assert ks.argmax_batched_cpu(np.zeros((0, 3), f32), 0, 3).shape == (0,)


@pytest.mark.parametrize("x,expected", [([1, 3, 3], 1), ([np.nan, 1], 0), ([1, np.nan, 2], 2), ([-0.0, 0.0], 0)])
def test_argmax_cpu_cases(x, expected):
    assert ks.argmax_cpu(np.array(x, f32)) == expected


@pytest.mark.parametrize("p,count", [(0.5, 1), (0.8, 2), (1.0, 3)])
def test_topp_cpu_prefix(p, count):
    v, i = ks.topp_cpu(np.array([0.2, 0.5, 0.3], f32), p)
    np.testing.assert_array_equal(i, [1, 2, 0][:count])
    assert v.dtype == np.float32 and i.dtype == np.int64


def test_cpu_results_on_empty_and_below_p():
    v, i = ks.topp_cpu(np.zeros(0, f32), 0.5)
    assert v.shape == (0,) and i.shape == (0,) and i.dtype == np.int64
    v, i = ks.topp_cpu(np.array([0.1, 0.3, 0.2], f32), 0.9)
    np.testing.assert_array_equal(i, [1, 2, 0])
    v, i = ks.topk_cpu(np.array([2.0, 1.0], f32), 0)
    assert v.dtype == np.float32 and i.dtype == np.int64 and v.size == 0


def test_cpu_references_on_a_large_row():
    x = np.random.default_rng(5).standard_normal(50_000).astype(f32)
    x[::7] = x[3]  # many ties
    order = np.lexsort((np.arange(x.size), -x))
    v, i = ks.topk_cpu(x, 3000)
    np.testing.assert_array_equal(i, order[:3000])
    np.testing.assert_array_equal(v, x[order[:3000]])
    probs = np.abs(x) / np.abs(x).sum(dtype=np.float64)
    probs = probs.astype(f32)
    v, i = ks.topp_cpu(probs, 0.7)
    order = np.lexsort((np.arange(x.size), -probs))
    c = int(np.argmax(np.cumsum(probs[order], dtype=f32) >= f32(0.7))) + 1
    assert c > 8 * 1024  # past two growths of the searched prefix
    np.testing.assert_array_equal(i, order[:c])


# ---- validation -----------------------------------------------------------------------------

_V3, _M23 = np.ones(3, f32), np.ones((2, 3), f32)
VALIDATION = [
    (ks.argmax_cpu, (_M23,), "argmax expects 1-D input"),
    (ks.argmax_cpu, (np.zeros(0, f32),), "argmax of empty vector"),
    (ks.argmax, (_M23,), "argmax expects 1-D input"),
    (ks.argmax, (np.zeros(0, f32),), "argmax of empty input"),
    (ks.argmax_batched_cpu, (_V3, -1, 3), "argmax_batched expects 2-D input"),
    (ks.argmax_batched_cpu, (_M23, -1, 0), "rows must be >= 0"),
    (ks.argmax_batched_cpu, (_M23, 2, 0), "argmax of empty input"),
    (ks.argmax_batched_cpu, (_M23, 3, 2), "x shape must be [rows, n]"),
    (ks.argmax_batched, (_V3, 1, 3), "argmax_batched expects 2-D input"),
    (ks.argmax_batched, (_M23, -2, 3), "rows must be >= 0"),
    (ks.argmax_batched, (_M23, 2, -1), "argmax of empty input"),
    (ks.argmax_batched, (_M23, 2, 4), "x shape must be [rows, n]"),
    (ks.argmax_batched_launch, (0, -1, 0, 0), "rows must be >= 0"),
    (ks.argmax_batched_launch, (0, 0, 0, 0), "argmax of empty input"),
    (ks.topk_cpu, (_M23, 1), "topk expects 1-D input"),
    (ks.topk_cpu, (_V3, -1), "k must be in [0, n]"),
    (ks.topk_cpu, (_V3, 4), "k must be in [0, n]"),
    (ks.topk, (_M23, 9), "topk expects 1-D input"),
    (ks.topk, (_V3, 4), "k must be in [0, n]"),
    (ks.topk_launch, (0, 0, 0, 0, 0), "topk of empty input"),
    (ks.topk_launch, (0, 0, 0, 5, 0), "k must be within [1, n]"),
    (ks.topk_launch, (0, 0, 0, 5, 6), "k must be within [1, n]"),
    (ks.topp_cpu, (_M23, 0.0), "p must be in (0, 1]"),
    (ks.topp_cpu, (_M23, 0.5), "topp expects 1-D input"),
    (ks.topp_cpu, (_V3, 1e-50), "p must be in (0, 1]"),  # 0 in single precision
    (ks.topp_cpu, (_V3, math.nan), "p must be in (0, 1]"),
    (ks.topp, (_V3, 1.5), "p must be in (0, 1]"),
    (ks.topp, (_M23, 1.0), "topp expects 1-D input"),
    (ks.topp_select_launch, (0, 0, 0, 0, 2.0, 0), "topp of empty input"),
    (ks.topp_select_launch, (0, 0, 0, 4, -0.5, 0), "p must be in (0, 1]"),
    (ks.topp_select_launch, (0, 0, 0, 4, 1e-50, 0), "p must be in (0, 1]"),
]


@pytest.mark.parametrize("fn,args,message", VALIDATION, ids=lambda v: getattr(v, "__name__", None))
def test_validation_messages(fn, args, message):
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert str(info.value) == message


def test_launch_noops_and_argument_kinds():
    ks.argmax_launch(0, 0, 0)
    ks.argmax_launch(x=0, out=0, n=-5, stream=0)
    ks.argmax_batched_launch(x=0, rows=0, n=3, out=0, stream=0)
    with pytest.raises(TypeError):
        ks.topk_launch(0, 0, 0, 4, 1, stream=-1)
    with pytest.raises(TypeError):
        ks.argmax_batched_cpu(np.ones((1, 2)), 1.0, 2)


# ---- device against the references ------------------------------------------------------------

def rows_for(n, pattern, seed=0):
    rng = np.random.default_rng(seed + n)
    if pattern == "normal":
        return rng.standard_normal(n).astype(f32)
    if pattern == "equal":
        return np.full(n, 0.25, f32)
    # few distinct values: buckets of far more than 1024 equal scores
    return rng.integers(-3, 3, n).astype(f32) * f32(0.5)


DEVICE_CASES = [
    (1, 1, "normal"), (7, 3, "normal"), (7, 7, "equal"), (1000, 999, "equal"), (1024, 1024, "normal"),
    (1025, 1025, "normal"), (3000, 1, "buckets"), (3000, 1024, "buckets"), (3000, 1025, "normal"),
    (5000, 4096, "buckets"), (20000, 2999, "equal"), (131072, 1024, "normal"), (131072, 1025, "buckets"),
]


@pytest.mark.parametrize("n,k,pattern", DEVICE_CASES)
def test_topk_device_equals_cpu(staged, n, k, pattern):
    x = rows_for(n, pattern)
    v, i = ks.topk(x, k)
    cv, ci = ks.topk_cpu(x, k)
    np.testing.assert_array_equal(i, ci)
    np.testing.assert_array_equal(bits(v), bits(cv))


def test_topk_device_full_sort_of_a_large_row(staged):
    x = rows_for(131072, "buckets")
    x[5::97] = np.random.default_rng(1).standard_normal(x[5::97].size)
    v, i = ks.topk(x, x.size)
    np.testing.assert_array_equal(i, np.lexsort((np.arange(x.size), -x)))


def test_device_order_of_special_values(staged):
    x = np.array([1.0, -0.0, np.nan, 0.0, -np.inf, -np.nan, np.inf, 1.0, -0.0, 0.0], f32)
    for k in (1, 4, x.size):
        v, i = ks.topk(x, k)
        np.testing.assert_array_equal(i, key_order(x)[:k])
        np.testing.assert_array_equal(bits(v), bits(x[i]))
    assert list(ks.topk(x, x.size)[1][:4]) == [2, 6, 0, 7]  # +NaN, +inf, then the tie by index
    assert ks.topk(x, x.size)[1][-1] == 5  # -NaN last


@pytest.mark.parametrize("x,expected", [
    ([1, 3, 3], 1), ([np.nan, 1], 0), ([-np.nan, 1], 1), ([-0.0, 0.0], 1), ([5.0], 0),
])
def test_argmax_device_cases(staged, x, expected):
    assert ks.argmax(np.array(x, f32)) == expected


@pytest.mark.parametrize("n", [1, 255, 256, 257, 70000])
def test_argmax_device_equals_cpu(staged, n):
    x = rows_for(n, "buckets", seed=3)
    assert ks.argmax(x) == ks.argmax_cpu(x)


@pytest.mark.parametrize("rows,n", [(1, 1), (3, 300), (5, 1000), (2, 300000)])
def test_argmax_batched_device_equals_cpu(staged, rows, n):
    x = rows_for(rows * n, "buckets", seed=4).reshape(rows, n)
    got = ks.argmax_batched(x, rows, n)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, ks.argmax_batched_cpu(x, rows, n))
    assert ks.argmax_batched(np.zeros((0, 4), f32), 0, 4).shape == (0,)


@pytest.mark.parametrize("p,count", [(0.5, 1), (0.8, 2), (1.0, 3)])
def test_topp_device_prefix(staged, p, count):
    v, i = ks.topp(np.array([0.5, 0.3, 0.2], f32), p)
    np.testing.assert_array_equal(i, [0, 1, 2][:count])
    np.testing.assert_array_equal(v, np.array([0.5, 0.3, 0.2], f32)[:count])


@pytest.mark.parametrize("n,p", [(1, 0.3), (700, 0.9), (1024, 0.5), (1024, 1.0), (1025, 0.9), (9000, 0.6),
                                 (9000, 1.0), (131072, 0.95)])
def test_topp_device(staged, n, p):
    rng = np.random.default_rng(n)
    probs = (rng.random(n) ** 4).astype(f32)
    probs /= probs.sum(dtype=np.float64)
    probs = probs.astype(f32)
    v, i = ks.topp(probs, p)
    order = np.lexsort((np.arange(n), -probs))
    if n <= 1024:  # sequential sum: the cpu result exactly
        cv, ci = ks.topp_cpu(probs, p)
        np.testing.assert_array_equal(i, ci)
    else:
        assert len(i) == blocked_count(probs[order], p)
    np.testing.assert_array_equal(i, order[:len(i)])
    np.testing.assert_array_equal(bits(v), bits(probs[i]))


def test_topp_device_below_p_and_empty(staged):
    v, i = ks.topp(np.full(3000, 1e-4, f32), 1.0)  # sums to 0.3: the whole row
    assert len(i) == 3000
    v, i = ks.topp(np.zeros(0, f32), 0.5)
    assert v.shape == (0,) and i.shape == (0,) and i.dtype == np.int64


# ---- launch flavour -----------------------------------------------------------------------------

def test_launch_flavours_write_device_buffers(device):
    x = rows_for(4000, "buckets", seed=9)
    dx = device.upload(x)
    vals, idxs, out = device.alloc(4 * 4000), device.alloc(8 * 4000), device.alloc(8)
    ks.topk_launch(dx, vals, idxs, 4000, 1500)
    device.synchronize()
    cv, ci = ks.topk_cpu(x, 1500)
    np.testing.assert_array_equal(device.download(idxs, 1500, np.int64), ci)
    np.testing.assert_array_equal(device.download(vals, 1500), cv)

    fresh = device.alloc(8 * 10)
    ks.topk_launch(dx, 0, fresh, 4000, 10)  # values skipped
    device.synchronize()
    np.testing.assert_array_equal(device.download(fresh, 10, np.int64), ci[:10])

    ks.argmax_launch(dx, out, 4000)
    device.synchronize()
    assert device.download(out, 1, np.int32)[0] == ks.argmax_cpu(x)

    rows = device.upload(x.reshape(4, 1000))
    ks.argmax_batched_launch(rows, 4, 1000, out=fresh)
    device.synchronize()
    np.testing.assert_array_equal(device.download(fresh, 4, np.int64), ks.argmax_batched_cpu(x.reshape(4, 1000), 4, 1000))


def test_topp_select_launch_writes_sorted_row_and_count(device):
    probs = np.array([0.1, 0.4, 0.2, 0.3], f32)
    dx = device.upload(probs)
    vals, idxs, count = device.alloc(16), device.alloc(32), device.alloc(4)
    s = device.stream()
    ks.topp_select_launch(dx, vals, idxs, 4, 0.65, count, s)
    device.synchronize(s)
    assert device.download(count, 1, np.int32)[0] == 2
    np.testing.assert_array_equal(device.download(idxs, 4, np.int64), [1, 3, 2, 0])
    np.testing.assert_array_equal(device.download(vals, 4), probs[[1, 3, 2, 0]])


@pytest.mark.parametrize("n", [5, 2000])
def test_topp_select_launch_without_count_still_sorts(device, n):
    probs = np.random.default_rng(n).random(n).astype(f32)
    vals, idxs = device.alloc(4 * n), device.alloc(8 * n)
    ks.topp_select_launch(device.upload(probs), vals, idxs, n, 0.5, 0)  # no count wanted: not a fault
    device.synchronize()
    np.testing.assert_array_equal(device.download(idxs, n, np.int64), np.lexsort((np.arange(n), -probs)))
