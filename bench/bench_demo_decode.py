"""The demo's cpu flavour: decode time per token on the packaged model, against a plain numpy
float32 forward pass of the same model (the float weights, a float KV cache, BLAS matrix-vector
products) written here as the yardstick.

Both run greedy decoding after the same prompt; the figure is the median over --steps tokens. The
int8 path's speed comes from the cpu GEMM (KESTRUNE_CPU_GEMM picks its variant, e.g. `scalar`;
KESTRUNE_CPU_THREADS its thread count). numpy uses its BLAS's threads (printed).

    python bench/bench_demo_decode.py [--steps N] [--prompt TEXT]

With --launch-counts (emulated build), it instead runs the launch flavour on the emulated device
and reports, per decode token of the whole model at batch 1 and 8, the graph launches, kernels
outside graphs, kernels replayed from graphs and host synchronisations, the KV cache bytes per
token, and a modelled A100 time: the weights, scales and cache rows read once at DRAM bandwidth
(bench/traffic_model.py) + 1.5 us per replayed kernel + 4 us per kernel launched outside a graph.
It writes bench/results/demo_decode.md (--before FILE adds the figures of an earlier demo, measured
by running this mode with that demo's package first on PYTHONPATH and --json FILE).
"""

import argparse
import json
import pathlib
import statistics
import time

import numpy as np

import _kestrune as ks
import traffic_model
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


REPLAYED_KERNEL_S, EAGER_LAUNCH_S = 1.5e-6, 4e-6
BATCH_PROMPTS = ["The capital of France is", "Hello", "Once upon a", "Water boils at", "1, 2, 3,", "Paris is",
                 "The sun", "Good morning, how"]


def weight_bytes(weights) -> int:
    """Bytes a decode step reads from its weights once: every int8 matrix with its scales, the
    norms, and one embedding row per sequence (counted by the caller)."""
    total = weights.output.q.nbytes + weights.output.scale.nbytes + weights.output_norm.nbytes
    for lw in weights.layers:
        for m in (lw.wqkv, lw.wo, lw.w_gate_up, lw.w_down):
            total += m.q.nbytes + m.scale.nbytes
        total += lw.attn_norm.nbytes + lw.ffn_norm.nbytes
    return total


def count_decode_token(model, weights, batch: int) -> dict:
    """One decode token of `batch` sequences after the warm-up and capture steps, counted."""
    from kestrune_demo.device import open_device
    from kestrune_demo.launch_count import counting
    from kestrune_demo.sampling import SAMPLERS, SamplerState, Settings
    from kestrune_demo import backend_launch

    device = open_device("emulated")
    prompts = [model.encode(p) for p in BATCH_PROMPTS[:batch]]
    capacity = max(len(p) for p in prompts) + 8
    greedy, settings = SAMPLERS["greedy"], Settings()
    try:
        batched = hasattr(backend_launch.LaunchBackend, "next_tokens")
        if batched:
            backend = backend_launch.LaunchBackend(weights, device, capacity, slots=batch)
            tokens = []
            for slot, ids in enumerate(prompts):
                backend.prefill(ids, slot=slot)
                tokens.append(backend.sample(greedy, settings, SamplerState(history=list(ids)), 0))
            active, states = np.ones(batch, bool), [SamplerState() for _ in range(batch)]

            def step(i):
                nonlocal tokens
                tokens = backend.next_tokens(tokens, active, greedy, settings, states, [i] * batch)
        else:   # one sequence at a time
            if batch != 1:
                return {}
            backend = backend_launch.LaunchBackend(weights, device, capacity)
            backend.prefill(prompts[0])
            state = SamplerState(history=list(prompts[0]))
            token = backend.sample(greedy, settings, state, 0)

            def step(i):
                nonlocal token
                backend.decode(token)
                token = backend.sample(greedy, settings, state, i)
        step(1)   # warm-up
        step(2)   # capture
        with counting(device) as counts:
            step(3)
        pools = sum(1 for _ in weights.layers) * 2
        kv_bytes = pools * weights.kv_heads * model.config.head_dim * 4
        context = capacity
        read = weight_bytes(weights) + batch * (model.config.dim * 4 + context * kv_bytes)
        floor = read / traffic_model.DRAM_BYTES_PER_S
        a100 = floor + counts.replayed_kernels * REPLAYED_KERNEL_S + counts.eager_kernels * EAGER_LAUNCH_S
        return dict(batch=batch, graph_launches=counts.graph_launches, eager_kernels=counts.eager_kernels,
                    replayed_kernels=counts.replayed_kernels, synchronisations=counts.synchronisations,
                    host_writes=counts.host_writes, kv_bytes_per_token=kv_bytes, context=context,
                    memory_floor_us=floor * 1e6, a100_us_per_step=a100 * 1e6,
                    a100_tokens_per_s=batch / a100)
    finally:
        device.close()


def launch_counts(args) -> None:
    model = model_file.load()
    weights = quantize_model(model)
    rows = [r for r in (count_decode_token(model, weights, b) for b in (1, 8)) if r]
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1))
    before = json.loads(pathlib.Path(args.before).read_text()) if args.before else []
    lines = [
        "# Demo decode step: launches, synchronisations and KV bytes per token",
        "",
        "Written by `bench/bench_demo_decode.py --launch-counts` on the emulated device's launch log, full model",
        f"({model.config.layers} layers, vocab {model.config.vocab}), greedy, float32 KV cache. One decode step of",
        "every sequence after the warm-up and capture steps. Modelled A100 time per step = weights, scales, the",
        "embedding rows and the cache rows read once at 1555 GB/s (bench/traffic_model.py) + 1.5 µs per kernel",
        "replayed from a graph + 4 µs per kernel launched outside one (host synchronisations and the small",
        "host-to-device copies are listed, not modelled).",
        "",
        "| demo | batch | graph launches | kernels outside graphs | kernels in graphs | host syncs | host writes "
        "| KV bytes / token | memory floor µs | A100 µs / step | A100 tokens/s |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, table in (("before", before), ("after", rows)):
        for r in table:
            lines.append(f"| {label} | {r['batch']} | {r['graph_launches']} | {r['eager_kernels']} | "
                         f"{r['replayed_kernels']} | {r['synchronisations']} | {r['host_writes']} | "
                         f"{r['kv_bytes_per_token']:,} | {r['memory_floor_us']:.1f} | {r['a100_us_per_step']:.1f} | "
                         f"{r['a100_tokens_per_s']:.0f} |")
    if before and not any(r["batch"] == 8 for r in before):
        lines += ["", "The earlier demo decodes one sequence at a time (no batch 8 row)."]
    text = "\n".join(lines) + "\n"
    print(text)
    if not args.json:
        (pathlib.Path(__file__).resolve().parent / "results" / "demo_decode.md").write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=16)
    parser.add_argument("--prompt", default="The capital of France is")
    parser.add_argument("--launch-counts", action="store_true")
    parser.add_argument("--before", help="JSON figures of an earlier demo (from --json)")
    parser.add_argument("--json", help="write the launch counts as JSON here instead of the results table")
    args = parser.parse_args()
    if args.launch_counts:
        launch_counts(args)
        return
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
