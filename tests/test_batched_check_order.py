"""Where the batched sampler flavours check their parameters, per-row data and seeds.

Each sampler's flavours check in one fixed order: the first failing check names the error, and a
check that only applies to calls with rows leaves an empty call alone. The cases below hold those
orders where they differ between samplers.
"""

import numpy as np
import pytest

import _kestrune as ks

EMPTY_IDS = np.zeros(0, np.int64)
NO_ROWS = np.zeros((0, 5), np.float32)
NO_SEEDS = np.zeros(0, np.int64)
TWO_ROWS = np.arange(10, dtype=np.float32).reshape(2, 5)
TWO_SEEDS = np.array([1, 2], np.int64)
RAGGED = (np.array([1, 2], np.int64), np.array([0, 1, 2], np.int64))


def _call(request, flavour, name, logits, *rest):
    if flavour == "cpu":
        return getattr(ks, name + "_cpu")(logits, *rest)
    if flavour == "staged":
        request.getfixturevalue("staged")
        return getattr(ks, name)(logits, *rest)
    device = request.getfixturevalue("device")
    return getattr(ks, name + "_launch")(device.upload(logits) if logits.size else 0, *rest)


@pytest.mark.parametrize("flavour", ["cpu", "staged", "launch"])
def test_dry_checks_its_parameters_only_with_rows(request, flavour):
    tokens = _call(request, flavour, "sample_dry_batched", NO_ROWS, 0, 5, EMPTY_IDS, np.zeros(1, np.int64), 0, 0.5,
                   1.0, NO_SEEDS)
    assert tokens.shape == (0,)
    with pytest.raises(ValueError, match="temperature must be > 0"):  # parameters after the seeds
        _call(request, flavour, "sample_dry_batched", TWO_ROWS, 2, 5, *RAGGED, 0, 0.5, 0.0, TWO_SEEDS)
    with pytest.raises(ValueError, match="allowed_length must be in"):
        _call(request, flavour, "sample_dry_batched", TWO_ROWS, 2, 5, *RAGGED, 0, 0.5, 1.0, TWO_SEEDS)


@pytest.mark.parametrize("flavour", ["cpu", "staged", "launch"])
def test_decode_step_checks_penalty_and_p_before_the_temperature(request, flavour):
    with pytest.raises(ValueError, match="penalty must be > 0"):
        _call(request, flavour, "decode_step_batched", TWO_ROWS, 2, 5, *RAGGED, 0.0, 0.9, 0.0, TWO_SEEDS)
    with pytest.raises(ValueError, match="p must be in"):
        _call(request, flavour, "decode_step_batched", NO_ROWS, 0, 5, EMPTY_IDS, np.zeros(1, np.int64), 1.0, 0.0,
              1.0, NO_SEEDS)


def test_decode_step_launch_leaves_the_seed_count_to_the_driver(device):
    tokens = ks.decode_step_batched_launch(0, 0, 5, EMPTY_IDS, np.zeros(1, np.int64), 1.0, 0.9, 1.0, TWO_SEEDS)
    assert tokens.shape == (0,)
    with pytest.raises(ValueError, match="logits must not be a null device address"):
        ks.decode_step_batched_launch(0, 2, 5, *RAGGED, 1.0, 0.9, 1.0, NO_SEEDS)


@pytest.mark.parametrize("flavour", ["cpu", "staged", "launch"])
def test_mirostat_checks_the_mus_after_the_temperature(request, flavour):
    short_mus = np.array([5.0], np.float32)
    with pytest.raises(ValueError, match="temperature must be > 0"):
        _call(request, flavour, "sample_mirostat_batched", TWO_ROWS, 2, 5, short_mus, 5.0, 0.1, 0.0, TWO_SEEDS)
    with pytest.raises(ValueError, match="tau must be > 0"):
        _call(request, flavour, "sample_mirostat_batched", TWO_ROWS, 2, 5, short_mus, 0.0, 0.1, 1.0, TWO_SEEDS)
    with pytest.raises(ValueError, match="mus must be 1-D with one entry per row"):
        _call(request, flavour, "sample_mirostat_batched", TWO_ROWS, 2, 5, short_mus, 5.0, 0.1, 1.0, NO_SEEDS)


def test_mirostat_staged_checks_each_mu_before_staging(staged):
    with pytest.raises(ValueError, match="mu must be finite"):
        ks.sample_mirostat_batched(TWO_ROWS, 2, 5, np.array([np.inf, 5.0], np.float32), 5.0, 0.1, 1.0, TWO_SEEDS)
    tokens, mus = ks.sample_mirostat_batched(NO_ROWS, 0, 5, np.zeros(0, np.float32), 5.0, 0.1, 1.0, NO_SEEDS)
    assert tokens.shape == (0,) and mus.shape == (0,)


@pytest.mark.parametrize("flavour, raises", [("cpu", True), ("staged", False), ("launch", True)])
def test_rule_sampler_staged_flavour_checks_its_parameter_only_with_rows(request, flavour, raises):
    call = lambda: _call(request, flavour, "sample_minp_batched", NO_ROWS, 0, 5, 0.0, 1.0, NO_SEEDS)
    if raises:
        with pytest.raises(ValueError, match="min_p must be in"):
            call()
    else:
        assert call().shape == (0,)
