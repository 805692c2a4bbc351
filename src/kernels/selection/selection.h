// Host launchers of argmax, top-k and top-p selection. They take device addresses and a stream,
// enqueue work and check their launches; the caller guarantees the sizes the Python layer checks.
//
// Guarantees: results are exact. Argmax returns the first index of the largest selection key
// (a positive NaN beats +inf). Top-k and top-p return values and indices in descending key order
// (ties by ascending index, +0.0 before -0.0, positive NaNs first, negative NaNs last); values are
// the input bits. Top-k and top-p replay a cached graph per (n, k, p > 0, workspace) outside a
// capture and enqueue the pipeline directly under the caller's capture; a captured call needs a
// warm-up call of its shape outside the capture first.
//
// Concurrency: each launcher holds the selection workspace (workspace.h) while it enqueues, and
// the staged flavours until they have synchronised, so calls from several threads never mix their
// words. The workspace is one for all streams: what the launchers leave queued on two different
// streams must not overlap on the device (order those streams, or keep one per generation loop);
// a workspace that a caller's graph captured is never freed.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

namespace kestrune {

// out: one int32. n <= 0 enqueues nothing.
void launch_argmax(const float* x, int n, std::int32_t* out, cudaStream_t stream);
// out: one int64 per row. rows <= 0 or n <= 0 enqueues nothing.
void launch_argmax_batched(const float* x, int rows, int n, std::int64_t* out, cudaStream_t stream);

// The plain selection driver: the k best of x[0..n) into vals/idxs (either may be null) and,
// when p > 0, the nucleus count into count. n >= 1, 1 <= k <= n.
void run_selection(const float* x, float* vals, std::int64_t* idxs, std::int32_t* count, int n, int k, float p,
                   cudaStream_t stream);

// n >= 1, 1 <= k <= n.
void launch_topk(const float* x, float* vals, std::int64_t* idxs, int n, int k, cudaStream_t stream);
// The whole row sorted into vals/idxs and the nucleus count of p into count. For n <= 0 only a
// zero is written to count (when count is not null).
void launch_topp_select(const float* x, float* vals, std::int64_t* idxs, int n, float p, std::int32_t* count,
                        cudaStream_t stream);

}  // namespace kestrune
