"""Logit penalties over float32 logits: repetition, and repetition with presence and frequency, for
one row or a batch of rows with ragged token histories.

Device calls only enqueue work (token histories are device int64 arrays there) and are capture-safe
when ``out=`` is given and the shape has been seen once outside a capture (the count workspace is
cached per shape).
"""

from __future__ import annotations

import _kestrune as _k

from ._ops import Array, Launch, Operation, Output, Scalar, export

ROW = Array("logits", ("n",), "One row of logits.", positional=True)
IDS = Array("token_ids", ("m",), "The history's tokens (a token counts once per occurrence).", dtype="int64",
            positional=True)
PENALTIES = (Scalar("repetition_penalty", float, "Divides positive and multiplies negative logits of seen "
                    "tokens.", default=1.0),
             Scalar("presence_penalty", float, "Subtracted once from each seen token.", default=0.0),
             Scalar("frequency_penalty", float, "Subtracted once per occurrence.", default=0.0))


def _values(c):
    return c.repetition_penalty, c.presence_penalty, c.frequency_penalty


def _ids_list(c):
    return [int(t) for t in c.token_ids]


OPERATIONS = [
    Operation(
        "repetition_penalty", "Repetition penalty of one row.",
        arrays=(ROW, IDS), scalars=(Scalar("penalty", float, "The penalty (> 0)."),),
        host=lambda c: _k.repetition_penalty_cpu(c.logits, _ids_list(c), c.penalty),
        host_function="repetition_penalty_cpu",
        launch=Launch({"float32": "repetition_penalty_launch"},
                      lambda f, c: f(c.logits, c.token_ids, c.out, c.n, c.m, c.penalty, c.stream)),
        outputs=(Output("out", ("n",), "Penalised logits (may be logits)."),),
        returns="ArrayLike: the penalised logits."),
    Operation(
        "logit_penalties", "Repetition, presence and frequency penalties of one row.",
        arrays=(ROW, IDS), scalars=PENALTIES,
        host=lambda c: _k.logit_penalties_cpu(c.logits, _ids_list(c), *_values(c)),
        host_function="logit_penalties_cpu",
        launch=Launch({"float32": "logit_penalties_launch"},
                      lambda f, c: f(c.logits, c.token_ids, c.out, c.n, c.m, *_values(c), c.stream)),
        outputs=(Output("out", ("n",), "Penalised logits (may be logits)."),),
        returns="ArrayLike: the penalised logits."),
    Operation(
        "logit_penalties_batched", "Repetition, presence and frequency penalties of each row, row r's history "
                                   "being token_ids[offsets[r]:offsets[r+1]].",
        arrays=(Array("logits", ("rows", "n"), "A batch of logit rows.", positional=True),
                Array("token_ids", ("m",), "Every row's history, concatenated.", dtype="int64", positional=True),
                Array("offsets", ("offsets",), "rows + 1 offsets into token_ids.", dtype="int64",
                      positional=True)),
        scalars=PENALTIES,
        host=lambda c: _k.logit_penalties_batched_cpu(c.logits, c.rows, c.n, c.token_ids, c.offsets, *_values(c)),
        host_function="logit_penalties_batched_cpu",
        launch=Launch({"float32": "logit_penalties_batched_launch"},
                      lambda f, c: f(c.logits, c.token_ids, c.offsets, c.out, c.rows, c.n, *_values(c), c.stream)),
        outputs=(Output("out", ("rows", "n"), "Penalised logits (may be logits)."),),
        returns="ArrayLike: the penalised logits.",
        rules=lambda c: _offsets_rule(c)),
]


def _offsets_rule(c) -> None:
    if c.sizes["offsets"] != c.sizes["rows"] + 1:
        raise ValueError(f"logit_penalties_batched: offsets must have rows + 1 = {c.sizes['rows'] + 1} entries, "
                         f"got {c.sizes['offsets']}")


__all__ = export(OPERATIONS, globals())
