"""Embedding gather: the row of each token id from a [vocab, dim] table, from float tables (copied
as they are) or int8 tables with one float scale per row (dequantised to float32).

Host ids outside [0, vocab) raise ValueError. Device ids are read when the kernel runs (int32 or
int64, as the batched argmax writes them), so a captured graph replays with new tokens; a device id
outside [0, vocab) is never read and gives a row of zeros. Device calls only enqueue work and are
capture-safe.
"""

from __future__ import annotations

import _kestrune as _k

from ._ops import INDEX, Array, Launch, Operation, Output, export

IDS = Array("ids", ("tokens",), "Token ids.", dtype=INDEX, positional=True)


def _ids_dtype(c) -> str:
    return c.operands["ids"].dtype


OPERATIONS = [
    Operation(
        "embedding", "Embedding gather: out[t] = table[ids[t]], copied bit for bit.",
        arrays=(Array("table", ("vocab", "dim"), "One row per token id.", positional=True), IDS),
        scalars=(),
        host=lambda c: _k.embedding_cpu(c.table, c.ids), host_function="embedding_cpu",
        launch=Launch({"float32": "embedding_launch", "bfloat16": "embedding_launch_bf16",
                       "float16": "embedding_launch_fp16"},
                      lambda f, c: f(c.table, c.ids, c.out, c.tokens, c.vocab, c.dim, _ids_dtype(c), c.stream)),
        outputs=(Output("out", ("tokens", "dim"), "The gathered rows."),),
        returns="ArrayLike: [tokens, dim] rows."),
    Operation(
        "embedding_int8", "Int8 embedding gather: out[t, c] = float(table[ids[t], c]) * scales[ids[t]] in "
                          "float32 (one rounding).",
        arrays=(Array("table", ("vocab", "dim"), "Quantised rows.", dtype="int8", positional=True),
                Array("scales", ("vocab",), "One scale per row.", dtype="float32", positional=True), IDS),
        scalars=(),
        host=lambda c: _k.embedding_int8_cpu(c.table, c.scales, c.ids),
        host_function="embedding_int8_cpu",
        launch=Launch({"float32": "embedding_int8_launch"},
                      lambda f, c: f(c.table, c.scales, c.ids, c.out, c.tokens, c.vocab, c.dim, _ids_dtype(c),
                                     c.stream)),
        outputs=(Output("out", ("tokens", "dim"), "The dequantised rows.", dtype="float32"),),
        returns="ArrayLike: float32 [tokens, dim] rows."),
]

__all__ = export(OPERATIONS, globals())
