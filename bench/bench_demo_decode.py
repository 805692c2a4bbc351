"""The demo's cpu flavour: decode time per token on the packaged model, against a plain numpy
float32 forward pass of the same model (the float weights, a float KV cache, BLAS matrix-vector
products) written here as the yardstick.

Both run greedy decoding after the same prompt; the figure is the median over --steps tokens. The
int8 path's speed comes from the cpu GEMM (KESTRUNE_CPU_GEMM picks its variant, e.g. `scalar`;
KESTRUNE_CPU_THREADS its thread count). numpy uses its BLAS's threads (printed).

    python bench/bench_demo_decode.py [--steps N] [--prompt TEXT]
"""

import argparse
import statistics
import time

import numpy as np

import _kestrune as ks
from bench_common import blas_info
from kestrune_demo import model as model_file
from kestrune_demo.backend_cpu import CpuBackend
from kestrune_demo.weights import quantize_model

f32 = np.float32


class NumpyDecoder:
    """One token at a time through the float32 model: rmsnorm, rotary q/k (adjacent pairs),
    grouped-query attention over a growing cache, SwiGLU feed-forward, tied output projection."""

    def __init__(self, model, capacity):
        self.cfg, self.w = model.config, model.weights
        c = self.cfg
        self.k = np.zeros((c.layers, c.kv_heads, capacity, c.head_dim), f32)
        self.v = np.zeros_like(self.k)
        half = c.head_dim // 2
        freq = c.rope_base ** (-2.0 * np.arange(half) / c.head_dim)
        angles = np.arange(capacity)[:, None] * freq[None, :]
        self.cos, self.sin = np.cos(angles).astype(f32), np.sin(angles).astype(f32)
        self.pos = 0

    def _norm(self, x, weight):
        return x / np.sqrt(np.mean(x * x) + f32(self.cfg.norm_eps)) * weight

    @staticmethod
    def _project(h, w):
        # A [1, k] row times w.T: the BLAS product a user writes (and, with this BLAS, far faster
        # than the matrix-vector form w @ h).
        return (h[None, :] @ w.T)[0]

    def _rope(self, x):  # x [heads, hd]
        c, s = self.cos[self.pos], self.sin[self.pos]
        x0, x1 = x[:, 0::2], x[:, 1::2]
        out = np.empty_like(x)
        out[:, 0::2], out[:, 1::2] = x0 * c - x1 * s, x1 * c + x0 * s
        return out

    def step(self, token):
        c, pos = self.cfg, self.pos
        hd, group = c.head_dim, c.heads // c.kv_heads
        x = self.w.embedding[token].copy()
        for i, lw in enumerate(self.w.layers):
            h = self._norm(x, lw.attn_norm)
            q = self._rope((self._project(h, lw.wq)).reshape(c.heads, hd))
            self.k[i, :, pos] = self._rope((self._project(h, lw.wk)).reshape(c.kv_heads, hd))
            self.v[i, :, pos] = (self._project(h, lw.wv)).reshape(c.kv_heads, hd)
            keys, values = self.k[i, :, :pos + 1], self.v[i, :, :pos + 1]
            scores = np.einsum("kgd,ktd->kgt", q.reshape(c.kv_heads, group, hd), keys) / f32(np.sqrt(hd))
            p = np.exp(scores - scores.max(-1, keepdims=True))
            p /= p.sum(-1, keepdims=True)
            o = np.einsum("kgt,ktd->kgd", p, values).reshape(-1)
            x = x + self._project(o, lw.wo)
            h = self._norm(x, lw.ffn_norm)
            g = self._project(h, lw.w_gate)
            x = x + self._project((g / (np.exp(-g) + 1)) * self._project(h, lw.w_up), lw.w_down)
        self.pos += 1
        return self._project(self._norm(x, self.w.output_norm), self.w.output)


def time_steps(step, first, steps):
    token, times, logits = first, [], None
    for _ in range(steps):
        t0 = time.perf_counter()
        logits = step(token)
        times.append(time.perf_counter() - t0)
        token = int(np.argmax(logits))
    return statistics.median(times), logits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=16)
    parser.add_argument("--prompt", default="The capital of France is")
    args = parser.parse_args()
    model = model_file.load()
    ids = model.encode(args.prompt)
    capacity = len(ids) + args.steps + 1

    backend = CpuBackend(quantize_model(model), capacity)
    backend.prefill(ids)
    first = int(np.argmax(backend.logits))

    def int8_step(token):
        backend.decode(token)
        return backend.logits

    ref = NumpyDecoder(model, capacity)
    for t in ids:
        ref_logits = ref.step(t)
    t_int8, _ = time_steps(int8_step, first, args.steps)
    t_np, _ = time_steps(ref.step, int(np.argmax(ref_logits)), args.steps)

    gemm = ks._testing.qgemm_cpu_isa() if hasattr(ks, "_testing") else "best"
    print(f"model: {model.config.layers} layers, dim {model.config.dim}, vocab {model.config.vocab}; "
          f"prompt {len(ids)} tokens, {args.steps} decode steps (median)")
    print(f"numpy BLAS: {blas_info()}; cpu GEMM variant: {gemm}")
    print(f"{'cpu flavour (int8)':>22}: {t_int8 * 1e3:8.2f} ms/token")
    print(f"{'numpy float32':>22}: {t_np * 1e3:8.2f} ms/token   ratio numpy/int8 {t_np / t_int8:5.2f}")
    print(f"first generated token, int8 / float: {first} / {int(np.argmax(ref_logits))}")


if __name__ == "__main__":
    main()
