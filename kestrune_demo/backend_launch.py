"""The generation loop's forward pass through the launch flavour: weights, activations and the
paged cache live in device buffers, every step is a `*_launch` call on one stream.

What is captured into CUDA graphs, and why not more: `quantize_launch` waits for its absmax and
the activation scale comes back to the host, where it becomes the `sa` argument of the next
`qgemm_perchannel_launch` (a kernel parameter, so a graph would replay the scale of the token it
was captured on); rope's `pos_offset` is a kernel parameter too; the samplers return the token to
the host. The work between those points that reads its per-token values from device memory
(KV append and paged decode attention read `lens` there; residual add, RMSNorm and SwiGLU have no
per-token values) is captured once per layer, after one uncaptured warm-up step, and replayed on
every later token: four graphs per layer. The filtered samplers (top-k, top-p, min-p and their
combination) read their seed and parameters from device memory and write the token there, so the
sampling step is one more captured graph; the loop synchronises only to read the token.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

import _kestrune as ks

from .backend_cpu import prompt_cache_view, row_groups
from .device import Device
from .sampling import Sampler, SamplerState, Settings
from .weights import QMatrix, QWeights

F32, I32, I64 = 4, 4, 8
FILTER_RECORD = np.dtype([("seed", "<u8"), ("top_k", "<i4"), ("top_p", "<f4"), ("min_p", "<f4"),
                          ("temperature", "<f4")])


@dataclass(frozen=True)
class DMatrix:
    """An int8 [n, k] matrix and its n float scales in device memory."""

    q: int
    scale: int
    n: int
    k: int

    def rows(self, start: int, stop: int) -> DMatrix:
        return DMatrix(self.q + start * self.k, self.scale + start * F32, stop - start, self.k)


@dataclass
class DLayer:
    attn_norm: int
    wq: DMatrix
    wk: DMatrix
    wv: DMatrix
    wo: DMatrix
    wo_heads: list[DMatrix]
    ffn_norm: int
    w_gate: DMatrix
    w_up: DMatrix
    w_down: DMatrix
    k_pool: int
    v_pool: int


class LaunchBackend:
    """The launch flavour on `device` with room for `capacity` positions (prompt included)."""

    def __init__(self, weights: QWeights, device: Device, capacity: int, page: int = 64, graphs: bool = True):
        self.w, self.cfg, self.dev = weights, weights.config, device
        self.name = "launch flavour" + (" with CUDA graphs" if graphs else "")
        self.use_graphs = graphs
        self.stream = device.stream()
        self.page = page
        self.width = -(-capacity // page)
        self.capacity = self.width * page
        cfg, hkv, hd, cap = self.cfg, weights.kv_heads, self.cfg.head_dim, self.capacity
        pool_bytes = self.width * hkv * page * hd * F32

        up = device.upload
        self.layers = [DLayer(up(lw.attn_norm), self._matrix(lw.wq), self._matrix(lw.wk), self._matrix(lw.wv),
                              self._matrix(lw.wo), [self._matrix(m) for m in lw.wo_heads], up(lw.ffn_norm),
                              self._matrix(lw.w_gate), self._matrix(lw.w_up), self._matrix(lw.w_down),
                              device.alloc(pool_bytes), device.alloc(pool_bytes))
                       for lw in weights.layers]
        self.output_norm = up(weights.output_norm)
        self.output = self._matrix(weights.output)

        # activations, sized for a prompt as long as the cache
        widest = max(cfg.dim, cfg.hidden, cfg.heads * hd)
        self.x = device.alloc(cap * cfg.dim * F32)
        self.h = device.alloc(cap * cfg.dim * F32)
        self.act_q = device.alloc(cap * widest)
        self.scale_word = device.alloc(F32)
        self.q = device.alloc(cap * cfg.heads * hd * F32)
        self.k = device.alloc(cap * hkv * hd * F32)
        self.v = device.alloc(cap * hkv * hd * F32)
        self.o = device.alloc(cap * cfg.heads * hd * F32)
        self.proj = device.alloc(cap * cfg.dim * F32)
        self.gate = device.alloc(cap * cfg.hidden * F32)
        self.up = device.alloc(cap * cfg.hidden * F32)
        self.act = device.alloc(cap * cfg.hidden * F32)
        self.logits = device.alloc(weights.output.n * F32)
        self.penalised = device.alloc(weights.output.n * F32)
        self.scratch_word = device.alloc(I64)
        # the filtered sampler's per-token record: seed, top-k, top-p, min-p, temperature
        self.filter_record = device.alloc(FILTER_RECORD.itemsize)
        self.filter_token = device.alloc(I32)
        self.history_device = device.alloc(cap * I64)
        self.history_uploaded = 0

        # paged cache: sequence entry 0 owns blocks 0..width-1; decode lengths live on the device
        self.table_host = np.arange(self.width, dtype=np.int32)[None, :]
        self.table = up(self.table_host)
        self.append_len = device.alloc(I32)   # lens for kv append: the new row's position
        self.attend_len = device.alloc(I32)   # lens for attention: rows valid after the append
        self.prompt_table = device.alloc(hkv * cap * self.width * I32)
        self.prompt_lens = device.alloc(hkv * cap * I32)

        self.pos = 0
        self.graphs: dict[tuple, object] = {}
        self.warm: set[tuple] = set()

    def _matrix(self, m: QMatrix) -> DMatrix:
        return DMatrix(self.dev.upload(m.q), self.dev.upload(m.scale), m.n, m.k)

    # -- building blocks ---------------------------------------------------------------------------
    def _quantize(self, src: int, count: int) -> float:
        """Activations at `src` to int8 in `act_q`; returns the per-tensor scale (read back)."""
        ks.quantize_launch(src, self.act_q, self.scale_word, count, self.stream)
        self.dev.synchronize(self.stream)
        return float(self.dev.read(self.scale_word, (1,), np.float32)[0])

    def _quantize_rows(self, src: int, rows: int, width: int) -> list[tuple[int, int, float]]:
        """Activation rows [rows, width] at `src` to int8 rows of `act_q`, one scale per row group."""
        groups = []
        for lo, hi in row_groups(rows):
            ks.quantize_launch(src + lo * width * F32, self.act_q + lo * width, self.scale_word, (hi - lo) * width,
                               self.stream)
            self.dev.synchronize(self.stream)
            groups.append((lo, hi, float(self.dev.read(self.scale_word, (1,), np.float32)[0])))
        return groups

    def _project(self, groups, w: DMatrix, y: int, a: int | None = None) -> None:
        """y [rows, w.n] = the grouped int8 rows at `a` (default act_q) times w."""
        a = self.act_q if a is None else a
        for lo, hi, sa in groups:
            self._qgemm(a + lo * w.k, sa, w, y + lo * w.n * F32, hi - lo)

    def _qgemm(self, a: int, sa: float, w: DMatrix, y: int, m: int) -> None:
        ks.qgemm_perchannel_launch(a, w.q, w.scale, y, m, w.n, w.k, sa, self.stream)

    def _rmsnorm(self, x: int, weight: int, out: int, rows: int) -> None:
        ks.rmsnorm_launch(x, weight, None, out, rows, self.cfg.dim, self.cfg.norm_eps, self.stream)

    def _rope(self, buf: int, heads: int, seq: int, pos: int) -> None:
        hd = self.cfg.head_dim
        for head in range(heads):
            at = buf + head * seq * hd * F32
            ks.rope_launch(False, at, at, seq, hd, self.cfg.rope_base, pos, self.stream)

    def _segment(self, key: tuple, record) -> None:
        """Runs record(): eagerly the first time (warm-up: workspaces, tuned shapes), then captured
        once into a graph that every later call replays."""
        if not self.use_graphs:
            record()
            return
        exec_ = self.graphs.get(key)
        if exec_ is None:
            if key not in self.warm:
                self.warm.add(key)
                record()
                return
            exec_ = self.graphs[key] = self.dev.capture(self.stream, record)
        self.dev.graph_launch(exec_, self.stream)

    def _ffn(self, layer: DLayer, rows: int) -> None:
        cfg = self.cfg
        self._rmsnorm(self.x, layer.ffn_norm, self.h, rows)
        groups = self._quantize_rows(self.h, rows, cfg.dim)
        self._project(groups, layer.w_gate, self.gate)
        self._project(groups, layer.w_up, self.up)
        ks.swiglu_launch(self.gate, self.up, self.act, rows * cfg.hidden, self.stream)
        self._project(self._quantize_rows(self.act, rows, cfg.hidden), layer.w_down, self.proj)
        ks.add_launch(self.x, self.proj, self.x, rows * cfg.dim, self.stream)

    # -- the prompt pass ---------------------------------------------------------------------------
    def layer_prompt(self, index: int, seq: int) -> None:
        cfg, layer, hkv, hd = self.cfg, self.layers[index], self.w.kv_heads, self.cfg.head_dim
        self._rmsnorm(self.x, layer.attn_norm, self.h, seq)
        groups = self._quantize_rows(self.h, seq, cfg.dim)
        block = seq * hd * F32
        for head in range(cfg.heads):
            rows = (head * hd, (head + 1) * hd)
            self._project(groups, layer.wq.rows(*rows), self.q + head * block)
            if head < hkv:
                self._project(groups, layer.wk.rows(*rows), self.k + head * block)
                self._project(groups, layer.wv.rows(*rows), self.v + head * block)
        self._rope(self.q, cfg.heads, seq, 0)
        self._rope(self.k, hkv, seq, 0)
        ks.kv_append_paged_launch(self.k, self.v, self.prompt_table, self.prompt_lens, layer.k_pool, layer.v_pool,
                                  hkv * seq, 1, hd, self.page, self.width, self.stream)
        ks.attention_prefill_launch(self.q, self.k, self.v, self.o, 1, cfg.heads, hkv, seq, hd, True, self.stream)
        for head, wo in enumerate(layer.wo_heads):
            self._project(self._quantize_rows(self.o + head * seq * hd * F32, seq, hd), wo, self.proj)
            ks.add_launch(self.x, self.proj, self.x, seq * cfg.dim, self.stream)
        self._ffn(layer, seq)

    def _check_room(self, n: int) -> None:
        if self.pos + n > self.capacity:
            raise ValueError(f"sequence longer than the cache ({self.capacity} tokens)")

    def prefill(self, ids: list[int], layers: int | None = None) -> np.ndarray | None:
        """Runs the prompt from position 0 and leaves the last position's logits on the device.
        With `layers`, stops after that many layers and returns the residual stream [seq, dim]."""
        self.pos = 0
        self.history_uploaded = 0
        seq = len(ids)
        self._check_room(seq)
        self.dev.write(self.x, self.w.embedding[np.asarray(ids)])
        table, lens = prompt_cache_view(self.table_host, self.w.kv_heads, seq)
        self.dev.write(self.prompt_table, table)
        self.dev.write(self.prompt_lens, lens)
        count = len(self.layers) if layers is None else layers
        for i in range(count):
            self.layer_prompt(i, seq)
        self.pos = seq
        hidden = None
        if layers is not None:
            self.dev.synchronize(self.stream)
            hidden = self.dev.read(self.x, (seq, self.cfg.dim))
        if count == len(self.layers):
            self._rmsnorm(self.x + (seq - 1) * self.cfg.dim * F32, self.output_norm, self.h, 1)
            self._final()
        return hidden

    def _final(self) -> None:
        sa = self._quantize(self.h, self.cfg.dim)
        self._qgemm(self.act_q, sa, self.output, self.logits, 1)

    # -- one decode step ---------------------------------------------------------------------------
    def decode(self, token: int) -> None:
        self._check_room(1)
        cfg, hkv, hd, pos = self.cfg, self.w.kv_heads, self.cfg.head_dim, self.pos
        self.dev.write(self.x, self.w.embedding[token])
        self.dev.write(self.append_len, np.array([pos], np.int32))
        self.dev.write(self.attend_len, np.array([pos + 1], np.int32))
        first = self.layers[0]
        self._segment(("embed_norm",), lambda: self._rmsnorm(self.x, first.attn_norm, self.h, 1))
        for i, layer in enumerate(self.layers):
            sa = self._quantize(self.h, cfg.dim)
            self._qgemm(self.act_q, sa, layer.wq, self.q, 1)
            self._qgemm(self.act_q, sa, layer.wk, self.k, 1)
            self._qgemm(self.act_q, sa, layer.wv, self.v, 1)
            self._rope(self.q, cfg.heads, 1, pos)
            self._rope(self.k, hkv, 1, pos)
            self._segment(("attend", i), lambda layer=layer: self._attend(layer))
            so = self._quantize(self.o, cfg.heads * hd)
            self._qgemm(self.act_q, so, layer.wo, self.proj, 1)
            self._segment(("attn_out", i), lambda layer=layer: (
                ks.add_launch(self.x, self.proj, self.x, cfg.dim, self.stream),
                self._rmsnorm(self.x, layer.ffn_norm, self.h, 1)))
            sa = self._quantize(self.h, cfg.dim)
            self._qgemm(self.act_q, sa, layer.w_gate, self.gate, 1)
            self._qgemm(self.act_q, sa, layer.w_up, self.up, 1)
            self._segment(("ffn_act", i), lambda: ks.swiglu_launch(self.gate, self.up, self.act, cfg.hidden,
                                                                   self.stream))
            sa = self._quantize(self.act, cfg.hidden)
            self._qgemm(self.act_q, sa, layer.w_down, self.proj, 1)
            norm = self.layers[i + 1].attn_norm if i + 1 < len(self.layers) else self.output_norm
            self._segment(("ffn_out", i), lambda norm=norm: (
                ks.add_launch(self.x, self.proj, self.x, cfg.dim, self.stream),
                self._rmsnorm(self.x, norm, self.h, 1)))
        self.pos += 1
        self._final()

    def _attend(self, layer: DLayer) -> None:
        cfg, hkv, hd = self.cfg, self.w.kv_heads, self.cfg.head_dim
        ks.kv_append_paged_launch(self.k, self.v, self.table, self.append_len, layer.k_pool, layer.v_pool, 1, hkv, hd,
                                  self.page, self.width, self.stream)
        ks.attention_decode_paged_launch(self.q, layer.k_pool, layer.v_pool, self.table, self.attend_len, self.o, 1,
                                         cfg.heads, hkv, self.page, self.width, hd, self.stream)

    # -- the next token ----------------------------------------------------------------------------
    def read_int32(self, ptr: int) -> int:
        self.dev.synchronize(self.stream)
        return int(self.dev.read(ptr, (1,), np.int32)[0])

    def read_logits(self) -> np.ndarray:
        self.dev.synchronize(self.stream)
        return self.dev.read(self.logits, (self.w.output.n,))

    def sample_filtered(self, logits: int, n: int, seed: int, top_k: int, top_p: float, min_p: float,
                        temperature: float) -> int:
        """The filtered sampler on the row at `logits`, captured as the sampling step's graph."""
        record = np.array([(seed, top_k, top_p, min_p, temperature)], FILTER_RECORD)
        self.dev.write(self.filter_record, record)
        at = {name: self.filter_record + FILTER_RECORD.fields[name][1] for name in FILTER_RECORD.names}
        self._segment(("sample_filtered", logits, n), lambda: ks.sample_filtered_launch(
            logits, 1, n, at["seed"], self.filter_token, self.stream, top_k=at["top_k"], top_p=at["top_p"],
            min_p=at["min_p"], temperature=at["temperature"], token_bits=32))
        return self.read_int32(self.filter_token)

    def sample(self, sampler: Sampler, settings: Settings, state: SamplerState, step: int) -> int:
        history = state.history
        if len(history) > self.history_uploaded:
            new = np.asarray(history[self.history_uploaded:], np.int64)
            self.dev.write(self.history_device + self.history_uploaded * I64, new)
            self.history_uploaded = len(history)
        logits = self.logits
        if settings.repetition_penalty != 1.0:
            m = min(len(history), max(settings.penalty_window, 0))
            ids = self.history_device + (len(history) - m) * I64
            ks.logit_penalties_launch(self.logits, ids, self.penalised, self.w.output.n, m,
                                      settings.repetition_penalty, 0.0, 0.0, self.stream)
            logits = self.penalised
        return int(sampler.launch(logits, self.w.output.n, settings, settings.step_seed(step), self, state))
