"""Decode attention's tensor-core path (16-bit caches, head dims 64/128/256): the group's query
heads are the rows of m16n8k16 tiles, keys stream through per-warp cp.async rings in tiles of 16.

Agreement. Scores are exact 16-bit products summed in float (reassociation only, as on the scalar
path); the weights enter P.V as a sum of 16-bit parts, each the rounded rest of the ones before: with
u the type's unit roundoff a weight keeps a relative error of at most u^parts, and bf16 (u = 2^-8)
takes three parts, fp16 (u = 2^-11) two, i.e. float precision (fp16 weights below its normal range
an absolute 2^-25, inside atol). Two parts of bf16 (2^-16) were measurably not enough: an output
near zero by cancellation moved by 3 of its ulps. Both device paths are therefore held to the
scalar path's table (TOL) against the cpu reference and against each other.
"""

import numpy as np
import pytest

import _kestrune as ks
from test_attention_decode import (KINDS, MMA_THREADS, TOL, SMS, assert_close, decode_bits, encode,
                                   expected_kernels, paged_inputs, rounded, split_count)

i32 = np.int32
needs_testing = pytest.mark.skipif(not hasattr(ks, "_testing"), reason="plan hooks are in the emulated build")


def launch_contiguous(device, kind, q, k, v, lens, sizes, offset=0):
    """offset=8 leaves the caches 8-byte aligned: the scalar path takes them."""
    dtype, suffix = KINDS[kind]
    dq, dk, dv = (device.upload(encode(a, kind), offset=offset) for a in (q, k, v))
    out = device.alloc(q.size * 2, offset=offset)
    getattr(ks, "attention_decode_launch" + suffix)(dq, dk, dv, device.upload(lens), out, *sizes)
    device.synchronize()
    return decode_bits(device.download(out, q.shape, dtype), kind)


def launch_paged(device, kind, q, k_pool, v_pool, table, lens, sizes, offset=0):
    dtype, suffix = KINDS[kind]
    dq, dk, dv = (device.upload(encode(a, kind), offset=offset) for a in (q, k_pool, v_pool))
    out = device.alloc(q.size * 2, offset=offset)
    getattr(ks, "attention_decode_paged_launch" + suffix)(dq, dk, dv, device.upload(table), device.upload(lens), out,
                                                          *sizes)
    device.synchronize()
    return decode_bits(device.download(out, q.shape, dtype), kind)


def split_names(log):
    return [r["name"] for r in log.records() if r["name"] != "attn_reduce_kernel"]


# (kind, hq, hkv, dim, page): groups 1 .. 20 around the 16-row tile (20: two M tiles, two passes),
# 14 query heads over 2 kv heads (G 7), every MMA head dimension; pages of 8 and 12 rows put page
# boundaries inside the 16-key tiles (12 is no power of two: the division path).
GROUPS = [
    ("bf16", 1, 1, 64, 8),
    ("fp16", 2, 1, 128, 12),
    ("bf16", 3, 1, 256, 8),
    ("fp16", 4, 1, 64, 12),
    ("bf16", 14, 2, 128, 8),
    ("fp16", 8, 1, 256, 12),
    ("bf16", 16, 1, 64, 12),
    ("fp16", 20, 1, 128, 8),
]


def group_id(case):
    kind, hq, hkv, dim, page = case
    return f"{kind}-G{hq // hkv}-d{dim}-page{page}"


@pytest.mark.parametrize("case", GROUPS, ids=group_id)
def test_contiguous_mma_matches_scalar_and_cpu(device, launch_log, case):
    """Lengths 1, 15, 16, 17, 0 and one spanning two of the three splits of a 600-row cache."""
    kind, hq, hkv, dim, _ = case
    batch, t_seq = 6, 600
    rng = np.random.default_rng(hq * dim)
    q = rounded(rng.standard_normal((batch, hq, dim)), kind)
    k = rounded(rng.standard_normal((batch, hkv, t_seq, dim)), kind)
    v = rounded(rng.standard_normal((batch, hkv, t_seq, dim)), kind)
    lens = np.array([1, 15, 16, 17, 0, 300], i32)
    want = ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    sizes = (batch, hq, hkv, t_seq, dim)
    mma = launch_contiguous(device, kind, q, k, v, lens, sizes)
    assert split_names(launch_log) == ["attn_split_mma_kernel"]
    launch_log.clear()
    scalar = launch_contiguous(device, kind, q, k, v, lens, sizes, offset=8)
    assert "attn_split_mma_kernel" not in split_names(launch_log)
    assert_close(mma, want, kind)
    assert_close(mma, scalar, kind)
    assert not mma[lens == 0].any()


@pytest.mark.parametrize("case", GROUPS, ids=group_id)
def test_paged_mma_matches_scalar_and_cpu(device, launch_log, case):
    """Shuffled pages; lengths 1, page - 1, page, page + 1, 0 and one spanning two splits."""
    kind, hq, hkv, dim, page = case
    batch, width = 6, 70  # 560 or 840 rows: split over the sequence
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, page, width, dim, seed=hq + dim)  # shuffled
    q, k_pool, v_pool = (rounded(a, kind) for a in (q, k_pool, v_pool))
    lens = np.array([1, page - 1, page, page + 1, 0, 300], i32)
    want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
    sizes = (batch, hq, hkv, page, width, dim)
    mma = launch_paged(device, kind, q, k_pool, v_pool, table, lens, sizes)
    assert split_names(launch_log) == ["attn_split_mma_paged_kernel"]
    launch_log.clear()
    scalar = launch_paged(device, kind, q, k_pool, v_pool, table, lens, sizes, offset=8)
    assert split_names(launch_log) == ["attn_split_paged_kernel"]
    assert_close(mma, want, kind)
    assert_close(mma, scalar, kind)
    assert not mma[lens == 0].any()


@pytest.mark.parametrize("kind", ["bf16", "fp16"])
def test_mma_query_and_output_need_no_16_byte_alignment(device, launch_log, kind):
    """Only the caches' alignment picks the path: a query and an output 8 bytes off 16 (the module
    requires 8) still take the tensor-core kernel, which reads the query element by element."""
    batch, hq, hkv, t_seq, dim = 1, 5, 1, 50, 64
    rng = np.random.default_rng(2)
    q, k, v = (rounded(rng.standard_normal(s), kind) for s in
               ((batch, hq, dim), (batch, hkv, t_seq, dim), (batch, hkv, t_seq, dim)))
    lens = np.array([37], i32)
    dtype, suffix = KINDS[kind]
    dq = device.upload(encode(q, kind), offset=8)
    dk, dv = (device.upload(encode(a, kind)) for a in (k, v))
    out = device.alloc(q.size * 2, offset=8)
    getattr(ks, "attention_decode_launch" + suffix)(dq, dk, dv, device.upload(lens), out, batch, hq, hkv, t_seq, dim)
    device.synchronize()
    assert split_names(launch_log) == ["attn_split_mma_kernel"]
    want = ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    assert_close(decode_bits(device.download(out, q.shape, dtype), kind), want, kind)


@pytest.mark.parametrize("kind", ["bf16", "fp16"])
def test_mma_nan_and_extreme_scores(device, kind):
    """A NaN key reaches its entry's output; scores far apart keep the softmax finite elsewhere."""
    batch, hq, hkv, t_seq, dim = 2, 4, 1, 40, 64
    rng = np.random.default_rng(5)
    q = rounded(rng.standard_normal((batch, hq, dim)) * 4, kind)
    k = rounded(rng.standard_normal((batch, hkv, t_seq, dim)) * 4, kind)
    v = rounded(rng.standard_normal((batch, hkv, t_seq, dim)), kind)
    k[0, 0, 3, 5] = np.nan
    lens = np.array([40, 33], i32)
    got = launch_contiguous(device, kind, q, k, v, lens, (batch, hq, hkv, t_seq, dim))
    assert np.isnan(got[0]).all()
    want = ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    assert_close(got[1], want[1], kind)


@pytest.mark.parametrize("kind", ["bf16", "fp16"])
def test_mma_capture_replays_with_new_lengths(device, launch_log, kind):
    """G 7 over a paged pool of 12-row pages, captured once and replayed with lengths that end inside
    a tile, span every split, and are empty."""
    batch, hq, hkv, page, width, dim = 2, 7, 1, 12, 50, 128
    q, k_pool, v_pool, table, blocks = paged_inputs(batch, hq, hkv, page, width, dim, seed=3)
    q, k_pool, v_pool = (rounded(a, kind) for a in (q, k_pool, v_pool))
    dtype, suffix = KINDS[kind]
    stream = device.stream()
    ptrs = [device.upload(encode(a, kind)) for a in (q, k_pool, v_pool)] + [device.upload(table)]
    d_lens = device.upload(np.array([3, 9], i32))
    out = device.alloc(q.size * 2)
    fn = getattr(ks, "attention_decode_paged_launch" + suffix)

    def call():
        fn(*ptrs, d_lens, out, batch, hq, hkv, page, width, dim, stream)

    call()  # warm-up outside the capture
    device.synchronize(stream)
    launch_log.clear()
    graph = device.capture(stream, call)
    if SMS:
        assert [(r["name"], r["grid"][0]) for r in launch_log.records()] == expected_kernels(
            batch, hq, hkv, page * width, paged=True, kind=kind, dim=dim)
        assert launch_log.records()[0]["block"] == (MMA_THREADS[dim], 1, 1)
    for lens in ([520, 1], [17, 0], [0, 0]):
        lens = np.array(lens, i32)
        device.write(d_lens, lens)
        device.launch_graph(graph, stream)
        device.synchronize(stream)
        want = ks.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, width, blocks, dim)
        assert_close(decode_bits(device.download(out, q.shape, dtype), kind), want, kind)
    assert {r["origin"] for r in launch_log.records()} == {"captured", "replayed"}


@pytest.mark.parametrize("kind", ["bf16", "fp16"])
def test_short_contiguous_caches_take_the_mma_split_with_one_split(device, launch_log, kind):
    """Below the split threshold the tensor-core kernel still runs (one split), reading each kv
    head's rows once for the whole group instead of once per query head."""
    batch, hq, hkv, t_seq, dim = 2, 6, 2, 100, 128
    rng = np.random.default_rng(9)
    q, k, v = (rounded(rng.standard_normal(s), kind) for s in
               ((batch, hq, dim), (batch, hkv, t_seq, dim), (batch, hkv, t_seq, dim)))
    lens = np.array([100, 31], i32)
    got = launch_contiguous(device, kind, q, k, v, lens, (batch, hq, hkv, t_seq, dim))
    assert split_count(batch, hkv, t_seq, SMS or 108) == 1
    assert [(r["name"], r["grid"][0]) for r in launch_log.records()] == [
        ("attn_split_mma_kernel", batch * hkv), ("attn_reduce_kernel", batch * hq)]
    assert_close(got, ks.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim), kind)


@needs_testing
@pytest.mark.parametrize("dim,element_bytes,aligned16,group,kernel,threads,passes", [
    (128, 2, True, 1, "mma", 64, 1),       # one head: still fewer instructions per row than the scalar loop
    (128, 2, True, 7, "mma", 64, 1),
    (64, 2, True, 16, "mma", 128, 1),      # one full M tile
    (256, 2, True, 17, "mma", 32, 2),      # a second M tile for the 17th head
    (128, 2, True, 40, "mma", 64, 3),
    (128, 2, False, 4, "scalar", 256, 1),  # 8-byte aligned caches: no 16-byte asynchronous copies
    (128, 4, True, 4, "scalar", 256, 1),   # float stays on the exact scalar path
    (96, 2, True, 4, "scalar", 256, 1),    # general head dimensions
    (320, 2, True, 2, "scalar", 256, 1),
])
def test_kernel_plan(dim, element_bytes, aligned16, group, kernel, threads, passes):
    got = ks._testing.decode_kernel(dim, element_bytes, aligned16, group)
    assert (got["kernel"], got["threads"], got["passes"]) == (kernel, threads, passes)
    if kernel == "mma":
        assert MMA_THREADS[dim] == threads
