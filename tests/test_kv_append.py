"""KV cache append, contiguous and paged: cpu, staged and launch flavours (float, bf16, fp16)."""

import numpy as np
import pytest

import _kestrune as ks
from support import to_bf16

f32, i32 = np.float32, np.int32


# ---- numpy references -----------------------------------------------------------------------

def np_append(k_new, v_new, lens, k_cache, v_cache):
    """Row lens[b] of every head of entry b takes that entry's new rows."""
    for b, pos in enumerate(lens):
        k_cache[b, :, pos] = k_new[b]
        v_cache[b, :, pos] = v_new[b]


def np_append_paged(k_new, v_new, table, lens, k_pool, v_pool):
    page = k_pool.shape[2]
    for b, pos in enumerate(lens):
        block = table[b, pos // page]
        k_pool[block, :, pos % page] = k_new[b]
        v_pool[block, :, pos % page] = v_new[b]


def rows(rng, batch, hkv, dim):
    return (rng.standard_normal((batch, hkv, dim)).astype(f32), rng.standard_normal((batch, hkv, dim)).astype(f32))


def contiguous_case(batch=3, hkv=2, dim=12, t_rows=5, lens=(4, 0, 2), seed=0):
    rng = np.random.default_rng(seed)
    k_new, v_new = rows(rng, batch, hkv, dim)
    caches = [rng.standard_normal((batch, hkv, t_rows, dim)).astype(f32) for _ in range(2)]
    return k_new, v_new, np.array(lens, i32), caches[0], caches[1]


def paged_case(batch=3, hkv=2, dim=8, page=3, tbl_width=2, num_blocks=7, lens=(5, 0, 3),
               table=((6, 1), (0, 4), (2, 3)), seed=1):
    rng = np.random.default_rng(seed)
    k_new, v_new = rows(rng, batch, hkv, dim)
    pools = [rng.standard_normal((num_blocks, hkv, page, dim)).astype(f32) for _ in range(2)]
    return k_new, v_new, np.array(table, i32), np.array(lens, i32), pools[0], pools[1]


def contiguous_sizes(k_new, lens, k_cache):
    batch, hkv, t_rows, dim = k_cache.shape
    return batch, hkv, dim, t_rows


def paged_sizes(k_new, table, k_pool):
    num_blocks, hkv, page, dim = k_pool.shape
    return k_new.shape[0], hkv, dim, page, table.shape[1], num_blocks


# ---- cpu and staged flavours ----------------------------------------------------------------

CONTIGUOUS = [
    dict(),
    dict(batch=1, hkv=1, dim=4, t_rows=1, lens=(0,)),
    dict(batch=2, hkv=3, dim=68, t_rows=7, lens=(6, 3)),  # last row
]
PAGED = [
    dict(),
    dict(lens=(5, 5, 5), table=((6, 1), (0, 4), (2, 3))),  # last slot of the last column
    dict(batch=1, hkv=1, dim=4, page=1, tbl_width=3, num_blocks=3, lens=(2,), table=((1, 2, 0),)),
]


def check_append(fn, case):
    k_new, v_new, lens, k_cache, v_cache = contiguous_case(**case)
    want_k, want_v = k_cache.copy(), v_cache.copy()
    np_append(k_new, v_new, lens, want_k, want_v)
    assert fn(k_new, v_new, lens, k_cache, v_cache, *contiguous_sizes(k_new, lens, k_cache)) is None
    np.testing.assert_array_equal(k_cache, want_k)
    np.testing.assert_array_equal(v_cache, want_v)


def check_append_paged(fn, case):
    k_new, v_new, table, lens, k_pool, v_pool = paged_case(**case)
    want_k, want_v = k_pool.copy(), v_pool.copy()
    np_append_paged(k_new, v_new, table, lens, want_k, want_v)
    assert fn(k_new, v_new, table, lens, k_pool, v_pool, *paged_sizes(k_new, table, k_pool)) is None
    np.testing.assert_array_equal(k_pool, want_k)
    np.testing.assert_array_equal(v_pool, want_v)


@pytest.mark.parametrize("case", CONTIGUOUS)
def test_cpu_append_writes_the_row_in_place(case):
    check_append(ks.kv_append_cpu, case)


@pytest.mark.parametrize("case", CONTIGUOUS)
def test_staged_append_writes_the_row_in_place(staged, case):
    check_append(ks.kv_append, case)


@pytest.mark.parametrize("case", PAGED)
def test_cpu_paged_append_writes_the_slot_in_place(case):
    check_append_paged(ks.kv_append_paged_cpu, case)


@pytest.mark.parametrize("case", PAGED)
def test_staged_paged_append_writes_the_slot_in_place(staged, case):
    check_append_paged(ks.kv_append_paged, case)


def test_cpu_accepts_larger_operands_and_empty_batch():
    k_new, v_new, lens, k_cache, v_cache = contiguous_case()
    want_k = k_cache.copy()
    np_append(k_new[:2], v_new[:2], lens[:2], want_k, v_cache.copy())
    ks.kv_append_cpu(k_new, v_new, lens, k_cache, v_cache, 2, 2, 12, 5)  # uses the first two entries
    np.testing.assert_array_equal(k_cache, want_k)
    before = k_cache.copy()
    ks.kv_append_cpu(k_new, v_new, lens, k_cache, v_cache, 0, 2, 12, 5)
    ks.kv_append_cpu(k_new, v_new, lens, k_cache, v_cache, -1, 2, 12, 5)
    np.testing.assert_array_equal(k_cache, before)


def test_paged_cpu_inspects_only_the_block_in_use():
    k_new, v_new, table, lens, k_pool, v_pool = paged_case(table=((6, 99), (0, -1), (2, 7)), lens=(1, 2, 0))
    want_k, want_v = k_pool.copy(), v_pool.copy()
    np_append_paged(k_new, v_new, table, lens, want_k, want_v)
    ks.kv_append_paged_cpu(k_new, v_new, table, lens, k_pool, v_pool, *paged_sizes(k_new, table, k_pool))
    np.testing.assert_array_equal(k_pool, want_k)


# ---- validation: exact messages, in order, and nothing written -------------------------------

MISMATCH = "kv append operand size mismatch"
CACHE_ROWS = "lens entries must be within [0, cache rows)"
TABLE_ROWS = "lens entries must be within [0, table width * page)"
BLOCKS = "block table entries must be valid pool block ids"


def _contiguous(**over):
    k_new, v_new, lens, k_cache, v_cache = contiguous_case()
    args = dict(k_new=k_new, v_new=v_new, lens=lens, k_cache=k_cache, v_cache=v_cache, batch=3, hkv=2, dim=12,
                t_rows=5)
    args.update(over)
    return args


def _paged(**over):
    k_new, v_new, table, lens, k_pool, v_pool = paged_case()
    args = dict(k_new=k_new, v_new=v_new, table=table, lens=lens, k_pool=k_pool, v_pool=v_pool, batch=3, hkv=2,
                dim=8, page=3, tbl_width=2, num_blocks=7)
    args.update(over)
    return args


# (flavours, arguments, message); "cpu"/"staged" select kv_append_cpu / kv_append.
CONTIGUOUS_ERRORS = [
    ("cpu staged", _contiguous(dim=10, k_new=np.zeros(60, f32), v_new=np.zeros(60, f32),
                               k_cache=np.zeros(300, f32), v_cache=np.zeros(300, f32)), "dim must be a multiple of 4"),
    ("cpu", _contiguous(dim=6, lens=np.zeros(1, i32)), "dim must be a multiple of 4"),  # dim first
    ("cpu staged", _contiguous(lens=np.zeros(2, i32)), MISMATCH),
    ("cpu staged", _contiguous(v_new=np.zeros(71, f32)), MISMATCH),
    ("cpu staged", _contiguous(k_cache=np.zeros(359, f32)), MISMATCH),
    ("staged", _contiguous(k_new=np.zeros(73, f32)), MISMATCH),  # staged counts are exact
    ("cpu staged", _contiguous(lens=np.array([4, 5, 0], i32)), CACHE_ROWS),
    ("cpu staged", _contiguous(lens=np.array([0, 1, -1], i32)), CACHE_ROWS),
]
PAGED_ERRORS = [
    ("cpu", _paged(dim=6, page=0), "dim must be a multiple of 4"),
    ("cpu", _paged(page=0), "page size must be >= 1"),
    ("staged", _paged(page=0, num_blocks=0, k_pool=np.zeros(0, f32), v_pool=np.zeros(0, f32)),
     "page size must be >= 1"),
    ("cpu staged", _paged(table=np.zeros(5, i32)), MISMATCH),
    ("cpu staged", _paged(k_new=np.zeros(47, f32)), MISMATCH),
    ("cpu staged", _paged(v_pool=np.zeros(335, f32)), MISMATCH),
    ("staged", _paged(page=0), MISMATCH),  # staged checks the counts before the page size
    ("cpu staged", _paged(lens=np.array([0, 6, 0], i32)), TABLE_ROWS),
    ("cpu staged", _paged(lens=np.array([0, 1, -1], i32)), TABLE_ROWS),
    ("cpu staged", _paged(table=np.array([[6, 1], [7, 4], [2, 3]], i32)), BLOCKS),  # entry 1 points at block 7
    ("cpu staged", _paged(table=np.array([[6, 1], [0, 4], [2, -1]], i32)), BLOCKS),
]


def _expand(table):
    return [(fl, args, msg) for fls, args, msg in table for fl in fls.split()]


@pytest.mark.parametrize("flavour,args,message", _expand(CONTIGUOUS_ERRORS))
def test_contiguous_validation(flavour, args, message):
    fn = ks.kv_append_cpu if flavour == "cpu" else ks.kv_append
    if flavour == "staged" and message.startswith("dim") and not ks.cuda_available():
        pytest.skip("the launcher reports dim on the device path")
    before = [args["k_cache"].copy(), args["v_cache"].copy()]
    with pytest.raises(ValueError) as info:
        fn(**args)
    assert str(info.value) == message
    np.testing.assert_array_equal(args["k_cache"], before[0])  # a failing entry leaves every row unchanged
    np.testing.assert_array_equal(args["v_cache"], before[1])


@pytest.mark.parametrize("flavour,args,message", _expand(PAGED_ERRORS))
def test_paged_validation(flavour, args, message):
    fn = ks.kv_append_paged_cpu if flavour == "cpu" else ks.kv_append_paged
    before = [args["k_pool"].copy(), args["v_pool"].copy()]
    with pytest.raises(ValueError) as info:
        fn(**args)
    assert str(info.value) == message
    np.testing.assert_array_equal(args["k_pool"], before[0])
    np.testing.assert_array_equal(args["v_pool"], before[1])


@pytest.mark.parametrize("page,width", [(2 ** 20, 2 ** 10), (1, 2 ** 30)])  # exactly 2^30 rows
def test_staged_table_capacity_limit(page, width):
    # batch 0 keeps every array empty
    args = dict(k_new=np.zeros(0, f32), v_new=np.zeros(0, f32), table=np.zeros(0, i32), lens=np.zeros(0, i32),
                k_pool=np.zeros(0, f32), v_pool=np.zeros(0, f32), batch=0, hkv=1, dim=4, page=page,
                tbl_width=width, num_blocks=0)
    ks.kv_append_paged(**args)
    over = dict(args, tbl_width=width + 1)
    with pytest.raises(ValueError, match="^table capacity too large$"):
        ks.kv_append_paged(**over)
    ks.kv_append_paged_cpu(**over)  # the cpu flavour has no such limit


@pytest.mark.parametrize("fn", [ks.kv_append_cpu, ks.kv_append])
def test_caches_must_be_writeable_float32_arrays(fn):
    args = _contiguous()
    args["v_cache"].setflags(write=False)
    before = args["k_cache"].copy()
    with pytest.raises(ValueError, match="array is not writeable"):
        fn(**args)
    np.testing.assert_array_equal(args["k_cache"], before)  # k_cache untouched although it is writeable
    for bad in (args["k_cache"].astype(np.float64), np.asfortranarray(args["k_cache"]), args["k_cache"].tolist()):
        with pytest.raises(TypeError):
            fn(**dict(_contiguous(), k_cache=bad))


def test_paged_pools_must_be_writeable():
    args = _paged()
    args["k_pool"].setflags(write=False)
    for fn in (ks.kv_append_paged_cpu, ks.kv_append_paged):
        with pytest.raises(ValueError, match="array is not writeable"):
            fn(**args)


def test_keyword_names():
    ks.kv_append_launch(k_new=0, v_new=0, lens=0, k_cache=0, v_cache=0, batch=0, hkv=1, dim=4, t_rows=1, stream=0)
    ks.kv_append_paged_launch_fp16(k_new=0, v_new=0, table=0, lens=0, k_pool=0, v_pool=0, batch=0, hkv=1, dim=4,
                                   page=1, tbl_width=1, stream=0)


# ---- launch flavour -------------------------------------------------------------------------

LAUNCH = {"float": (f32, "", "float"), "bf16": (np.uint16, "_bf16", "__nv_bfloat16"),
          "fp16": (np.float16, "_fp16", "__half")}


def as_element(x, kind):
    """The bits a cache of this element type holds for x (NaN payloads included)."""
    if kind == "float":
        return x.astype(f32)
    if kind == "bf16":
        return to_bf16(x)
    return x.astype(np.float16)


def with_nan_payloads(x, kind):
    x = x.copy()
    flat = x.reshape(-1)
    if kind == "float":
        flat[:3].view(np.uint32)[:] = [0x7FC00001, 0xFFA00000, 0x7F800001]
    else:
        flat[:3].view(np.uint16)[:] = [0x7E01, 0xFC01, 0x7D23]
    return x


def grid_y(hkv, dim):
    return (hkv * (dim // 4) + 255) // 256


@pytest.mark.parametrize("kind", list(LAUNCH))
def test_launch_contiguous_bit_for_bit(device, launch_log, kind):
    dtype, suffix, type_name = LAUNCH[kind]
    batch, hkv, dim, t_rows = 2, 3, 348, 3  # 261 groups of four per entry: two blocks, the second partial
    rng = np.random.default_rng(3)
    k_new = with_nan_payloads(as_element(rng.standard_normal((batch, hkv, dim)), kind), kind)
    v_new = as_element(rng.standard_normal((batch, hkv, dim)), kind)
    k_cache = as_element(rng.standard_normal((batch, hkv, t_rows, dim)), kind)
    v_cache = as_element(rng.standard_normal((batch, hkv, t_rows, dim)), kind)
    lens = np.array([2, 0], i32)
    stream = device.stream()
    ptrs = [device.upload(a) for a in (k_new, v_new, lens, k_cache, v_cache)]
    launch_log.clear()
    getattr(ks, "kv_append_launch" + suffix)(*ptrs, batch, hkv, dim, t_rows, stream)
    device.synchronize(stream)
    np_append(k_new, v_new, lens, k_cache, v_cache)
    got_k = device.download(ptrs[3], k_cache.shape, dtype)
    assert got_k.tobytes() == k_cache.tobytes()
    assert device.download(ptrs[4], v_cache.shape, dtype).tobytes() == v_cache.tobytes()
    [r] = launch_log.records()
    assert (r["name"], r["grid"], r["block"], r["shared_bytes"], r["stream"]) == (
        "kv_append_kernel", (batch, grid_y(hkv, dim), 1), (256, 1, 1), 0, stream)
    assert "false" in r["signature"] and type_name in r["signature"]


@pytest.mark.parametrize("kind", list(LAUNCH))
def test_launch_paged_bit_for_bit(device, launch_log, kind):
    dtype, suffix, type_name = LAUNCH[kind]
    k_new, v_new, table, lens, k_pool, v_pool = paged_case(lens=(5, 2, 3))
    k_new, v_new = with_nan_payloads(as_element(k_new, kind), kind), as_element(v_new, kind)
    k_pool, v_pool = as_element(k_pool, kind), as_element(v_pool, kind)
    ptrs = [device.upload(a) for a in (k_new, v_new, table, lens, k_pool, v_pool)]
    launch_log.clear()
    getattr(ks, "kv_append_paged_launch" + suffix)(*ptrs, 3, 2, 8, 3, 2)
    device.synchronize()
    np_append_paged(k_new, v_new, table, lens, k_pool, v_pool)
    assert device.download(ptrs[4], k_pool.shape, dtype).tobytes() == k_pool.tobytes()
    assert device.download(ptrs[5], v_pool.shape, dtype).tobytes() == v_pool.tobytes()
    [r] = launch_log.records()
    assert (r["name"], r["grid"]) == ("kv_append_kernel", (3, 1, 1))
    assert "true" in r["signature"] and type_name in r["signature"]


def test_launch_checks(launch_log):
    for suffix in ("", "_bf16", "_fp16"):
        for batch in (0, -2):  # nothing validated, nothing enqueued
            getattr(ks, "kv_append_launch" + suffix)(0, 0, 0, 0, 0, batch, 1, 3, 1)
            getattr(ks, "kv_append_paged_launch" + suffix)(0, 0, 0, 0, 0, 0, batch, 1, 3, 0, 1)
        with pytest.raises(ValueError, match="^dim must be a multiple of 4$"):
            getattr(ks, "kv_append_launch" + suffix)(0, 0, 0, 0, 0, 1, 1, 6, 1)
        with pytest.raises(ValueError, match="^dim must be a multiple of 4$"):
            getattr(ks, "kv_append_paged_launch" + suffix)(0, 0, 0, 0, 0, 0, 1, 1, 6, 0, 1)
        with pytest.raises(ValueError, match=r"^page size must be >= 1$"):
            getattr(ks, "kv_append_paged_launch" + suffix)(0, 0, 0, 0, 0, 0, 1, 1, 8, 0, 1)
    assert launch_log.records() == []


@pytest.mark.parametrize("suffix", ["", "_bf16", "_fp16"])
@pytest.mark.parametrize("paged, sizes, message", [
    (False, (1, 0, 4, 1), "kv append needs hkv >= 1 and dim >= 1"),
    (False, (1, 1, 0, 1), "kv append needs hkv >= 1 and dim >= 1"),
    (False, (1, 1, 4, 0), "kv append needs t_rows >= 1"),
    (False, (1, 1, 4, -5), "kv append needs t_rows >= 1"),
    (True, (1, 0, 4, 1, 1), "kv append needs hkv >= 1 and dim >= 1"),
    (True, (1, 1, 0, 1, 1), "kv append needs hkv >= 1 and dim >= 1"),
    (True, (1, 1, 4, 1, 0), "kv append needs tbl_width >= 1"),
    (True, (1, 1, 4, 1, -7), "kv append needs tbl_width >= 1"),
])
def test_empty_or_negative_geometry_is_refused_before_any_launch(device, launch_log, suffix, paged, sizes, message):
    # No heads or an empty row would be an empty grid; no cache rows or table columns would send
    # every device-held length outside the cache (a negative width reads before the table).
    p = device.alloc(4096)
    name = ("kv_append_paged_launch" if paged else "kv_append_launch") + suffix
    addresses = (p,) * (6 if paged else 5)
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(ks, name)(*addresses, *sizes)
    assert launch_log.records() == []
