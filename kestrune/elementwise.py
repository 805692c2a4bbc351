"""Elementwise activations and arithmetic over arrays of any shape (C-contiguous).

Device flavours take float32, and bfloat16 where the module has a ``_launch_bf16`` form; every
device call only enqueues work and is capture-safe when ``out=`` is given.
"""

from __future__ import annotations

import _kestrune as _k

from ._ops import Array, Launch, Operation, Output, Scalar, export

ANY = ("...",)


def _unary(name: str, summary: str, bf16: bool = True) -> Operation:
    functions = {"float32": f"{name}_launch"} | ({"bfloat16": f"{name}_launch_bf16"} if bf16 else {})
    return Operation(
        name, summary, arrays=(Array("x", ANY, "Input.", positional=True),), scalars=(),
        host=lambda c: getattr(_k, f"{name}_cpu")(c.x), host_function=f"{name}_cpu",
        launch=Launch(functions, lambda f, c: f(c.x, c.out, c.n, c.stream)),
        outputs=(Output("out", ANY, "Result, the shape of x."),), returns="ArrayLike: the result, shaped like x.")


def _binary(name: str, first: str, second: str, summary: str) -> Operation:
    return Operation(
        name, summary,
        arrays=(Array(first, ANY, "First operand.", positional=True),
                Array(second, ANY, f"Second operand, the shape of {first}.", positional=True)),
        scalars=(),
        host=lambda c: getattr(_k, f"{name}_cpu")(getattr(c, first), getattr(c, second)),
        host_function=f"{name}_cpu",
        launch=Launch({"float32": f"{name}_launch", "bfloat16": f"{name}_launch_bf16"},
                      lambda f, c: f(getattr(c, first), getattr(c, second), c.out, c.n, c.stream)),
        outputs=(Output("out", ANY, f"Result, the shape of {first}."),),
        returns=f"ArrayLike: the result, shaped like {first}.")


OPERATIONS = [
    _unary("silu", "SiLU: x * sigmoid(x), elementwise."),
    _unary("gelu", "GELU in its erf form, elementwise."),
    _unary("gelu_tanh", "GELU in its tanh approximation, elementwise."),
    _unary("relu", "ReLU: max(x, 0), elementwise."),
    _unary("tanh", "Hyperbolic tangent, elementwise."),
    _unary("sigmoid", "Logistic sigmoid, elementwise."),
    Operation(
        "temperature", "Temperature scaling: x / temperature, elementwise.",
        arrays=(Array("x", ANY, "Logits.", positional=True),),
        scalars=(Scalar("temperature", float, "The divisor (> 0)."),),
        host=lambda c: _k.temperature_cpu(c.x, c.temperature), host_function="temperature_cpu",
        launch=Launch({"float32": "temperature_launch"},
                      lambda f, c: f(c.x, c.out, c.n, c.temperature, c.stream)),
        outputs=(Output("out", ANY, "Result, the shape of x."),), returns="ArrayLike: the scaled logits."),
    _binary("add", "a", "b", "Sum a + b, elementwise."),
    _binary("mul", "a", "b", "Product a * b, elementwise."),
    _binary("swiglu", "gate", "up", "SwiGLU: silu(gate) * up, elementwise."),
    Operation(
        "axpy", "Affine map a * x + b, elementwise.",
        arrays=(Array("x", ANY, "Input.", positional=True),),
        scalars=(Scalar("a", float, "Scale."), Scalar("b", float, "Offset.")),
        host=lambda c: _k.axpy_cpu(c.x, c.a, c.b), host_function="axpy_cpu",
        launch=Launch({"float32": "axpy_launch"}, lambda f, c: f(c.x, c.out, c.n, c.a, c.b, c.stream)),
        outputs=(Output("out", ANY, "Result, the shape of x."),), returns="ArrayLike: the result, shaped like x."),
]

__all__ = export(OPERATIONS, globals())
