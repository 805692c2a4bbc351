"""The emulated device's int8 tensor-core tiles and asynchronous copies
(`_kestrune._testing.selftest`): results against numpy, copies that land only at their wait, and
the faults a kernel can commit with them."""

import numpy as np
import pytest

from test_emulator import ASSERT, LAUNCH_FAILURE, expand_sites

POISON = np.uint8(0xA5).view(np.int8)
WAIT_ALL, WAIT_OLDEST, NO_WAIT, SOURCE_CHANGED, MISALIGNED = range(5)


@pytest.fixture
def st(testing):
    return testing.selftest


# ---- asynchronous copies ------------------------------------------------------------------------

@pytest.mark.parametrize("width", [4, 8, 16])
@pytest.mark.parametrize("mode, landed", [
    (WAIT_ALL, (True, True)),
    (WAIT_OLDEST, (True, False)),  # the most recent group is still in flight
    (NO_WAIT, (False, False)),
    (SOURCE_CHANGED, (True, True)),  # the source is read when the copy is issued
])
def test_async_copies_land_at_their_wait(device, st, width, mode, landed):
    src = np.arange(512, dtype=np.int64).astype(np.int8)
    d_src, d_out = device.upload(src), device.alloc(512)
    st.async_copy(width, d_src, d_out, mode)
    out = device.download(d_out, 512, np.int8)
    for half, arrived in enumerate(landed):
        part = slice(256 * half, 256 * half + 256)
        expected = src[part] if arrived else np.full(256, POISON)
        np.testing.assert_array_equal(out[part], expected)


def test_misaligned_async_copy_is_a_fault(device, st, testing):
    d_src, d_out = device.upload(np.zeros(512, np.int8)), device.alloc(512)
    st.async_copy(8, d_src, d_out, MISALIGNED, check=False)
    code, text = testing.get_last_error()
    assert code == ASSERT
    assert expand_sites("cp.async source and destination aligned to the copy size` failed at "
                        "@misaligned_copy") in text


# ---- int8 tensor-core tiles --------------------------------------------------------------------

@pytest.mark.parametrize("repeats", [1, 3])
def test_int8_tile_product(device, st, repeats):
    rng = np.random.default_rng(repeats)
    a = rng.integers(-128, 128, (16, 16)).astype(np.int8)
    b = rng.integers(-128, 128, (16, 16)).astype(np.int8)
    a[0] = -128  # the extremes of the operand range
    b[0] = -128
    d = device.alloc(256 * 4)
    st.wmma_int8(device.upload(a), device.upload(b), d, repeats)
    expected = repeats * (a.astype(np.int32) @ b.T.astype(np.int32))
    np.testing.assert_array_equal(device.download(d, (16, 16), np.int32), expected)


ALL_UPPER = "{" + ",".join(str(i) for i in range(16, 32)) + "}"


@pytest.mark.parametrize("fault, code, fragment", [
    (0, LAUNCH_FAILURE, "meet at different warp matrix operations"),
    (1, ASSERT, "wmma tile address, stride and layout uniform across the warp` failed at @lane_addresses"),
    (2, ASSERT, "wmma tile address 32-byte aligned` failed at @misaligned_tile"),
    (3, LAUNCH_FAILURE, f"waits at warp matrix operation at @half_warp (mask 0xffffffff) for lanes "
                        f"{ALL_UPPER}, of which {ALL_UPPER} exited"),
], ids=["split", "lane_addresses", "misaligned", "half_warp"])
def test_int8_tile_faults_are_reported(device, st, testing, fault, code, fragment):
    st.wmma_fault(fault)
    got, text = testing.get_last_error()
    assert got == code
    assert "kernel wmma_fault_kernel block (0,0,0)" in text
    assert expand_sites(fragment) in text
    # the device keeps working
    d = device.alloc(256 * 4)
    st.wmma_int8(device.upload(np.ones((16, 16), np.int8)), device.upload(np.ones((16, 16), np.int8)), d)
    assert (device.download(d, 256, np.int32) == 16).all()


# ---- m16n8k32 s8 MMA on fragment registers -------------------------------------------------------
# The PTX fragment layout, written out here independently of the C++ table: g = lane // 4,
# t = lane % 4; bytes low to high within a register.

def s8_a_registers(a):
    """a: int8 [16, 32] -> uint32 [32 lanes, 4]."""
    regs = np.zeros((32, 4), np.uint32)
    for lane in range(32):
        g, t = lane // 4, lane % 4
        for r in range(4):
            row, col = g + 8 * (r & 1), 4 * t + 16 * (r >> 1)
            regs[lane, r] = a[row, col:col + 4].view(np.uint32)[0]
    return regs


def s8_b_registers(b):
    """b: int8 [32 (k), 8 (n)] -> uint32 [32 lanes, 2]."""
    regs = np.zeros((32, 2), np.uint32)
    for lane in range(32):
        g, t = lane // 4, lane % 4
        for r in range(2):
            k = 4 * t + 16 * r
            regs[lane, r] = np.ascontiguousarray(b[k:k + 4, g]).view(np.uint32)[0]
    return regs


def s32_from_lanes(d):
    """int32 [32 lanes, 4] -> [16, 8]."""
    out = np.zeros((16, 8), np.int32)
    for lane in range(32):
        for i in range(4):
            out[lane // 4 + 8 * (i >= 2), 2 * (lane % 4) + (i & 1)] = d[lane, i]
    return out


def s32_to_lanes(c):
    return np.array([[c[lane // 4 + 8 * (i >= 2), 2 * (lane % 4) + (i & 1)] for i in range(4)]
                     for lane in range(32)], np.int32)


def mma_s8(device, st, a, b, c):
    d = device.upload(s32_to_lanes(c))
    st.mma_m16n8k32(device.upload(s8_a_registers(a)), device.upload(s8_b_registers(b)), d)
    return s32_from_lanes(device.download(d, (32, 4), np.int32))


@pytest.mark.parametrize("row, k, col", [(0, 0, 0), (1, 8, 3), (9, 9, 7), (3, 19, 2), (15, 31, 5), (8, 16, 0)])
def test_s8_mma_places_single_elements_by_the_layout(device, st, row, k, col):
    a = np.zeros((16, 32), np.int8)
    b = np.zeros((32, 8), np.int8)
    a[row, k], b[k, col] = -7, 11
    want = np.zeros((16, 8), np.int32)
    want[row, col] = -77
    np.testing.assert_array_equal(mma_s8(device, st, a, b, np.zeros((16, 8), np.int32)), want)


def test_s8_mma_random_product_wraps_like_the_hardware(device, st):
    rng = np.random.default_rng(32)
    a = rng.integers(-128, 128, (16, 32)).astype(np.int8)
    b = rng.integers(-128, 128, (32, 8)).astype(np.int8)
    a[0], b[:, 0] = -128, -128  # 32 * 2^14 added to a C near 2^31 wraps
    c = rng.integers(-2**31, 2**31, (16, 8)).astype(np.int32)
    c[0, 0] = 2**31 - 5
    want = ((c.astype(np.int64) + a.astype(np.int64) @ b.astype(np.int64)) % 2**32).astype(np.uint32).view(np.int32)
    np.testing.assert_array_equal(mma_s8(device, st, a, b, c), want)


def test_s8_mma_lanes_at_different_sites_fail(device, st, testing):
    z = device.alloc(32 * 4 * 4)
    with pytest.raises(RuntimeError, match="meet at mma.m16n8k32 at different sites"):
        st.mma_m16n8k32(z, z, z, split=True)


def test_ldmatrix_feeds_the_s8_mma(device, st):
    rng = np.random.default_rng(5)
    a = rng.integers(-128, 128, (16, 32)).astype(np.int8)
    b = rng.integers(-128, 128, (8, 32)).astype(np.int8)  # [n][k] rows, as the GEMM stores weights
    d = device.alloc(32 * 4 * 4)
    st.ldmatrix_mma_s8(device.upload(a), device.upload(b), d)
    np.testing.assert_array_equal(s32_from_lanes(device.download(d, (32, 4), np.int32)),
                                  a.astype(np.int32) @ b.T.astype(np.int32))
