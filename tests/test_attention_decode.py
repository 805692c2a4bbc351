"""Decode attention over contiguous caches and paged pools: cpu, staged and launch flavours, split
choices, the shared workspace and its capture rules."""


import numpy as np
import pytest

import _kestrune as ks
from support import from_bf16, to_bf16

f32, i32 = np.float32, np.int32


# ---- numpy references -----------------------------------------------------------------------

def np_decode(q, k, v, lens):
    """softmax(q k^T / sqrt(dim)) v over the first lens[b] rows; query head h reads kv head h // group."""
    batch, hq, dim = q.shape
    hkv, t_seq = k.shape[1], k.shape[2]
    group = hq // hkv
    scale = f32(1) / np.sqrt(f32(dim))
    out = np.zeros((batch, hq, dim), f32)
    for b in range(batch):
        n = t_seq if lens is None else lens[b]
        for h in range(hq):
            if n == 0:
                continue
            s = (k[b, h // group, :n] @ q[b, h]) * scale
            e = np.exp(s - s.max())
            out[b, h] = (e / e.sum()) @ v[b, h // group, :n]
    return out


def np_gather(pool, table, rows):
    """The contiguous cache [batch, hkv, rows, dim] that a paged pool and block table describe."""
    page = pool.shape[2]
    r = np.arange(rows)
    return np.stack([pool[table[b, r // page], :, r % page].transpose(1, 0, 2) for b in range(table.shape[0])])


def split_count(batch, hkv, rows, sms):
    """Sequence splits of the device path over `rows` rows (the capacity for launch flavours, the
    longest length for staged ones)."""
    if rows < 512:
        return 1
    target = max(4 * sms // max(batch * hkv, 1), 1)
    if target <= 1:
        return 1
    chunk = max(256, -(-rows // target))
    return min(32, -(-rows // chunk))


if hasattr(ks, "_testing"):
    ks._testing.set_multiprocessor_count(108)  # the emulator's default; it counts only before first use
    SMS = ks._testing.sm_count()
else:
    SMS = None

# Device against the cpu flavour (rtol, atol): float differs by reassociation only (lane sums, warp
# and split merges); 16-bit results are compared with the cpu result on the same rounded inputs,
# narrowed to the type, so they may land one step of the type away.
TOL = {"float": (1e-5, 1e-6), "bf16": (2 ** -7, 1e-6), "fp16": (2 ** -10, 1e-6)}
KINDS = {"float": (f32, ""), "bf16": (np.uint16, "_bf16"), "fp16": (np.float16, "_fp16")}


def encode(x, kind):
    if kind == "float":
        return np.ascontiguousarray(x, f32)
    return to_bf16(x) if kind == "bf16" else np.asarray(x, f32).astype(np.float16)


def decode_bits(bits, kind):
    if kind == "float":
        return bits
    return from_bf16(bits) if kind == "bf16" else bits.astype(f32)


def rounded(x, kind):
    return decode_bits(encode(x, kind), kind)


def assert_close(got, want, kind):
    rtol, atol = TOL[kind]
    np.testing.assert_allclose(got, rounded(want, kind), rtol=rtol, atol=atol)


def make_lens(kind, batch, rows):
    if kind is None:
        return None
    if kind == "zeros":
        return np.zeros(batch, i32)
    if kind == "full":
        return np.full(batch, rows, i32)
    return np.array(kind, i32)


def contiguous_inputs(batch, hq, hkv, t_seq, dim, seed=0):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((batch, hq, dim)).astype(f32)
    k = rng.standard_normal((batch, hkv, t_seq, dim)).astype(f32)
    v = rng.standard_normal((batch, hkv, t_seq, dim)).astype(f32)
    return q, k, v


def paged_inputs(batch, hq, hkv, page, tbl_width, dim, spare=3, seed=1):
    rng = np.random.default_rng(seed)
    num_blocks = batch * tbl_width + spare
    q = rng.standard_normal((batch, hq, dim)).astype(f32)
    k_pool = rng.standard_normal((num_blocks, hkv, page, dim)).astype(f32)
    v_pool = rng.standard_normal((num_blocks, hkv, page, dim)).astype(f32)
    table = rng.permutation(num_blocks)[: batch * tbl_width].reshape(batch, tbl_width).astype(i32)
    return q, k_pool, v_pool, table, num_blocks


# ---- cpu flavour ----------------------------------------------------------------------------

@pytest.mark.parametrize("batch,hq,hkv,t_seq,dim,lens", [
    (1, 1, 1, 1, 4, None),
    (2, 6, 2, 37, 12, [37, 5]),
    (3, 4, 4, 20, 64, [0, 20, 1]),
    (1, 16, 1, 9, 8, "full"),
])
def test_cpu_matches_numpy(batch, hq, hkv, t_seq, dim, lens):
    q, k, v = contiguous_inputs(batch, hq, hkv, t_seq, dim)
    lens = make_lens(lens, batch, t_seq)
    got = ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    assert got.shape == (batch, hq, dim) and got.dtype == f32
    np.testing.assert_allclose(got, np_decode(q, k, v, lens), rtol=2e-5, atol=1e-6)


def test_paged_cpu_matches_numpy_for_any_group():
    batch, hq, hkv, page, width, dim = 2, 6, 2, 3, 4, 8  # group 3 is fine on the cpu
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, page, width, dim)
    for lens in (None, np.array([7, 0], i32), np.array([12, 1], i32)):
        got = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
        want = np_decode(q, np_gather(k_pool, table, 12), np_gather(v_pool, table, 12), lens)
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=1e-6)


def test_paged_cpu_equals_contiguous_cpu_exactly():
    q, k_pool, v_pool, table, blocks = paged_inputs(2, 4, 2, 5, 3, 16)
    lens = np.array([11, 15], i32)
    paged = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, 2, 4, 2, 5, 3, blocks, 16)
    k, v = np_gather(k_pool, table, 15), np_gather(v_pool, table, 15)
    np.testing.assert_array_equal(paged, ks.attention_decode_cpu(q, k, v, lens, 2, 4, 2, 15, 16))


def test_cpu_lens_conversions():
    q, k, v = contiguous_inputs(2, 2, 1, 6, 4)
    want = ks.attention_decode_cpu(q, k, v, np.array([3, 6], i32), 2, 2, 1, 6, 4)
    np.testing.assert_array_equal(ks.attention_decode_cpu(q, k, v, [3.0, 6.0], 2, 2, 1, 6, 4), want)
    with pytest.raises(ValueError):
        ks.attention_decode_cpu(q, k, v, "abc", 2, 2, 1, 6, 4)  # numpy's own conversion error


# ---- validation -----------------------------------------------------------------------------

SHAPES = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GQA = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM = "dim must be a multiple of 4 and at most 512"
SIZE = "attention operand size mismatch"
LENS_COUNT = "lens must have batch entries"
CACHE_ROWS = "lens entries must be within [0, cache rows]"
TABLE_ROWS = "lens entries must be within [0, table width * page]"
BLOCKS = "block table entries must be valid pool block ids"
CAPACITY = "table capacity too large"


def Z(*shape):
    return np.zeros(shape, f32)


def contiguous_args(batch=2, hq=4, hkv=2, t_seq=3, dim=8, lens=None, q=None, k=None):
    q = Z(batch * hq * dim) if q is None else q
    k = Z(max(batch * hkv * t_seq * dim, 0)) if k is None else k
    return (q, k, k, lens, batch, hq, hkv, t_seq, dim)


# (function names, arguments, message). The cpu flavour checks the shapes before the lens values;
# the staged flavour leaves the shapes to the launcher.
DECODE_ERRORS = [
    ("cpu staged", contiguous_args(q=Z(63)), SIZE),
    ("cpu staged", contiguous_args(k=Z(97)), SIZE),
    ("cpu staged", contiguous_args(lens=np.zeros(3, i32)), LENS_COUNT),
    ("cpu", contiguous_args(hq=3, hkv=2, lens=np.full(2, 9, i32)), GQA),
    ("cpu", contiguous_args(dim=6), DIM),
    ("cpu", contiguous_args(dim=516), DIM),
    ("cpu", contiguous_args(batch=1, hq=1, hkv=1, t_seq=0, dim=4, lens=np.ones(1, i32)), CACHE_ROWS),
    ("cpu staged", contiguous_args(lens=np.array([3, 4], i32)), CACHE_ROWS),
    ("cpu staged", contiguous_args(lens=np.array([-1, 0], i32)), CACHE_ROWS),
    ("cpu", contiguous_args(hq=0, q=Z(0)), SHAPES),
    ("cpu", contiguous_args(hkv=0, k=Z(0)), SHAPES),
    ("staged", contiguous_args(batch=-1, hq=1, hkv=1, t_seq=1, dim=-4, q=Z(4), k=Z(4)), SHAPES),
]


def paged_args(batch=2, hq=4, hkv=2, page=4, width=3, blocks=7, dim=8, lens=None, table=None, q=None, pool=None):
    q = Z(batch * hq * dim) if q is None else q
    pool = Z(max(hkv * page * blocks * dim, 0)) if pool is None else pool
    table = np.arange(batch * width, dtype=i32) % max(blocks, 1) if table is None else table
    return (q, pool, pool, table, lens, batch, hq, hkv, page, width, blocks, dim)


PAGED_ERRORS = [
    ("cpu staged", paged_args(lens=np.zeros(3, i32)), LENS_COUNT),
    ("cpu", paged_args(hq=3), GQA),
    ("cpu", paged_args(dim=10), DIM),
    ("cpu", paged_args(page=0, pool=Z(0)), "page size must be >= 1"),
    ("staged", paged_args(page=0, pool=Z(0)), "page size must be >= 1"),
    ("cpu", paged_args(q=Z(63)), SIZE),
    ("cpu", paged_args(pool=Z(447)), SIZE),
    ("staged", paged_args(q=Z(65)), SIZE),  # staged counts are exact
    ("staged", paged_args(table=np.zeros(5, i32)), SIZE),
    ("cpu", paged_args(table=np.zeros(5, i32)), "block table must be [batch, tbl_width]"),
    ("cpu staged", paged_args(lens=np.array([12, 13], i32)), TABLE_ROWS),
    ("cpu staged", paged_args(lens=np.array([0, -1], i32)), TABLE_ROWS),
    ("cpu staged", paged_args(lens=np.array([5, 0], i32), table=np.array([0, 7, 1, 2, 3, 4], i32)), BLOCKS),
    ("staged", paged_args(lens=np.array([4, 0], i32), table=np.array([0, 7, 1, 2, 3, 4], i32)), BLOCKS),
    ("staged", paged_args(lens=np.array([4, 0], i32), table=np.array([0, 1, 2, 3, 4, -1], i32)), BLOCKS),
    ("cpu", paged_args(table=np.array([0, 1, 2, 3, 4, -1], i32)), BLOCKS),  # lens None: every column in use
]


def _expand(table):
    return [(fl, args, msg) for fls, args, msg in table for fl in fls.split()]


@pytest.mark.parametrize("flavour,args,message", _expand(DECODE_ERRORS))
def test_decode_validation(flavour, args, message):
    fn = ks.attention_decode_cpu if flavour == "cpu" else ks.attention_decode
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("flavour,args,message", _expand(PAGED_ERRORS))
def test_paged_validation(flavour, args, message):
    fn = ks.attention_decode_paged_cpu if flavour == "cpu" else ks.attention_decode_paged
    with pytest.raises(ValueError) as info:
        fn(*args)
    assert str(info.value) == message


def test_staged_paged_serves_any_group(staged):
    args = list(paged_args(hq=6, lens=np.array([9, 3], i32)))
    rng = np.random.default_rng(3)
    args[0], args[1] = rng.standard_normal(args[0].size).astype(f32), rng.standard_normal(args[1].size).astype(f32)
    args[2] = rng.standard_normal(args[1].size).astype(f32)
    np.testing.assert_allclose(ks.attention_decode_paged(*args), ks.attention_decode_paged_cpu(*args), *TOL["float"])


def test_paged_cpu_ignores_unused_table_columns_that_staged_rejects(staged):
    args = paged_args(lens=np.array([4, 0], i32), table=np.array([0, 99, -5, 2, 3, 4], i32))
    ks.attention_decode_paged_cpu(*args)
    with pytest.raises(ValueError, match=BLOCKS):
        ks.attention_decode_paged(*args)


def test_staged_empty_result_needs_no_device():
    got = ks.attention_decode(Z(0), Z(48), Z(48), None, 2, 0, 2, 3, 4)
    assert got.shape == (2, 0, 4) and got.dtype == f32
    with pytest.raises(ValueError, match=SHAPES):
        ks.attention_decode_cpu(Z(0), Z(48), Z(48), None, 2, 0, 2, 3, 4)
    assert ks.attention_decode_paged(Z(0), Z(0), Z(0), np.zeros(0, i32), None, 0, 2, 1, 4, 2, 0, 8).shape == (0, 2, 8)


# launcher checks: (function suffix, arguments after the six addresses)
LAUNCH_ERRORS = [
    ("decode", (1, 3, 2, 8, 8), GQA),
    ("decode", (1, 2, 2, 8, 516), DIM),
    ("decode", (-1, 2, 2, 8, 8), SHAPES),
    ("decode", (0, 2, 0, 8, 8), SHAPES),  # checked even for an empty batch
    ("paged", (1, 2, 2, 2 ** 20, 2 ** 10 + 1, -4), CAPACITY),  # before any other check
    ("paged", (1, 2, 2, 2 ** 20, 2 ** 10, 516), DIM),  # exactly 2^30 rows passes the capacity check
    ("paged", (1, 2, 2, 0, 4, 8), "page size must be >= 1"),
    ("paged", (1, 2, 2, -1, 4, 8), SHAPES),
    ("paged", (1, 7, 2, 4, 4, 8), GQA),
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("op,sizes,message", LAUNCH_ERRORS)
def test_launcher_validation(launch_log, kind, op, sizes, message):
    suffix = KINDS[kind][1]
    with pytest.raises(ValueError) as info:
        if op == "decode":
            getattr(ks, "attention_decode_launch" + suffix)(0, 0, 0, None, 0, *sizes)
        else:
            getattr(ks, "attention_decode_paged_launch" + suffix)(0, 0, 0, 0, None, 0, *sizes)
    assert str(info.value) == message
    assert launch_log.records() == []


def test_empty_batch_launches_nothing(launch_log):
    for suffix in ("", "_bf16", "_fp16"):
        getattr(ks, "attention_decode_launch" + suffix)(0, 0, 0, None, 0, 0, 6, 2, 4096, 8)
        getattr(ks, "attention_decode_paged_launch" + suffix)(0, 0, 0, 0, None, 0, 0, 4, 2, 16, 64, 8)
        getattr(ks, "attention_decode_paged_launch" + suffix)(0, 0, 0, 0, None, 0, 0, 64, 2, 16, 64, 8)  # group 32
    assert launch_log.records() == []


def test_keyword_names():
    ks.attention_decode_launch(q=0, k=0, v=0, lens=None, out=0, batch=0, hq=1, hkv=1, t_seq=1, dim=4, stream=0)
    ks.attention_decode_paged_launch_bf16(q=0, k_pool=0, v_pool=0, table=0, lens=None, out=0, batch=0, hq=1, hkv=1,
                                          page=1, tbl_width=1, dim=4, stream=0)
    ks.attention_decode_cpu(q=Z(4), k=Z(4), v=Z(4), lens=None, batch=1, hq=1, hkv=1, t_seq=1, dim=4)
    ks.attention_decode_paged_cpu(q=Z(4), k_pool=Z(4), v_pool=Z(4), table=np.zeros(1, i32), lens=None, batch=1,
                                  hq=1, hkv=1, page=1, tbl_width=1, num_blocks=1, dim=4)


# ---- device flavours against the cpu flavour ------------------------------------------------

# Threads of a tensor-core split block by head dimension: the warps whose K/V rings fit the budget.
MMA_THREADS = {64: 128, 128: 64, 256: 32}


def uses_mma(kind, dim):
    """16-bit caches (16-byte aligned, as the device fixture uploads them) of dim 64/128/256."""
    return kind != "float" and dim in MMA_THREADS


def expected_kernels(batch, hq, hkv, rows, paged=False, kind="float", dim=None):
    """(kernel, blocks) launched for a shape; None when the emulated multiprocessor count is unknown.
    The tensor-core kernel takes the split path even with one split."""
    splits = split_count(batch, hkv, rows, SMS)
    mma = uses_mma(kind, dim)
    if splits <= 1 and not paged and not mma:
        return [("attn_decode_kernel", batch * hq)]
    split = "attn_split" + ("_mma" if mma else "") + ("_paged" if paged else "") + "_kernel"
    return [(split, batch * hkv * splits), ("attn_reduce_kernel", batch * hq)]


def check_launches(log, expected, stream, dim=None):
    records = log.records()
    assert [(r["name"], r["grid"][0]) for r in records] == expected
    for r in records:
        threads = MMA_THREADS[dim] if "_mma" in r["name"] else 256
        assert r["block"] == (threads, 1, 1) and r["shared_bytes"] == 0 and r["stream"] == stream


def run_decode(device, kind, q, k, v, lens, sizes, stream, lens_on_device=True):
    dtype, suffix = KINDS[kind]
    ptrs = [device.upload(encode(a, kind)) for a in (q, k, v)]
    lens_arg = None if lens is None else (device.upload(lens) if lens_on_device else lens)
    out = device.alloc(q.size * np.dtype(dtype).itemsize)
    getattr(ks, "attention_decode_launch" + suffix)(*ptrs, lens_arg, out, *sizes, stream)
    device.synchronize(stream)
    return decode_bits(device.download(out, q.shape, dtype), kind)


# (batch, hq, hkv, t_seq, dim, lens): every path cheaply on the emulator. Work is bounded through
# lens where the cache is long; the split decision depends on t_seq only.
DECODE_CASES = [
    (1, 1, 1, 1, 4, None),                 # single pass, one row
    (2, 6, 2, 511, 64, [511, 200]),        # group 3 and just below the split threshold: single pass
    (1, 2, 1, 512, 128, "full"),           # the first split length: 2 splits, G 2
    (1, 4, 1, 4096, 512, [1500]),          # 16 splits, G 4, splits past len(b) contribute nothing
    (2, 8, 1, 600, 64, [0, 333]),          # G 8, an empty entry
    (1, 16, 1, 520, 4, [300]),             # G 16
    (2, 2, 1, 32768, 4, [700, 0]),         # long cache: 32 splits of 1024 rows
    (1, 3, 1, 1024, 8, None),              # group 3: split like every group
    (1, 2, 2, 2048, 128, "zeros"),         # all-zero output through the split path
    (1, 2, 1, 700, 384, [650]),            # three vectors per lane, split
    (2, 3, 1, 64, 256, [64, 17]),          # two vectors per lane, single pass
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("batch,hq,hkv,t_seq,dim,lens", DECODE_CASES)
def test_decode_launch_matches_cpu(device, request, kind, batch, hq, hkv, t_seq, dim, lens):
    q, k, v = (rounded(a, kind) for a in contiguous_inputs(batch, hq, hkv, t_seq, dim))
    lens = make_lens(lens, batch, t_seq)
    want = ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    log = request.getfixturevalue("launch_log") if hasattr(ks, "_testing") else None
    stream = device.stream()
    got = run_decode(device, kind, q, k, v, lens, (batch, hq, hkv, t_seq, dim), stream)
    assert_close(got, want, kind)
    if lens is not None and not lens.any():
        assert not got.any()
    if log:
        check_launches(log, expected_kernels(batch, hq, hkv, t_seq, kind=kind, dim=dim), stream, dim)
        assert all(("bfloat16" if kind == "bf16" else "half" if kind == "fp16" else "float") in r["signature"]
                   for r in log.records())


@pytest.mark.parametrize("t_seq", [40, 1024])  # single pass, split
def test_nan_in_a_key_row_reaches_the_output(device, t_seq):
    batch, hq, hkv, dim = 2, 2, 1, 8
    q, k, v = contiguous_inputs(batch, hq, hkv, t_seq, dim)
    k[0, 0, t_seq // 2 + 1, 3] = np.nan
    want = ks.attention_decode_cpu(q, k, v, None, batch, hq, hkv, t_seq, dim)
    assert np.isnan(want[0]).all() and not np.isnan(want[1]).any()
    got = run_decode(device, "float", q, k, v, None, (batch, hq, hkv, t_seq, dim), 0)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert_close(got[1], want[1], "float")


def test_staged_decode_matches_cpu(staged):
    for batch, hq, hkv, t_seq, dim, lens in (DECODE_CASES[1], DECODE_CASES[4]):
        q, k, v = contiguous_inputs(batch, hq, hkv, t_seq, dim)
        lens = make_lens(lens, batch, t_seq)
        got = ks.attention_decode(q, k, v, lens, batch, hq, hkv, t_seq, dim)
        np.testing.assert_allclose(got, ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim), *TOL["float"])


# (batch, hq, hkv, page, tbl_width, dim, lens)
PAGED_CASES = [
    (2, 2, 1, 16, 8, 64, [100, 0]),        # short: still split (1) + reduce
    (1, 8, 2, 64, 10, 128, "full"),        # 640 rows, 3 splits, G 4, every page full
    (1, 16, 1, 5, 3, 4, None),             # odd page, lens None, G 16
    (1, 1, 1, 256, 16, 512, [1300]),       # 16 splits of 256 rows
    (3, 4, 2, 7, 5, 8, [35, 1, 8]),        # ragged, G 2
    (1, 4, 1, 32, 4, 256, [100]),          # two vectors per lane
]


def paged_expected(batch, hq, hkv, page, width, dim, lens, kind):
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, page, width, dim)
    q, k_pool, v_pool = (rounded(a, kind) for a in (q, k_pool, v_pool))
    lens = make_lens(lens, batch, page * width)
    want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
    return q, k_pool, v_pool, table, lens, want


def run_paged(device, kind, q, k_pool, v_pool, table, lens, sizes, stream):
    dtype, suffix = KINDS[kind]
    ptrs = [device.upload(encode(a, kind)) for a in (q, k_pool, v_pool)] + [device.upload(table)]
    out = device.alloc(q.size * np.dtype(dtype).itemsize)
    getattr(ks, "attention_decode_paged_launch" + suffix)(*ptrs, None if lens is None else device.upload(lens), out,
                                                          *sizes, stream)
    device.synchronize(stream)
    return decode_bits(device.download(out, q.shape, dtype), kind)


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("batch,hq,hkv,page,width,dim,lens", PAGED_CASES)
def test_paged_launch_matches_cpu(device, request, kind, batch, hq, hkv, page, width, dim, lens):
    q, k_pool, v_pool, table, lens, want = paged_expected(batch, hq, hkv, page, width, dim, lens, kind)
    log = request.getfixturevalue("launch_log") if hasattr(ks, "_testing") else None
    stream = device.stream()
    got = run_paged(device, kind, q, k_pool, v_pool, table, lens, (batch, hq, hkv, page, width, dim), stream)
    assert_close(got, want, kind)
    if log:
        records = [r for r in log.records() if r["origin"] == "direct"]
        assert [(r["name"], r["grid"][0]) for r in records][-2:] == expected_kernels(
            batch, hq, hkv, page * width, paged=True, kind=kind, dim=dim)


def test_staged_paged_matches_cpu(staged):
    batch, hq, hkv, page, width, dim, lens = PAGED_CASES[4]
    q, k_pool, v_pool, table, lens, want = paged_expected(batch, hq, hkv, page, width, dim, lens, "float")
    blocks = k_pool.shape[0]
    got = ks.attention_decode_paged(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
    np.testing.assert_allclose(got, want, *TOL["float"])


# ---- every GQA group and head dimension ------------------------------------------------------

PAGE = 16
# (kind, hq, hkv, dim, lens of two entries): every group 1..16, 28 q heads over 4 kv heads, the
# specialised head dimensions (64, 128, 256) and the general ones (80, 96, 320); lengths 1,
# page - 1, page, page + 1, an empty entry, and long ones that span several splits. Contiguous
# caches hold 600 rows (3 splits), paged tables 40 shuffled pages (640 rows, 3 splits).
GROUP_CASES = [
    ("float", 1, 1, 64, [1, 600]),
    ("bf16", 2, 1, 128, [PAGE - 1, PAGE]),
    ("fp16", 3, 1, 256, [PAGE + 1, 0]),
    ("bf16", 4, 1, 80, [300, 1]),
    ("float", 5, 1, 96, [0, 257]),
    ("fp16", 6, 1, 64, [513, PAGE]),
    ("bf16", 7, 1, 128, [260, PAGE + 1]),
    ("float", 8, 1, 128, [PAGE - 1, 0]),
    ("bf16", 9, 1, 256, [1, 280]),
    ("fp16", 10, 1, 128, [PAGE, 300]),
    ("float", 11, 1, 80, [270, 2]),
    ("bf16", 12, 1, 64, [0, 0]),
    ("fp16", 13, 1, 96, [PAGE + 1, 258]),
    ("bf16", 14, 1, 320, [259, PAGE - 1]),
    ("float", 15, 1, 256, [1, 265]),
    ("fp16", 16, 1, 128, [300, PAGE]),
    ("bf16", 28, 4, 128, [290, 1]),
    ("fp16", 8, 2, 128, [PAGE - 1, 290]),
    ("bf16", 5, 1, 128, [1, 333]),
    ("float", 28, 4, 64, [PAGE + 1, 262]),
    ("fp16", 28, 4, 320, [5, 0]),
]


def group_id(case):
    kind, hq, hkv, dim, lens = case
    return f"{kind}-G{hq // hkv}-hkv{hkv}-d{dim}-lens{lens[0]}.{lens[1]}"


@pytest.mark.parametrize("case", GROUP_CASES, ids=group_id)
def test_every_group_contiguous_matches_cpu(device, case):
    kind, hq, hkv, dim, lens = case
    batch, t_seq = 2, 600
    q, k, v = (rounded(a, kind) for a in contiguous_inputs(batch, hq, hkv, t_seq, dim, seed=hq + dim))
    lens = np.array(lens, i32)
    want = ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    got = run_decode(device, kind, q, k, v, lens, (batch, hq, hkv, t_seq, dim), device.stream())
    assert_close(got, want, kind)
    assert not got[lens == 0].any()


@pytest.mark.parametrize("case", GROUP_CASES, ids=group_id)
def test_every_group_paged_matches_cpu(device, case):
    kind, hq, hkv, dim, lens = case
    batch, width = 2, 40
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, PAGE, width, dim, seed=hq + dim)
    q, k_pool, v_pool = (rounded(a, kind) for a in (q, k_pool, v_pool))
    lens = np.array(lens, i32)
    want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, PAGE, width, blocks, dim)
    got = run_paged(device, kind, q, k_pool, v_pool, table, lens, (batch, hq, hkv, PAGE, width, dim), device.stream())
    assert_close(got, want, kind)


@pytest.mark.parametrize("kind", ["bf16", "fp16"])
@pytest.mark.parametrize("dim", [64, 128, 256])
def test_caches_aligned_to_8_bytes_take_the_general_layout(device, kind, dim):
    """16-byte loads need 16-byte aligned caches; the launch flavour accepts 8-byte ones."""
    batch, hq, hkv, t_seq = 1, 3, 1, 520
    q, k, v = (rounded(a, kind) for a in contiguous_inputs(batch, hq, hkv, t_seq, dim, seed=dim))
    lens = np.array([37], i32)
    want = ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    dtype, suffix = KINDS[kind]
    dq, dk, dv = (device.upload(encode(a, kind), offset=8) for a in (q, k, v))
    out = device.alloc(q.size * 2, offset=8)
    getattr(ks, "attention_decode_launch" + suffix)(dq, dk, dv, device.upload(lens), out, batch, hq, hkv, t_seq, dim)
    device.synchronize()
    assert_close(decode_bits(device.download(out, q.shape, dtype), kind), want, kind)


@pytest.mark.parametrize("kind", ["float", "bf16"])
def test_any_group_capture_replays_with_new_lengths(device, launch_log, kind):
    """G = 7 over a paged pool: captured once, replayed with lengths that end in the first split,
    span all of them and are empty; blocks past an end exit and the reduction skips them."""
    batch, hq, hkv, page, width, dim = 2, 14, 2, 8, 80, 64  # a shape no other test uses
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, page, width, dim, seed=11)
    q, k_pool, v_pool = (rounded(a, kind) for a in (q, k_pool, v_pool))
    dtype, suffix = KINDS[kind]
    stream = device.stream()
    ptrs = [device.upload(encode(a, kind)) for a in (q, k_pool, v_pool)] + [device.upload(table)]
    d_lens = device.upload(np.array([3, 9], i32))
    out = device.alloc(q.size * np.dtype(dtype).itemsize)
    fn = getattr(ks, "attention_decode_paged_launch" + suffix)

    def call():
        fn(*ptrs, d_lens, out, batch, hq, hkv, page, width, dim, stream)

    call()  # warm-up outside the capture
    device.synchronize(stream)
    launch_log.clear()
    graph = device.capture(stream, call)
    splits = split_count(batch, hkv, page * width, SMS) if SMS else None
    if SMS:
        assert [(r["name"], r["grid"][0]) for r in launch_log.records()] == expected_kernels(
            batch, hq, hkv, page * width, paged=True, kind=kind, dim=dim)
    for lens in ([640, 1], [200, 0], [0, 0], [600, 333]):
        lens = np.array(lens, i32)
        device.write(d_lens, lens)
        device.launch_graph(graph, stream)
        device.synchronize(stream)
        want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
        assert_close(decode_bits(device.download(out, q.shape, dtype), kind), want, kind)


# ---- the plan functions ---------------------------------------------------------------------

needs_testing = pytest.mark.skipif(not hasattr(ks, "_testing"), reason="plan hooks are in the emulated build")
needs_108 = pytest.mark.skipif(SMS != 108, reason="the examples assume 108 multiprocessors")


@needs_testing
@pytest.mark.parametrize("batch,hkv,capacity,longest,sms,plan", [
    (1, 1, 32768, -1, 108, (32, 1024)),    # lengths on the device: the whole capacity
    (1, 1, 32768, 4096, 108, (16, 256)),   # a 4k sequence in a 32k table: no block without work
    (1, 1, 32768, 100, 108, (1, 100)),     # short sequence in a large table: one split
    (1, 1, 32768, 0, 108, (1, 1)),         # every entry empty
    (1, 1, 600, 5000, 108, (3, 200)),      # a longest beyond the capacity is the capacity
    (32, 4, 4096, -1, 108, (3, 1366)),     # batch 32 at 4k
    (216, 2, 4096, 4096, 108, (1, 4096)),  # enough heads: no split
])
def test_split_plan(batch, hkv, capacity, longest, sms, plan):
    assert ks._testing.decode_split_plan(batch, hkv, capacity, longest, sms) == plan
    rows = capacity if longest < 0 else min(longest, capacity)
    assert plan[0] == split_count(batch, hkv, rows, sms) and plan[0] * plan[1] >= rows


@needs_testing
@pytest.mark.parametrize("dim,element_bytes,aligned16,group,layout,heads,passes", [
    (128, 2, True, 1, "vec8_dim128", 1, 1),
    (128, 2, True, 4, "vec8_dim128", 4, 1),
    (128, 2, True, 3, "vec8_dim128", 4, 1),     # G 3 runs as 4 heads, one idle
    (128, 2, True, 7, "vec4_upto128", 8, 1),    # one pass of narrower loads beats two passes
    (128, 2, True, 16, "vec4_upto128", 8, 2),
    (128, 2, True, 12, "vec4_upto128", 8, 2),   # two passes of 6
    (128, 2, False, 4, "vec4_upto128", 4, 1),   # 8-byte aligned caches: four-element loads
    (64, 2, True, 3, "vec8_dim64", 4, 1),
    (256, 2, True, 5, "vec8_dim256", 4, 2),     # as many passes either way: the 16-byte layout
    (64, 4, True, 3, "vec4_dim64", 4, 1),
    (128, 4, True, 16, "vec4_upto128", 8, 2),
    (80, 2, True, 28, "vec4_upto128", 8, 4),    # general path: four passes of 7
    (320, 2, True, 9, "vec4_upto512", 2, 5),    # 16 floats per lane: at most 2 heads per pass
    (320, 4, True, 9, "vec4_upto512", 1, 9),
    (512, 2, True, 1, "vec4_upto512", 1, 1),
    (512, 2, True, 2, "vec4_upto512", 2, 1),
    (512, 4, True, 2, "vec4_upto512", 1, 2),    # float rows in flight take twice the registers
])
def test_layout_and_head_plan(dim, element_bytes, aligned16, group, layout, heads, passes):
    got = ks._testing.decode_layout(dim, element_bytes, aligned16, group)
    assert (got["layout"], got["heads"], got["passes"]) == (layout, heads, passes)
    assert got["vec"] * got["lanes"] * got["chunks"] >= dim and got["heads"] * got["passes"] >= group


@needs_testing
@pytest.mark.parametrize("dim,element_bytes,group,steps", [
    (128, 2, 1, 2),   # 8 accumulator floats + 3 steps of 4-register vectors: two steps ahead
    (128, 2, 2, 2),
    (128, 2, 4, 1),   # 32 accumulator floats leave room for one step only
    (128, 2, 7, 2),   # 8 heads of 4 floats with 8-byte vectors
    (128, 4, 8, 1),   # float vectors take twice the registers
    (512, 2, 1, 1),
])
def test_rows_requested_ahead(dim, element_bytes, group, steps):
    assert ks._testing.decode_layout(dim, element_bytes, True, group)["steps_ahead"] == steps


@needs_108
def test_staged_flavours_plan_over_the_known_lengths(staged, launch_log):
    """A 300-row sequence in a 32k table: one split block per kv head, not 32 mostly empty ones."""
    batch, hq, hkv, page, width, dim = 1, 4, 1, 256, 128, 4
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, page, width, dim, spare=0)
    lens = np.array([300], i32)
    want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
    got = ks.attention_decode_paged(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
    np.testing.assert_allclose(got, want, *TOL["float"])
    assert [(r["name"], r["grid"][0]) for r in launch_log.records()] == [
        ("attn_split_paged_kernel", 1), ("attn_reduce_kernel", hq)]
    launch_log.clear()
    t_seq = 4096  # contiguous: 1,500 rows of 4,096 plan 6 splits where the capacity gives 16
    q, k, v = contiguous_inputs(1, 2, 1, t_seq, dim)
    lens = np.array([1500], i32)
    got = ks.attention_decode(q, k, v, lens, 1, 2, 1, t_seq, dim)
    np.testing.assert_allclose(got, ks.attention_decode_cpu(q, k, v, lens, 1, 2, 1, t_seq, dim), *TOL["float"])
    assert [(r["name"], r["grid"][0]) for r in launch_log.records()] == [
        ("attn_split_kernel", split_count(1, 1, 1500, SMS)), ("attn_reduce_kernel", 2)]


# ---- split choice with a known multiprocessor count -----------------------------------------


@needs_108
@pytest.mark.parametrize("batch,hkv,t_seq,splits", [
    (1, 8, 4096, 16),     # target 54, chunk 256
    (1, 1, 32768, 32),    # chunk 1024
    (1, 1, 511, 1),
    (1, 1, 512, 2),
    (216, 2, 4096, 1),    # batch * hkv >= 4 * multiprocessors never splits
    (3, 72, 4096, 2),     # target 2: chunk 2048
])
def test_split_count_from_the_launch_log(device, launch_log, batch, hkv, t_seq, splits):
    assert split_count(batch, hkv, t_seq, SMS) == splits
    dim = 4  # zero lens keep every block empty and cheap; the geometry is what is checked
    lens = device.upload(np.zeros(batch, i32))
    q, out = device.alloc(4 * batch * hkv * dim), device.alloc(4 * batch * hkv * dim)
    kv = device.alloc(4 * batch * hkv * t_seq * dim)
    ks.attention_decode_launch(q, kv, kv, lens, out, batch, hkv, hkv, t_seq, dim)
    device.synchronize()
    assert not device.download(out, (batch * hkv * dim,)).any()
    check_launches(launch_log, expected_kernels(batch, hkv, hkv, t_seq), 0)
    if splits > 1:
        assert launch_log.records()[0]["grid"][0] == batch * hkv * splits


# ---- the workspace cache: capture and allocation failure ------------------------------------

def counter(testing, name):
    return testing.counters().get(name, 0)


def test_contiguous_decode_first_met_in_capture_runs_single_pass(device, launch_log, testing):
    batch, hq, hkv, t_seq, dim = 1, 2, 1, 600, 44  # a shape no other test uses
    q, k, v = contiguous_inputs(batch, hq, hkv, t_seq, dim)
    want = ks.attention_decode_cpu(q, k, v, None, batch, hq, hkv, t_seq, dim)
    stream = device.stream()
    ptrs = [device.upload(a) for a in (q, k, v)]
    out = device.alloc(q.nbytes)

    def call():
        ks.attention_decode_launch(*ptrs, None, out, batch, hq, hkv, t_seq, dim, stream)

    mallocs = counter(testing, "cudaMalloc")
    graph = device.capture(stream, call)
    assert counter(testing, "cudaMalloc") == mallocs
    assert [(r["name"], r["origin"]) for r in launch_log.records()] == [("attn_decode_kernel", "captured")]
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(device.download(out, q.shape), want, *TOL["float"])

    launch_log.clear()
    call()  # outside the capture: the workspace is created now (nothing was cached by the capture)
    device.synchronize(stream)
    assert counter(testing, "cudaMalloc") == mallocs + 2
    assert launch_log.names() == ["attn_split_kernel", "attn_reduce_kernel"]

    launch_log.clear()
    graph = device.capture(stream, call)  # now the split path is recorded, allocating nothing
    assert counter(testing, "cudaMalloc") == mallocs + 2
    assert launch_log.names() == ["attn_split_kernel", "attn_reduce_kernel"]
    device.memset(out, 0, q.nbytes)
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(device.download(out, q.shape), want, *TOL["float"])


@pytest.fixture
def tight_memory(testing):
    limit = testing.memory_limit()

    def squeeze():
        testing.set_memory_limit(testing.counters()["live_bytes"] + 64)

    yield squeeze
    testing.set_memory_limit(limit)


def test_workspace_allocation_failure_falls_back_to_single_pass(device, launch_log, testing, tight_memory):
    batch, hq, hkv, t_seq, dim = 1, 1, 1, 520, 52  # a shape no other test uses
    q, k, v = contiguous_inputs(batch, hq, hkv, t_seq, dim)
    want = ks.attention_decode_cpu(q, k, v, None, batch, hq, hkv, t_seq, dim)
    ptrs = [device.upload(a) for a in (q, k, v)]
    out = device.alloc(q.nbytes)
    tight_memory()
    launch_log.clear()
    ks.attention_decode_launch(*ptrs, None, out, batch, hq, hkv, t_seq, dim)
    device.synchronize()
    assert launch_log.names() == ["attn_decode_kernel"]
    assert testing.get_last_error()[0] == 0  # the failed allocation left no error behind
    np.testing.assert_allclose(device.download(out, q.shape), want, *TOL["float"])
    with pytest.raises(RuntimeError, match="^paged decode workspace allocation failed$"):
        ks.attention_decode_paged_launch(ptrs[0], ptrs[1], ptrs[2], device.alloc(0), None, out, 1, 1, 1, 4, 1, 52)


def test_paged_decode_needs_a_warm_up_outside_capture(device, launch_log, testing):
    batch, hq, hkv, page, width, dim = 2, 4, 2, 8, 3, 60  # a shape no other test uses
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, page, width, dim)
    lens = np.array([17, 9], i32)
    stream = device.stream()
    ptrs = [device.upload(a) for a in (q, k_pool, v_pool, table)]
    d_lens = device.upload(lens)
    out = device.alloc(q.nbytes)

    def call():
        ks.attention_decode_paged_launch(*ptrs, d_lens, out, batch, hq, hkv, page, width, dim, stream)

    device.begin_capture(stream)
    try:
        with pytest.raises(RuntimeError) as info:
            call()
    finally:
        device.end_capture(stream)
    assert str(info.value) == ("paged decode workspace must be allocated outside a CUDA graph capture - "
                               "warm the shape up once before capturing")
    assert launch_log.records() == []

    call()  # warm-up
    device.synchronize(stream)
    launch_log.clear()
    graph = device.capture(stream, call)
    assert [(r["name"], r["origin"]) for r in launch_log.records()] == [
        ("attn_split_paged_kernel", "captured"), ("attn_reduce_kernel", "captured")]

    # Append one more row per entry, then replay the graph with lens + 1: it attends over the new row.
    rng = np.random.default_rng(5)
    k_new, v_new = (rng.standard_normal((batch, hkv, dim)).astype(f32) for _ in range(2))
    ks.kv_append_paged_launch(device.upload(k_new), device.upload(v_new), ptrs[3], d_lens, ptrs[1], ptrs[2], batch,
                              hkv, dim, page, width, stream)
    ks.kv_append_paged_cpu(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, width, blocks)
    device.write(d_lens, lens + 1)
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens + 1, batch, hq, hkv, page, width, blocks, dim)
    np.testing.assert_allclose(device.download(out, q.shape), want, *TOL["float"])


def test_contiguous_and_paged_decode_share_the_workspace(device, launch_log, testing):
    dim, rows = 28, 600  # a shape no other test uses; 3 splits for one kv head either way
    q, k, v = contiguous_inputs(1, 1, 1, rows, dim)
    out = device.alloc(q.nbytes)
    ks.attention_decode_launch(*[device.upload(a) for a in (q, k, v)], None, out, 1, 1, 1, rows, dim)
    device.synchronize()
    # The pool holds the same rows as 6 pages of 100; no paged warm-up is needed to capture it.
    pool_k, pool_v = (a.reshape(1, rows // 100, 100, dim).transpose(1, 0, 2, 3).copy() for a in (k, v))
    table = device.upload(np.arange(rows // 100, dtype=i32))
    stream = device.stream()
    ptrs = [device.upload(a) for a in (q, pool_k, pool_v)]
    paged_out = device.alloc(q.nbytes)
    mallocs = counter(testing, "cudaMalloc")
    graph = device.capture(stream, lambda: ks.attention_decode_paged_launch(
        *ptrs, table, None, paged_out, 1, 1, 1, 100, rows // 100, dim, stream))
    assert counter(testing, "cudaMalloc") == mallocs
    assert [(r["name"], r["grid"][0]) for r in launch_log.records() if r["origin"] == "captured"] == [
        ("attn_split_paged_kernel", 3), ("attn_reduce_kernel", 1)]
    device.launch_graph(graph, stream)
    device.synchronize(stream)
    np.testing.assert_allclose(device.download(paged_out, q.shape), device.download(out, q.shape), *TOL["float"])


# ---- a whole generation loop ----------------------------------------------------------------

@pytest.mark.parametrize("kind", ["float", "bf16"])
def test_decode_loop_over_a_paged_pool(device, kind):
    """50 steps: append each entry's new key/value rows to the pool, attend, compare with the cpu."""
    batch, hq, hkv, page, width, dim, steps = 3, 4, 2, 4, 17, 16, 50
    dtype, suffix = KINDS[kind]
    rng = np.random.default_rng(7)
    blocks = batch * width + 2
    table = rng.permutation(blocks)[: batch * width].reshape(batch, width).astype(i32)
    lens = np.array([0, 5, 13], i32)
    k_pool = rounded(rng.standard_normal((blocks, hkv, page, dim)), kind)
    v_pool = rounded(rng.standard_normal((blocks, hkv, page, dim)), kind)
    stream = device.stream()
    d_k, d_v = device.upload(encode(k_pool, kind)), device.upload(encode(v_pool, kind))
    d_table, d_lens = device.upload(table), device.upload(lens)
    item = np.dtype(dtype).itemsize
    d_q, d_knew, d_vnew = (device.alloc(batch * n * dim * item) for n in (hq, hkv, hkv))
    d_out = device.alloc(batch * hq * dim * item)
    for _ in range(steps):
        q = rounded(rng.standard_normal((batch, hq, dim)), kind)
        k_new, v_new = (rounded(rng.standard_normal((batch, hkv, dim)), kind) for _ in range(2))
        for ptr, a in ((d_q, q), (d_knew, k_new), (d_vnew, v_new)):
            device.write(ptr, encode(a, kind))
        getattr(ks, "kv_append_paged_launch" + suffix)(d_knew, d_vnew, d_table, d_lens, d_k, d_v, batch, hkv, dim,
                                                       page, width, stream)
        ks.kv_append_paged_cpu(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim, page, width, blocks)
        lens = lens + 1
        device.write(d_lens, lens)
        getattr(ks, "attention_decode_paged_launch" + suffix)(d_q, d_k, d_v, d_table, d_lens, d_out, batch, hq, hkv,
                                                              page, width, dim, stream)
        device.synchronize(stream)
        want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
        assert_close(decode_bits(device.download(d_out, q.shape, dtype), kind), want, kind)
