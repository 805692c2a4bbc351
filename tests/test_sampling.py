"""Seeded top-k and top-p sampling: cpu references against literal models, device flavours
against the cpu, the widening retry, the batched driver and the checkpointed serial tail."""

import numpy as np
import pytest

import _kestrune as ks
from support import draw, expf, seed_for_bits

f32 = np.float32
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")

# Seeds whose draw is u = 0, u = 0.5, the largest float below 1, and 1.0 (by rounding).
EDGE_SEEDS = [seed_for_bits(0), seed_for_bits(2 ** 52), seed_for_bits(2 ** 53 - 2 ** 29), seed_for_bits(2 ** 53 - 1)]


# ---- literal models ---------------------------------------------------------------------------

def lit_order(v):
    """Descending value, ties by lower index, +0.0 tied with -0.0; with NaNs, the literal repeated
    scan (each pick the first untaken position, replaced by any later value strictly greater)."""
    n = len(v)
    if not np.isnan(v).any():
        return sorted(range(n), key=lambda i: (-float(v[i]), i))
    taken, out = [False] * n, []
    for _ in range(n):
        pick = taken.index(False)
        for j in range(pick + 1, n):
            if not taken[j] and v[j] > v[pick]:
                pick = j
        taken[pick] = True
        out.append(pick)
    return out


def scaled(x, t):
    """The row scaled by s = 1/t; when its scaled maximum overflows (a +inf logit, a tiny t), the
    limit of the softmax: 0 for the tokens of maximal score, -1e4 (weight exactly 0) elsewhere."""
    x = np.asarray(x, f32)
    s = f32(1) / f32(t)
    with np.errstate(over="ignore", invalid="ignore"):
        v = (x * s).astype(f32)
        if (np.isnan(x) & ~np.signbit(x)).any() or np.isnan(x).all():
            return v  # a positive NaN is the row's maximum: no limit
        top = x[~np.isnan(x)].max()
        if np.isfinite(f32(top) * s):
            return v
    return np.where(x == top, f32(0), f32(-1e4)).astype(f32)


def lit_draw(v, order, c, vmax, mass, seed):
    threshold = f32(draw(seed) * f32(mass))
    run = f32(0)
    for j in range(c):
        run = f32(run + expf(f32(v[order[j]] - vmax)))
        if run >= threshold:
            return order[j]
    return order[c - 1]


def lit_topk(x, k, t=1.0, seed=0):
    v = scaled(x, t)
    order = lit_order(v)[:min(k, len(v))]
    vmax, total = v[order[0]], f32(0)
    for i in order:
        total = f32(total + expf(f32(v[i] - vmax)))
    return lit_draw(v, order, len(order), vmax, total, seed)


def lit_topp(x, p, t=1.0, seed=0):
    v = scaled(x, t)
    order = lit_order(v)
    vmax, total = v[order[0]], f32(0)
    for i in order:
        total = f32(total + expf(f32(v[i] - vmax)))
    run = f32(0)
    for c, i in enumerate(order, 1):
        run = f32(run + expf(f32(v[i] - vmax)))
        if f32(total * f32(p)) <= run:
            return lit_draw(v, order, c, vmax, run, seed)
    return lit_draw(v, order, len(order), vmax, f32(0), seed)


def weights64(x, t):
    """Candidate weights in key order, in float64: (order, weights)."""
    v = scaled(x, t)
    order = np.lexsort((np.arange(len(v)), -v.astype(np.float64)))
    return order, np.exp(v[order].astype(np.float64) - float(v[order[0]]))


def clear_of_ties(x, t, seed, p=None, k=None):
    """True when the draw's threshold lies clear of every cumulative weight: farther than the
    rounding of a sum of that many single-precision terms (and the device's exponential) can
    move it, for the nucleus and its neighbours when the nucleus boundary itself is that close,
    so host and device cannot pick different tokens."""
    order, w = weights64(x, t)
    tol = (1e-6 + 4e-7 * np.sqrt(len(w))) * w.sum()
    cum = np.cumsum(w if k is None else w[:k])
    ends = [len(cum)]
    if p is not None and p < 1.0:  # p = 1 keeps the whole row on both sides
        target = p * cum[-1]
        c = int(np.searchsorted(cum, target)) + 1
        ends = [e for e in (c - 1, c, c + 1) if 1 <= e <= len(cum)]
        if min(abs(cum[e - 1] - target) for e in ends) > tol:
            ends = [c]
    picks = set()
    for e in ends:
        thr = float(draw(seed)) * cum[e - 1]
        if np.abs(cum[:e] - thr).min() <= tol:
            return False
        picks.add(int(np.searchsorted(cum[:e], thr)))
    return len(picks) == 1 and (len(ends) == 1 or picks.pop() < min(ends) - 1)


def robust_seeds(x, t, count, p=None, k=None, start=1):
    seeds = [s for s in range(start, start + 50 * count) if clear_of_ties(x, t, s, p=p, k=k)][:count]
    assert len(seeds) == count
    return seeds


def logits(n, seed=0, scale=3.0):
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(f32)


SMALL_ROWS = {
    "plain": [1.5, -0.25, 3.0, 0.5, 2.0, -1.0, 0.75],
    "duplicates": [1.0, 2.0, 2.0, 1.0, 2.0, 0.0],
    "signed zeros": [0.0, -0.0, -0.0, 0.0, -1.0],
    "infinities": [-np.inf, 1.0, -np.inf, 2.0, -3.0],
    "plus inf": [1.0, np.inf, 0.0],
    "nan": [1.0, np.nan, 3.0, 2.0],
    "nan first": [np.nan, 1.0, 2.0],
    "all equal": [0.5] * 9,
    "one": [4.0],
}


# ---- cpu flavour against the literal models ---------------------------------------------------

@pytest.mark.parametrize("row", list(SMALL_ROWS), ids=list(SMALL_ROWS))
@pytest.mark.parametrize("t", [1.0, 0.7])
def test_cpu_matches_literal_models(row, t):
    x = np.array(SMALL_ROWS[row], f32)
    seeds = EDGE_SEEDS + [0, 1, 7, 2 ** 64 - 1]
    for seed in seeds:
        for k in (1, 2, len(x), len(x) + 3):
            assert ks.sample_topk_cpu(x, k, t, seed) == lit_topk(x, k, t, seed), (k, seed)
        for p in (1e-6, 0.3, 0.9, 1.0):
            assert ks.sample_topp_cpu(x, p, t, seed) == lit_topp(x, p, t, seed), (p, seed)


def test_cpu_matches_literal_models_on_random_rows():
    rng = np.random.default_rng(5)
    for trial in range(30):
        x = (rng.standard_normal(int(rng.integers(1, 60))) * rng.choice([0.5, 3.0, 20.0])).astype(f32)
        x[rng.random(len(x)) < 0.2] = x[0]  # duplicates
        seed = int(rng.integers(0, 2 ** 63))
        k, p = int(rng.integers(1, 70)), float(rng.choice([0.05, 0.5, 0.95, 1.0]))
        assert ks.sample_topk_cpu(x, k, 1.3, seed) == lit_topk(x, k, 1.3, seed)
        assert ks.sample_topp_cpu(x, p, 1.3, seed) == lit_topp(x, p, 1.3, seed)


def test_draw_boundaries():
    x = np.zeros(4, f32)  # every weight is exactly 1: running sums 1, 2, 3, 4
    u0, half, below_one, one = EDGE_SEEDS
    assert ks.sample_topk_cpu(x, 4, 1.0, u0) == 0
    assert ks.sample_topk_cpu(x, 4, 1.0, half) == 1  # threshold 2.0 equals the second running sum
    assert ks.sample_topk_cpu(x, 4, 1.0, below_one) == 3
    assert ks.sample_topk_cpu(x, 4, 1.0, one) == 3
    assert ks.sample_topp_cpu(x, 0.5, 1.0, one) == 1  # the nucleus is the first two


def test_cpu_on_a_long_row_uses_the_whole_row_order():
    # Wide logits: the exact total needs only a prefix; flat logits need the whole row.
    for scale in (30.0, 0.01):
        x = logits(200_000, seed=3, scale=scale)
        v = scaled(x, 1.0)
        order = np.lexsort((np.arange(len(v)), -v))
        e = np.array([expf(d) for d in (v[order] - v[order[0]])[:5000]], f32)
        for seed in (11, 12):
            token = ks.sample_topp_cpu(x, 0.5, 1.0, seed)
            if scale == 30.0:  # the nucleus is within the first 5000 candidates
                total = f32(0)
                for w in np.concatenate([e, np.array([expf(d) for d in (v[order] - v[order[0]])[5000:]], f32)]):
                    total = f32(total + w)
                run, c = f32(0), 0
                while not (f32(total * f32(0.5)) <= run):
                    run = f32(run + e[c])
                    c += 1
                thr, acc = f32(draw(seed) * run), f32(0)
                expect = order[c - 1]
                for j in range(c):
                    acc = f32(acc + e[j])
                    if acc >= thr:
                        expect = order[j]
                        break
                assert token == expect
            assert 0 <= token < len(x)


def test_distribution_matches_the_renormalised_probabilities():
    x = logits(20, seed=9, scale=1.5)
    v = scaled(x, 0.8).astype(np.float64)
    order = np.lexsort((np.arange(20), -v))
    probs = np.exp(v - v.max())
    seeds = range(4000)
    for kept, sample in [(order[:5], lambda s: ks.sample_topk_cpu(x, 5, 0.8, s)),
                         (None, lambda s: ks.sample_topp_cpu(x, 0.8, 0.8, s))]:
        if kept is None:  # the nucleus of 0.8
            cum = np.cumsum(probs[order]) / probs.sum()
            kept = order[:int(np.searchsorted(cum, 0.8)) + 1]
        counts = np.bincount([sample(s) for s in seeds], minlength=20)
        assert counts[np.setdiff1d(np.arange(20), kept)].sum() == 0
        expected = probs[kept] / probs[kept].sum() * len(seeds)
        chi2 = (((counts[kept] - expected) ** 2) / expected).sum()
        assert chi2 < 3 * len(kept) + 30, (chi2, counts[kept], expected)


# ---- validation ---------------------------------------------------------------------------------

ROW = np.ones(4, f32)
SEEDS2 = np.array([1, 2], np.int64)
MAT = np.ones((2, 3), f32)

BAD_CALLS = [
    (lambda: ks.sample_topk_cpu(np.ones((2, 2), f32), 1), "logits must be 1-D"),
    (lambda: ks.sample_topk_cpu(np.ones(0, f32), 1), "sample of empty logits"),
    (lambda: ks.sample_topk_cpu(ROW, 0), "k must be >= 1"),
    (lambda: ks.sample_topk_cpu(ROW, 1, 0.0), "temperature must be > 0"),
    (lambda: ks.sample_topk_cpu(ROW, 1, float("nan")), "temperature must be > 0"),
    (lambda: ks.sample_topp_cpu(np.ones(0, f32), 2.0), "sample of empty logits"),
    (lambda: ks.sample_topp_cpu(ROW, 0.0), r"p must be in \(0, 1\]"),
    (lambda: ks.sample_topp_cpu(ROW, 1.5), r"p must be in \(0, 1\]"),
    (lambda: ks.sample_topp_cpu(ROW, 0.5, -1.0), "temperature must be > 0"),
    (lambda: ks.sample_topk_batched_cpu(ROW, 1, 4, 1, 1.0, [1]), "logits must be 2-D"),
    (lambda: ks.sample_topk_batched_cpu(MAT, -1, 3, 1, 1.0, SEEDS2), "rows must be >= 0"),
    (lambda: ks.sample_topk_batched_cpu(MAT, 2, 0, 1, 1.0, SEEDS2), "sample of empty logits"),
    (lambda: ks.sample_topk_batched_cpu(MAT, 2, 4, 1, 1.0, SEEDS2), r"logits shape must be \[rows, n\]"),
    (lambda: ks.sample_topk_batched_cpu(MAT, 2, 3, 0, 1.0, SEEDS2), "k must be >= 1"),
    (lambda: ks.sample_topk_batched_cpu(MAT, 2, 3, 1, 0.0, SEEDS2), "temperature must be > 0"),
    (lambda: ks.sample_topk_batched_cpu(MAT, 2, 3, 1, 1.0, [1]), "seeds must have one entry per row"),
    (lambda: ks.sample_topp_batched_cpu(MAT, 2, 3, 0.0, 1.0, SEEDS2), r"p must be in \(0, 1\]"),
    (lambda: ks.sample_topp_batched_cpu(MAT, 2, 3, 0.5, 0.0, SEEDS2), "temperature must be > 0"),
    (lambda: ks.sample_topp_batched_cpu(MAT, 2, 3, 0.5, 1.0, [1, 2, 3]), "seeds must have one entry per row"),
    (lambda: ks.sample_topk_batched_cpu(np.ones((0, 3), f32), 0, 3, 1, 1.0, [7]),
     "seeds must have one entry per row"),
]


@pytest.mark.parametrize("call,message", BAD_CALLS)
def test_cpu_validation_messages(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_narrowed_values_are_checked_again():
    # t and p that round to 0 in single precision are rejected like 0.
    with pytest.raises(ValueError, match="temperature must be > 0"):
        ks.sample_topk_cpu(ROW, 1, 1e-50)
    with pytest.raises(ValueError, match=r"p must be in \(0, 1\]"):
        ks.sample_topp_cpu(ROW, 1e-50)


def test_seeds_must_be_integers():
    with pytest.raises(TypeError):
        ks.sample_topp_batched_cpu(MAT, 2, 3, 0.5, 1.0, np.array([1.0, 2.0]))
    with pytest.raises(TypeError):
        ks.sample_topk_cpu(ROW, 1, 1.0, -1)


def test_batched_cpu_uses_each_rows_seed_unchanged():
    x = logits(3 * 50, seed=2).reshape(3, 50)
    seeds = np.array([5, -1, 2 ** 62], np.int64)  # -1 is the seed 2**64 - 1
    got = ks.sample_topp_batched_cpu(x, 3, 50, 0.9, 1.2, seeds)
    assert got.dtype == np.int64
    assert list(got) == [ks.sample_topp_cpu(x[r], 0.9, 1.2, int(s) % 2 ** 64) for r, s in enumerate(seeds)]
    got = ks.sample_topk_batched_cpu(x, 3, 50, 7, 1.2, seeds)
    assert list(got) == [ks.sample_topk_cpu(x[r], 7, 1.2, int(s) % 2 ** 64) for r, s in enumerate(seeds)]
    assert ks.sample_topk_batched_cpu(np.ones((0, 5), f32), 0, 5, 1, 1.0, []).shape == (0,)


# ---- device flavours against the cpu ----------------------------------------------------------

DEVICE_CASES = [  # (n, k, p)
    (1, 1, 0.9),
    (1024, 1024, 1.0),
    (1025, 50, 0.9),
    (1025, 1025, 1e-6),
    (50_000, 1, 1.0),
    (50_000, 60_000, 0.9),
    (131_072, 4096, 0.5),
]


@pytest.mark.parametrize("n,k,p", DEVICE_CASES)
def test_staged_equals_cpu(staged, n, k, p):
    x = logits(n, seed=n, scale=2.0)
    for seed in robust_seeds(x, 0.9, 2, p=p)[:2]:
        assert ks.sample_topp(x, p, 0.9, seed) == ks.sample_topp_cpu(x, p, 0.9, seed)
    for seed in robust_seeds(x, 0.9, 2, k=min(k, n)):
        assert ks.sample_topk(x, k, 0.9, seed) == ks.sample_topk_cpu(x, k, 0.9, seed)


def test_tiny_p_and_k1_give_the_argmax(staged):
    x = logits(5000, seed=1)
    x[[10, 20]] = x.max() + 1  # two equal maxima: the lower index
    for seed in (0, 3, 2 ** 64 - 1):
        assert ks.sample_topk(x, 1, 1.0, seed) == 10 == ks.sample_topk_cpu(x, 1, 1.0, seed)
        assert ks.sample_topp(x, 1e-7, 1.0, seed) == 10 == ks.sample_topp_cpu(x, 1e-7, 1.0, seed)


def test_equal_logits_sample_uniformly_by_position(staged):
    x = np.full(3000, 0.25, f32)
    for seed in EDGE_SEEDS[:3] + [17]:
        assert ks.sample_topk(x, 3000, 1.0, seed) == ks.sample_topk_cpu(x, 3000, 1.0, seed)
        assert ks.sample_topp(x, 1.0, 1.0, seed) == ks.sample_topp_cpu(x, 1.0, 1.0, seed)


def test_whole_row_nucleus_widens(staged, launch_log):
    # p = 1.0 on a flat row: 1024 candidates cannot cover the mass, so the retry widens.
    x = logits(5000, seed=4, scale=2.0)
    seed = robust_seeds(x, 1.0, 1, p=1.0)[0]
    launch_log.clear()
    assert ks.sample_topp(x, 1.0, 1.0, seed) == ks.sample_topp_cpu(x, 1.0, 1.0, seed)
    names = launch_log.names()
    assert names.count("exptotal_kernel") >= 2
    assert "emit_finish_kernel" in names and "sample_serial_kernel" in names


def test_nan_logit(staged):
    # Device: a positive NaN is the best key and makes every weight and the total NaN, so the
    # nucleus never closes, the retry widens to the whole row and the last candidate in key order
    # (the lowest score) is drawn. cpu: the nucleus mass is taken as 0, so the first candidate
    # in its order (the largest number) is drawn.
    x = logits(3000, seed=6)
    x[100] = np.nan
    lowest, highest = int(np.nanargmin(x)), int(np.nanargmax(x))
    for seed in (5, 6):
        assert ks.sample_topp(x, 0.9, 1.0, seed) == lowest
        assert ks.sample_topp_cpu(x, 0.9, 1.0, seed) == highest


def test_launch_flavour_returns_tokens(device):
    x = logits(3000, seed=8)
    s = device.stream()
    ptr = device.upload(x)
    seed = robust_seeds(x, 1.0, 1, p=0.9)[0]
    assert ks.sample_topp_launch(ptr, 3000, 0.9, 1.0, seed, s) == ks.sample_topp_cpu(x, 0.9, 1.0, seed)
    seed = robust_seeds(x, 1.0, 1, k=40)[0]
    assert ks.sample_topk_launch(ptr, 3000, 40, 1.0, seed, s) == ks.sample_topk_cpu(x, 40, 1.0, seed)
    rows = x[:2400].reshape(8, 300)
    seeds = np.arange(8, dtype=np.int64)
    got = ks.sample_topk_batched_launch(ptr, 8, 300, 1, 1.0, seeds, s)
    assert list(got) == [int(np.argmax(r)) for r in rows]


LAUNCH_ERRORS = [
    (lambda p: ks.sample_topk_launch(p, 0, 1), "sample of empty logits"),
    (lambda p: ks.sample_topk_launch(p, 4, 0), "k must be >= 1"),
    (lambda p: ks.sample_topk_launch(p, 4, 1, 1e-50), "temperature must be > 0"),
    (lambda p: ks.sample_topp_launch(p, 0, 0.5), "sample of empty logits"),
    (lambda p: ks.sample_topp_launch(p, 4, 1.5), r"p must be in \(0, 1\]"),
    (lambda p: ks.sample_topp_launch(p, 4, 0.5, 0.0), "temperature must be > 0"),
    (lambda p: ks.sample_topk_batched_launch(p, -1, 4, 1, 1.0, []), "rows must be >= 0"),
    (lambda p: ks.sample_topk_batched_launch(p, 0, 0, 1, 1.0, []), "sample of empty logits"),
    (lambda p: ks.sample_topk_batched_launch(p, 1, 4, 0, 1.0, [1]), "k must be >= 1"),
    (lambda p: ks.sample_topk_batched_launch(p, 1, 4, 1, 1.0, [1, 2]), "seeds must have one entry per row"),
    (lambda p: ks.sample_topp_batched_launch(p, 1, 4, 0.0, 1.0, [1]), r"p must be in \(0, 1\]"),
    (lambda p: ks.sample_topp_batched_launch(p, 1, 4, 0.5, 1.0, []), "seeds must have one entry per row"),
    # no rows takes no seeds, in every batched flavour
    (lambda p: ks.sample_topk_batched_launch(p, 0, 4, 1, 1.0, [1]), "seeds must have one entry per row"),
    (lambda p: ks.sample_topp_batched_launch(p, 0, 4, 0.5, 1.0, [1]), "seeds must have one entry per row"),
]


@pytest.mark.parametrize("call,message", LAUNCH_ERRORS)
def test_launch_validation(device, call, message):
    ptr = device.upload(np.ones(4, f32))
    with pytest.raises(ValueError, match=message):
        call(ptr)


def test_staged_validation_order(staged):
    with pytest.raises(ValueError, match="k must be >= 1"):
        ks.sample_topk(np.ones((2, 2), f32), 0)
    with pytest.raises(ValueError, match="temperature must be > 0"):
        ks.sample_topk(np.ones(0, f32), 1, 0.0)
    with pytest.raises(ValueError, match=r"p must be in \(0, 1\]"):
        ks.sample_topp(np.ones(0, f32), 0.0)
    with pytest.raises(ValueError, match="logits must be 1-D"):
        ks.sample_topp(np.ones((2, 2), f32), 0.5)
    with pytest.raises(ValueError, match="k must be >= 1"):
        ks.sample_topk_batched(MAT, 2, 3, 0, 1.0, SEEDS2)
    assert ks.sample_topp_batched(np.ones((0, 3), f32), 0, 3, 2.0, 1.0, []).shape == (0,)


# ---- batched ------------------------------------------------------------------------------------

@pytest.mark.parametrize("rows", [1, 32, 33, 40])
def test_batched_staged_equals_cpu(staged, launch_log, rows):
    n = 700
    x = np.stack([logits(n, seed=100 + r, scale=0.3 + 3 * (r % 3)) for r in range(rows)])
    seeds = np.array([robust_seeds(x[r], 1.0, 1, p=0.9, start=1 + r)[0] for r in range(rows)], np.int64)
    launch_log.clear()
    got = ks.sample_topp_batched(x, rows, n, 0.9, 1.0, seeds)
    assert list(got) == list(ks.sample_topp_batched_cpu(x, rows, n, 0.9, 1.0, seeds))
    groups = (rows + 31) // 32
    assert launch_log.names().count("batch_preset_kernel") >= groups
    seeds = np.array([robust_seeds(x[r], 1.0, 1, k=9, start=1 + r)[0] for r in range(rows)], np.int64)
    got = ks.sample_topk_batched(x, rows, n, 9, 1.0, seeds)
    assert list(got) == list(ks.sample_topk_batched_cpu(x, rows, n, 9, 1.0, seeds))


def test_batched_rows_finish_in_different_passes(staged, launch_log):
    # A peaked row closes its nucleus among 1024 candidates, a flat one needs the whole row.
    n = 6000
    x = np.stack([logits(n, seed=1, scale=8.0), logits(n, seed=2, scale=0.2), logits(n, seed=3, scale=4.0)])
    seeds = np.array([robust_seeds(x[r], 1.0, 1, p=0.95, start=3)[0] for r in range(3)], np.int64)
    launch_log.clear()
    got = ks.sample_topp_batched(x, 3, n, 0.95, 1.0, seeds)
    assert list(got) == list(ks.sample_topp_batched_cpu(x, 3, n, 0.95, 1.0, seeds))
    presets = [r for r in launch_log.records() if r["name"] == "batch_preset_kernel"]
    assert len(presets) >= 2  # a second pass for the flat row only
    assert "sample_serial_b_kernel" in launch_log.names()


def test_batched_seeds_are_per_row(staged):
    x = np.tile(logits(400, seed=12, scale=0.5), (4, 1))
    same = ks.sample_topp_batched(x, 4, 400, 1.0, 1.0, np.array([9, 9, 9, 9], np.int64))
    assert len(set(same)) == 1
    different = ks.sample_topp_batched(x, 4, 400, 1.0, 1.0, np.array([1, 2, 3, 4], np.int64))
    assert len(set(different)) > 1


# ---- the serial tail's checkpoints ---------------------------------------------------------------

def plain_scan(weights, target, whole_row, u):
    run = np.cumsum(weights, dtype=f32)  # strictly sequential single-precision sums
    closed = np.flatnonzero(run >= target)
    if len(closed):
        c = int(closed[0]) + 1
    elif whole_row:
        c = len(weights)
    else:
        return -1, float(run[-1])
    threshold = f32(run[c - 1] * u)
    hit = np.flatnonzero(run[:c] >= threshold)
    return (int(hit[0]) if len(hit) else c - 1), c


TAIL_CASES = {
    "random": lambda rng, k: rng.random(k).astype(f32),
    "ones": lambda rng, k: np.ones(k, f32),  # exact sums: thresholds land on records
    "plateaus": lambda rng, k: np.where(rng.random(k) < 0.9, f32(0), rng.random(k).astype(f32)),
    "decaying": lambda rng, k: np.exp(-np.arange(k) / (k / 8)).astype(f32),
}


@pytest.mark.parametrize("case", list(TAIL_CASES))
@pytest.mark.parametrize("k", [1, 31, 32, 33, 5000, 393_216])
def test_checkpointed_tail_equals_the_plain_scan(testing, case, k):
    rng = np.random.default_rng(k)
    w = TAIL_CASES[case](rng, k)
    w[0] = 1.0
    keys = (np.uint64(0xC0000000) << np.uint64(32)) | (~np.arange(k, dtype=np.uint64) & np.uint64(0xFFFFFFFF))
    total = float(np.sum(w, dtype=np.float64))
    assert testing.sampling_checkpoint_span(k) == 32 * max(1, -(-(-(-k // 32)) // 8192))
    for seed in EDGE_SEEDS + [int(rng.integers(0, 2 ** 63)) for _ in range(3)]:
        u = draw(seed)
        for p in (0.3, 1.0):
            token, count, covered = testing.sampling_serial_tail(keys, w, k + 1, p, total, seed)
            expect = plain_scan(w, f32(f32(total) * f32(p)), False, u)
            if expect[0] < 0:
                assert token == -1 and covered == pytest.approx(expect[1], rel=0, abs=0)
            else:
                assert (token, count) == expect
        token, _, _ = testing.sampling_serial_tail(keys, w, k, 1.0, total, seed, topk=True)
        assert token == plain_scan(w, f32(np.inf), True, u)[0]


def test_tail_with_a_nan_weight_takes_the_last_candidate(testing):
    w = np.ones(100, f32)
    w[40] = np.nan
    keys = np.arange(100, dtype=np.uint64)[::-1].copy()
    token, count, _ = testing.sampling_serial_tail(keys, w, 100, 0.5, 100.0, 3)
    assert count == 100 and token == int(np.uint32(~keys[99] & np.uint64(0xFFFFFFFF)).astype(np.int32))
