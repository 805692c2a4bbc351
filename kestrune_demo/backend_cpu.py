"""The generation loop's forward pass through the cpu flavour: every step is a `*_cpu` call on
numpy arrays, in exactly the order and layout of the launch flavour (head-major prompt pass,
paged cache), so that the two agree token for token."""

from __future__ import annotations

import numpy as np

import _kestrune as ks

from .sampling import Sampler, SamplerState, Settings
from .weights import QMatrix, QWeights


def qgemm(a: np.ndarray, sa: float, w: QMatrix, m: int) -> np.ndarray:
    """[m, w.n] = sa * w.scale[j] * (a . w.q[j]) with a the int8 [m, w.k] activations."""
    return ks.qgemm_perchannel_cpu(a, w.q, w.scale, m, w.n, w.k, sa)


def head_major(x: np.ndarray, heads: int) -> np.ndarray:
    """[seq, heads * hd] to a contiguous [heads, seq, hd]."""
    seq = x.shape[0]
    return np.ascontiguousarray(x.reshape(seq, heads, -1).transpose(1, 0, 2))


def row_groups(seq: int) -> list[tuple[int, int]]:
    """Row ranges of a prompt that get their own activation scale. The first position is an
    attention sink whose activations are orders of magnitude larger than the others'; sharing one
    per-tensor scale with it would leave the other rows a few int8 levels."""
    return [(0, 1), (1, seq)] if seq > 1 else [(0, seq)]


def prompt_cache_view(table: np.ndarray, kv_heads: int, seq: int, pos0: int = 0):
    """Block table and lengths that append a head-major [kv_heads, seq, hd] block in one call:
    the pool [blocks, kv_heads, page, hd] seen as [blocks * kv_heads, 1, page, hd], one 1-head
    entry per (head, position) whose block j is table[j] * kv_heads + head."""
    width = table.shape[-1]
    heads = np.arange(kv_heads, dtype=np.int64)[:, None, None]
    t = (table.reshape(1, 1, width).astype(np.int64) * kv_heads + heads)
    t = np.broadcast_to(t, (kv_heads, seq, width)).reshape(kv_heads * seq, width)
    lens = np.tile(np.arange(pos0, pos0 + seq, dtype=np.int32), kv_heads)
    return np.ascontiguousarray(t, dtype=np.int32), lens


class CpuBackend:
    """The cpu flavour. `start` opens a sequence; `prefill` and `decode` leave the logits of the
    last position in `self.logits`; `sample` turns them into the next token."""

    name = "cpu flavour"

    def __init__(self, weights: QWeights, capacity: int, page: int = 64):
        self.w, self.cfg = weights, weights.config
        self.page = page
        self.width = -(-capacity // page)
        self.capacity = self.width * page
        self.table = np.arange(self.width, dtype=np.int32)[None, :]
        shape = (self.width, weights.kv_heads, page, self.cfg.head_dim)
        self.pools = [(np.zeros(shape, np.float32), np.zeros(shape, np.float32)) for _ in weights.layers]
        self.pos = 0
        self.logits: np.ndarray | None = None

    def start(self) -> None:
        self.pos = 0

    # -- one decoder layer over the prompt (x [seq, dim], positions 0..seq-1) ----------------------
    def _rope(self, q: np.ndarray, k: np.ndarray, positions: np.ndarray):
        """Every head of token-major q [tokens, heads, hd] and k [tokens, kv heads, hd] in one call."""
        return ks.rope_positions_cpu(False, q, k, positions, self.cfg.rope_base)

    @staticmethod
    def _quantize(a: np.ndarray) -> list[tuple[int, int, np.ndarray, float]]:
        """Activation rows [seq, k] to int8, one per-tensor scale per row group."""
        return [(lo, hi, *ks.quantize_int8_cpu(a[lo:hi])) for lo, hi in row_groups(a.shape[0])]

    @staticmethod
    def _project(groups, w: QMatrix) -> np.ndarray:
        out = np.empty((groups[-1][1], w.n), np.float32)
        for lo, hi, aq, sa in groups:
            out[lo:hi] = qgemm(aq, sa, w, hi - lo)
        return out

    @staticmethod
    def _split(qkv: np.ndarray, lw) -> list[np.ndarray]:
        """[rows, nq + 2 nkv] from the stacked projection to contiguous q, k, v."""
        bounds = np.cumsum([0, lw.wq.n, lw.wk.n, lw.wv.n])
        return [np.ascontiguousarray(qkv[:, lo:hi]) for lo, hi in zip(bounds[:-1], bounds[1:])]

    def layer_prompt(self, index: int, x: np.ndarray) -> np.ndarray:
        cfg, lw, hkv = self.cfg, self.w.layers[index], self.w.kv_heads
        seq, hd = x.shape[0], cfg.head_dim
        hq = self._quantize(ks.rmsnorm_cpu(x, lw.attn_norm, None, cfg.norm_eps))
        # One product for q, k and v (each output channel is its own dot product and scale, so
        # splitting by matrix or head changes nothing), then the head-major layout [heads, seq, hd].
        q, k, v = (head_major(part, heads) for part, heads in
                   zip(self._split(self._project(hq, lw.wqkv), lw), (cfg.heads, hkv, hkv)))
        # Rotary embedding of every head in one call, token-major (row s of each head at position s).
        q, k = (np.ascontiguousarray(a.transpose(1, 0, 2)) for a in
                self._rope(np.ascontiguousarray(q.transpose(1, 0, 2)), np.ascontiguousarray(k.transpose(1, 0, 2)),
                           np.arange(seq, dtype=np.int64)))
        k_pool, v_pool = self.pools[index]
        table, lens = prompt_cache_view(self.table, hkv, seq)
        blocks = self.width * hkv
        ks.kv_append_paged_cpu(k, v, table, lens, k_pool.reshape(blocks, 1, self.page, hd),
                               v_pool.reshape(blocks, 1, self.page, hd), hkv * seq, 1, hd, self.page, self.width,
                               blocks)
        o = ks.attention_prefill_cpu(q, k, v, 1, cfg.heads, hkv, seq, hd, True)[0]
        for head, wo in enumerate(lw.wo_heads):
            x = ks.add_cpu(x, self._project(self._quantize(o[head]), wo))
        return self._ffn(lw, x)

    def _ffn(self, lw, x: np.ndarray) -> np.ndarray:
        hq = self._quantize(ks.rmsnorm_cpu(x, lw.ffn_norm, None, self.cfg.norm_eps))
        gate_up = self._project(hq, lw.w_gate_up)
        hidden = lw.w_gate.n
        act = ks.swiglu_cpu(np.ascontiguousarray(gate_up[:, :hidden]), np.ascontiguousarray(gate_up[:, hidden:]))
        return ks.add_cpu(x, self._project(self._quantize(act), lw.w_down))

    # -- one decoder layer for one new token at position self.pos ---------------------------------
    def layer_token(self, index: int, x: np.ndarray) -> np.ndarray:
        cfg, lw, hkv = self.cfg, self.w.layers[index], self.w.kv_heads
        hd, pos = cfg.head_dim, self.pos
        h = ks.rmsnorm_cpu(x, lw.attn_norm, None, cfg.norm_eps)
        hq, sa = ks.quantize_int8_cpu(h)
        q, k, v = self._split(qgemm(hq, sa, lw.wqkv, 1), lw)
        q, k = self._rope(q.reshape(1, cfg.heads, hd), k.reshape(1, hkv, hd), np.array([pos], np.int64))
        q, k, v = q.reshape(cfg.heads, hd), k.reshape(hkv, hd), v.reshape(hkv, hd)
        k_pool, v_pool = self.pools[index]
        ks.kv_append_paged_cpu(k, v, self.table, np.array([pos], np.int32), k_pool, v_pool, 1, hkv, hd, self.page,
                               self.width, self.width)
        o = ks.attention_decode_paged_cpu(q, k_pool, v_pool, self.table, np.array([pos + 1], np.int32), 1,
                                          cfg.heads, hkv, self.page, self.width, self.width, hd)
        oq, so = ks.quantize_int8_cpu(o)
        x = ks.add_cpu(x, qgemm(oq, so, lw.wo, 1))
        return self._ffn(lw, x)

    def _logits(self, last: np.ndarray) -> np.ndarray:
        h = ks.rmsnorm_cpu(last, self.w.output_norm, None, self.cfg.norm_eps)
        return self._project(self._quantize(h), self.w.output)[0]

    def _check_room(self, n: int) -> None:
        if self.pos + n > self.capacity:
            raise ValueError(f"sequence longer than the cache ({self.capacity} tokens)")

    def prefill(self, ids: list[int], layers: int | None = None) -> np.ndarray:
        """Runs the prompt (from position 0); returns the residual stream [seq, dim] after
        `layers` layers (all by default) and, after all of them, sets the last logits."""
        self.start()
        self._check_room(len(ids))
        x = self.w.embedding[np.asarray(ids)]
        count = len(self.w.layers) if layers is None else layers
        for i in range(count):
            x = self.layer_prompt(i, x)
        self.pos = len(ids)
        if count == len(self.w.layers):
            self.logits = self._logits(x[-1:])
        return x

    def decode(self, token: int) -> None:
        self._check_room(1)
        x = self.w.embedding[token][None, :]
        for i in range(len(self.w.layers)):
            x = self.layer_token(i, x)
        self.pos += 1
        self.logits = self._logits(x)

    def read_logits(self) -> np.ndarray:
        return self.logits

    def sample(self, sampler: Sampler, settings: Settings, state: SamplerState, step: int) -> int:
        logits = self.logits
        if settings.repetition_penalty != 1.0:
            window = state.history[-settings.penalty_window:] if settings.penalty_window > 0 else []
            logits = ks.logit_penalties_cpu(logits, window, settings.repetition_penalty, 0.0, 0.0)
        return int(sampler.cpu(logits, settings, settings.step_seed(step), state))
