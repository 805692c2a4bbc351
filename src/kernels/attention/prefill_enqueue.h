// Kernel enqueuers of prefill attention, one source unit per element type and kernel family, so
// the instances compile in parallel. Each launches without checking; the launcher checks.
#pragma once

#include <cuda_runtime_api.h>

#include "kernels/attention/prefill_plan.h"

namespace kestrune {

// attn_prefill_kernel for the plan's tile (float, __nv_bfloat16, __half).
template <class T>
void enqueue_attn_prefill_tiled(const PrefillPlan& plan, const T* q, const T* k, const T* v, T* out, int batch,
                                int hq, int hkv, int seq, int dim, bool causal, cudaStream_t stream);

// The flash kernel over a head-major batch (__nv_bfloat16, __half); false when it does not take this
// head size or the device refuses its shared memory (then nothing is enqueued).
template <class T>
bool enqueue_attn_prefill_flash(const T* q, const T* k, const T* v, T* out, int batch, int hq, int hkv, int seq,
                                int dim, bool causal, cudaStream_t stream);

}  // namespace kestrune
