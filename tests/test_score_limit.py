"""Scores that overflow when scaled: a +inf logit, a temperature so small that x / t overflows, a
repetition penalty that overflows a logit. Reference: the limit of the softmax gives the tokens of
maximal (penalised) score all the mass in equal parts, so every sampler at such a row draws as it
draws at its limit row (0 for those tokens, -1e4 elsewhere) at t = 1. Host and device agree
exactly here (every weight is exactly 1 or 0)."""

import numpy as np
import pytest

import _kestrune as ks

f32 = np.float32
INF = np.inf
GAP = f32(1e4)


def limit_row(x):
    x = np.asarray(x, f32)
    top = x[~np.isnan(x)].max()
    return np.where(x == top, f32(0), -GAP).astype(f32)


# (row, t, tokens of the limit): each overflowing case and the set its mass goes to.
CASES = {
    "+inf logits": (np.array([1, INF, 3, INF, -INF, 0.5], f32), 1.0, {1, 3}),
    "t 1e-40": (np.array([-1, 0.5, 2, -3, 2, 1.9], f32), 1e-40, {2, 4}),
    "t 1e-37, logits up to 50": (np.concatenate([np.linspace(-50, 49, 60, dtype=f32), [50, 50]]).astype(f32), 1e-37,
                                 {60, 61}),
    "t 1e-40, all negative": (np.array([-3, -1, -2, -1], f32), 1e-40, {1, 3}),
}

# name -> (cpu single, staged single, cpu batched, staged batched); each draws with (x, t, seed(s)).
SAMPLERS = {
    "topk": ("sample_topk", dict(k=3)),
    "topp": ("sample_topp", dict(p=0.9)),
    "minp": ("sample_minp", dict(min_p=0.05)),
    "topa": ("sample_topa", dict(top_a=0.2)),
    "nsigma": ("sample_nsigma", dict(nsigma=1.0)),
    "xtc": ("sample_xtc", dict(top_n=2, probability=0.5)),
    "xtc top_n 0": ("sample_xtc", dict(top_n=0, probability=0.5)),
    "xtc probability 0": ("sample_xtc", dict(top_n=2, probability=0.0)),
    "eta": ("sample_eta", dict(eta=0.01)),
    "typical": ("sample_typical", dict(typical=0.9)),
    "tfs": ("sample_tfs", dict(z=0.9)),
}
SEEDS = range(12)


def single(fn, x, t, seed, kw):
    return fn(x, **kw, t=t, seed=seed)


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("sampler", list(SAMPLERS))
def test_cpu_draws_from_the_limit(sampler, case):
    name, kw = SAMPLERS[sampler]
    x, t, limit = CASES[case]
    cpu = getattr(ks, name + "_cpu")
    got = [single(cpu, x, t, s, kw) for s in SEEDS]
    assert got == [single(cpu, limit_row(x), 1.0, s, kw) for s in SEEDS]
    if sampler != "xtc":  # XTC may exclude the limit tokens, as it excludes any top choices
        assert set(got) <= limit
    rows = np.stack([x, x[::-1].copy()])
    batched = getattr(ks, name + "_batched_cpu")(rows, 2, x.size, *kw.values(), t=t, seeds=np.array([3, 4]))
    assert list(batched) == [single(cpu, rows[r], t, 3 + r, kw) for r in range(2)]


@pytest.mark.parametrize("sampler", ["topp", "minp", "typical"])
def test_the_limit_tokens_share_the_mass(sampler):
    name, kw = SAMPLERS[sampler]
    x, t, limit = CASES["+inf logits"]
    counts = np.bincount([single(getattr(ks, name + "_cpu"), x, t, s, kw) for s in range(400)], minlength=x.size)
    assert set(np.flatnonzero(counts)) == limit
    assert abs(counts[1] - counts[3]) < 80  # 200 each expected; sd 10


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("sampler", list(SAMPLERS))
def test_device_draws_the_cpu_token(staged, sampler, case):
    name, kw = SAMPLERS[sampler]
    x, t, _ = CASES[case]
    cpu, dev = getattr(ks, name + "_cpu"), getattr(ks, name)
    assert [single(dev, x, t, s, kw) for s in SEEDS[:4]] == [single(cpu, x, t, s, kw) for s in SEEDS[:4]]
    rows = np.stack([x, np.linspace(-1, 1, x.size, dtype=f32), x[::-1].copy()])  # a finite row between
    seeds = np.array([5, 6, 7])
    args = (rows, 3, x.size, *kw.values())
    assert list(getattr(ks, name + "_batched")(*args, t=t, seeds=seeds)) == \
        list(getattr(ks, name + "_batched_cpu")(*args, t=t, seeds=seeds))


@pytest.mark.parametrize("sampler", ["topk", "topp", "nsigma", "xtc"])
def test_launch_flavours_draw_the_cpu_token(device, sampler):
    name, kw = SAMPLERS[sampler]
    x, t, _ = CASES["+inf logits"]
    dx = device.upload(x)
    assert getattr(ks, name + "_launch")(dx, x.size, *kw.values(), t=t, seed=2) == single(
        getattr(ks, name + "_cpu"), x, t, 2, kw)
    rows = np.stack([x, x[::-1].copy()])
    dr = device.upload(rows)
    seeds = np.array([8, 9])
    assert list(getattr(ks, name + "_batched_launch")(dr, 2, x.size, *kw.values(), t=t, seeds=seeds)) == \
        list(getattr(ks, name + "_batched_cpu")(rows, 2, x.size, *kw.values(), t=t, seeds=seeds))


@pytest.mark.parametrize("case", list(CASES))
def test_mirostat_keeps_mu_finite(staged, case):
    x, t, limit = CASES[case]
    for seed in range(4):
        token, mu = ks.sample_mirostat_cpu(x, 8.0, 5.0, 0.1, t, seed)
        assert token in limit and np.isfinite(mu)
        assert (token, mu) == ks.sample_mirostat_cpu(limit_row(x), 8.0, 5.0, 0.1, 1.0, seed)
        d_token, d_mu = ks.sample_mirostat(x, 8.0, 5.0, 0.1, t, seed)
        assert d_token == token and np.isfinite(d_mu)
        assert d_mu == pytest.approx(mu, rel=1e-5, abs=1e-5)
    tokens, mus = ks.sample_mirostat_batched(np.stack([x, x]), 2, x.size, np.array([8.0, 3.0], f32), 5.0, 0.1, t,
                                             np.array([1, 2]))
    assert set(tokens) <= limit and np.isfinite(mus).all()


def test_dry_at_an_infinite_logit(staged):
    x, t, limit = CASES["+inf logits"]
    history = np.array([0, 1, 0], np.int64)
    got = [ks.sample_dry_cpu(x, history, 2, 1.75, t, s) for s in range(6)]
    assert set(got) <= limit
    assert [ks.sample_dry(x, history, 2, 1.75, t, s) for s in range(6)] == got


@pytest.mark.parametrize("penalty, t", [(1e-45, 1.0), (1e-45, 0.7), (1.3, 1e-40)])
def test_decode_step_limit(staged, penalty, t):
    # penalty 1e-45 overflows every positive sampled logit: those tokens take the mass
    x = np.array([0.5, 3.0, 0.25, -1.0, 2.0], f32)
    ids = np.array([0, 2, 3, 0], np.int64)
    penalised = x.copy()
    with np.errstate(over="ignore"):
        for i in set(ids.tolist()):
            penalised[i] = x[i] / f32(penalty) if x[i] > 0 else x[i] * f32(penalty)
    limit = set(np.flatnonzero(limit_row(penalised) == 0))
    rows = np.stack([x, x])
    offs = np.array([0, 4, 8])
    ids2 = np.concatenate([ids, ids])
    cpu = ks.decode_step_batched_cpu(rows, 2, x.size, ids2, offs, penalty, 0.9, t, np.array([1, 2]))
    assert set(cpu) <= limit
    assert list(ks.decode_step_batched(rows, 2, x.size, ids2, offs, penalty, 0.9, t, np.array([1, 2]))) == list(cpu)
    for seed in (1, 2):
        assert ks.decode_step(x, ids, penalty, 0.9, t, seed) == \
            ks.decode_step_batched_cpu(x[None], 1, x.size, ids, np.array([0, 4]), penalty, 0.9, t, np.array([seed]))[0]


def test_decode_step_launch_limit(device):
    x = np.array([0.5, 3.0, 0.25, -1.0, 2.0], f32)
    ids = np.array([0, 2], np.int64)
    dx, di = device.upload(x), device.upload(ids)
    for seed in range(4):
        assert ks.decode_step_launch(dx, di, x.size, 2, 1e-45, 0.9, 1.0, seed) == \
            ks.decode_step_batched_cpu(x[None], 1, x.size, ids, np.array([0, 2]), 1e-45, 0.9, 1.0,
                                       np.array([seed]))[0]
        assert ks.decode_step_launch(dx, di, x.size, 2, 1e-45, 0.9, 1.0, seed) in (0, 2)


def test_a_finite_row_keeps_its_ordinary_draw():
    # The limit only acts when the scaled maximum overflows: a large but finite scale is untouched.
    x = np.array([1.0, 3.0, 2.9, -2.0], f32)
    for seed in range(8):
        assert ks.sample_topp_cpu(x, 0.9, 1e-30, seed) == 1
        assert ks.sample_topp_cpu(x, 1.0, 5.0, seed) == ks.sample_topp_cpu(x, 1.0, 5.0, seed)
