"""kestrune demo: the elementwise operations through the cpu, staged and launch flavours, then a
toy generation loop (norm, KV-cache append, decode attention, softmax, nucleus selection).

Runs on whatever device exists: a real GPU, the emulated device of the emulated build, or none
(then only the cpu flavour runs).
"""

import time

import numpy as np

import _kestrune as ks


class DeviceMemory:
    """Just enough device memory handling for the launch flavour."""

    def __init__(self):
        if hasattr(ks, "_testing"):
            t = ks._testing
            self.kind = "emulated device"
            self.malloc, self.free = t.malloc, t.free
            self.htod = lambda ptr, a: t.memcpy_htod(ptr, a)
            self.dtoh = lambda ptr, n: t.memcpy_dtoh(ptr, n)
            self.sync = t.stream_synchronize
        else:
            from cuda.bindings import runtime as rt

            self.kind = "CUDA GPU"
            kind = rt.cudaMemcpyKind
            self.malloc = lambda n: int(rt.cudaMalloc(n)[1])
            self.free = lambda p: rt.cudaFree(p)
            self.htod = lambda p, a: rt.cudaMemcpy(p, a.ctypes.data, a.nbytes, kind.cudaMemcpyHostToDevice)

            def dtoh(p, n):
                out = np.empty(n, np.uint8)
                rt.cudaMemcpy(out.ctypes.data, p, n, kind.cudaMemcpyDeviceToHost)
                return out.tobytes()

            self.dtoh = dtoh
            self.sync = lambda s: rt.cudaStreamSynchronize(s)

    def upload(self, a):
        ptr = self.malloc(a.nbytes)
        self.htod(ptr, np.ascontiguousarray(a))
        return ptr

    def download(self, ptr, like):
        return np.frombuffer(self.dtoh(ptr, like.nbytes), like.dtype).reshape(like.shape)


UNARY = ["silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid"]
BINARY = ["add", "mul", "swiglu"]


def max_err(a, b):
    return float(np.max(np.abs(a.astype(np.float64) - b))) if a.size else 0.0


def main():
    rng = np.random.default_rng(0)
    n = 1 << 16
    x = rng.standard_normal(n, dtype=np.float32) * 3
    y = rng.standard_normal(n, dtype=np.float32)
    device = ks.cuda_available()
    mem = DeviceMemory() if device else None
    print(f"kestrune demo: {n} elements; device: {mem.kind if device else 'none (cpu flavour only)'}")
    print(f"{'operation':<12}{'cpu ms':>9}{'staged max|err|':>18}{'launch max|err|':>18}")

    def report(name, cpu_fn, staged_fn, launch_fn, inputs):
        t0 = time.perf_counter()
        ref = cpu_fn(*inputs)
        cpu_ms = (time.perf_counter() - t0) * 1e3
        staged = launch = "-"
        if device:
            staged = f"{max_err(staged_fn(*inputs), ref):.2e}"
            ptrs = [mem.upload(a) for a in inputs]
            out = mem.malloc(ref.nbytes)
            launch_fn(*ptrs, out, n)
            mem.sync(0)
            launch = f"{max_err(mem.download(out, ref), ref):.2e}"
            for p in ptrs + [out]:
                mem.free(p)
        print(f"{name:<12}{cpu_ms:>9.2f}{staged:>18}{launch:>18}")

    for op in UNARY:
        report(op, getattr(ks, op + "_cpu"), getattr(ks, op),
               lambda i, o, n, op=op: getattr(ks, op + "_launch")(i, o, n), [x])
    for op in BINARY:
        report(op, getattr(ks, op + "_cpu"), getattr(ks, op),
               lambda a, b, o, n, op=op: getattr(ks, op + "_launch")(a, b, o, n), [x, y])
    report("temperature", lambda a: ks.temperature_cpu(a, 0.7), lambda a: ks.temperature(a, 0.7),
           lambda i, o, n: ks.temperature_launch(i, o, n, 0.7), [x])
    report("axpy", lambda a: ks.axpy_cpu(a, 2.0, 0.5), lambda a: ks.axpy(a, 2.0, 0.5),
           lambda i, o, n: ks.axpy_launch(i, o, n, 2.0, 0.5), [x])


class ToyModel:
    """A random one-layer decoder: just enough weights to drive the generation hot path."""

    VOCAB, HIDDEN, HQ, HKV, DIM, ROWS = 512, 64, 4, 2, 16, 64

    def __init__(self, seed=0):
        rng = np.random.default_rng(seed)
        h = self.HIDDEN
        self.embed = rng.standard_normal((self.VOCAB, h)).astype(np.float32)
        self.norm_weight = (1 + 0.1 * rng.standard_normal(h)).astype(np.float32)
        self.wq, self.wk, self.wv = (
            (rng.standard_normal((h, heads * self.DIM)) / np.sqrt(h)).astype(np.float32)
            for heads in (self.HQ, self.HKV, self.HKV))
        self.wo = (rng.standard_normal((self.HQ * self.DIM, h)) / 8).astype(np.float32)
        self.unembed = (rng.standard_normal((h, self.VOCAB)) * 2).astype(np.float32)


def generate(model, flavour, prompt_token, steps):
    """Greedy-in-nucleus decoding: the most likely token of the top-p (0.9) set, one per step.

    flavour "" runs the staged (device) functions, "_cpu" the host references.
    """
    def op(name):
        return getattr(ks, name + flavour)

    m = model
    k_cache = np.zeros((1, m.HKV, m.ROWS, m.DIM), np.float32)
    v_cache = np.zeros_like(k_cache)
    token, tokens = prompt_token, []
    for step in range(steps):
        x = m.embed[token][None, :]
        h = op("rmsnorm")(x, m.norm_weight)
        q = (h @ m.wq).reshape(1, m.HQ, m.DIM)
        k = (h @ m.wk).reshape(1, m.HKV, m.DIM)
        v = (h @ m.wv).reshape(1, m.HKV, m.DIM)
        lens = np.array([step], np.int32)
        op("kv_append")(k, v, lens, k_cache, v_cache, 1, m.HKV, m.DIM, m.ROWS)
        attended = op("attention_decode")(q, k_cache, v_cache, lens + 1, 1, m.HQ, m.HKV, m.ROWS, m.DIM)
        h = op("add")(x, attended.reshape(1, -1) @ m.wo)
        probs = op("softmax")(op("rmsnorm")(h, m.norm_weight) @ m.unembed)
        _, nucleus = op("topp")(probs[0], 0.9)
        token = int(nucleus[0])
        tokens.append(token)
    return tokens


if __name__ == "__main__":
    main()
    model = ToyModel()
    print("\ntoy generation loop (rmsnorm, kv_append, attention_decode, softmax, topp), 12 steps:")
    reference = generate(model, "_cpu", prompt_token=7, steps=12)
    print(f"  cpu flavour:    {reference}")
    if ks.cuda_available():
        staged = generate(model, "", prompt_token=7, steps=12)
        print(f"  staged flavour: {staged}  ({'same tokens' if staged == reference else 'tokens differ'})")
