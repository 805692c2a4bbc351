#!/usr/bin/env bash
# Installs everything, builds the module for the device this machine has (a real GPU when
# nvidia-smi sees one, the emulated device otherwise) and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup_env.sh
if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then
  variant=cuda
  .venv/bin/python -m pip install -q "cuda-bindings>=13,<14"
else
  variant=emulated
fi
bash tools/build.sh "$variant"
PYTHONPATH="build/stage/$variant" .venv/bin/python examples/demo.py
