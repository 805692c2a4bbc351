"""One model, one backend: load and requantise the model, open the device, generate."""

from __future__ import annotations

import os

from . import engine
from .backend_cpu import CpuBackend
from .device import Device, open_device
from .model import Model, load
from .weights import QWeights, quantize_model

class Session:
    def __init__(self, kind: str, model: Model, weights: QWeights, device: Device | None, graphs: bool):
        self.kind, self.model, self.weights, self.device, self.graphs = kind, model, weights, device, graphs
        self.backend = None
        self.device_name = device.name if device else "host (cpu flavour)"
        self.model_name = os.path.basename(model.path)

    def prompt_ids(self, text: str, raw: bool = False) -> list[int]:
        return self.model.encode(text if raw else self.model.chat_prompt(text))

    def reserve(self, tokens: int) -> None:
        """Creates the backend with room for `tokens` positions."""
        if self.kind == "cpu":
            self.backend = CpuBackend(self.weights, capacity=tokens)
        else:
            from .backend_launch import LaunchBackend

            self.backend = LaunchBackend(self.weights, self.device, capacity=tokens, graphs=self.graphs)

    def generate(self, ids, max_tokens, settings, on_text=None) -> engine.Result:
        if self.backend is None or self.backend.capacity < len(ids) + max_tokens:
            self.reserve(len(ids) + max_tokens)
        return engine.generate(self.model, self.backend, ids, max_tokens, settings, on_text)

    def close(self) -> None:
        if self.device is not None:
            self.device.close()


def open_session(kind: str, capacity_tokens: int | None = None, graphs: bool = True, path: str | None = None,
                 layers: int | None = None, vocab: int | None = None) -> Session:
    """kind "cpu", "emulated" or "gpu"; `layers` and `vocab` shrink the model (tests)."""
    device = None if kind == "cpu" else open_device(kind)
    model = load(path)
    weights = quantize_model(model, layers=layers, vocab=vocab)
    session = Session(kind, model, weights, device, graphs)
    if capacity_tokens:
        session.reserve(capacity_tokens)
    return session
