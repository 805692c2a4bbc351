# The CMake settings of each build variant, shared by tools/build.sh and tools/build_wheel.sh so a
# wheel reuses the build directory of the same variant without reconfiguring. Sourced; sets
# `defines` for the variant in $1 (exit status 2 for an unknown one).
#   cuda      real GPUs (nvcc: sm_80, sm_86 machine code and compute_86 PTX)
#   emulated  the host-emulated device
#   asan      the emulated device under AddressSanitizer
#   profile   the emulated device with the memory-traffic profile (clang)
variant_defines() {
  case "$1" in
    cuda) defines=(-C cmake.define.KESTRUNE_DEVICE=cuda) ;;
    emulated) defines=(-C cmake.define.KESTRUNE_DEVICE=emulated) ;;
    asan) defines=(-C cmake.define.KESTRUNE_DEVICE=emulated -C cmake.define.KESTRUNE_ASAN=ON) ;;
    profile) defines=(-C cmake.define.KESTRUNE_DEVICE=emulated -C cmake.define.KESTRUNE_TRAFFIC=ON
                      -C cmake.define.CMAKE_CXX_COMPILER=clang++) ;;
    *) echo "unknown variant $1 (cuda, emulated, asan, profile)" >&2; return 2 ;;
  esac
}
if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
  export PATH="/usr/local/cuda/bin:$PATH"
fi
