"""The raw device runtime calls behind the launch flavours' device adapters: the emulated device
of the emulated build (`_kestrune._testing`) and a real GPU through cuda-bindings, one method per
call with one signature. The test fixtures and the demo's device both drive these."""

import numpy as np

import _kestrune as ks


class EmulatedRuntime:
    """The host-emulated device of the emulated build."""

    def __init__(self):
        self.t = ks._testing

    def malloc(self, nbytes):
        return self.t.malloc(nbytes)

    def free(self, ptr):
        self.t.free(ptr)

    def htod(self, ptr, array):
        self.t.memcpy_htod(ptr, array)

    def dtoh(self, ptr, nbytes):
        return self.t.memcpy_dtoh(ptr, nbytes)

    def memset(self, ptr, value, nbytes):
        self.t.memset(ptr, value, nbytes)

    def stream_create(self):
        return self.t.stream_create()

    def stream_destroy(self, s):
        self.t.stream_destroy(s)

    def stream_synchronize(self, s):
        self.t.stream_synchronize(s)

    def begin_capture(self, s):
        self.t.begin_capture(s)

    def end_capture(self, s):
        return self.t.end_capture(s)

    def instantiate(self, graph):
        return self.t.graph_instantiate(graph)

    def graph_launch(self, exec_, s):
        self.t.graph_launch(exec_, s)

    def graph_destroy(self, graph):
        self.t.graph_destroy(graph)

    def graph_exec_destroy(self, exec_):
        self.t.graph_exec_destroy(exec_)


class CudaRuntime:
    """The same calls on a real GPU through cuda-bindings' runtime module."""

    def __init__(self):
        from cuda.bindings import runtime as rt

        self.rt = rt

    def _ok(self, result):
        err, *rest = result if isinstance(result, tuple) else (result,)
        if int(err) != 0:
            raise RuntimeError(f"CUDA error {err}")
        return rest[0] if len(rest) == 1 else rest

    def malloc(self, nbytes):
        return int(self._ok(self.rt.cudaMalloc(nbytes)))

    def free(self, ptr):
        self._ok(self.rt.cudaFree(ptr))

    def htod(self, ptr, array):
        a = np.ascontiguousarray(array)
        self._ok(self.rt.cudaMemcpy(ptr, a.ctypes.data, a.nbytes,
                                    self.rt.cudaMemcpyKind.cudaMemcpyHostToDevice))

    def dtoh(self, ptr, nbytes):
        out = np.empty(nbytes, dtype=np.uint8)
        self._ok(self.rt.cudaMemcpy(out.ctypes.data, ptr, nbytes,
                                    self.rt.cudaMemcpyKind.cudaMemcpyDeviceToHost))
        return out.tobytes()

    def memset(self, ptr, value, nbytes):
        self._ok(self.rt.cudaMemset(ptr, value, nbytes))

    def stream_create(self):
        return int(self._ok(self.rt.cudaStreamCreate()))

    def stream_destroy(self, s):
        self._ok(self.rt.cudaStreamDestroy(s))

    def stream_synchronize(self, s):
        self._ok(self.rt.cudaStreamSynchronize(s))

    def begin_capture(self, s):
        self._ok(self.rt.cudaStreamBeginCapture(
            s, self.rt.cudaStreamCaptureMode.cudaStreamCaptureModeThreadLocal))

    def end_capture(self, s):
        return self._ok(self.rt.cudaStreamEndCapture(s))

    def instantiate(self, graph):
        return self._ok(self.rt.cudaGraphInstantiate(graph, 0))

    def graph_launch(self, exec_, s):
        self._ok(self.rt.cudaGraphLaunch(exec_, s))

    def graph_destroy(self, graph):
        self._ok(self.rt.cudaGraphDestroy(graph))

    def graph_exec_destroy(self, exec_):
        self._ok(self.rt.cudaGraphExecDestroy(exec_))
