"""Backend fixtures: one device API for the emulated build and for a real GPU.

On the emulated build the fixture drives `_kestrune._testing`; on a CUDA build with a GPU it
drives the CUDA runtime through cuda-bindings. Launch-flavour tests use only this API, so the
same test runs on both.
"""

import json
import os

import numpy as np
import pytest

import _kestrune as ks
from kestrune._device_runtime import CudaRuntime as _CudaRuntime
from kestrune._device_runtime import EmulatedRuntime as _EmulatedRuntime

EMULATED = hasattr(ks, "_testing")
HAS_DEVICE = ks.cuda_available()


class Device:
    """Device buffers, streams and graph capture for launch-flavour tests.

    Everything allocated through it is released when the test ends.
    """

    def __init__(self, runtime):
        self.rt = runtime
        self.emulated = EMULATED
        self._buffers = []
        self._streams = []
        self._graphs = []
        self._execs = []

    # memory
    def alloc(self, nbytes, offset=0):
        """A fresh buffer of nbytes (+offset); returns its address advanced by `offset` bytes."""
        ptr = self.rt.malloc(max(1, nbytes + offset))
        self._buffers.append(ptr)
        return ptr + offset

    def upload(self, array, offset=0):
        """Copies `array` into a new buffer; `offset` shifts the address to test alignment."""
        a = np.ascontiguousarray(array)
        ptr = self.alloc(a.nbytes, offset)
        if a.nbytes:
            self.rt.htod(ptr, a)
        return ptr

    def write(self, ptr, array):
        a = np.ascontiguousarray(array)
        if a.nbytes:
            self.rt.htod(ptr, a)

    def download(self, ptr, shape, dtype=np.float32):
        dtype = np.dtype(dtype)
        count = int(np.prod(shape, dtype=np.int64))
        if count == 0:
            return np.empty(shape, dtype)
        raw = self.rt.dtoh(ptr, count * dtype.itemsize)
        return np.frombuffer(raw, dtype=dtype).reshape(shape).copy()

    def memset(self, ptr, value, nbytes):
        self.rt.memset(ptr, value, nbytes)

    # streams and graphs
    def stream(self):
        s = self.rt.stream_create()
        self._streams.append(s)
        return s

    def synchronize(self, stream=0):
        self.rt.stream_synchronize(stream)

    def begin_capture(self, stream):
        self.rt.begin_capture(stream)

    def end_capture(self, stream):
        g = self.rt.end_capture(stream)
        self._graphs.append(g)
        return g

    def instantiate(self, graph):
        e = self.rt.instantiate(graph)
        self._execs.append(e)
        return e

    def launch_graph(self, exec_, stream):
        self.rt.graph_launch(exec_, stream)

    def capture(self, stream, fn):
        """Records fn() on `stream` and returns the instantiated graph."""
        self.begin_capture(stream)
        try:
            fn()
        finally:
            graph = self.end_capture(stream)
        return self.instantiate(graph)

    def close(self):
        for e in self._execs:
            self.rt.graph_exec_destroy(e)
        for g in self._graphs:
            self.rt.graph_destroy(g)
        for s in self._streams:
            self.rt.stream_destroy(s)
        for p in self._buffers:
            self.rt.free(p)


DEVICE_FIXTURES = {"device", "launch_log", "testing", "staged"}


def pytest_collection_modifyitems(config, items):
    # Tests that touch a device carry the `device` marker, so a run can select them (the
    # sanitizer pass) or leave them out (the CUDA build on a machine without a GPU).
    for item in items:
        if DEVICE_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.device)


def pytest_sessionfinish(session, exitstatus):
    # The block sizes every kernel was launched with, for the kernel resource report's occupancy.
    path = os.environ.get("KESTRUNE_LAUNCH_GEOMETRY")
    if path and EMULATED:
        with open(path, "w") as f:
            json.dump(ks._testing.launch_geometries(), f, indent=1)


@pytest.fixture
def staged():
    """For staged-flavour tests: skips when no device can be used."""
    if not HAS_DEVICE:
        pytest.skip("no CUDA device")


@pytest.fixture
def device():
    if not HAS_DEVICE:
        pytest.skip("no CUDA device")
    d = Device(_EmulatedRuntime() if EMULATED else _CudaRuntime())
    yield d
    d.close()


class LaunchLog:
    """The emulator's record of kernel launches (name, grid, block, shared bytes, stream)."""

    def __init__(self):
        ks._testing.clear_launch_log()

    def clear(self):
        ks._testing.clear_launch_log()

    def records(self):
        return ks._testing.launch_log()

    def names(self):
        return [r["name"] for r in self.records()]


@pytest.fixture
def launch_log():
    if not EMULATED:
        pytest.skip("the launch log exists on the emulated device only")
    return LaunchLog()


@pytest.fixture
def testing():
    if not EMULATED:
        pytest.skip("emulated build only")
    return ks._testing
