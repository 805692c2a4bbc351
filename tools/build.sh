#!/usr/bin/env bash
# Builds one variant of the module (and the kestrune package) into build/stage/<variant>:
#   cuda      real GPUs (nvcc: sm_80, sm_86 machine code and compute_86 PTX)
#   emulated  the host-emulated device
#   asan      the emulated device under AddressSanitizer
#   profile   the emulated device with the memory-traffic profile (clang)
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:?usage: tools/build.sh cuda|emulated|asan|profile}
source tools/variants.sh
variant_defines "$variant" || exit 2
.venv/bin/python -m pip install -q --upgrade --no-build-isolation --no-deps \
  --target "build/stage/$variant" -C "build-dir=build/$variant" "${defines[@]}" .
