"""The model's weights requantised once to int8 with one scale per output channel (row), laid out
for the generation loop: whole projections for single-token decode, per-head row blocks and
column blocks for the head-major prompt pass."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .model import Config, Model


@dataclass(frozen=True)
class QMatrix:
    """int8 [n, k] with one float32 scale per row: w[j, :] ~ q[j, :] * scale[j]."""

    q: np.ndarray
    scale: np.ndarray

    @property
    def n(self) -> int:
        return self.q.shape[0]

    @property
    def k(self) -> int:
        return self.q.shape[1]

    def rows(self, start: int, stop: int) -> QMatrix:
        """Output channels start..stop-1 (a view: contiguous rows of a row-major matrix)."""
        return QMatrix(self.q[start:stop], self.scale[start:stop])

    def dequantized(self) -> np.ndarray:
        return self.q.astype(np.float32) * self.scale[:, None]


def quantize_rows(w: np.ndarray) -> QMatrix:
    """Symmetric absmax quantisation of every row, with the library's per-tensor rule applied per
    row: scale = absmax / 127 (1 for an all-zero row), q = clamp(rint(x * (1/scale)), -127, 127)."""
    w = np.ascontiguousarray(w, dtype=np.float32)
    absmax = np.max(np.abs(w), axis=1)
    scale = np.where(absmax > 0, absmax / np.float32(127), np.float32(1)).astype(np.float32)
    inv = (np.float32(1) / scale).astype(np.float32)
    q = np.clip(np.rint(w * inv[:, None]), -127, 127).astype(np.int8)
    return QMatrix(np.ascontiguousarray(q), scale)


def column_blocks(w: np.ndarray, scale: np.ndarray, width: int) -> list[QMatrix]:
    """The output projection split into per-head [n, width] column blocks that keep the scales of
    the whole rows, so that the sum over heads of sa * scale[j] * acc_h is the full product."""
    blocks = w.reshape(w.shape[0], -1, width)
    return [QMatrix(np.ascontiguousarray(blocks[:, h, :]), scale) for h in range(blocks.shape[1])]


def stacked(*parts: QMatrix) -> tuple[QMatrix, list[QMatrix]]:
    """The parts' rows in one matrix (one product computes them all: every output channel has its
    own row and scale), and each part as a view of its rows."""
    whole = QMatrix(np.concatenate([p.q for p in parts]), np.concatenate([p.scale for p in parts]))
    bounds = np.cumsum([0] + [p.n for p in parts])
    return whole, [whole.rows(int(lo), int(hi)) for lo, hi in zip(bounds[:-1], bounds[1:])]


@dataclass
class QLayer:
    attn_norm: np.ndarray
    wq: QMatrix             # [heads * hd, dim] (a view of wqkv)
    wk: QMatrix             # [kv_heads * hd, dim] (a view of wqkv): each kv head stored once
    wv: QMatrix
    wo: QMatrix             # [dim, heads * hd]: decode, one token's head-major row is token-major
    wo_heads: list[QMatrix]  # heads x [dim, hd]: the prompt pass's head-major [heads, seq, hd]
    ffn_norm: np.ndarray
    w_gate: QMatrix
    w_up: QMatrix
    w_down: QMatrix
    wqkv: QMatrix           # wq, wk, wv stacked: the three projections in one product
    w_gate_up: QMatrix      # w_gate, w_up stacked


@dataclass
class QWeights:
    config: Config
    kv_heads: int           # kv heads of the model: the caches hold each once
    embedding: np.ndarray   # float32 [vocab, dim]: rows are gathered on the host
    layers: list[QLayer]
    output_norm: np.ndarray
    output: QMatrix         # [vocab, dim]

    @property
    def group(self) -> int:
        return self.config.heads // self.kv_heads


def quantize_model(model: Model, layers: int | None = None, vocab: int | None = None) -> QWeights:
    """Every projection requantised per output channel; decode attention serves every GQA group,
    so each kv head is stored once.
    `layers` keeps only the first layers and `vocab` only the first output rows (a smaller model
    for tests on the slow emulated device: every token it can produce is a token of the file)."""
    cfg, w = model.config, model.weights
    hd = cfg.head_dim
    out = []
    for lw in w.layers[:layers]:
        wo = quantize_rows(lw.wo)
        wqkv, (wq, wk, wv) = stacked(
            quantize_rows(lw.wq), quantize_rows(lw.wk), quantize_rows(lw.wv))
        w_gate_up, (w_gate, w_up) = stacked(quantize_rows(lw.w_gate), quantize_rows(lw.w_up))
        out.append(QLayer(
            attn_norm=lw.attn_norm,
            wq=wq, wk=wk, wv=wv,
            wo=wo,
            wo_heads=column_blocks(wo.q, wo.scale, hd),
            ffn_norm=lw.ffn_norm,
            w_gate=w_gate, w_up=w_up,
            w_down=quantize_rows(lw.w_down),
            wqkv=wqkv, w_gate_up=w_gate_up,
        ))
    return QWeights(cfg, cfg.kv_heads, w.embedding, out, w.output_norm,
                    quantize_rows(w.output[:vocab]))
