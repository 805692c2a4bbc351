"""The emulated device itself, through small kernels written for the purpose
(`_kestrune._testing.selftest`): barriers, warp collectives, atomics, shared memory, fault
reports, the sanitizer build, events, capture and the runtime's last-error rules."""

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _kestrune as ks

f32 = np.float32
FULL = 0xFFFFFFFF
KIB = 1024
NOT_CALLED = 0xDEADBEEF  # what warp_op records for lanes outside the mask

# CUDA error codes the emulator reports.
INVALID_VALUE, INVALID_CONFIGURATION, ASSERT, LAUNCH_FAILURE = 1, 9, 710, 719
GLOBAL, THREAD_LOCAL, RELAXED = 0, 1, 2  # capture modes

SELFTEST_SRC = Path(__file__).resolve().parents[1] / "src" / "emulator" / "selftest"


def site(tag):
    """'file.cu:line' of the selftest source line tagged `// site: <tag>`."""
    for path in sorted(SELFTEST_SRC.glob("*.cu")):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if line.rstrip().endswith(f"// site: {tag}"):
                return f"{path.name}:{number}"
    raise LookupError(tag)


def expand_sites(text):
    return re.sub(r"@(\w+)", lambda m: site(m.group(1)), text)


def lanes(lo, hi):
    return "{" + ",".join(str(lane) for lane in range(lo, hi)) + "}"


# ---- references --------------------------------------------------------------------------------

def warp_inputs(blocks, threads, seed=0):
    """Per warp, by its index modulo 4: small values with zeros and repeats, all nonzero, all
    equal, and full-range int32 (where signed and unsigned order differ)."""
    rng = np.random.default_rng(seed)
    x = np.empty(blocks * threads, np.int32)
    for b in range(blocks):
        for first in range(0, threads, 32):
            count = min(32, threads - first)
            kind = (first // 32) % 4
            if kind == 0:
                v = rng.integers(-3, 4, count)
            elif kind == 1:
                v = rng.integers(1, 6, count)
            elif kind == 2:
                v = np.full(count, 7)
            else:
                v = rng.integers(-2**31, 2**31, count)
            x[b * threads + first: b * threads + first + count] = v
    return x


def warp_lane_result(op, v, m, lane, arg, width):
    """(value, predicate) of one lane's collective; v holds the warp's int values by lane."""
    members = [k for k in range(32) if m >> k & 1]

    def read(src):
        assert m >> src & 1, f"the case reads lane {src}, outside mask {m:#x}"
        return int(v[src])

    seg = lane & ~(width - 1)
    u = [int(v[k]) & FULL for k in members]
    s = [int(v[k]) for k in members]
    if op in ("shfl", "shfl64"):
        got = read(seg + (arg & (width - 1)))
        return (got, ~got) if op == "shfl64" else (got, -1)
    if op == "shfl_up":
        return (read(lane - arg) if lane - seg >= arg else int(v[lane])), -1
    if op == "shfl_down":
        return (read(lane + arg) if lane - seg + arg < width else int(v[lane])), -1
    if op == "shfl_xor":
        src = lane ^ arg
        return (read(src) if src < seg + width else int(v[lane])), -1  # later segments: own value
    if op == "syncwarp":
        return read(lane ^ arg), -1
    if op == "ballot":
        return sum(1 << k for k in members if v[k] != 0), -1
    if op == "any":
        return 0, int(any(v[k] != 0 for k in members))
    if op == "all":
        return 0, int(all(v[k] != 0 for k in members))
    if op == "match_any":
        return sum(1 << k for k in members if v[k] == v[lane]), -1
    if op == "match_all":
        equal = len(set(s)) == 1
        return (m if equal else 0), int(equal)
    reduce = {
        "reduce_add": sum(s), "reduce_min": min(s), "reduce_max": max(s),
        "reduce_min_u": min(u), "reduce_max_u": max(u),
        "reduce_and": np.bitwise_and.reduce(u), "reduce_or": np.bitwise_or.reduce(u),
        "reduce_xor": np.bitwise_xor.reduce(u),
    }
    return int(reduce[op]), -1


def warp_reference(op, x, threads, mask, arg, width):
    out = np.full(x.size, NOT_CALLED, np.uint32)
    pred = np.full(x.size, -1, np.int32)
    for start in range(0, x.size, threads):
        for first in range(0, threads, 32):
            count = min(32, threads - first)
            m = mask & ((1 << count) - 1)
            v = x[start + first: start + first + count]
            for lane in range(count):
                if m >> lane & 1:
                    r, p = warp_lane_result(op, v, m, lane, arg, width)
                    out[start + first + lane] = r & FULL
                    pred[start + first + lane] = p
    return out, pred


def index_reference(grid, block):
    """(blocks, threads, 12): threadIdx, blockIdx, blockDim, gridDim; x varies fastest."""
    tz, ty, tx = np.indices(block[::-1]).reshape(3, -1)
    bz, by, bx = np.indices(grid[::-1]).reshape(3, -1)
    ref = np.empty((bx.size, tx.size, 12), np.uint32)
    ref[..., 0:3] = np.stack([tx, ty, tz], axis=1)[None]
    ref[..., 3:6] = np.stack([bx, by, bz], axis=1)[:, None]
    ref[..., 6:9] = block
    ref[..., 9:12] = grid
    return ref


# ---- fixtures and helpers -----------------------------------------------------------------------

@pytest.fixture
def st(testing):
    return testing.selftest


def assert_device_works(device, st, testing):
    """Nothing left pending, and a good kernel runs correctly."""
    assert testing.get_last_error() == (0, "no error")
    testing.device_synchronize()
    x = device.upload(np.arange(300, dtype=f32))
    st.add_one(x, 300)
    np.testing.assert_array_equal(device.download(x, 300), np.arange(300, dtype=f32) + 1)


def full3(dims):
    return tuple(dims) + (1,) * (3 - len(dims))


# ---- barriers and the index variables -----------------------------------------------------------

SHAPES = [  # (grid, block)
    ((1, 1, 1), (256, 1, 1)),
    ((2, 1, 1), (1024, 1, 1)),
    ((3, 2, 2), (8, 4, 2)),
    ((2, 3, 1), (32, 32, 1)),
    ((1, 1, 2), (4, 4, 64)),
    ((5, 1, 1), (100, 1, 1)),
    ((4, 1, 1), (1, 1, 1)),
    ((2, 2, 2), (7, 5, 3)),
]


@pytest.mark.parametrize("grid, block", SHAPES)
def test_index_variables(device, st, grid, block):
    ref = index_reference(grid, block)
    out = device.alloc(ref.nbytes)
    st.index_map(out, grid, block)
    np.testing.assert_array_equal(device.download(out, ref.shape, np.uint32), ref)


@pytest.mark.parametrize("grid, block", SHAPES)
def test_block_reduction_and_scan_across_barriers(device, st, grid, block):
    blocks, threads = int(np.prod(grid)), int(np.prod(block))
    x = np.random.default_rng(threads).integers(-50, 51, (blocks, threads)).astype(np.int32)
    src, scan, sums = device.upload(x), device.alloc(x.nbytes), device.alloc(4 * blocks)
    st.block_scan(src, scan, sums, grid, block)
    np.testing.assert_array_equal(device.download(scan, x.shape, np.int32), np.cumsum(x, axis=1))
    np.testing.assert_array_equal(device.download(sums, blocks, np.int32), x.sum(axis=1))


VOTE_PATTERNS = {
    "none": lambda n, rng: np.zeros(n),
    "all": lambda n, rng: rng.choice([-3, 1, 9], n),
    "last only": lambda n, rng: np.eye(1, n, n - 1)[0] * 5,
    "random": lambda n, rng: rng.integers(0, 2, n) * rng.integers(-2, 3, n),
}


@pytest.mark.parametrize("block", [(100,), (1024,), (8, 8, 4)])
@pytest.mark.parametrize("pattern", VOTE_PATTERNS)
def test_voting_barriers(device, st, block, pattern):
    n = int(np.prod(block))
    pred = VOTE_PATTERNS[pattern](n, np.random.default_rng(n)).astype(np.int32)
    out = device.alloc(12 * n)
    st.barrier_vote(device.upload(pred), out, block)
    expected = [np.count_nonzero(pred), int(pred.all()), int(pred.any())]
    np.testing.assert_array_equal(device.download(out, (n, 3), np.int32), np.tile(expected, (n, 1)))


# ---- warp collectives ---------------------------------------------------------------------------

WARP_CASES = [  # op, threads per block, mask, arg, width
    ("shfl", 64, FULL, 5, 32),
    ("shfl", 64, FULL, 19, 8),              # source lane taken modulo the width
    ("shfl", 100, FULL, 0, 32),             # broadcast; the last warp has 4 lanes
    ("shfl", 64, 0xF0F0F0F0, 6, 8),
    ("shfl_up", 64, FULL, 1, 32),
    ("shfl_up", 96, FULL, 3, 8),
    ("shfl_up", 100, FULL, 5, 32),
    ("shfl_up", 64, 0xFFFF0000, 2, 16),
    ("shfl_down", 64, FULL, 1, 32),
    ("shfl_down", 96, FULL, 4, 16),
    ("shfl_down", 100, FULL, 2, 4),
    ("shfl_down", 64, 0x0000FF00, 2, 8),
    ("shfl_xor", 64, FULL, 1, 32),
    ("shfl_xor", 64, FULL, 16, 16),         # the lower half would read a later segment
    ("shfl_xor", 96, FULL, 5, 8),
    ("shfl_xor", 100, FULL, 2, 4),
    ("shfl_xor", 64, 0x00FF00FF, 3, 8),
    ("shfl64", 64, FULL, 9, 32),
    ("shfl64", 100, FULL, 2, 4),
    ("ballot", 100, FULL, 0, 32),
    ("ballot", 128, 0x5555AAAA, 0, 32),
    ("any", 128, FULL, 0, 32),
    ("any", 100, 0x0000000F, 0, 32),
    ("all", 128, FULL, 0, 32),
    ("all", 100, 0xFFFF0000, 0, 32),
    ("match_any", 100, FULL, 0, 32),
    ("match_any", 128, 0xFFFF00FF, 0, 32),
    ("match_all", 128, FULL, 0, 32),
    ("match_all", 100, 0x000000FF, 0, 32),
    ("syncwarp", 64, FULL, 5, 32),
    ("syncwarp", 100, 0xFFFF0000, 3, 32),
] + [(op, threads, mask, 0, 32)
     for op in ("reduce_add", "reduce_min", "reduce_max", "reduce_min_u", "reduce_max_u",
                "reduce_and", "reduce_or", "reduce_xor")
     for threads, mask in ((100, FULL), (128, 0x0F0F0F0F))]


@pytest.mark.parametrize("op, threads, mask, arg, width", WARP_CASES)
def test_warp_collective(device, st, op, threads, mask, arg, width):
    blocks = 2
    x = warp_inputs(blocks, threads)
    out, pred = device.alloc(x.nbytes), device.alloc(x.nbytes)
    st.warp_op(op, device.upload(x), out, pred, blocks, threads, mask, arg, width)
    ref_out, ref_pred = warp_reference(op, x, threads, mask, arg, width)
    np.testing.assert_array_equal(device.download(out, x.size, np.uint32), ref_out)
    np.testing.assert_array_equal(device.download(pred, x.size, np.int32), ref_pred)


@pytest.mark.parametrize("blocks, threads, n", [(4, 256, 1000), (1, 1024, 1024), (3, 32, 90)])
def test_warp_and_block_sums(device, st, blocks, threads, n):
    # Small integers: every summation order gives the exact result.
    x = np.random.default_rng(n).integers(-8, 9, n).astype(f32)
    padded = np.zeros(blocks * threads, f32)
    padded[:n] = x
    warp_sums, block_sums = device.alloc(padded.nbytes), device.alloc(4 * blocks)
    st.warp_sum(device.upload(x), n, warp_sums, block_sums, blocks, threads)
    per_warp = padded.reshape(-1, 32).sum(axis=1)
    np.testing.assert_array_equal(device.download(warp_sums, padded.size), np.repeat(per_warp, 32))
    np.testing.assert_array_equal(device.download(block_sums, blocks), padded.reshape(blocks, -1).sum(axis=1))


# ---- atomics ------------------------------------------------------------------------------------

def test_atomics_from_many_blocks(device, st):
    n = 16000  # 63 blocks of 256, the last one partial
    x = np.random.default_rng(3).integers(-50000, 50001, n).astype(np.int32)
    x[[17, 9000]] = [np.iinfo(np.int32).min, np.iinfo(np.int32).max]
    x[[18, 9001]] = [0, -1]  # unsigned extremes
    i32, u32 = np.iinfo(np.int32), np.iinfo(np.uint32)
    ints = device.upload(np.array([0, i32.min, i32.max, 0, -1, 0, 0], np.int32))
    uints = device.upload(np.array([0, u32.max, 0, u32.max, 0], np.uint32))
    ulls = device.upload(np.zeros(1, np.uint64))
    floats = device.upload(np.array([0, -np.inf], f32))
    tickets = device.alloc(4 * n)
    st.atomics(device.upload(x), n, ints, uints, ulls, floats, tickets)

    got_i = device.download(ints, 7, np.int32)
    total = int(x.astype(np.int64).sum())
    wrap = lambda v: (v + 2**31) % 2**32 - 2**31  # noqa: E731
    assert got_i[0] == wrap(total) and got_i[6] == wrap(-total)
    assert (got_i[1], got_i[2]) == (x.max(), x.min())
    assert got_i[3] == n
    assert 0 <= got_i[4] < n and got_i[5] == 1  # exactly one compare-and-swap claimed the slot
    u = x.view(np.uint32)
    np.testing.assert_array_equal(
        device.download(uints, 5, np.uint32),
        [u.max(), u.min(), np.bitwise_xor.reduce(u), np.bitwise_and.reduce(u), n % 100])
    assert int(device.download(ulls, 1, np.uint64)[0]) == sum(int(v) << 20 for v in u) % 2**64
    np.testing.assert_array_equal(device.download(floats, 2),
                                  [((x & 63) * 0.5).sum(), f32(x.max()) * f32(0.25)])
    # Every increment returned a distinct old value.
    np.testing.assert_array_equal(np.sort(device.download(tickets, n, np.int32)), np.arange(n))


@pytest.mark.parametrize("blocks", [1, 37])
@pytest.mark.parametrize("replay", [False, True])
def test_last_block_ticket_sum(device, st, blocks, replay):
    n = 50000
    x = device.alloc(4 * n)
    partials, total = device.alloc(8 * blocks), device.alloc(8)
    ticket = device.upload(np.zeros(1, np.uint32))
    launch = lambda stream=0: st.last_block_sum(x, n, partials, ticket, total, blocks, stream)  # noqa: E731
    if replay:
        stream = device.stream()
        graph = device.capture(stream, lambda: launch(stream))
        launch = lambda: (device.launch_graph(graph, stream), device.synchronize(stream))  # noqa: E731
    for seed in (1, 2):  # the second launch only works if the first reset the ticket
        values = np.random.default_rng(seed).integers(-1000, 1000, n).astype(np.int32)
        device.write(x, values)
        launch()
        assert device.download(total, 1, np.int64)[0] == values.sum()
        assert device.download(ticket, 1, np.uint32)[0] == 0


# ---- shared memory: bitonic sorts ---------------------------------------------------------------

@pytest.mark.parametrize("threads", [1024, 512, 96])
def test_bitonic_sort_static_shared(device, st, threads):
    keys = np.random.default_rng(threads).standard_normal((3, 1024)).astype(f32)
    keys[1, ::5] = 0.5  # repeats
    ptr = device.upload(keys)
    st.sort_static(ptr, 3, threads)
    np.testing.assert_array_equal(device.download(ptr, keys.shape), np.sort(keys, axis=1))


DYNAMIC_SHARED = [
    # the kernel's dynamic shared memory limit (None: the default), keys, bytes requested, launches
    (None, 1024, None, True),
    (None, 8192, 48 * KIB, True),           # exactly the default limit
    (None, 16384, None, False),             # 64 KiB without raising the limit
    (99 * KIB, 16384, None, True),
    (64 * KIB, 8192, 64 * KIB + 16, False),  # just above a raised limit
    (99 * KIB, 1024, 100 * KIB, False),     # above the device's opt-in maximum
]


@pytest.mark.parametrize("limit, n, nbytes, launches", DYNAMIC_SHARED)
def test_bitonic_sort_dynamic_shared(device, st, testing, limit, n, nbytes, launches):
    st.set_sort_dynamic_limit(limit or 48 * KIB)
    keys = np.random.default_rng(n).standard_normal(n).astype(f32)
    ptr = device.upload(keys)
    if launches:
        st.sort_dynamic(ptr, n, nbytes)
        np.testing.assert_array_equal(device.download(ptr, n), np.sort(keys))
    else:
        requested = nbytes or 4 * n
        with pytest.raises(RuntimeError) as info:
            st.sort_dynamic(ptr, n, nbytes)
        message = str(info.value)
        assert message.startswith("bitonic_sort_dynamic kernel launch: invalid argument (kernel "
                                  "bitonic_sort_dynamic_kernel")
        assert (f"{requested} bytes of dynamic shared memory exceed the kernel's limit of "
                f"{limit or 48 * KIB}") in message
        np.testing.assert_array_equal(device.download(ptr, n), keys)  # nothing ran
        assert_device_works(device, st, testing)


def test_dynamic_shared_limit_cannot_exceed_opt_in_maximum(st, testing):
    with pytest.raises(RuntimeError, match="cudaFuncSetAttribute: invalid argument"):
        st.set_sort_dynamic_limit(99 * KIB + 1)
    assert testing.get_last_error() == (0, "no error")


# ---- fault reports ------------------------------------------------------------------------------

UNSPECIFIED = "unspecified launch failure"


def named_fault(name, fragments, text=UNSPECIFIED, block="(0,0,0)"):
    """A kernel of selftest.fault; its launch label and kernel name follow from `name`."""
    return pytest.param(lambda st, device: st.fault(name), name, text, block, fragments, id=name)


def bad_shuffle(case_id, mask, arg, width, fragment):
    """warp_op's __shfl_sync with arguments no correct kernel passes."""
    def launch(st, device):
        buf = device.alloc(4 * 32)
        st.warp_op("shfl", buf, buf, buf, 1, 32, mask, arg, width)
    return pytest.param(launch, "warp_op", UNSPECIFIED, "(0,0,0)", [fragment], id=case_id)


FAULTS = [  # launch, label, error text, faulting block, report fragments (@tag: the tagged source line)
    named_fault("early_exit_barrier", ["__syncthreads at @early_exit_barrier reached by 32 of 64 threads; "
                                       "32 threads exited without reaching it"]),
    named_fault("split_barrier", ["thread (32,0,0) reached __syncthreads at @split_barrier_b while 32 threads "
                                  "wait at the one at @split_barrier_a"]),
    named_fault("exited_lane_shuffle", [
        f"warp 0 waits at __shfl_sync at @exited_lane_shuffle (mask 0xffffffff) for lanes {lanes(16, 32)}, "
        f"of which {lanes(16, 32)} exited: the mask names absent lanes"]),
    named_fault("foreign_mask_shuffle", ["thread (0,0,0) (lane 0) calls __shfl_sync at @foreign_mask_shuffle "
                                         "with mask 0xfffffffe that does not include it"]),
    bad_shuffle("shuffle_reads_outside_mask", 0x0000FFFF, 20, 32,
                "lane 0 reads lane 20 in __shfl_sync at @shfl, which is not in mask 0xffff"),
    bad_shuffle("shuffle_width", FULL, 0, 12, "__shfl_sync at @shfl: width 12 is not a power of two up to 32"),
    named_fault("partial_warp_ballot", [f"__ballot_sync at @partial_warp_ballot: mask 0xffffffff names lanes "
                                        f"{lanes(8, 32)} absent from warp 1 of this block"]),
    named_fault("mixed_collectives", ["lanes of warp 0 with mask 0xffffffff meet at different collectives: "
                                      "__shfl_sync at @mixed_shfl and __ballot_sync at @mixed_ballot"]),
    named_fault("barrier_syncwarp_deadlock", [
        "deadlock: 16 threads wait at __syncthreads at @deadlock_barrier; ",
        f"warp 0 waits at __syncwarp at @deadlock_syncwarp (mask 0xffffffff) for lanes {lanes(0, 16)}"]),
    named_fault("trap", ["thread (5,0,0) executed __trap() at @trap"], block="(7,0,0)"),
    named_fault("device_assert",
                ["thread (48,0,0): device assertion `threadIdx.x < 48` failed at @device_assert"],
                text="device-side assert triggered"),
]


@pytest.mark.parametrize("launch, label, text, block, fragments", FAULTS)
def test_fault_report(device, st, testing, launch, label, text, block, fragments):
    with pytest.raises(RuntimeError) as info:
        launch(st, device)
    message = str(info.value)
    assert message.startswith(f"{label} kernel launch: {text} (kernel {label}_kernel block {block}: ")
    for fragment in fragments:
        assert expand_sites(fragment) in message
    assert_device_works(device, st, testing)


def test_every_fault_kernel_is_covered(st):
    assert set(st.fault_names()) == {case.id for case in FAULTS if case.values[1] != "warp_op"}


@pytest.mark.parametrize("block", [(1025,), (32, 33), (1, 1, 65), (0,)])
def test_block_beyond_device_limits_is_invalid_configuration(device, st, testing, launch_log, block):
    buf = device.upload(np.zeros(64, np.int32))
    with pytest.raises(RuntimeError) as info:
        st.fill(buf, 64, 7, block=block)
    message = str(info.value)
    assert message.startswith("fill kernel launch: invalid configuration argument (kernel fill_kernel")
    assert site("fill_launch") in message
    assert "block ({},{},{}) exceeds the device limits".format(*full3(block)) in message
    assert launch_log.records() == []
    np.testing.assert_array_equal(device.download(buf, 64, np.int32), 0)
    assert_device_works(device, st, testing)


def test_fault_in_graph_replay_surfaces_at_next_synchronisation(device, st, testing, launch_log):
    stream = device.stream()
    graph = device.capture(stream, lambda: st.fault("trap", stream))  # recorded, not run
    assert testing.get_last_error() == (0, "no error")
    device.launch_graph(graph, stream)
    report = f"kernel trap_kernel block (7,0,0): thread (5,0,0) executed __trap() at {site('trap')}"
    with pytest.raises(RuntimeError) as info:
        device.synchronize(stream)
    assert str(info.value) == f"cudaStreamSynchronize: unspecified launch failure ({report})"
    assert [r["origin"] for r in launch_log.records()] == ["captured", "replayed"]
    assert_device_works(device, st, testing)  # reported once, then gone


# ---- the sanitizer build ------------------------------------------------------------------------

SANITIZED = hasattr(ks, "_testing") and ks._testing.sanitized
needs_sanitizer = pytest.mark.skipif(not SANITIZED, reason="needs the AddressSanitizer build")


def run_isolated(code):
    """Runs `code` in a fresh interpreter (same environment): a sanitizer report may abort it."""
    prelude = "import _kestrune as ks\nt = ks._testing\ns = t.selftest\n"
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                          timeout=600)


@needs_sanitizer
def test_sanitizer_reports_store_past_device_buffer(testing):
    result = run_isolated("x = t.malloc(40)\ns.store_past_end(x, 10)\nprint('survived')")
    assert result.returncode != 0 and "survived" not in result.stdout
    assert "AddressSanitizer: heap-buffer-overflow" in result.stderr
    assert "store_past_end_kernel" in result.stderr


@needs_sanitizer
@pytest.mark.parametrize("index, reported", [(63, False), (64, True)])
def test_sanitizer_reports_static_shared_index_out_of_bounds(testing, index, reported):
    code = ("import numpy as np\nout = t.malloc(4)\n"
            f"s.shared_index(out, {index})\nprint(np.frombuffer(t.memcpy_dtoh(out, 4), np.int32)[0])")
    result = run_isolated(code)
    assert result.returncode == 0, result.stderr
    report = f"{site('shared_index')}:"
    if reported:
        assert report in result.stderr
        assert "runtime error: index 64 out of bounds for type 'int [64]'" in result.stderr
    else:
        assert "runtime error" not in result.stderr
        assert result.stdout.split() == ["63"]


# ---- events and capture -------------------------------------------------------------------------

@pytest.mark.parametrize("captured", [False, True])
def test_events_measure_real_time(device, st, testing, captured):
    stream = device.stream()
    start, end = testing.event_create(), testing.event_create()
    ticks = 3_000_000  # clock64 counts nanoseconds on the emulator

    def work():
        testing.event_record(start, stream)
        st.spin(ticks, stream)
        testing.event_record(end, stream)

    try:
        if captured:
            graph = device.capture(stream, work)
            with pytest.raises(RuntimeError, match="cudaEventElapsedTime"):
                testing.event_elapsed_ms(start, end)  # recorded by the replay, not the capture
            device.launch_graph(graph, stream)
        else:
            work()
        device.synchronize(stream)
        assert testing.event_elapsed_ms(start, end) >= ticks / 1e6 * 0.999
    finally:
        testing.event_destroy(start)
        testing.event_destroy(end)


def test_capture_defers_work_and_replays_current_contents(device, st, testing, launch_log):
    n = 1000
    stream = device.stream()
    x = device.upload(np.arange(n, dtype=f32))
    testing.reset_counters()
    testing.begin_capture(stream)
    st.add_one(x, n, stream)
    assert testing.is_capturing(stream)
    graph = device.end_capture(stream)
    assert not testing.is_capturing(stream)
    np.testing.assert_array_equal(device.download(x, n), np.arange(n))  # nothing ran
    exec_ = device.instantiate(graph)
    for base in (np.arange(n, dtype=f32), np.full(n, -4, f32)):  # new input between replays
        device.write(x, base)
        device.launch_graph(exec_, stream)
        device.synchronize(stream)
        np.testing.assert_array_equal(device.download(x, n), base + 1)
    records = [(r["name"], r["origin"], r["stream"], r["grid"], r["block"], r["site"].rsplit("/", 1)[-1])
               for r in launch_log.records()]
    launch = ((4, 1, 1), (256, 1, 1), site("add_one_launch"))
    assert records == [("add_one_kernel", origin, stream, *launch) for origin in ("captured", "replayed", "replayed")]
    counters = testing.counters()
    assert (counters["captures"], counters["graph_instantiations"], counters["graph_launches"]) == (1, 1, 2)


CAPTURE_CALLS = [
    # call made during the capture, capture mode, capturing stream non-blocking, refusal text
    ("malloc", GLOBAL, False, "not permitted when stream is capturing"),
    ("malloc", THREAD_LOCAL, True, "not permitted when stream is capturing"),
    ("malloc", RELAXED, False, None),
    ("memcpy_htod", THREAD_LOCAL, True, "not permitted when stream is capturing"),
    ("memcpy_htod", RELAXED, False, "legacy stream depend on a capturing blocking stream"),
    ("memcpy_htod", RELAXED, True, None),
    ("memset", THREAD_LOCAL, False, "not permitted when stream is capturing"),
    ("device_synchronize", THREAD_LOCAL, True, "not permitted when stream is capturing"),
    ("legacy_launch", THREAD_LOCAL, False, "legacy stream depend on a capturing blocking stream"),
    ("legacy_launch", THREAD_LOCAL, True, None),
]


@pytest.mark.parametrize("call, mode, non_blocking, refusal", CAPTURE_CALLS)
def test_unsafe_calls_during_capture(device, st, testing, call, mode, non_blocking, refusal):
    n = 64
    x = device.upload(np.zeros(n, f32))
    allocations = []
    calls = {
        "malloc": lambda: allocations.append(testing.malloc(256)),
        "memcpy_htod": lambda: testing.memcpy_htod(x, np.full(n, 5, f32)),
        "memset": lambda: testing.memset(x, 0, 4 * n),
        "device_synchronize": testing.device_synchronize,
        "legacy_launch": lambda: st.add_one(x, n, 0),
    }
    stream = testing.stream_create(non_blocking)
    try:
        testing.begin_capture(stream, mode)
        st.add_one(x, n, stream)
        if refusal:
            with pytest.raises(RuntimeError, match=refusal):
                calls[call]()
            assert not testing.is_capturing(stream)  # the capture is invalidated ...
            with pytest.raises(RuntimeError, match="cudaStreamEndCapture: operation failed due to a "
                                                   "previous error during capture"):
                testing.end_capture(stream)  # ... and ending it reports so
        else:
            calls[call]()
            testing.graph_destroy(testing.end_capture(stream))
        assert testing.get_last_error() == (0, "no error")

        # The stream captures normally again.
        testing.begin_capture(stream, mode)
        st.add_one(x, n, stream)
        graph = testing.end_capture(stream)
        exec_ = testing.graph_instantiate(graph)
        testing.graph_launch(exec_, stream)
        testing.stream_synchronize(stream)
        testing.graph_exec_destroy(exec_)
        testing.graph_destroy(graph)
    finally:
        testing.stream_destroy(stream)
        for p in allocations:
            testing.free(p)
    expected = np.zeros(n, f32)
    if not refusal and call == "memcpy_htod":
        expected[:] = 5
    if not refusal and call == "legacy_launch":
        expected += 1  # ran at once on the legacy stream
    np.testing.assert_array_equal(device.download(x, n), expected + 1)


# ---- the last error -----------------------------------------------------------------------------

LAST_ERRORS = [
    # launch left unchecked, code, error text, detail
    (lambda st, x: st.fill(x, 64, 1, block=2048, check=False), INVALID_CONFIGURATION,
     "invalid configuration argument", "kernel fill_kernel"),
    (lambda st, x: st.fault("device_assert", check=False), ASSERT, "device-side assert triggered",
     "kernel device_assert_kernel"),
    (lambda st, x: st.fault("trap", check=False), LAUNCH_FAILURE, "unspecified launch failure",
     "kernel trap_kernel"),
]


@pytest.mark.parametrize("launch, code, text, detail", LAST_ERRORS, ids=["configuration", "assert", "trap"])
def test_last_error_is_reported_once(device, st, testing, launch, code, text, detail):
    x = device.alloc(4 * 64)
    assert testing.get_last_error() == (0, "no error")
    launch(st, x)
    assert testing.peek_last_error() == code
    assert testing.peek_last_error() == code  # peeking leaves it
    got_code, got_text = testing.get_last_error()
    assert got_code == code and got_text.startswith(f"{text} ({detail}")
    assert testing.get_last_error() == (0, "no error")
    assert testing.peek_last_error() == 0
    assert_device_works(device, st, testing)  # includes a synchronisation that no longer reports it
