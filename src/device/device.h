// The one header kernel sources include. It is the only code that knows whether it is compiled
// by nvcc for a real GPU or by the host compiler for the emulated device; everything below it is
// written once in CUDA C++ and builds both ways.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>
#include <vector_types.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#if defined(KESTRUNE_EMULATED)
#include "emulator/device_api.h"
#else
#include <cuda_runtime.h>
#endif

#include "device/launch.h"
#include "device/intrinsics.h"

// Dynamic shared memory of the running block, viewed as `type`. 16-byte aligned on both builds.
#if defined(KESTRUNE_EMULATED)
#define KESTRUNE_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::kestrune::emu::dynamic_shared_memory())
#else
#define KESTRUNE_DYNAMIC_SHARED(type, name)                                   \
  extern __shared__ __align__(16) unsigned char kestrune_dynamic_shared_[]; \
  type* name = reinterpret_cast<type*>(kestrune_dynamic_shared_)
#endif

// A device-side check that stops the kernel: the launch then fails with a runtime error that
// the host reports like any other CUDA failure.
#if defined(KESTRUNE_EMULATED)
#define KESTRUNE_DEVICE_ASSERT(cond) \
  do {                               \
    if (!(cond)) ::kestrune::emu::device_assert_failed(#cond, __FILE__, __LINE__); \
  } while (0)
#else
#define KESTRUNE_DEVICE_ASSERT(cond) \
  do {                               \
    if (!(cond)) __trap();           \
  } while (0)
#endif
