"""Helpers shared by the benchmark scripts: timing and the CUDA runtime on a real GPU."""

import math
import time


def best_time(fn, repeat, clock=time.perf_counter):
    """Fastest of `repeat` runs of fn(), in seconds."""
    best = math.inf
    for _ in range(repeat):
        start = clock()
        fn()
        best = min(best, clock() - start)
    return best


def cuda_ok(result):
    """Unwraps a cuda-bindings result tuple, raising on a CUDA error."""
    err, *rest = result if isinstance(result, tuple) else (result,)
    if int(err) != 0:
        raise RuntimeError(f"CUDA error {err}")
    return rest[0] if len(rest) == 1 else rest


def dram_peak(rt, peak_gbs=None):
    """The current device's DRAM bandwidth in bytes/s (double data rate), unless given in GB/s."""
    if peak_gbs:
        return peak_gbs * 1e9
    dev = cuda_ok(rt.cudaGetDevice())
    clock_khz = cuda_ok(rt.cudaDeviceGetAttribute(rt.cudaDeviceAttr.cudaDevAttrMemoryClockRate, dev))
    bus_bits = cuda_ok(rt.cudaDeviceGetAttribute(rt.cudaDeviceAttr.cudaDevAttrGlobalMemoryBusWidth, dev))
    return 2.0 * clock_khz * 1e3 * bus_bits / 8


def cuda_timer(rt, stream, repeat):
    """Returns timed(fn): seconds per call of fn() on `stream`, averaged over `repeat` calls after
    one untimed call (which may tune, warm up or allocate a workspace)."""
    start, stop = cuda_ok(rt.cudaEventCreate()), cuda_ok(rt.cudaEventCreate())

    def timed(fn):
        fn()
        cuda_ok(rt.cudaEventRecord(start, stream))
        for _ in range(repeat):
            fn()
        cuda_ok(rt.cudaEventRecord(stop, stream))
        cuda_ok(rt.cudaEventSynchronize(stop))
        return cuda_ok(rt.cudaEventElapsedTime(start, stop)) / 1e3 / repeat

    return timed


def blas_info():
    """numpy's BLAS as (name of its kernel, threads), from threadpoolctl when installed, else from
    the OpenBLAS that numpy's wheel bundles; None when neither answers."""
    try:
        from threadpoolctl import threadpool_info
        for pool in threadpool_info():
            if pool.get("user_api") == "blas":
                return pool.get("architecture") or pool.get("internal_api"), pool.get("num_threads")
    except ImportError:
        pass
    import ctypes
    import glob
    import os

    import numpy
    for path in glob.glob(os.path.join(os.path.dirname(numpy.__file__) + ".libs", "*openblas*.so*")):
        lib = ctypes.CDLL(path)
        for suffix in ("64_", ""):
            name = getattr(lib, f"scipy_openblas_get_corename{suffix}", None)
            threads = getattr(lib, f"scipy_openblas_get_num_threads{suffix}", None)
            if name is not None and threads is not None:
                name.restype, threads.restype = ctypes.c_char_p, ctypes.c_int
                return name().decode(), threads()
    return None
