"""ldmatrix on the emulated device: every lane's registers against the PTX layout table (written
out here independently of the C++ one), the alignment fault, and ldmatrix feeding the m16n8k16 MMA
with no register shuffling."""
import numpy as np
import pytest

import _kestrune as ks

ROWS = 64


def image():
    """64 rows of eight 16-bit elements, each element its own (row, column) code."""
    return (np.arange(ROWS)[:, None] * 8 + np.arange(8)[None, :]).astype(np.uint16)


def expected(img, rows, count, transposed):
    """Lane l's register i: matrix i is the eight rows that lanes 8i .. 8i + 7 address."""
    out = np.zeros((32, count), np.uint32)
    for lane in range(32):
        for i in range(count):
            m = img[rows[8 * i: 8 * i + 8]]
            g, t = lane // 4, lane % 4
            lo, hi = (m[2 * t, g], m[2 * t + 1, g]) if transposed else (m[g, 2 * t], m[g, 2 * t + 1])
            out[lane, i] = int(lo) | int(hi) << 16
    return out


def run(device, count, transposed, rows, skew=0, check=True):
    out = device.alloc(32 * count * 4)
    ks._testing.selftest.ldmatrix(count, transposed, device.upload(image()), device.upload(rows.astype(np.int32)),
                                  skew, out, check)
    return device.download(out, (32, count), np.uint32)


@pytest.mark.parametrize("transposed", [False, True])
@pytest.mark.parametrize("count", [1, 2, 4])
def test_registers_follow_the_layout_table(device, testing, count, transposed):
    rows = np.random.default_rng(count + 10 * transposed).permutation(ROWS)[:32]
    np.testing.assert_array_equal(run(device, count, transposed, rows), expected(image(), rows, count, transposed))


def test_lanes_beyond_the_matrices_are_not_read(device, testing):
    rows = np.arange(32)
    rows[8:] = 63  # ignored by .x1 whatever they address
    np.testing.assert_array_equal(run(device, 1, False, rows), expected(image(), rows, 1, False))


def test_misaligned_row_address_is_reported(device, testing):
    with pytest.raises(RuntimeError, match="not aligned to 16 bytes"):
        run(device, 4, False, np.arange(32), skew=8)


def bits16(x, kind):
    x = np.asarray(x, np.float32)
    if kind == "f16":
        return x.astype(np.float16).view(np.uint16)
    return (x.view(np.uint32) >> 16).astype(np.uint16)  # small integers: exact in bf16


@pytest.mark.parametrize("kind", ["f16", "bf16"])
def test_ldmatrix_feeds_the_mma(device, testing, kind):
    rng = np.random.default_rng(3)
    a = rng.integers(-4, 5, (16, 16)).astype(np.float32)
    b = rng.integers(-4, 5, (16, 8)).astype(np.float32)  # row-major [k][n]
    d = device.alloc(32 * 4 * 4)
    ks._testing.selftest.ldmatrix_mma(kind, device.upload(bits16(a, kind)), device.upload(bits16(b, kind)), d)
    got = device.download(d, (32, 4), np.float32)
    want = a @ b  # small integers: exact
    for lane in range(32):
        for i in range(4):
            row, col = lane // 4 + (8 if i >= 2 else 0), (lane % 4) * 2 + (i & 1)
            assert got[lane, i] == want[row, col], (lane, i)
