"""Counts what one stretch of the launch flavour costs on the host side: graph launches, kernels
launched outside graphs (from the emulated device's launch log), kernels replayed inside graphs,
host synchronisations and host-to-device copies. Used by the tests and the decode benchmark."""

from __future__ import annotations

from contextlib import contextmanager
from dataclasses import dataclass

import _kestrune as ks


@dataclass
class Counts:
    graph_launches: int = 0
    eager_kernels: int = 0
    replayed_kernels: int = 0
    synchronisations: int = 0
    host_writes: int = 0


@contextmanager
def counting(device):
    """Counts the calls made on `device` (a kestrune_demo.device.Device) inside the block; kernel
    counts need the emulated build's launch log."""
    counts = Counts()
    wrapped = {"graph_launch": "graph_launches", "synchronize": "synchronisations", "_htod": "host_writes"}
    originals = {name: getattr(device, name) for name in wrapped}

    def counted(name):
        def call(*args, **kwargs):
            setattr(counts, wrapped[name], getattr(counts, wrapped[name]) + 1)
            return originals[name](*args, **kwargs)
        return call

    for name in wrapped:
        setattr(device, name, counted(name))
    log = getattr(ks, "_testing", None)
    if log is not None:
        log.clear_launch_log()
    try:
        yield counts
    finally:
        for name in wrapped:
            delattr(device, name)   # back to the class's methods
        if log is not None:
            origins = [r["origin"] for r in log.launch_log()]
            counts.eager_kernels = origins.count("direct")
            counts.replayed_kernels = origins.count("replayed")
