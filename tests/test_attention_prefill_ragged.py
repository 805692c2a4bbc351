"""Ragged (token-major, variable-length) prefill and prefill against a paged cache: the cpu flavour
against float64 and against head-major prefill, the device flavours against the cpu flavour with the
derived error bounds of test_attention_prefill, paged prefill against ragged prefill over the whole
sequence, chunked prefill against one-shot prefill, capture and replay, hostile device-held starts and
tables, and every validation message."""

import numpy as np
import pytest

import _kestrune as ks
from test_attention_prefill import KINDS, assert_within, decode_bits, encode, error_bound, rounded

f32 = np.float32
i32 = np.int32


FLASH_DIMS = (32, 64, 80, 96, 128, 256)


def path_of(kind, dim):
    """The error model of the kernel a device launch takes: the tensor-core (flash) kernel for the 16-bit
    types at its head sizes (rows 16-byte aligned, as device allocations are), the tiled kernel otherwise."""
    return "mma" if kind != "float" and dim in FLASH_DIMS else "tiled"


# ---- building batches ---------------------------------------------------------------------------

def starts_of(lens):
    return np.concatenate([[0], np.cumsum(lens)]).astype(i32)


def ragged_inputs(lens, hq, hkv, dim, kind="float", seed=0, spread=1.0):
    rng = np.random.default_rng(seed)
    total = int(sum(lens))
    q = rng.standard_normal((total, hq, dim)).astype(f32) * f32(spread)
    k = rng.standard_normal((total, hkv, dim)).astype(f32)
    v = rng.standard_normal((total, hkv, dim)).astype(f32)
    return tuple(rounded(a, kind) for a in (q, k, v)) + (starts_of(lens),)


def head_major(x, a, b):
    """Rows a .. b - 1 of a token-major array as a one-entry head-major batch [1, heads, n, dim]."""
    return np.ascontiguousarray(x[a:b].transpose(1, 0, 2))[None]


def ragged_bound(q, k, v, starts, causal, path, kind="float"):
    """Per-element error bound and exact result of every sequence, token-major."""
    bound = np.zeros(q.shape)
    exact = np.zeros(q.shape)
    for a, b in zip(starts[:-1], starts[1:]):
        if a == b:
            continue
        bd, ex = error_bound(head_major(q, a, b), head_major(k, a, b), head_major(v, a, b), causal, path, kind)
        bound[a:b], exact[a:b] = bd[0].transpose(1, 0, 2), ex[0].transpose(1, 0, 2)
    return bound, exact


class PagedBatch:
    """Whole sequences (prefix + new tokens) written into a shuffled paged pool with kv_append_paged_cpu,
    token by token as a serving loop would, and the new tokens' query rows."""

    def __init__(self, full, new, hq, hkv, dim, page, kind="float", seed=0, spare_blocks=2):
        self.full, self.new, self.hq, self.hkv, self.dim, self.page = list(full), list(new), hq, hkv, dim, page
        self.q, self.k, self.v, self.starts = ragged_inputs(full, hq, hkv, dim, kind, seed)
        n = len(full)
        self.width = max(1, max(-(-f // page) for f in full) if n else 1)
        self.num_blocks = n * self.width + spare_blocks
        rng = np.random.default_rng(seed + 100)
        self.table = rng.permutation(self.num_blocks)[:n * self.width].astype(i32).reshape(n, self.width)
        self.k_pool = np.full((self.num_blocks, hkv, page, dim), np.nan, f32)  # unused rows are NaN
        self.v_pool = self.k_pool.copy()
        for s in range(n):
            for p in range(full[s]):
                row = self.starts[s] + p
                ks.kv_append_paged_cpu(self.k[row][None], self.v[row][None], self.table[s:s + 1], np.array([p], i32),
                                       self.k_pool, self.v_pool, 1, hkv, dim, page, self.width, self.num_blocks)
        self.lens = np.array(full, i32)
        self.q_starts = starts_of(new)
        self.rows = np.concatenate([np.arange(self.starts[s] + full[s] - new[s], self.starts[s + 1])
                                    for s in range(n)]).astype(np.int64) if n else np.zeros(0, np.int64)
        self.q_new = np.ascontiguousarray(self.q[self.rows])

    def host_args(self):
        return (self.q_new, self.k_pool, self.v_pool, self.q_starts, self.table, self.lens, len(self.full), self.hq,
                self.hkv, self.dim, self.page, self.width, self.num_blocks)

    def ragged_cpu(self):
        """Causal ragged prefill over the whole sequences, restricted to the new tokens' rows."""
        whole = ks.attention_prefill_ragged_cpu(self.q, self.k, self.v, self.starts, len(self.full), self.hq,
                                                self.hkv, self.dim, True)
        return whole[self.rows]


# ---- cpu flavour ----------------------------------------------------------------------------------

LENS = [5, 1, 0, 8]  # a 1-token and an empty sequence between longer ones


@pytest.mark.parametrize("dim", [64, 80, 96, 128, 256])
@pytest.mark.parametrize("group", [1, 3, 4, 7])
@pytest.mark.parametrize("causal", [False, True])
def test_cpu_matches_float64(dim, group, causal):
    hkv = 2 if group < 7 else 1
    q, k, v, starts = ragged_inputs(LENS, group * hkv, hkv, dim, seed=dim + group)
    got = ks.attention_prefill_ragged_cpu(q, k, v, starts, len(LENS), group * hkv, hkv, dim, causal)
    assert got.shape == q.shape and got.dtype == f32
    bound, exact = ragged_bound(q, k, v, starts, causal, "cpu")
    assert_within(got, exact, bound, f"group={group}")


@pytest.mark.parametrize("lens,hq,hkv,dim", [([7, 1, 0, 13], 6, 2, 12), ([1], 1, 1, 4), ([0, 3, 0], 3, 3, 516 - 4)])
def test_cpu_equals_head_major_prefill_of_each_sequence(lens, hq, hkv, dim):
    """Every sequence's rows are, bit for bit, head-major prefill of that sequence alone."""
    q, k, v, starts = ragged_inputs(lens, hq, hkv, dim, seed=len(lens))
    for causal in (False, True):
        got = ks.attention_prefill_ragged_cpu(q, k, v, starts, len(lens), hq, hkv, dim, causal)
        for a, b in zip(starts[:-1], starts[1:]):
            if a < b:
                alone = ks.attention_prefill_cpu(head_major(q, a, b), head_major(k, a, b), head_major(v, a, b), 1, hq,
                                                 hkv, b - a, dim, causal)
                np.testing.assert_array_equal(got[a:b], alone[0].transpose(1, 0, 2))


def test_cpu_empty_batches():
    for lens in ([], [0], [0, 0, 0]):
        got = ks.attention_prefill_ragged_cpu(np.zeros(0, f32), np.zeros(0, f32), np.zeros(0, f32), starts_of(lens),
                                              len(lens), 4, 2, 8, True)
        assert got.shape == (0, 4, 8)
        assert ks.attention_prefill_ragged(np.zeros(0, f32), np.zeros(0, f32), np.zeros(0, f32), starts_of(lens),
                                           len(lens), 4, 2, 8, False).shape == (0, 4, 8)


@pytest.mark.parametrize("full,new", [([9, 4, 1, 0], [3, 4, 1, 0]), ([13], [5]), ([6, 6], [1, 6])])
@pytest.mark.parametrize("group", [1, 3])
def test_paged_cpu_equals_ragged_over_prefix_and_new_tokens(full, new, group):
    pb = PagedBatch(full, new, 2 * group, 2, 20, page=4, seed=group)
    np.testing.assert_array_equal(ks.attention_prefill_paged_cpu(*pb.host_args()), pb.ragged_cpu())


def chunked(pieces, host=True, device=None, kind="float"):
    """Prefill of one 13-token sequence (and a 5-token neighbour) in the given pieces through the paged
    path: append each piece's keys, then attend with its queries. Returns the new rows in order."""
    full = [13, 5]
    pb = PagedBatch(full, full, 4, 2, 16, page=4, kind=kind, seed=7)
    outs = []
    done = [0, 0]
    for piece in pieces:  # tokens of each sequence in this piece
        lens = [done[s] + piece[s] for s in range(2)]
        rows = np.concatenate([np.arange(pb.starts[s] + done[s], pb.starts[s] + lens[s]) for s in range(2)])
        args = (np.ascontiguousarray(pb.q[rows]), pb.k_pool, pb.v_pool, starts_of(piece), pb.table,
                np.array(lens, i32), 2, 4, 2, 16, 4, pb.width, pb.num_blocks)
        if host:
            outs.append((rows, ks.attention_prefill_paged_cpu(*args)))
        else:
            outs.append((rows, run_paged(device, kind, *args)))
        done = lens
    out = np.zeros(pb.q.shape, f32)
    for rows, o in outs:
        out[rows] = o
    return pb, out


@pytest.mark.parametrize("pieces", [[[6, 2], [7, 3]], [[1, 0], [8, 5], [4, 0]], [[13, 5]]])
def test_chunked_prefill_equals_one_shot(pieces):
    pb, out = chunked(pieces)
    one_shot = ks.attention_prefill_ragged_cpu(pb.q, pb.k, pb.v, pb.starts, 2, 4, 2, 16, True)
    np.testing.assert_array_equal(out, one_shot)


# ---- validation -----------------------------------------------------------------------------------

SHAPES = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GQA = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM = "dim must be a multiple of 4 and at most 512"
SIZE = "attention operand size mismatch"
GRID = "attention prefill grid too large"
INTS = "starts entries must be integers that fit in 32 bits"


def Z(n):
    return np.zeros(max(n, 0), f32)


def rargs(starts=(0, 2, 3), hq=4, hkv=2, dim=8, q=None, k=None, num_seqs=None, causal=True):
    starts = np.asarray(starts)
    total = int(starts[-1]) if len(starts) else 0
    q = Z(total * hq * dim) if q is None else q
    k = Z(total * hkv * dim) if k is None else k
    return (q, k, k.copy(), starts, len(starts) - 1 if num_seqs is None else num_seqs, hq, hkv, dim, causal)


RAGGED_ERRORS = [
    (rargs(num_seqs=3), "starts must hold num_seqs + 1 entries"),
    (rargs(num_seqs=-1), "starts must hold num_seqs + 1 entries"),
    (rargs(starts=()), "starts must hold num_seqs + 1 entries"),
    (rargs(starts=(1, 2, 3)), "starts must begin at 0"),
    (rargs(starts=(0, 3, 2)), "starts must never decrease"),
    (rargs(starts=(0, 2.5, 3)), INTS),
    (rargs(starts=(0, 2, 2 ** 31), q=Z(0), k=Z(0)), INTS),
    (rargs(q=Z(95)), SIZE),
    (rargs(k=Z(49)), SIZE),
    (rargs(starts=(0, 2 ** 30, 2 ** 31 - 1), hq=2 ** 20, q=Z(0), k=Z(0)), SIZE),
    (rargs(hq=3, hkv=2), GQA),
    (rargs(dim=6), DIM),
    (rargs(dim=516), DIM),
    (rargs(hkv=0, k=Z(0)), SHAPES),
]


@pytest.mark.parametrize("fn", ["attention_prefill_ragged_cpu", "attention_prefill_ragged"])
@pytest.mark.parametrize("arguments,message", RAGGED_ERRORS)
def test_ragged_validation(fn, arguments, message):
    with pytest.raises(ValueError) as info:
        getattr(ks, fn)(*arguments)
    assert str(info.value) == message


def pargs(**change):
    """Two sequences of 3 and 2 new tokens on lengths 5 and 2, page 2, width 3, 6 blocks; hq 4, hkv 2, dim 8."""
    a = dict(q=Z(5 * 4 * 8), k_pool=Z(6 * 2 * 2 * 8), v_pool=None, q_starts=np.array([0, 3, 5]),
             table=np.array([[0, 1, 2], [3, 4, 5]]), lens=np.array([5, 2]), num_seqs=2, hq=4, hkv=2, dim=8, page=2,
             tbl_width=3, num_blocks=6)
    a.update(change)
    if a["v_pool"] is None:
        a["v_pool"] = a["k_pool"].copy()
    return tuple(a.values())


PAGED_ERRORS = [
    (pargs(num_seqs=3), "q_starts must hold num_seqs + 1 entries"),
    (pargs(q_starts=np.array([0, 3, 1])), "q_starts must never decrease"),
    (pargs(q=Z(159)), SIZE),
    (pargs(hq=3), SIZE),
    (pargs(hq=5, q=Z(5 * 5 * 8)), GQA),
    (pargs(dim=6, q=Z(5 * 4 * 6)), DIM),
    (pargs(page=0), "page size must be >= 1"),
    (pargs(tbl_width=-1), "tbl_width and num_blocks must be >= 0"),
    (pargs(num_blocks=-6), "tbl_width and num_blocks must be >= 0"),
    (pargs(page=2 ** 29), "table capacity too large"),
    (pargs(k_pool=Z(191)), SIZE),
    (pargs(num_blocks=5), SIZE),
    (pargs(lens=np.array([5])), "lens must hold num_seqs entries"),
    (pargs(table=np.array([[0, 1], [3, 4]])), "block table must be [num_seqs, tbl_width]"),
    (pargs(lens=np.array([2, 2])), "lens entries must be within [new tokens, table width * page]"),
    (pargs(lens=np.array([7, 2])), "lens entries must be within [new tokens, table width * page]"),
    (pargs(table=np.array([[0, 1, 6], [3, 4, 5]])), "block table entries must be valid pool block ids"),
    (pargs(table=np.array([[0, 1, 2], [-1, 4, 5]])), "block table entries must be valid pool block ids"),
    (pargs(table=np.array([[0, 1, 2], [3, 4, 2 ** 32]])), "table entries must be integers that fit in 32 bits"),
    (pargs(lens=np.array([5, 2.5])), "lens entries must be integers that fit in 32 bits"),
]


@pytest.mark.parametrize("fn", ["attention_prefill_paged_cpu", "attention_prefill_paged"])
@pytest.mark.parametrize("arguments,message", PAGED_ERRORS)
def test_paged_validation(fn, arguments, message):
    with pytest.raises(ValueError) as info:
        getattr(ks, fn)(*arguments)
    assert str(info.value) == message


def test_paged_accepts_unused_invalid_table_entries():
    """Only the blocks a sequence's length reaches are looked up: the rest of its row may be anything."""
    table = np.array([[0, 1, 2], [3, -7, 99]])
    rng = np.random.default_rng(0)
    q, kp = rng.standard_normal(5 * 4 * 8).astype(f32), rng.standard_normal(6 * 2 * 2 * 8).astype(f32)
    got = ks.attention_prefill_paged_cpu(*pargs(q=q, k_pool=kp, table=table))
    assert np.isfinite(got).all()


# launcher checks: (num_seqs, total_tokens, max_seq_len, hq, hkv, dim, message); the paged ones add
# (page, tbl_width, num_blocks).
RAGGED_LAUNCH_ERRORS = [
    (-1, 4, 4, 2, 2, 8, SHAPES),
    (2, -1, 4, 2, 2, 8, SHAPES),
    (2, 4, 4, 3, 2, 8, GQA),
    (2, 4, 4, 2, 2, 30, DIM),
    (2, 4, -1, 2, 2, 8, "max_seq_len must be >= 0"),
    (2 ** 16, 2 ** 20, 64, 2 ** 15, 1, 4, GRID),        # 2^31 blocks
    (1, 2 ** 30, 2 ** 30, 2 ** 16, 1, 4, GRID),
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("num_seqs,total,max_len,hq,hkv,dim,message", RAGGED_LAUNCH_ERRORS)
def test_ragged_launcher_validation(launch_log, kind, num_seqs, total, max_len, hq, hkv, dim, message):
    with pytest.raises(ValueError) as info:
        getattr(ks, "attention_prefill_ragged_launch" + KINDS[kind][1])(0, 0, 0, 0, 0, num_seqs, total, max_len, hq,
                                                                        hkv, dim, True)
    assert str(info.value) == message
    assert launch_log.records() == []


PAGED_LAUNCH_ERRORS = [
    ((2, 4, 4, 3, 2, 8), (2, 2, 4), GQA),
    ((2, 4, 4, 2, 2, 8), (0, 2, 4), "page size must be >= 1"),
    ((2, 4, 4, 2, 2, 8), (2, -2, 4), "tbl_width and num_blocks must be >= 0"),
    ((2, 4, 4, 2, 2, 8), (2 ** 16, 2 ** 15, 4), "table capacity too large"),
    ((2, 4, -3, 2, 2, 8), (2, 2, 4), "max_seq_len must be >= 0"),
    ((2 ** 16, 2 ** 20, 64, 2 ** 15, 1, 4), (2, 2, 4), GRID),
]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("sizes,cache,message", PAGED_LAUNCH_ERRORS)
def test_paged_launcher_validation(launch_log, kind, sizes, cache, message):
    with pytest.raises(ValueError) as info:
        getattr(ks, "attention_prefill_paged_launch" + KINDS[kind][1])(0, 0, 0, 0, 0, 0, 0, *sizes, *cache)
    assert str(info.value) == message
    assert launch_log.records() == []


def test_launch_addresses_are_checked(device, launch_log):
    ptr = device.alloc(4096)
    ragged = ks.attention_prefill_ragged_launch_fp16
    with pytest.raises(ValueError, match="^starts must not be a null device address$"):
        ragged(ptr, ptr, ptr, 0, ptr, 1, 4, 4, 2, 2, 8, True)
    with pytest.raises(ValueError, match="^k must be 8-byte aligned$"):
        ragged(ptr, ptr + 2, ptr, ptr, ptr, 1, 4, 4, 2, 2, 8, True)
    paged = ks.attention_prefill_paged_launch
    with pytest.raises(ValueError, match="^lens must be 4-byte aligned$"):
        paged(ptr, ptr, ptr, ptr, ptr, ptr + 1, ptr, 1, 4, 4, 2, 2, 8, 2, 2, 2)
    with pytest.raises(ValueError, match="^table must not be a null device address$"):
        paged(ptr, ptr, ptr, ptr, 0, ptr, ptr, 1, 4, 4, 2, 2, 8, 2, 2, 2)
    assert launch_log.records() == []


def test_empty_work_launches_nothing(launch_log):
    for suffix in ("", "_bf16", "_fp16"):
        getattr(ks, "attention_prefill_ragged_launch" + suffix)(0, 0, 0, 0, 0, 0, 100, 100, 4, 2, 64, True)
        getattr(ks, "attention_prefill_ragged_launch" + suffix)(0, 0, 0, 0, 0, 3, 0, 0, 4, 2, 64, False)
        getattr(ks, "attention_prefill_paged_launch" + suffix)(0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 4, 2, 64, 16, 4, 8)
    assert launch_log.records() == []


# ---- device flavours ------------------------------------------------------------------------------

def upload_rows(device, a, kind, tail):
    """A token-major array followed by `tail` NaN elements (reads past the last row show up)."""
    return device.upload(np.concatenate([encode(a, kind).ravel(), encode(np.full(tail, np.nan, f32), kind)]))


def read_out(device, out, kind, shape, tail):
    dtype = KINDS[kind][0]
    size = int(np.prod(shape))
    got = decode_bits(device.download(out, (size + tail,), dtype), kind)
    assert (got[size:] == 7.0).all(), "rows past the batch were written"
    return got[:size].reshape(shape)


def sentinel_out(device, kind, size, tail):
    return device.upload(encode(np.full(size + tail, 7.0, f32), kind))


def run_ragged(device, kind, q, k, v, starts, causal, max_seq_len=None, stream=0):
    hq, dim = q.shape[1], q.shape[2]
    tail = 16 * dim
    ptrs = [upload_rows(device, a, kind, tail) for a in (q, k, v)]
    st = device.upload(np.asarray(starts, i32))
    out = sentinel_out(device, kind, q.size, tail)
    longest = int(np.diff(starts).max()) if len(starts) > 1 else 0
    getattr(ks, "attention_prefill_ragged_launch" + KINDS[kind][1])(
        *ptrs, st, out, len(starts) - 1, q.shape[0], longest if max_seq_len is None else max_seq_len, hq,
        k.shape[1], dim, causal, stream)
    device.synchronize(stream)
    return read_out(device, out, kind, q.shape, tail)


def run_paged(device, kind, q, k_pool, v_pool, q_starts, table, lens, num_seqs, hq, hkv, dim, page, width,
              num_blocks, max_seq_len=None):
    tail = 16 * dim
    ptrs = [upload_rows(device, a, kind, tail) for a in (q, k_pool, v_pool)]
    ints = [device.upload(np.asarray(a, i32).ravel()) for a in (q_starts, table, lens)]
    out = sentinel_out(device, kind, q.size, tail)
    longest = int(np.diff(q_starts).max()) if num_seqs else 0
    getattr(ks, "attention_prefill_paged_launch" + KINDS[kind][1])(
        *ptrs, *ints, out, num_seqs, q.shape[0], longest if max_seq_len is None else max_seq_len, hq, hkv, dim,
        page, width, num_blocks)
    device.synchronize()
    return read_out(device, out, kind, q.shape, tail)


def check_ragged_device(device, kind, lens, hq, hkv, dim, causal, seed=3, spread=1.0):
    q, k, v, starts = ragged_inputs(lens, hq, hkv, dim, kind, seed, spread)
    cpu = ks.attention_prefill_ragged_cpu(q, k, v, starts, len(lens), hq, hkv, dim, causal)
    got = run_ragged(device, kind, q, k, v, starts, causal)
    bound = (ragged_bound(q, k, v, starts, causal, path_of(kind, dim), kind)[0] +
             ragged_bound(q, k, v, starts, causal, "cpu")[0])
    assert np.isfinite(got).all()
    assert_within(got, cpu, bound, f"{kind} device vs cpu")
    return q, k, v, starts, got


# (lens, hq, hkv, dim): each head size once, each tile band, a sequence crossing a 64-row query tile,
# 1-token and empty sequences.
DEVICE_CASES = [
    ([3, 1, 0, 66], 2, 1, 64),
    ([9, 0, 1], 3, 1, 80),
    ([1, 17], 4, 4, 96),
    ([0, 12, 5], 7, 1, 128),
    ([40, 1], 2, 1, 256),  # two 32-key tiles at the largest flash head size
    ([5, 0], 1, 1, 512),
]


@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("lens,hq,hkv,dim", DEVICE_CASES)
def test_ragged_device_matches_cpu(device, kind, causal, lens, hq, hkv, dim):
    check_ragged_device(device, kind, lens, hq, hkv, dim, causal)


@pytest.mark.parametrize("kind,dim", [("float", 32), ("fp16", 64), ("bf16", 96)])
def test_large_scores_rescale_without_overflow(device, kind, dim):
    """Scores in the hundreds growing along the keys: every key tile raises the running maximum."""
    check_ragged_device(device, kind, [150, 3], 1, 1, dim, True, seed=11, spread=40.0)


def expected_launch(kind, dim, aligned=True):
    """(kernel, query tile, threads, dynamic shared bytes) a ragged or paged launch takes."""
    if kind != "float" and dim in FLASH_DIMS and aligned:
        bk = 64 if dim <= 128 else 32
        return "attn_prefill_flash_kernel", 64, 128, ((0 if dim <= 128 else 64) + 4 * bk) * (dim + 8) * 2
    bq, bk = (64, 16) if dim <= 128 else (32, 8) if dim <= 256 else (16, 4)
    return "attn_prefill_varlen_kernel", bq, 256, (bq + 2 * bk) * dim * 4


@pytest.mark.parametrize("kind,dim,aligned", [
    ("fp16", 64, True), ("bf16", 80, True), ("fp16", 96, True), ("bf16", 128, True), ("fp16", 256, True),
    ("bf16", 32, True), ("fp16", 128, False), ("bf16", 48, True), ("fp16", 112, True), ("float", 128, True),
    ("bf16", 512, True),
])
def test_kernel_choice(device, launch_log, kind, dim, aligned):
    """16-bit types at the flash head sizes take the tensor-core kernel when every row is 16-byte
    aligned; an 8-byte aligned array sends the launch to the tiled kernel, as do other sizes and float."""
    num_seqs, hq, hkv, total = 2, 3, 1, 70
    dtype, suffix = KINDS[kind]
    size = np.dtype(dtype).itemsize
    ptr = device.alloc(total * hq * dim * size + 64)
    shift = 0 if aligned else 8
    st = device.upload(starts_of([0, total]))
    lens = device.upload(np.array([total, total], i32))
    table = device.upload(np.zeros(2 * 4, i32))
    stream = device.stream()
    getattr(ks, "attention_prefill_ragged_launch" + suffix)(ptr, ptr + shift, ptr, st, ptr, num_seqs, total, total,
                                                             hq, hkv, dim, False, stream)
    getattr(ks, "attention_prefill_paged_launch" + suffix)(ptr, ptr, ptr + shift, st, table, lens, ptr, num_seqs,
                                                            total, total, hq, hkv, dim, 32, 4, 1, stream)
    device.synchronize(stream)
    name, bq, threads, shared = expected_launch(kind, dim, aligned)
    for r in launch_log.records():
        assert r["name"] == name and r["block"] == (threads, 1, 1) and r["shared_bytes"] == shared
        assert r["grid"] == (num_seqs * hq * -(-total // bq), 1, 1) and r["stream"] == stream


def test_grid_bound_below_the_longest_sequence_loses_no_rows(device, launch_log):
    """max_seq_len sizes the grid only: blocks walk every query tile of their sequence."""
    lens = [70, 3, 130]
    q, k, v, starts = ragged_inputs(lens, 2, 1, 16, seed=4)
    full = run_ragged(device, "float", q, k, v, starts, True)
    assert launch_log.records()[-1]["grid"] == (3 * 2 * 3, 1, 1)  # 130 rows: 3 query tiles of 64
    for bound in (1, 0, 64, 10 ** 6):
        launch_log.clear()
        np.testing.assert_array_equal(run_ragged(device, "float", q, k, v, starts, True, max_seq_len=bound), full)
        [r] = launch_log.records()
        assert r["name"] == "attn_prefill_varlen_kernel" and r["grid"] == (3 * 2 * (1 if bound <= 64 else 4), 1, 1)


@pytest.mark.parametrize("kind,dim", [("float", 8), ("bf16", 8), ("fp16", 64), ("bf16", 256)])
def test_hostile_device_starts_stay_inside_the_arrays(device, kind, dim):
    """Starts the host flavours would refuse (decreasing, negative, past the total) are clamped on the
    device by the tiled and the flash kernel: nothing outside the batch is read into a result or written."""
    q, k, v, _ = ragged_inputs([6, 6], 2, 1, dim, kind, seed=2)
    for starts in ([0, 9, 4, 12], [-5, 3, 40, 12], [0, 2 ** 31 - 1, 12, 12]):
        got = run_ragged(device, kind, q, k, v, np.array(starts, i32), True, max_seq_len=12)
        assert np.isfinite(got).all()  # a row read from the NaN tail past the arrays would be NaN


@pytest.mark.parametrize("kind,dim", [("float", 8), ("bf16", 8), ("fp16", 64)])
def test_hostile_device_table_and_lens(device, kind, dim):
    """Blocks outside the pool read as zeros and lengths are clamped to the table's capacity (tiled and
    flash kernels): the launch stays inside the arrays (the poisoned tails stay unread and unwritten)."""
    pb = PagedBatch([6, 5], [3, 5], 2, 1, dim, page=2, kind=kind)
    table = pb.table.copy()
    table[0, 0], table[1, 1] = pb.num_blocks + 3, -2
    lens = np.array([10 ** 6, 5], i32)
    got = run_paged(device, kind, pb.q_new, pb.k_pool, pb.v_pool, pb.q_starts, table, lens, 2, 2, 1, dim, 2,
                    pb.width, pb.num_blocks)
    assert got.shape == pb.q_new.shape
    # Sequence 1 sees its own 5 rows except those of the invalid block (zeros): finite, unlike NaN pool rows.
    assert np.isfinite(got[3:]).all()


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("full,new,group,dim", [([9, 4, 1, 0], [3, 4, 1, 0], 3, 64), ([70], [68], 1, 20)])
def test_paged_device_equals_ragged_device(device, kind, full, new, group, dim):
    """Paged prefill of the new tokens is, bit for bit, ragged prefill of the whole sequences at their rows."""
    pb = PagedBatch(full, new, 2 * group, 2, dim, page=4, kind=kind, seed=group)
    got = run_paged(device, kind, *pb.host_args())
    whole = run_ragged(device, kind, pb.q, pb.k, pb.v, pb.starts, True)
    np.testing.assert_array_equal(got, whole[pb.rows])
    cpu = pb.ragged_cpu()
    bound = (ragged_bound(pb.q, pb.k, pb.v, pb.starts, True, path_of(kind, dim), kind)[0] +
             ragged_bound(pb.q, pb.k, pb.v, pb.starts, True, "cpu")[0])[pb.rows]
    assert_within(got, cpu, bound, kind)


@pytest.mark.parametrize("pieces", [[[6, 2], [7, 3]], [[1, 0], [8, 5], [4, 0]]])
def test_chunked_device_prefill_equals_one_shot(device, pieces):
    pb, out = chunked(pieces, host=False, device=device, kind="fp16")
    one_shot = run_ragged(device, "fp16", pb.q, pb.k, pb.v, pb.starts, True)
    np.testing.assert_array_equal(out, one_shot)


def test_staged_matches_cpu(staged):
    q, k, v, starts = ragged_inputs([7, 0, 1, 20], 4, 2, 24, seed=8)
    for causal in (False, True):
        got = ks.attention_prefill_ragged(q, k, v, starts, 4, 4, 2, 24, causal)
        cpu = ks.attention_prefill_ragged_cpu(q, k, v, starts, 4, 4, 2, 24, causal)
        bound = ragged_bound(q, k, v, starts, causal, "tiled")[0] + ragged_bound(q, k, v, starts, causal, "cpu")[0]
        assert_within(got, cpu, bound, f"causal={causal}")
    pb = PagedBatch([9, 3], [4, 3], 4, 2, 24, page=4)
    cpu = ks.attention_prefill_paged_cpu(*pb.host_args())
    bound = (ragged_bound(pb.q, pb.k, pb.v, pb.starts, True, "tiled")[0] +
             ragged_bound(pb.q, pb.k, pb.v, pb.starts, True, "cpu")[0])[pb.rows]
    assert_within(ks.attention_prefill_paged(*pb.host_args()), cpu, bound)


def test_ragged_capture_and_replay_with_new_starts(device, launch_log):
    """The starts live on the device: a captured launch replays new sequence splits of the same tokens."""
    kind, hq, hkv, dim, total = "fp16", 2, 1, 64, 20
    dtype, suffix = KINDS[kind]
    ptrs = [device.alloc(total * h * dim * 2) for h in (hq, hkv, hkv)]
    st = device.alloc(4 * 4)
    out = device.alloc(total * hq * dim * 2)
    stream = device.stream()
    launch = getattr(ks, "attention_prefill_ragged_launch" + suffix)
    graph = device.capture(stream, lambda: launch(*ptrs, st, out, 3, total, total, hq, hkv, dim, True, stream))
    assert [(r["name"], r["origin"]) for r in launch_log.records()] == [("attn_prefill_flash_kernel", "captured")]
    for seed, lens in ((2, [12, 0, 8]), (3, [1, 18, 1])):
        q, k, v, starts = ragged_inputs(lens, hq, hkv, dim, kind, seed)
        for p, a in zip(ptrs, (q, k, v)):
            device.write(p, encode(a, kind))
        device.write(st, starts)
        device.launch_graph(graph, stream)
        device.synchronize(stream)
        got = decode_bits(device.download(out, q.shape, dtype), kind)
        cpu = ks.attention_prefill_ragged_cpu(q, k, v, starts, 3, hq, hkv, dim, True)
        bound = (ragged_bound(q, k, v, starts, True, path_of(kind, dim), kind)[0] +
                 ragged_bound(q, k, v, starts, True, "cpu")[0])
        assert_within(got, cpu, bound, f"replay {seed}")


def test_paged_capture_and_replay_as_chunks(device):
    """One captured paged launch serves successive chunks: only the device-held lengths change."""
    pb = PagedBatch([12, 8], [12, 8], 2, 1, 16, page=4, seed=5)
    chunk = [4, 4]
    ptrs = [device.upload(a) for a in (np.zeros((8, 2, 16), f32), pb.k_pool, pb.v_pool)]
    ints = [device.upload(a) for a in (starts_of(chunk), pb.table.ravel(), np.zeros(2, i32))]
    out = device.alloc(8 * 2 * 16 * 4)
    stream = device.stream()
    graph = device.capture(stream, lambda: ks.attention_prefill_paged_launch(
        *ptrs, *ints, out, 2, 8, 4, 2, 1, 16, 4, pb.width, pb.num_blocks, stream))
    one_shot = ks.attention_prefill_ragged_cpu(pb.q, pb.k, pb.v, pb.starts, 2, 2, 1, 16, True)
    for step in range(2):
        lens = np.array([4 * (step + 1)] * 2, i32)
        rows = np.concatenate([np.arange(pb.starts[s] + 4 * step, pb.starts[s] + 4 * step + 4) for s in range(2)])
        device.write(ptrs[0], np.ascontiguousarray(pb.q[rows]))
        device.write(ints[2], lens)
        device.launch_graph(graph, stream)
        device.synchronize(stream)
        got = device.download(out, (8, 2, 16))
        bound = (ragged_bound(pb.q, pb.k, pb.v, pb.starts, True, "tiled")[0] +
                 ragged_bound(pb.q, pb.k, pb.v, pb.starts, True, "cpu")[0])[rows]
        assert_within(got, one_shot[rows], bound, f"chunk {step}")
