"""Threads: every selection, sampling, decode-step and penalty function, staged and launch, from
four Python threads at once in mixed pairs (A, B, A, B). The GIL is released during the native
work, so the calls really interleave on the shared workspaces; each result must equal the
function's sequential result. Asynchronous launch flavours run on the legacy default stream (the
module's one-stream rule) and are read back after a synchronisation."""

import threading

import numpy as np
import pytest

import _kestrune as ks

f32 = np.float32
RNG = np.random.default_rng(27)
# Rows of different lengths, so that calls need different workspace sizes (and growth).
ROWS = {n: (RNG.standard_normal(n) * 3).astype(f32) for n in (700, 1500, 3000)}
MATRIX = np.stack([ROWS[1500]] * 3 + [ROWS[1500][::-1].copy()])
PROBS = np.full(1500, 1.0 / 1500, f32)
IDS = np.array([3, 7, 7, 11, 42, 1499], np.int64)
OFFS = np.array([0, 2, 2, 5, 6], np.int64)
SEEDS = np.arange(4)
MUS = np.array([9.0, 6.0, 4.0, 8.0], f32)


def as_tuple(result):
    if isinstance(result, tuple):
        return tuple(as_tuple(r) for r in result)
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.shape, result.tobytes())
    return result


# ---- staged flavours --------------------------------------------------------------------------

STAGED = {
    "argmax": lambda: ks.argmax(ROWS[3000]),
    "argmax_batched": lambda: ks.argmax_batched(MATRIX, 4, 1500),
    "topk": lambda: ks.topk(ROWS[3000], 40),
    "topk big": lambda: ks.topk(ROWS[1500], 1200),
    "topp": lambda: ks.topp(PROBS, 0.3),
    "sample_topk": lambda: ks.sample_topk(ROWS[700], 20, 1.0, 5),
    "sample_topp": lambda: ks.sample_topp(ROWS[3000], 0.9, 1.0, 3),
    "sample_topk_batched": lambda: ks.sample_topk_batched(MATRIX, 4, 1500, 40, 1.0, SEEDS),
    "sample_topp_batched": lambda: ks.sample_topp_batched(MATRIX, 4, 1500, 0.8, 1.0, SEEDS),
    "decode_step": lambda: ks.decode_step(ROWS[1500], IDS, 1.3, 0.9, 1.0, 4),
    "decode_step_batched": lambda: ks.decode_step_batched(MATRIX, 4, 1500, IDS, OFFS, 1.3, 0.9, 1.0, SEEDS),
    "sample_minp": lambda: ks.sample_minp(ROWS[1500], 0.05, 1.0, 1),
    "sample_topa": lambda: ks.sample_topa(ROWS[700], 0.2, 1.0, 2),
    "sample_nsigma_batched": lambda: ks.sample_nsigma_batched(MATRIX, 4, 1500, 1.0, 1.0, SEEDS),
    "sample_xtc": lambda: ks.sample_xtc(ROWS[1500], 2, 0.5, 1.0, 6),
    "sample_eta": lambda: ks.sample_eta(ROWS[3000], 0.01, 1.0, 7),
    "sample_typical_batched": lambda: ks.sample_typical_batched(MATRIX, 4, 1500, 0.9, 1.0, SEEDS),
    "sample_tfs": lambda: ks.sample_tfs(ROWS[700], 0.9, 1.0, 8),
    "sample_mirostat": lambda: ks.sample_mirostat(ROWS[1500], 8.0, 5.0, 0.1, 1.0, 9),
    "sample_mirostat_batched": lambda: ks.sample_mirostat_batched(MATRIX, 4, 1500, MUS, 5.0, 0.1, 1.0, SEEDS),
    "sample_dry": lambda: ks.sample_dry(ROWS[700], IDS[:4] % 700, 2, 1.75, 1.0, 10),
    "sample_dry_batched": lambda: ks.sample_dry_batched(MATRIX, 4, 1500, IDS, OFFS, 2, 1.75, 1.0, SEEDS),
    "sample_minp_batched": lambda: ks.sample_minp_batched(MATRIX, 4, 1500, 0.05, 1.0, SEEDS),
    "sample_topa_batched": lambda: ks.sample_topa_batched(MATRIX, 4, 1500, 0.2, 1.0, SEEDS),
    "sample_nsigma": lambda: ks.sample_nsigma(ROWS[3000], 1.0, 1.0, 11),
    "sample_xtc_batched": lambda: ks.sample_xtc_batched(MATRIX, 4, 1500, 2, 0.5, 1.0, SEEDS),
    "sample_eta_batched": lambda: ks.sample_eta_batched(MATRIX, 4, 1500, 0.01, 1.0, SEEDS),
    "sample_typical": lambda: ks.sample_typical(ROWS[1500], 0.9, 1.0, 12),
    "sample_tfs_batched": lambda: ks.sample_tfs_batched(MATRIX, 4, 1500, 0.9, 1.0, SEEDS),
    "logit_penalties": lambda: ks.logit_penalties(ROWS[3000], list(IDS), 1.3, 0.2, 0.1),
    "logit_penalties_batched": lambda: ks.logit_penalties_batched(MATRIX, 4, 1500, IDS, OFFS, 1.3, 0.2, 0.1),
    "repetition_penalty": lambda: ks.repetition_penalty(ROWS[1500], list(IDS), 1.4),
}


# ---- launch flavours: each instance has its own inputs and outputs -----------------------------

def launch_argmax(device):
    x, out = device.upload(ROWS[3000]), device.alloc(4)

    def call():
        ks.argmax_launch(x, out, 3000)
        device.synchronize()
        return int(device.download(out, 1, np.int32)[0])
    return call


def launch_argmax_batched(device):
    x, out = device.upload(MATRIX), device.alloc(32)

    def call():
        ks.argmax_batched_launch(x, 4, 1500, out)
        device.synchronize()
        return as_tuple(device.download(out, 4, np.int64))
    return call


def launch_topk(device, n=3000, k=40):
    x, vals, idxs = device.upload(ROWS[n]), device.alloc(4 * k), device.alloc(8 * k)

    def call():
        ks.topk_launch(x, vals, idxs, n, k)
        device.synchronize()
        return as_tuple((device.download(vals, k), device.download(idxs, k, np.int64)))
    return call


def launch_topp(device):
    n = PROBS.size
    x, vals, idxs, count = device.upload(PROBS), device.alloc(4 * n), device.alloc(8 * n), device.alloc(4)

    def call():
        ks.topp_select_launch(x, vals, idxs, n, 0.3, count)
        device.synchronize()
        c = int(device.download(count, 1, np.int32)[0])
        return c, as_tuple(device.download(idxs, c, np.int64))
    return call


def on_device(fn, *arrays):
    """A launch sampler on its own uploaded copies of `arrays`."""
    def factory(device):
        addresses = [device.upload(a) for a in arrays]
        return lambda: as_tuple(fn(*addresses))
    return factory


LAUNCH = {
    "argmax_launch": launch_argmax,
    "argmax_batched_launch": launch_argmax_batched,
    "topk_launch": launch_topk,
    "topk_launch big": lambda device: launch_topk(device, 1500, 1200),
    "topp_select_launch": launch_topp,
    "sample_topk_launch": on_device(lambda x: ks.sample_topk_launch(x, 700, 20, 1.0, 5), ROWS[700]),
    "sample_topp_launch": on_device(lambda x: ks.sample_topp_launch(x, 3000, 0.9, 1.0, 3), ROWS[3000]),
    "sample_topp_batched_launch": on_device(
        lambda x: ks.sample_topp_batched_launch(x, 4, 1500, 0.8, 1.0, SEEDS), MATRIX),
    "decode_step_launch": on_device(lambda x, i: ks.decode_step_launch(x, i, 1500, 6, 1.3, 0.9, 1.0, 4),
                                    ROWS[1500], IDS),
    "decode_step_batched_launch": on_device(
        lambda x: ks.decode_step_batched_launch(x, 4, 1500, IDS, OFFS, 1.3, 0.9, 1.0, SEEDS), MATRIX),
    "sample_minp_batched_launch": on_device(
        lambda x: ks.sample_minp_batched_launch(x, 4, 1500, 0.05, 1.0, SEEDS), MATRIX),
    "sample_eta_launch": on_device(lambda x: ks.sample_eta_launch(x, 3000, 0.01, 1.0, 7), ROWS[3000]),
    "sample_mirostat_launch": on_device(lambda x: ks.sample_mirostat_launch(x, 1500, 8.0, 5.0, 0.1, 1.0, 9),
                                        ROWS[1500]),
    "sample_dry_launch": on_device(lambda x, i: ks.sample_dry_launch(x, 700, i, 4, 2, 1.75, 1.0, 10),
                                   ROWS[700], IDS[:4] % 700),
    "sample_topk_batched_launch": on_device(lambda x: ks.sample_topk_batched_launch(x, 4, 1500, 40, 1.0, SEEDS),
                                            MATRIX),
    "sample_minp_launch": on_device(lambda x: ks.sample_minp_launch(x, 1500, 0.05, 1.0, 1), ROWS[1500]),
    "sample_topa_launch": on_device(lambda x: ks.sample_topa_launch(x, 700, 0.2, 1.0, 2), ROWS[700]),
    "sample_topa_batched_launch": on_device(lambda x: ks.sample_topa_batched_launch(x, 4, 1500, 0.2, 1.0, SEEDS),
                                            MATRIX),
    "sample_nsigma_launch": on_device(lambda x: ks.sample_nsigma_launch(x, 3000, 1.0, 1.0, 11), ROWS[3000]),
    "sample_nsigma_batched_launch": on_device(
        lambda x: ks.sample_nsigma_batched_launch(x, 4, 1500, 1.0, 1.0, SEEDS), MATRIX),
    "sample_xtc_launch": on_device(lambda x: ks.sample_xtc_launch(x, 1500, 2, 0.5, 1.0, 6), ROWS[1500]),
    "sample_xtc_batched_launch": on_device(
        lambda x: ks.sample_xtc_batched_launch(x, 4, 1500, 2, 0.5, 1.0, SEEDS), MATRIX),
    "sample_eta_batched_launch": on_device(lambda x: ks.sample_eta_batched_launch(x, 4, 1500, 0.01, 1.0, SEEDS),
                                           MATRIX),
    "sample_typical_launch": on_device(lambda x: ks.sample_typical_launch(x, 1500, 0.9, 1.0, 12), ROWS[1500]),
    "sample_typical_batched_launch": on_device(
        lambda x: ks.sample_typical_batched_launch(x, 4, 1500, 0.9, 1.0, SEEDS), MATRIX),
    "sample_tfs_launch": on_device(lambda x: ks.sample_tfs_launch(x, 700, 0.9, 1.0, 8), ROWS[700]),
    "sample_tfs_batched_launch": on_device(lambda x: ks.sample_tfs_batched_launch(x, 4, 1500, 0.9, 1.0, SEEDS),
                                           MATRIX),
    "sample_mirostat_batched_launch": on_device(
        lambda x: ks.sample_mirostat_batched_launch(x, 4, 1500, MUS, 5.0, 0.1, 1.0, SEEDS), MATRIX),
    "sample_dry_batched_launch": on_device(
        lambda x: ks.sample_dry_batched_launch(x, 4, 1500, IDS, OFFS, 2, 1.75, 1.0, SEEDS), MATRIX),
    "logit_penalties_launch": None,  # below: they write an output buffer
    "logit_penalties_batched_launch": None,
    "repetition_penalty_launch": None,
}


def launch_penalties(device):
    x, ids, out = device.upload(ROWS[3000]), device.upload(IDS), device.alloc(4 * 3000)

    def call():
        ks.logit_penalties_launch(x, ids, out, 3000, IDS.size, 1.3, 0.2, 0.1)
        device.synchronize()
        return as_tuple(device.download(out, 3000))
    return call


def launch_penalties_batched(device):
    x, ids, offs, out = device.upload(MATRIX), device.upload(IDS), device.upload(OFFS), device.alloc(MATRIX.nbytes)

    def call():
        ks.logit_penalties_batched_launch(x, ids, offs, out, 4, 1500, 1.3, 0.2, 0.1)
        device.synchronize()
        return as_tuple(device.download(out, MATRIX.shape))
    return call


def launch_repetition(device):
    x, ids, out = device.upload(ROWS[1500]), device.upload(IDS), device.alloc(4 * 1500)

    def call():
        ks.repetition_penalty_launch(x, ids, out, 1500, IDS.size, 1.4)
        device.synchronize()
        return as_tuple(device.download(out, 1500))
    return call


LAUNCH["repetition_penalty_launch"] = launch_repetition
LAUNCH["logit_penalties_launch"] = launch_penalties
LAUNCH["logit_penalties_batched_launch"] = launch_penalties_batched

def staged_factory(fn):
    return lambda device: (lambda: as_tuple(fn()))


# name -> factory(device) -> call(): each thread gets its own call (own device buffers).
FACTORIES = {**{name: staged_factory(fn) for name, fn in STAGED.items()}, **LAUNCH}
NAMES = list(FACTORIES)
# Each function runs in two pairs: first with the function 7 places on, then second beside the one
# 7 places back (staged and launch flavours meet across the table's two halves).
PAIRS = [(a, NAMES[(i + 7) % len(NAMES)]) for i, a in enumerate(NAMES)]


@pytest.mark.parametrize("first, second", PAIRS, ids=[f"{a} | {b}" for a, b in PAIRS])
def test_four_threads_in_mixed_pairs_get_their_sequential_results(device, first, second):
    names = [first, second, first, second]
    calls = [FACTORIES[name](device) for name in names]
    expected = [call() for call in calls]  # one at a time
    got = [[] for _ in names]
    errors = []
    start = threading.Barrier(len(names))

    def work(i):
        try:
            start.wait()
            for _ in range(2):
                got[i].append(calls[i]())
        except Exception as e:  # reported below, with the function's name
            errors.append((names[i], repr(e)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(names))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors
    for i, name in enumerate(names):
        assert got[i] == [expected[i]] * 2, name


@pytest.mark.skipif(not hasattr(ks, "_testing"), reason="the emulated device's fiber stacks")
def test_threads_that_end_leave_no_fiber_stacks_behind(staged):
    # Each host thread that runs blocks gets fiber stacks (two mappings each); a server whose
    # threads come and go must not accumulate them until mmap fails.
    import pathlib
    maps = pathlib.Path("/proc/self/maps")
    if not maps.exists():
        pytest.skip("needs /proc")

    def burst():
        for _ in range(8):
            th = threading.Thread(target=lambda: ks.softmax(MATRIX))
            th.start()
            th.join()

    burst()
    before = len(maps.read_text().splitlines())
    for _ in range(4):
        burst()
    assert len(maps.read_text().splitlines()) - before < 64
