"""Embedding gather from token ids: float32 tables (cpu, staged; float32 / bfloat16 / float16
launches copy rows bit for bit) and int8 tables with one scale per row, dequantised to float32 as
float(q) * scale (one rounding, so every flavour agrees bit for bit). Host ids outside [0, vocab)
raise; device ids there give rows of zeros and are never read."""

import numpy as np
import pytest

import _kestrune as ks
from support import to_bf16

f32 = np.float32


# ---- numpy model ----------------------------------------------------------------------------

def np_embedding(table, ids):
    return np.stack([table[i] for i in ids]) if len(ids) else np.zeros((0, table.shape[1]), table.dtype)


def np_embedding_int8(table, scales, ids):
    return np.stack([table[i].astype(f32) * scales[i] for i in ids]).astype(f32) if len(ids) else \
        np.zeros((0, table.shape[1]), f32)


def tables(vocab, dim, seed=0):
    rng = np.random.default_rng(seed + vocab + dim)
    table = rng.standard_normal((vocab, dim)).astype(f32)
    q = rng.integers(-127, 128, (vocab, dim)).astype(np.int8)
    scales = (rng.random(vocab) * 0.1 + 1e-3).astype(f32)
    return table, q, scales


@pytest.mark.parametrize("vocab,dim,ids", [
    (1, 1, [0]), (50, 7, [3, 49, 0, 3]), (300, 257, list(range(299, -1, -37))), (5, 3, []),
])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_cpu_matches_numpy(vocab, dim, ids, index):
    table, q, scales = tables(vocab, dim)
    ids = np.array(ids, index)
    np.testing.assert_array_equal(ks.embedding_cpu(table, ids), np_embedding(table, ids))
    got = ks.embedding_int8_cpu(q, scales, ids)
    assert got.dtype == f32 and got.shape == (len(ids), dim)
    np.testing.assert_array_equal(got, np_embedding_int8(q, scales, ids))


def test_int8_rows_dequantise_as_dequantize_does():
    _, q, scales = tables(4, 33, seed=1)
    got = ks.embedding_int8_cpu(q, scales, np.array([2, 0]))
    np.testing.assert_array_equal(got[0], ks.dequantize_int8_cpu(q[2], float(scales[2])))
    np.testing.assert_array_equal(got[1], ks.dequantize_int8_cpu(q[0], float(scales[0])))


# ---- validation -----------------------------------------------------------------------------

_T, _Q, _S = np.zeros((4, 3), f32), np.zeros((4, 3), np.int8), np.ones(4, f32)
_IDS = np.array([0, 3], np.int32)
HOST_ERRORS = [
    (lambda f, i: f(np.zeros(4, f32), _IDS), lambda f, i: i(np.zeros(4, np.int8), _S, _IDS),
     ("table must be 2-D [vocab, dim]", "table must be a 2-D int8 array [vocab, dim]")),
    (None, lambda f, i: i(np.zeros((4, 3), np.int16), _S, _IDS), "table must be a 2-D int8 array [vocab, dim]"),
    (lambda f, i: f(_T, np.array([0.0, 1.0])), lambda f, i: i(_Q, _S, np.array([0.0])),
     "ids must be a 1-D int32 or int64 array"),
    (lambda f, i: f(_T, np.zeros((2, 1), np.int64)), lambda f, i: i(_Q, _S, np.array([1], np.uint64)),
     "ids must be a 1-D int32 or int64 array"),
    (lambda f, i: f(_T, np.array([0, 4])), lambda f, i: i(_Q, _S, np.array([0, 1, 4], np.int32)),
     ("ids must be in [0, vocab): ids[1] = 4, vocab = 4", "ids must be in [0, vocab): ids[2] = 4, vocab = 4")),
    (lambda f, i: f(_T, np.array([-1], np.int64)), lambda f, i: i(_Q, _S, np.array([2**40])),
     ("ids must be in [0, vocab): ids[0] = -1, vocab = 4", "ids must be in [0, vocab): ids[0] = 1099511627776, vocab = 4")),
    (lambda f, i: f(np.zeros((0, 3), f32), np.array([0])), None, "ids must be in [0, vocab): ids[0] = 0, vocab = 0"),
    (None, lambda f, i: i(_Q, np.ones(3, f32), _IDS), "scales must be 1-D [vocab]"),
    (None, lambda f, i: i(_Q, np.ones((4, 1), f32), _IDS), "scales must be 1-D [vocab]"),
]


@pytest.mark.parametrize("flavour", ["cpu", "staged"])
@pytest.mark.parametrize("float_call,int8_call,messages", HOST_ERRORS)
def test_host_errors(flavour, float_call, int8_call, messages):
    if flavour == "staged" and not ks.cuda_available():
        pytest.skip("no CUDA device")
    f, i = (ks.embedding_cpu, ks.embedding_int8_cpu) if flavour == "cpu" else (ks.embedding, ks.embedding_int8)
    messages = messages if isinstance(messages, tuple) else (messages, messages)
    for call, message in zip((float_call, int8_call), messages):
        if call is None:
            continue
        with pytest.raises(ValueError) as info:
            call(f, i)
        assert str(info.value) == message


LAUNCH_ERRORS = [
    (dict(ids_dtype="uint8"), "ids_dtype must be 'int32' or 'int64'"),
    (dict(tokens=-1), "tokens, vocab and dim must be >= 0"),
    (dict(vocab=-1), "tokens, vocab and dim must be >= 0"),
    (dict(dim=-1), "tokens, vocab and dim must be >= 0"),
    (dict(vocab=2**31 - 1, dim=2**31 - 1, tokens=0), None),  # fits 64 bits: nothing to write, no error
    (dict(ids=0), "ids must not be a null device address"),
    (dict(ids=4098), "ids must be 4-byte aligned"),
    (dict(ids=4100, ids_dtype="int64"), "ids must be 8-byte aligned"),
    (dict(out=0), "out must not be a null device address"),
    (dict(table=0), "table must not be a null device address"),
]


@pytest.mark.parametrize("name", ["embedding_launch", "embedding_launch_bf16", "embedding_launch_fp16",
                                  "embedding_int8_launch"])
@pytest.mark.parametrize("change,message", LAUNCH_ERRORS)
def test_launch_errors_enqueue_nothing(launch_log, name, change, message):
    args = dict(table=4096, ids=4096, out=8192, tokens=2, vocab=5, dim=3, ids_dtype="int32")
    if name == "embedding_int8_launch":
        args["scales"] = 4096
    args.update(change)
    if message is None:
        getattr(ks, name)(**args)
    else:
        with pytest.raises(ValueError) as info:
            getattr(ks, name)(**args)
        assert str(info.value) == message
    assert launch_log.records() == []


def test_int8_launch_checks_scales(launch_log):
    with pytest.raises(ValueError, match="^scales must be 4-byte aligned$"):
        ks.embedding_int8_launch(4096, 4098, 4096, 8192, 2, 5, 3)
    with pytest.raises(ValueError, match="^scales must not be a null device address$"):
        ks.embedding_int8_launch(4096, 0, 4096, 8192, 2, 5, 3)
    ks.embedding_int8_launch(0, 0, 4096, 8192, 0, 5, 3)  # no tokens: nothing read, nothing launched
    assert launch_log.records() == []


# ---- device flavours ------------------------------------------------------------------------

ENCODE = {"f32": (lambda x: x, f32, ks.embedding_launch),
          "bf16": (to_bf16, np.uint16, ks.embedding_launch_bf16),
          "f16": (lambda x: x.astype(np.float16).view(np.uint16), np.uint16, ks.embedding_launch_fp16)}


@pytest.mark.parametrize("dtype", ["f32", "bf16", "f16"])
@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_launch_copies_rows_and_zeroes_out_of_range_ids(device, launch_log, dtype, index):
    table, _, _ = tables(40, 300, seed=2)
    encode, width, fn = ENCODE[dtype]
    raw = encode(table)
    ids = np.array([7, -1, 39, 40, 0, 7, np.iinfo(index).max, np.iinfo(index).min], index)
    dt, di = device.upload(raw), device.upload(ids)
    out = device.upload(np.full((len(ids), 300), 0x7777, width))
    stream = device.stream()
    fn(dt, di, out, len(ids), 40, 300, np.dtype(index).name, stream)
    device.synchronize(stream)
    got = device.download(out, (len(ids), 300), width)
    valid = (ids >= 0) & (ids < 40)
    np.testing.assert_array_equal(got[valid], raw[ids[valid]])
    assert (got[~valid] == 0).all()
    assert [(r["name"], r["grid"], r["block"]) for r in launch_log.records()] == [
        ("embedding_kernel", (8, 1, 1), (256, 1, 1))]


@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_int8_launch_equals_cpu_and_zeroes_out_of_range_ids(device, index):
    _, q, scales = tables(30, 65, seed=3)
    ids = np.array([29, 30, 0, -5, 12], index)
    dq, ds, di = device.upload(q), device.upload(scales), device.upload(ids)
    out = device.upload(np.full((5, 65), np.nan, f32))
    ks.embedding_int8_launch(dq, ds, di, out, 5, 30, 65, np.dtype(index).name)
    device.synchronize()
    got = device.download(out, (5, 65))
    valid = (ids >= 0) & (ids < 30)
    np.testing.assert_array_equal(got[valid], ks.embedding_int8_cpu(q, scales, ids[valid]))
    assert (got[~valid] == 0).all() and not np.signbit(got[~valid]).any()


def test_staged_equals_cpu(staged, launch_log):
    table, q, scales = tables(64, 96, seed=4)
    ids = np.array([5, 63, 0, 5, 17], np.int64)
    np.testing.assert_array_equal(ks.embedding(table, ids), ks.embedding_cpu(table, ids))
    np.testing.assert_array_equal(ks.embedding_int8(q, scales, ids.astype(np.int32)),
                                  ks.embedding_int8_cpu(q, scales, ids))
    assert launch_log.names() == ["embedding_kernel"] * 2
    launch_log.clear()
    assert ks.embedding(table, np.zeros(0, np.int32)).shape == (0, 96)
    assert ks.embedding_int8(q[:, :0], scales, ids).shape == (5, 0)
    assert launch_log.records() == []


def test_many_tokens_loop_past_the_grid_cap(device, launch_log):
    """20,000 tokens of one element: the grid stops at its cap and the blocks loop."""
    table = np.arange(10, dtype=f32)[:, None]
    ids = (np.arange(20000) * 7 % 11).astype(np.int32)  # id 10 is out of range
    out = device.alloc(ids.size * 4)
    ks.embedding_launch(device.upload(table), device.upload(ids), out, ids.size, 10, 1)
    device.synchronize()
    np.testing.assert_array_equal(device.download(out, (ids.size,)), np.where(ids < 10, ids, 0).astype(f32))
    assert [r["grid"] for r in launch_log.records()] == [(16384, 1, 1)]


@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_captured_gather_replays_with_new_tokens(device, launch_log, index):
    table, q, scales = tables(20, 16, seed=5)
    stream = device.stream()
    dt, dq, ds = device.upload(table), device.upload(q), device.upload(scales)
    di = device.alloc(3 * np.dtype(index).itemsize)
    out, out8 = device.alloc(3 * 16 * 4), device.alloc(3 * 16 * 4)
    name = np.dtype(index).name

    def record():
        ks.embedding_launch(dt, di, out, 3, 20, 16, name, stream)
        ks.embedding_int8_launch(dq, ds, di, out8, 3, 20, 16, name, stream)

    graph = device.capture(stream, record)
    launch_log.clear()
    for ids in ([1, 19, 4], [0, 0, 25]):
        ids = np.array(ids, index)
        device.write(di, ids)
        device.launch_graph(graph, stream)
        device.synchronize(stream)
        valid = ids < 20
        want = np.zeros((3, 16), f32)
        want[valid] = table[ids[valid]]
        np.testing.assert_array_equal(device.download(out, (3, 16)), want)
        want[valid] = ks.embedding_int8_cpu(q, scales, ids[valid])
        np.testing.assert_array_equal(device.download(out8, (3, 16)), want)
    assert [r["origin"] for r in launch_log.records()] == ["replayed"] * 4
