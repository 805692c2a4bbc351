"""The `kestrune` package: array objects in, the module's flavours out.

numpy arrays must give exactly the cpu flavour's results; device arrays (the emulated device's
`DeviceArray`, which exposes `__cuda_array_interface__` and DLPack as torch and CuPy arrays do) must
give exactly what the launch function of their element type gives on the same memory, on the
stream the arrays name. Bad arguments are ValueErrors naming the argument.
"""

import inspect
import os
import sys

import numpy as np
import pytest

import _kestrune as k
import kestrune as ks
from support import from_bf16, to_bf16

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

rng = np.random.default_rng(26)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def i8(*shape):
    return rng.integers(-127, 128, shape).astype(np.int8)


class Arrays:
    """Emulated device arrays: uploads, downloads and raw addresses for the direct launches."""

    def __init__(self, device, testing):
        self.device, self.t = device, testing

    def put(self, host, dtype=None, **kw):
        host = np.asarray(host)
        if dtype == "bfloat16":
            host = to_bf16(host)
        return self.t.DeviceArray.from_host(host, dtype, **kw)

    def empty(self, shape, dtype="float32", **kw):
        return self.t.DeviceArray(list(shape), dtype, **kw)

    @staticmethod
    def get(arr):
        host = arr.to_host()
        return from_bf16(host) if arr.dtype == "bfloat16" else host


@pytest.fixture
def arrays(device, testing):
    return Arrays(device, testing)


# ---- numpy: exactly the cpu flavour ----------------------------------------------------------

X, W, B = f32(3, 40), f32(40), f32(40)
ROPE_Q, ROPE_K = f32(5, 16), f32(5, 16)
Q, KC, VC = f32(2, 4, 8), f32(2, 2, 6, 8), f32(2, 2, 6, 8)
LENS = np.array([4, 6], dtype=np.int32)
POOL_K, POOL_V = f32(5, 2, 4, 8), f32(5, 2, 4, 8)
TABLES = np.array([[0, 3], [4, 1]], dtype=np.int32)
PAGED_LENS = np.array([5, 7], dtype=np.int32)
SEEDS = np.array([7, 8, 9], dtype=np.int64)
HIST = np.array([1, 2, 1, 5, 6], dtype=np.int64)
OFFS = np.array([0, 3, 3, 5], dtype=np.int64)
PQ, PK, PV = f32(1, 4, 6, 8), f32(1, 2, 6, 8), f32(1, 2, 6, 8)
A8, B8, SB = i8(3, 32), i8(5, 32), np.abs(f32(5)) + 0.1
RQ, RK, RPOS = f32(3, 4, 8), f32(3, 2, 8), np.array([4, 0, 9], dtype=np.int64)
TABLE, TABLE8, IDS = f32(12, 8), i8(12, 8), np.array([11, 0, 5, 5], dtype=np.int32)

HOST_CASES = {
    "silu": (lambda: ks.silu(X), lambda: k.silu_cpu(X)),
    "swiglu": (lambda: ks.swiglu(X, W[None].repeat(3, 0)), lambda: k.swiglu_cpu(X, W[None].repeat(3, 0))),
    "axpy": (lambda: ks.axpy(X, a=2.0, b=0.5), lambda: k.axpy_cpu(X, 2.0, 0.5)),
    "temperature": (lambda: ks.temperature(X, temperature=0.7), lambda: k.temperature_cpu(X, 0.7)),
    "rmsnorm": (lambda: ks.rmsnorm(X, W, residual=X * 2, eps=1e-5), lambda: k.rmsnorm_cpu(X, W, X * 2, 1e-5)),
    "layernorm": (lambda: ks.layernorm(X, W, B), lambda: k.layernorm_cpu(X, W, B)),
    "softmax": (lambda: ks.softmax(X), lambda: k.softmax_cpu(X)),
    "rope": (lambda: ks.rope(ROPE_Q, ROPE_K, neox=True, pos_offset=3),
             lambda: k.rope_cpu(True, ROPE_Q, ROPE_K, 10000.0, 3)),
    "rope_positions": (lambda: ks.rope_positions(RQ, RPOS, RK, neox=True, theta=500.0),
                       lambda: k.rope_positions_cpu(True, RQ, RK, RPOS, 500.0)),
    "embedding": (lambda: ks.embedding(TABLE, IDS), lambda: k.embedding_cpu(TABLE, IDS)),
    "embedding_int8": (lambda: ks.embedding_int8(TABLE8, SB[:1].repeat(12), IDS.astype(np.int64)),
                       lambda: k.embedding_int8_cpu(TABLE8, SB[:1].repeat(12), IDS)),
    "quantize_rows": (lambda: ks.quantize_rows(X), lambda: k.quantize_rows_cpu(X)),
    "rmsnorm_quantize_rows": (lambda: ks.rmsnorm_quantize_rows(X, W, residual=X * 2, eps=1e-5),
                              lambda: k.rmsnorm_quantize_rows_cpu(X, W, X * 2, 1e-5)),
    "argmax": (lambda: ks.argmax(X[1]), lambda: k.argmax_cpu(X[1])),
    "argmax_batched": (lambda: ks.argmax_batched(X), lambda: k.argmax_batched_cpu(X, 3, 40)),
    "topk": (lambda: ks.topk(X[0], k=5), lambda: k.topk_cpu(X[0], 5)),
    "topp": (lambda: ks.topp(np.abs(X[0]) / np.abs(X[0]).sum(), p=0.5),
             lambda: k.topp_cpu(np.abs(X[0]) / np.abs(X[0]).sum(), 0.5)),
    "sample_topk": (lambda: ks.sample_topk(X[0], top_k=4, temperature=0.9, seed=5),
                    lambda: k.sample_topk_cpu(X[0], 4, 0.9, 5)),
    "sample_xtc_batched": (lambda: ks.sample_xtc_batched(X, top_n=2, probability=0.5, seeds=SEEDS),
                           lambda: k.sample_xtc_batched_cpu(X, 3, 40, 2, 0.5, 1.0, SEEDS)),
    "sample_filtered": (
        lambda: ks.sample_filtered(X, seeds=SEEDS, top_k=np.array([4, 0, 1], np.int32),
                                   top_p=np.array([0.9, 0.5, 1.0], np.float32)),
        lambda: k.sample_filtered_cpu(X, 3, 40, SEEDS, np.array([4, 0, 1], np.int32),
                                      np.array([0.9, 0.5, 1.0], np.float32))),
    "sample_mirostat": (lambda: ks.sample_mirostat(X[0], mu=10.0, seed=2),
                        lambda: k.sample_mirostat_cpu(X[0], 10.0, 5.0, 0.1, 1.0, 2)),
    "sample_mirostat_batched": (
        lambda: ks.sample_mirostat_batched(X, mus=[10.0, 9.0, 8.0], seeds=SEEDS),
        lambda: k.sample_mirostat_batched_cpu(X, 3, 40, np.array([10, 9, 8], np.float32), 5.0, 0.1, 1.0, SEEDS)),
    "sample_dry": (lambda: ks.sample_dry(X[0], token_ids=HIST, seed=4),
                   lambda: k.sample_dry_cpu(X[0], HIST, 2, 1.75, 1.0, 4)),
    "decode_step_batched": (
        lambda: ks.decode_step_batched(X, token_ids=HIST, offsets=OFFS, seeds=SEEDS, top_p=0.8),
        lambda: k.decode_step_batched_cpu(X, 3, 40, HIST, OFFS, 1.0, 0.8, 1.0, SEEDS)),
    "logit_penalties_batched": (
        lambda: ks.logit_penalties_batched(X, HIST, OFFS, repetition_penalty=1.3, frequency_penalty=0.2),
        lambda: k.logit_penalties_batched_cpu(X, 3, 40, HIST, OFFS, 1.3, 0.0, 0.2)),
    "repetition_penalty": (lambda: ks.repetition_penalty(X[0], HIST, penalty=1.2),
                           lambda: k.repetition_penalty_cpu(X[0], list(HIST), 1.2)),
    "quantize": (lambda: ks.quantize(X[0]), lambda: k.quantize_int8_cpu(X[0])),
    "dequantize": (lambda: ks.dequantize(A8[0], scale=0.02), lambda: k.dequantize_int8_cpu(A8[0], 0.02)),
    "qgemm_perchannel": (lambda: ks.qgemm_perchannel(A8, B8, SB, sa=0.5),
                         lambda: k.qgemm_perchannel_cpu(A8, B8, SB, 3, 5, 32, 0.5)),
    "attention_decode": (lambda: ks.attention_decode(Q, KC, VC, seq_lens=LENS),
                         lambda: k.attention_decode_cpu(Q, KC, VC, LENS, 2, 4, 2, 6, 8)),
    "attention_decode_paged": (
        lambda: ks.attention_decode_paged(Q, POOL_K, POOL_V, block_tables=TABLES, seq_lens=PAGED_LENS),
        lambda: k.attention_decode_paged_cpu(Q, POOL_K, POOL_V, TABLES, PAGED_LENS, 2, 4, 2, 4, 2, 5, 8)),
    "attention_prefill": (lambda: ks.attention_prefill(PQ, PK, PV, causal=True),
                          lambda: k.attention_prefill_cpu(PQ, PK, PV, 1, 4, 2, 6, 8, True)),
}


def assert_same(got, want):
    if isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray) and got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    else:
        assert got == want


@pytest.mark.parametrize("name", HOST_CASES)
def test_numpy_runs_the_cpu_flavour(name):
    layer, native = HOST_CASES[name]
    assert_same(layer(), native())


def test_numpy_in_place_and_out():
    k_cache, v_cache = KC.copy(), VC.copy()
    kn, vn = f32(2, 2, 8), f32(2, 2, 8)
    want_k, want_v = KC.copy(), VC.copy()
    k.kv_append_cpu(kn, vn, LENS - 1, want_k, want_v, 2, 2, 8, 6)
    assert ks.kv_append(kn, vn, k_cache, v_cache, seq_lens=LENS - 1) is None
    np.testing.assert_array_equal(k_cache, want_k)
    np.testing.assert_array_equal(v_cache, want_v)
    out = np.empty_like(X)
    assert ks.softmax(X, out=out) is out
    np.testing.assert_array_equal(out, k.softmax_cpu(X))


# ---- device arrays: exactly the launch function ----------------------------------------------

def _direct_and_layer(arrays, dtype, shape, direct, layer):
    """Runs the direct launch into a fresh buffer and the layer with its own allocation."""
    want = arrays.empty(shape, dtype)
    direct(want)
    got = layer()
    assert got.dtype == dtype and got.shape == tuple(shape)
    return arrays.get(got), arrays.get(want)


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
@pytest.mark.parametrize("op", ["silu", "gelu_tanh", "sigmoid"])
def test_device_unary_equals_launch(arrays, launch_log, op, dtype):
    x = arrays.put(X, dtype)
    fn = getattr(k, f"{op}_launch" + ("_bf16" if dtype == "bfloat16" else ""))
    got, want = _direct_and_layer(arrays, dtype, X.shape, lambda out: fn(x.ptr, out.ptr, X.size),
                                  lambda: getattr(ks, op)(x))
    np.testing.assert_array_equal(got, want)
    signatures = [r["signature"] for r in launch_log.records()]
    assert len(signatures) == 2 and signatures[0] == signatures[1]
    assert ("b16" in signatures[0]) == (dtype == "bfloat16"), signatures[0]


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
def test_device_rows_equal_launch(arrays, dtype):
    x, w, b = arrays.put(X, dtype), arrays.put(W), arrays.put(B)
    suffix = "_bf16" if dtype == "bfloat16" else ""
    got, want = _direct_and_layer(
        arrays, dtype, X.shape,
        lambda out: getattr(k, "layernorm_launch" + suffix)(x.ptr, w.ptr, b.ptr, out.ptr, 3, 40, 1e-5),
        lambda: ks.layernorm(x, w, b, eps=1e-5))
    np.testing.assert_array_equal(got, want)
    q = arrays.put(ROPE_Q, dtype)
    direct = (lambda out: k.rope_launch(True, q.ptr, out.ptr, 5, 16, 10000.0, 2)) if dtype == "float32" else \
        (lambda out: k.rope_neox_launch_bf16(q.ptr, out.ptr, 5, 16, 10000.0, 2))
    got, want = _direct_and_layer(arrays, dtype, ROPE_Q.shape, direct,
                                  lambda: ks.rope(q, neox=True, pos_offset=2)[0])
    np.testing.assert_array_equal(got, want)
    if dtype == "float32":  # and within the rotation's tolerance of the cpu flavour
        np.testing.assert_allclose(got, k.rope_cpu(True, ROPE_Q, None, 10000.0, 2)[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("dtype", ["float32", "bfloat16", "float16"])
@pytest.mark.parametrize("index", ["int32", "int64"])
def test_device_rope_positions_and_embedding_equal_launch(arrays, launch_log, dtype, index):
    def put(a):
        return arrays.put(a.astype(np.float16)) if dtype == "float16" else arrays.put(a, dtype)
    suffix = {"float32": "", "bfloat16": "_bf16", "float16": "_fp16"}[dtype]
    q, kk, pos = put(RQ), put(RK), arrays.put(RPOS.astype(index))
    want_q, want_k = arrays.empty(RQ.shape, dtype), arrays.empty(RK.shape, dtype)
    getattr(k, "rope_positions_launch" + suffix)(False, q.ptr, want_q.ptr, kk.ptr, want_k.ptr, pos.ptr, 3, 4, 2, 8,
                                                 1e4, index)
    got_q, got_k = ks.rope_positions(q, pos, kk)
    np.testing.assert_array_equal(arrays.get(got_q), arrays.get(want_q))
    np.testing.assert_array_equal(arrays.get(got_k), arrays.get(want_k))
    got_q, none = ks.rope_positions(q, pos)
    assert none is None
    np.testing.assert_array_equal(arrays.get(got_q), arrays.get(want_q))
    table, ids = put(TABLE), arrays.put(IDS.astype(index))
    got, want = _direct_and_layer(
        arrays, dtype, (4, 8), lambda out: getattr(k, "embedding_launch" + suffix)(table.ptr, ids.ptr, out.ptr, 4, 12,
                                                                                  8, index),
        lambda: ks.embedding(table, ids))
    np.testing.assert_array_equal(got, want)
    if dtype == "float32":  # the per-row quantisers write int8 rows and device scales
        q, scales = ks.rmsnorm_quantize_rows(arrays.put(X), arrays.put(W), residual=arrays.put(X * 2))
        want = k.rmsnorm_quantize_rows_cpu(X, W, X * 2)
        np.testing.assert_array_equal(arrays.get(q), want[0])
        np.testing.assert_array_equal(arrays.get(scales), want[1])
        np.testing.assert_array_equal(arrays.get(ks.quantize_rows(arrays.put(X))[1]), k.quantize_rows_cpu(X)[1])
    got = ks.embedding_int8(arrays.put(TABLE8), arrays.put(SB[:1].repeat(12)), ids)
    np.testing.assert_array_equal(arrays.get(got), k.embedding_int8_cpu(TABLE8, SB[:1].repeat(12), IDS))
    with pytest.raises(ValueError, match="^embedding: ids must be int32 or int64, got float32$"):
        ks.embedding(table, arrays.put(IDS.astype(np.float32)))


@pytest.mark.parametrize("dtype", ["float32", "bfloat16", "float16"])
def test_device_attention_dispatches_by_type(arrays, launch_log, dtype):
    def put(a):
        if dtype == "float16":
            return arrays.put(a.astype(np.float16))
        return arrays.put(a, dtype)
    q, kc, vc, lens = put(Q), put(KC), put(VC), arrays.put(LENS)
    suffix = {"float32": "", "bfloat16": "_bf16", "float16": "_fp16"}[dtype]
    fn = getattr(k, "attention_decode_launch" + suffix)
    got, want = _direct_and_layer(
        arrays, dtype, Q.shape, lambda out: fn(q.ptr, kc.ptr, vc.ptr, lens.ptr, out.ptr, 2, 4, 2, 6, 8),
        lambda: ks.attention_decode(q, kc, vc, seq_lens=lens, num_heads=4, num_kv_heads=2))
    np.testing.assert_array_equal(got, want)
    if dtype == "float32":
        np.testing.assert_allclose(got, k.attention_decode_cpu(Q, KC, VC, LENS, 2, 4, 2, 6, 8), rtol=1e-5, atol=1e-6)


def test_device_paged_append_and_decode(arrays):
    kn, vn = f32(2, 2, 8), f32(2, 2, 8)
    pools = [POOL_K.copy(), POOL_V.copy()]
    k.kv_append_paged_cpu(kn, vn, TABLES, PAGED_LENS, pools[0], pools[1], 2, 2, 8, 4, 2, 5)
    dk, dv = arrays.put(POOL_K), arrays.put(POOL_V)
    tables, lens = arrays.put(TABLES), arrays.put(PAGED_LENS)
    ks.kv_append_paged(arrays.put(kn), arrays.put(vn), dk, dv, block_tables=tables, seq_lens=lens, page_size=4)
    np.testing.assert_array_equal(arrays.get(dk), pools[0])  # rows are copied bit for bit
    np.testing.assert_array_equal(arrays.get(dv), pools[1])
    got = ks.attention_decode_paged(arrays.put(Q), dk, dv, block_tables=tables, seq_lens=lens)
    want = k.attention_decode_paged_cpu(Q, pools[0], pools[1], TABLES, PAGED_LENS, 2, 4, 2, 4, 2, 5, 8)
    np.testing.assert_allclose(arrays.get(got), want, rtol=1e-5, atol=1e-6)


def test_device_selection_int8_and_penalties(arrays):
    x = arrays.put(X[0])
    vals, idxs = ks.topk(x, k=6)
    want = k.topk_cpu(X[0], 6)
    np.testing.assert_array_equal(arrays.get(vals), want[0])
    np.testing.assert_array_equal(arrays.get(idxs), want[1])
    assert arrays.get(ks.argmax(x))[0] == k.argmax_cpu(X[0])
    np.testing.assert_array_equal(arrays.get(ks.argmax_batched(arrays.put(X))), k.argmax_batched_cpu(X, 3, 40))
    q, scale = ks.quantize(x)
    want_q, want_scale = k.quantize_int8_cpu(X[0])
    np.testing.assert_array_equal(arrays.get(q), want_q)
    assert arrays.get(scale)[0] == np.float32(want_scale)
    np.testing.assert_array_equal(arrays.get(ks.qgemm(arrays.put(A8), arrays.put(B8), sa=0.5, sb=0.25)),
                                  k.qgemm_cpu(A8, B8, 3, 5, 32, 0.5, 0.25))
    got = ks.logit_penalties_batched(arrays.put(X), arrays.put(HIST), arrays.put(OFFS), repetition_penalty=1.3,
                                     presence_penalty=0.1)
    np.testing.assert_allclose(arrays.get(got), k.logit_penalties_batched_cpu(X, 3, 40, HIST, OFFS, 1.3, 0.1, 0.0),
                               rtol=1e-6)


def test_device_samplers_return_host_tokens(arrays):
    x = arrays.put(X)
    assert ks.sample_minp(arrays.put(X[0]), min_p=0.05, seed=3) == k.sample_minp_launch(
        x.ptr, 40, 0.05, 1.0, 3)
    tokens = ks.sample_topk_batched(x, top_k=3, seeds=SEEDS)
    assert isinstance(tokens, np.ndarray) and tokens.dtype == np.int64
    np.testing.assert_array_equal(tokens, k.sample_topk_batched_launch(x.ptr, 3, 40, 3, 1.0, SEEDS))
    token = ks.decode_step(arrays.put(X[0]), token_ids=arrays.put(HIST), top_p=0.7, seed=1)
    ids = arrays.put(HIST)
    assert token == k.decode_step_launch(x.ptr, ids.ptr, 40, 5, 1.0, 0.7, 1.0, 1)


@pytest.mark.parametrize("dtype", ["float32", "bfloat16"])
def test_device_filtered_sampler_leaves_tokens_on_the_device(arrays, dtype):
    logits = X if dtype == "float32" else from_bf16(to_bf16(X))
    top_k, min_p = np.array([4, 0, 1], np.int32), np.array([0.0, 0.2, 0.0], np.float32)
    tokens = ks.sample_filtered(arrays.put(logits, dtype), seeds=arrays.put(SEEDS), top_k=arrays.put(top_k),
                                min_p=arrays.put(min_p))
    assert tokens.dtype == "int64" and tokens.shape == (3,)  # a device array, not host values
    np.testing.assert_array_equal(arrays.get(tokens),
                                  k.sample_filtered_cpu(logits, 3, 40, SEEDS, top_k, None, min_p))


# ---- streams, allocation, capture ------------------------------------------------------------

def test_stream_from_the_interface_is_the_launch_stream(arrays, device, launch_log):
    s = device.stream()
    x = arrays.put(X, stream=s)
    out = ks.silu(x)
    assert [r["stream"] for r in launch_log.records()] == [s]
    assert out.stream == s  # the result is allocated beside its input
    launch_log.clear()
    ks.silu(x, stream=s)  # the same stream named twice is fine
    with pytest.raises(ValueError, match="differs from the arrays' stream"):
        ks.silu(x, stream=device.stream())
    with pytest.raises(ValueError, match="different streams"):
        ks.add(x, arrays.put(X, stream=device.stream()))


def test_stream_keyword_and_dlpack(arrays, device, launch_log):
    s = device.stream()
    x = arrays.put(X, interfaces=["dlpack"])
    assert not hasattr(x, "__cuda_array_interface__")
    ks.relu(x, stream=s)
    ks.relu(x)
    assert [r["stream"] for r in launch_log.records()] == [s, 0]
    assert x.last_dlpack_stream == 1  # DLPack's name of the legacy default stream
    # beside an array-interface array, a DLPack producer is told that array's stream
    ks.add(arrays.put(X, stream=s), x)
    assert x.last_dlpack_stream == s and launch_log.records()[-1]["stream"] == s
    # bfloat16 has no array-interface type string: DLPack carries it, as with torch
    xb = arrays.put(X, "bfloat16")
    with pytest.raises(TypeError):
        xb.__cuda_array_interface__
    np.testing.assert_array_equal(arrays.get(ks.relu(xb)), np.maximum(from_bf16(to_bf16(X)), 0))


def test_out_is_written_and_capture_replays(arrays, device, launch_log):
    s = device.stream()
    x, out = arrays.put(X, stream=s), arrays.empty(X.shape, stream=s)
    graph = device.capture(s, lambda: ks.sigmoid(x, out=out))
    x.copy_from_host(X * 2)
    device.launch_graph(graph, s)
    device.synchronize(s)
    assert [r["origin"] for r in launch_log.records()] == ["captured", "replayed"]
    np.testing.assert_allclose(arrays.get(out), 1 / (1 + np.exp(-2.0 * X.astype(np.float64))), rtol=2e-6)


# ---- errors ----------------------------------------------------------------------------------

def _frozen(a):
    a = a.copy()
    a.flags.writeable = False
    return a


HOST_ERRORS = {
    "float64": (lambda: ks.silu(X.astype(np.float64)), "x has element type float64; host arrays must be float32"),
    "strided": (lambda: ks.silu(X[:, ::2]), "x must be C-contiguous"),
    "rank": (lambda: ks.softmax(X[0]), r"x must be 2-D \[rows, cols\], got shape \(40,\)"),
    "cols": (lambda: ks.rmsnorm(X, W[:39]), "cols mismatch: weight gives cols = 39, x gives 40"),
    "shapes": (lambda: ks.add(X, X[:2]), "shape mismatch"),
    "index type": (lambda: ks.attention_decode(Q, KC, VC, seq_lens=LENS.astype(np.int64)),
                   "seq_lens must be int32, got int64"),
    "head group": (lambda: ks.attention_decode(Q[:, :3].copy(), KC, VC),
                   r"num_heads \(3\) must be a multiple of num_kv_heads \(2\)"),
    "head keyword": (lambda: ks.attention_decode(Q, KC, VC, num_kv_heads=4),
                     "num_kv_heads=4 but the arrays give num_kv_heads = 2"),
    "cache heads": (lambda: ks.attention_decode(Q, KC, VC[:, :1].copy()),
                    "num_kv_heads mismatch: v_cache gives num_kv_heads = 1"),
    "list": (lambda: ks.silu([1.0, 2.0]), "expected an array"),
    "no host flavour": (lambda: ks.qadd(A8[0], A8[1], sa=1.0, sb=1.0), "no host flavour"),
    "float seeds": (lambda: ks.sample_topk_batched(X, top_k=2, seeds=np.array([0.5, 0, 0])),
                    "seeds must hold integers"),
    "unsigned history": (lambda: ks.decode_step_batched(X, token_ids=np.array([2**64 - 1], np.uint64),
                                                        offsets=[0, 1, 1, 1], seeds=SEEDS),
                         "token_ids entries do not fit int64"),
    "read-only cache": (lambda: ks.kv_append(KC[:, :, 0].copy(), VC[:, :, 0].copy(), _frozen(KC), VC.copy(),
                                             seq_lens=LENS - 1), "k_cache is read-only, but the call writes it"),
    "k beyond row": (lambda: ks.topk(X[0], k=41), r"k must be within \[1, n\]"),
    "output without input": (lambda: ks.rope(ROPE_Q, k_out=np.empty_like(ROPE_Q)), "k_out is given but k is not"),
    "masked": (lambda: ks.silu(np.ma.masked_array(X)), "masked arrays"),
}


@pytest.mark.parametrize("case", HOST_ERRORS)
def test_host_errors(case):
    call, message = HOST_ERRORS[case]
    with pytest.raises(ValueError, match=message):
        call()


def test_keyword_arguments():
    with pytest.raises(TypeError, match="top_k"):
        ks.sample_topk(X[0])
    with pytest.raises(TypeError):
        ks.sample_topk(X[0], 3)  # keyword-only
    # seeds are 64-bit patterns: an unsigned seed is the signed one with the same bits
    assert_same(ks.sample_topk_batched(X, top_k=2, seeds=[2**64 - 1, 0, 5]),
                k.sample_topk_batched_cpu(X, 3, 40, 2, 1.0, np.array([-1, 0, 5], np.int64)))


DEVICE_ERRORS = {  # (call on the Arrays helper a and a float32 device array x, message)
    "int32": (lambda a, x: ks.silu(a.put(X.astype(np.int32))),
              "x has element type int32; device arrays must be float32 or bfloat16"),
    "no bf16 form": (lambda a, x: ks.temperature(a.put(X, "bfloat16"), temperature=2.0),
                     "device arrays must be float32$"),
    "mixed types": (lambda a, x: ks.add(a.put(X, "bfloat16"), x), "b must be bfloat16, got float32"),
    "strided": (lambda a, x: ks.silu(x.strided([3, 20], [160, 8])), "x must be C-contiguous"),
    "host operand": (lambda a, x: ks.add(x, X), "b is on host but a is on cuda"),
    "host out": (lambda a, x: ks.silu(x, out=np.empty_like(X)), "out is on host"),
    "two devices (DLPack)": (lambda a, x: ks.add(a.put(X, interfaces=["dlpack"]),
                                                 a.put(X, device=1, interfaces=["dlpack"])),
                             "b is on cuda:1 but a is on cuda:0"),
    "two devices (both)": (lambda a, x: ks.add(x, a.put(X, device=1)), "b is on cuda:1 but a is on cuda:0"),
    "out shape": (lambda a, x: ks.silu(x, out=a.empty((3, 41))), "shape mismatch"),
    "device history": (lambda a, x: ks.decode_step_batched(x, token_ids=a.put(HIST), offsets=OFFS, seeds=SEEDS),
                       "token_ids is read on the host"),
    "head group": (lambda a, x: ks.attention_decode(a.put(Q[:, :3].copy()), a.put(KC), a.put(VC)),
                   r"num_heads \(3\) must be a multiple of num_kv_heads \(2\)"),
    "negative k": (lambda a, x: ks.topk(a.put(X[0]), k=-1), "k must be a non-negative integer"),
    "huge k": (lambda a, x: ks.topk(a.put(X[0]), k=10**12), r"k must be within \[1, n\]"),
    "bool k": (lambda a, x: ks.topk(a.put(X[0]), k=True), "k must be a non-negative integer"),
}


@pytest.mark.parametrize("case", DEVICE_ERRORS)
def test_device_errors(arrays, launch_log, case):
    call, message = DEVICE_ERRORS[case]
    x = arrays.put(X)
    with pytest.raises(ValueError, match=message):
        call(arrays, x)
    assert launch_log.records() == []  # refused before any launch


class _Interface:
    """A bare __cuda_array_interface__ producer (what Numba and older libraries export)."""

    def __init__(self, **cai):
        self.__cuda_array_interface__ = {"version": 3, "typestr": "<f4", "shape": (4,), "data": (4096, False),
                                         "strides": None} | cai


@pytest.mark.parametrize("cai, message", [
    ({"version": 2}, "version 2 is not supported"),
    ({"typestr": "<c8"}, "unsupported element type"),
    ({"data": None}, "malformed __cuda_array_interface__"),
    ({"shape": (-4,)}, "has shape"),
    ({"mask": object()}, "masked arrays"),
    ({"stream": -3}, "names stream"),
    ({"data": (4096, True)}, "out is read-only"),
])
def test_malformed_interfaces_are_refused_before_any_launch(device, launch_log, cai, message):
    x, out = _Interface(), _Interface(**cai)
    if "data" not in cai or cai["data"] is None or cai["data"][1] is False:
        x = out
        out = None
    with pytest.raises(ValueError, match=message):
        ks.relu(x, out=out)
    assert launch_log.records() == []


@pytest.mark.parametrize("stream", [True, 1.5, "0", -1])
def test_bad_streams_are_value_errors(arrays, stream):
    with pytest.raises(ValueError, match="stream"):
        ks.relu(arrays.put(X), stream=stream)


# ---- surface: docstrings, signatures, stubs, coverage -------------------------------------

def test_every_function_documents_its_flavours():
    for name in ks.__all__:
        fn = getattr(ks, name)
        if not callable(fn) or name == "cuda_available":
            continue
        doc = inspect.getdoc(fn)
        assert "Flavours:" in doc and "Arrays:" in doc, name
        op = fn.operation
        if op.launch is not None:
            assert ("synchronises the stream" in doc) == op.synchronises, name
            assert ("capture-safe" in doc) == (not op.synchronises), name
        params = inspect.signature(fn).parameters
        assert all(p.kind is not p.VAR_POSITIONAL for p in params.values())
        assert all(p.kind is p.KEYWORD_ONLY for n, p in params.items() if n in ("stream", "out", "seeds")), name
    assert "synchronises the stream" in inspect.getdoc(ks.sample_topk_batched)
    assert str(inspect.signature(ks.attention_decode_paged)).startswith("(q: 'ArrayLike', k_pool")


def test_every_module_operation_has_a_layer_function():
    used = set()
    for family in ks.FAMILIES:
        for name in family.__all__:
            op = getattr(family, name).operation
            used.add(op.host_function)
            for fn in op.launch.functions.values() if op.launch else ():
                used.update(part.strip() for part in fn.split("/"))
    native = {n for n in dir(k) if not n.startswith("_") and callable(getattr(k, n))} - {"cuda_available"}
    flavoured = {n for n in native if n.endswith(("_cpu", "_launch", "_launch_bf16", "_launch_fp16"))}
    missing = flavoured - used
    assert not missing, f"no kestrune function runs {sorted(missing)}"
    # every staged name has a layer function of the same name (the layer keeps the module's names)
    staged = native - flavoured
    assert not {n for n in staged if not hasattr(ks, n) and n not in ("quantize_int8", "dequantize_int8")}


def test_layer_stubs_are_current():
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    try:
        import gen_layer_stubs
    finally:
        sys.path.pop(0)
    for path, text in gen_layer_stubs.stubs().items():
        with open(path) as f:
            assert f.read() == text, f"{path} is stale: run python tools/gen_layer_stubs.py"
        if path.endswith(".pyi"):
            assert "overload" not in text


def test_extents_beyond_32_bits_are_value_errors(device, launch_log):
    # a (fake) array interface with 2^31 rows: refused as a ValueError, nothing launched
    logits = _Interface(shape=(2**31, 2), strides=None)
    with pytest.raises(ValueError, match=r"rows = 2147483648 does not fit the kernels' 32-bit sizes"):
        ks.softmax(logits, out=_Interface(shape=(2**31, 2), data=(8192, False)))
    assert launch_log.records() == []


def test_qgemm_rows_writes_float_or_the_type_of_out(arrays):
    m, n, kk = 40, 340, 70  # past one weight pass and wide enough: the tensor-core route
    a, b = i8(m, kk), i8(n, kk)
    sa, sb = np.abs(f32(m)) * 0.01, np.abs(f32(n)) * 0.01
    want = k.qgemm_rows_cpu(a, sa, b, sb, m, n, kk)
    args = [arrays.put(x) for x in (a, b, sa, sb)]
    np.testing.assert_array_equal(arrays.get(ks.qgemm_rows(*args)), want)
    out = arrays.empty((m, n), "bfloat16")
    ks.qgemm_rows(*args, out=out)
    np.testing.assert_array_equal(out.to_host(), to_bf16(want))
    with pytest.raises(ValueError, match="host arrays must be float32"):  # the cpu flavour writes float
        ks.qgemm_rows(a, b, sa, sb, out=np.zeros((m, n), np.uint16))
