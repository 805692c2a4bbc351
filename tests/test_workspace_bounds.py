"""Workspaces that a serving loop reuses: bounded however the batch size varies, and still valid
for a graph that captured them after they would have been outgrown."""

import numpy as np
import pytest

import _kestrune as ks

f32 = np.float32


def penalties_reference(logits, ids, offs, rows, n):
    return ks.logit_penalties_batched_cpu(logits, rows, n, ids, offs, 1.3, 0.25, 0.5)


def batch(rng, rows, n):
    logits = rng.standard_normal((rows, n)).astype(f32)
    lengths = rng.integers(0, 5, rows)
    offs = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    ids = rng.integers(0, n, int(offs[-1])).astype(np.int64)
    return logits, ids, offs


def test_memory_stays_bounded_over_2000_calls_of_varying_batch_size(device, testing):
    # Per row length the penalty counts come in power-of-two row classes: at most 1 + 2 + ... + 64
    # rows of counts (< 2 * 64 * n) however many distinct batch sizes arrive; the selection
    # workspace is one buffer. Measured with the emulated device's counters.
    n = 37  # a row length no other test uses: its classes start empty
    rng = np.random.default_rng(27)
    top = 64
    logits = device.alloc(4 * top * n)
    out = device.alloc(4 * top * n)
    ids = device.alloc(8 * 4 * top)
    offs = device.alloc(8 * (top + 1))
    ks.decode_step_batched(np.zeros((top, 1024), f32), top, 1024, np.zeros(0, np.int64), np.zeros(top + 1, np.int64),
                           1.0, 0.9, 1.0, np.arange(top))  # the selection workspace at its largest
    start = testing.counters()
    sizes = rng.integers(1, top + 1, 2000)
    sizes[:64] = np.arange(1, 65)  # every batch size, smallest first: the worst order for growth
    for i, rows in enumerate(sizes):
        x, id_list, off_list = batch(rng, int(rows), n)
        device.write(logits, x)
        device.write(ids, id_list)
        device.write(offs, off_list)
        ks.logit_penalties_batched_launch(logits, ids, offs, out, int(rows), n, 1.3, 0.25, 0.5)
        if i % 250 == 0:  # a staged call and a sampler between them, on the same workspaces
            ks.logit_penalties_batched(x, int(rows), n, id_list, off_list, 1.3, 0.25, 0.5)
            ks.decode_step_batched(x, int(rows), n, id_list, off_list, 1.3, 0.9, 1.0, np.arange(rows))
        if i % 500 == 0:
            device.synchronize()
            np.testing.assert_array_equal(device.download(out, (rows, n)),
                                          penalties_reference(x, id_list, off_list, int(rows), n))
    device.synchronize()
    end = testing.counters()
    grown = end["live_bytes"] - start["live_bytes"]
    assert grown <= 4 * n * (2 * top - 1), grown  # the seven row classes of counts, and nothing else
    assert end["live_allocations"] - start["live_allocations"] <= 7


def test_graph_replayed_after_its_counts_would_have_been_outgrown(device):
    n, rows = 41, 2
    rng = np.random.default_rng(5)
    s = device.stream()
    d_in, d_ids, d_offs, out = (device.alloc(4 * 64 * n), device.alloc(8 * 256), device.alloc(8 * 65),
                                device.alloc(4 * 64 * n))
    x, ids, offs = batch(rng, rows, n)
    for ptr, a in ((d_in, x), (d_ids, ids), (d_offs, offs)):
        device.write(ptr, a)
    ks.logit_penalties_batched_launch(d_in, d_ids, d_offs, out, rows, n, 1.3, 0.25, 0.5, s)  # warm: class 2
    graph = device.capture(s, lambda: ks.logit_penalties_batched_launch(d_in, d_ids, d_offs, out, rows, n, 1.3, 0.25,
                                                                        0.5, s))
    big = batch(rng, 64, n)  # a larger class now serves every call of this n
    for ptr, a in zip((d_in, d_ids, d_offs), big):
        device.write(ptr, a)
    ks.logit_penalties_batched_launch(d_in, d_ids, d_offs, out, 64, n, 1.3, 0.25, 0.5, s)
    device.synchronize(s)
    np.testing.assert_array_equal(device.download(out, (64, n)), penalties_reference(*big, 64, n))
    for seed in (6, 7):
        x, ids, offs = batch(np.random.default_rng(seed), rows, n)
        for ptr, a in ((d_in, x), (d_ids, ids), (d_offs, offs)):
            device.write(ptr, a)
        device.launch_graph(graph, s)
        device.synchronize(s)
        np.testing.assert_array_equal(device.download(out, (rows, n)), penalties_reference(x, ids, offs, rows, n))


def test_graph_replayed_after_the_selection_workspace_grew(device, testing):
    n, k = 3001, 9
    rng = np.random.default_rng(8)
    s = device.stream()
    dx, vals, idxs = device.alloc(4 * n), device.alloc(4 * k), device.alloc(8 * k)
    device.write(dx, rng.standard_normal(n).astype(f32))
    ks.topk_launch(dx, vals, idxs, n, k, s)  # warm
    device.synchronize(s)
    graph = device.capture(s, lambda: ks.topk_launch(dx, vals, idxs, n, k, s))
    big_n = (1 << 17) + 3  # a workspace larger than any before: the captured one is kept, not freed
    big = device.upload(rng.standard_normal(big_n).astype(f32))
    before = testing.counters()["live_bytes"]
    ks.topk_launch(big, device.alloc(4 * 4096), device.alloc(8 * 4096), big_n, 4096, s)
    device.synchronize(s)
    assert testing.counters()["live_bytes"] > before
    for seed in (9, 10):
        x = np.random.default_rng(seed).standard_normal(n).astype(f32)
        device.write(dx, x)
        device.launch_graph(graph, s)
        device.synchronize(s)
        got = (device.download(vals, k), device.download(idxs, k, np.int64))
        want = ks.topk_cpu(x, k)
        np.testing.assert_array_equal(got[1], want[1])
        np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("current, needed, kept, expected", [
    (0, 300, False, 300),          # first allocation: exactly what is asked
    (1000, 1500, False, 1500),     # the old buffer is freed: exactly what is asked
    (1000, 1500, True, 2000),      # the old buffer stays for a graph: at least twice as large
    (1000, 5000, True, 5000),
])
def test_grown_capacity(testing, current, needed, kept, expected):
    assert testing.selection_grown_capacity(current, needed, kept) == expected


def test_decode_workspaces_stay_bounded_over_varying_batch_sizes(device, testing):
    # Split decode's partial states come in power-of-two classes of splits * batch * kv heads per
    # (dim, group): every batch size from 1 to 16 at most doubles the largest class's bytes.
    hq, hkv, t_seq, dim = 2, 1, 512, 24  # a head dimension no other test uses: its classes start empty
    top = 16
    rng = np.random.default_rng(19)
    q_host = rng.standard_normal((top, hq, dim)).astype(f32)
    k_host = rng.standard_normal((top, hkv, t_seq, dim)).astype(f32)
    lens_host = np.full(top, t_seq, np.int32)
    q, k, v = device.upload(q_host), device.upload(k_host), device.upload(k_host[:, :, ::-1].copy())
    lens, out = device.upload(lens_host), device.alloc(4 * top * hq * dim)
    start = testing.counters()
    for batch in range(1, top + 1):
        ks.attention_decode_launch(q, k, v, lens, out, batch, hq, hkv, t_seq, dim, 0)
    device.synchronize()
    np.testing.assert_allclose(
        device.download(out, (top, hq, dim)),
        ks.attention_decode_cpu(q_host, k_host, k_host[:, :, ::-1].copy(), lens_host, top, hq, hkv, t_seq, dim)
        .reshape(top, hq, dim), rtol=2e-5, atol=2e-6)
    end = testing.counters()
    allocations = end["live_allocations"] - start["live_allocations"]
    assert 0 < allocations <= 2 * 8, allocations  # two buffers per class, at most eight classes
    splits_heads = max(testing.decode_split_plan(b, hkv, t_seq, t_seq, 108)[0] * b * hkv
                       for b in range(1, top + 1))
    class_bytes = (4 * 2 + 4 * dim) * (hq // hkv) * (1 << (splits_heads - 1).bit_length())
    assert end["live_bytes"] - start["live_bytes"] <= 2 * class_bytes
