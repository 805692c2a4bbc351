#!/usr/bin/env bash
# Installs a wheel into a clean virtual environment (build/wheel-venv) with no compiler on PATH and
# runs tools/wheel_smoke.py there, outside the source tree.
#   tools/wheel_smoke.sh WHEEL [--device|--no-device]
# --no-device (the CUDA wheel on a machine without a GPU) expects cuda_available() to be False;
# --device (the emulated wheel) expects True.
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=$(realpath "${1:?usage: tools/wheel_smoke.sh WHEEL [--device|--no-device]}")
expect=${2:---no-device}
base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
venv="$PWD/build/wheel-venv"
rm -rf "$venv"
"$base" -m venv "$venv"
bare=$(mktemp -d)  # an empty directory: PATH holds the venv and nothing else
trap 'rm -rf "$bare"' EXIT
start=$(date +%s%N)
env -u CC -u CXX -u CUDACXX PATH="$venv/bin:$bare" \
  "$venv/bin/python" -m pip install -q --only-binary=:all: "$wheel"
installed=$(date +%s%N)
cp tools/wheel_smoke.py "$bare/"
(cd "$bare" && env -u CC -u CXX -u CUDACXX -u PYTHONPATH PATH="$venv/bin" "$venv/bin/python" wheel_smoke.py "$expect")
done_=$(date +%s%N)
echo "wheel smoke test: install $(( (installed - start) / 1000000 )) ms, import and calls $(( (done_ - installed) / 1000000 )) ms"
