// The process-wide selection workspace: one grow-only device buffer holding the state blocks,
// candidate buffers and per-row arrays of every selection call.
//
// Threads: every host path that uses the workspace (argmax, top-k, top-p, every sampler and the
// decode step, staged and launch) holds exclusive_workspace_use() while it enqueues, and the
// synchronising ones until their results are read back, so calls from any number of threads give
// exactly their sequential results and the buffer is never regrown under a running call.
// Streams: the buffer is one for all streams. Device work that the launch flavours leave queued
// on two different streams must not overlap on the device: order such streams (one stream per
// generation loop, or an event between them). Growth frees the old buffer with cudaFree, which
// waits for all device work first; a buffer that a caller's graph captured is never freed.
#pragma once

#include <cstdint>
#include <mutex>

#include "kernels/selection/selection_state.h"

namespace kestrune::selection {

// Returns a workspace of at least extra_words + 273 words. Growth allocates exactly that many, or,
// when the current buffer is kept for a captured graph, at least twice the current capacity, so
// the buffers kept for graphs total less than twice the live one. The new buffer is zeroed and
// the old one freed once the device is idle (unless it is kept). Call it under
// exclusive_workspace_use().
//
// `capturing`: the caller's stream is recording a graph. Such a call cannot allocate, so it
// raises a RuntimeError asking for a warm-up call outside the capture when the workspace is too
// small; otherwise the current buffer is marked as referenced by a caller's graph and is never
// freed, so that replaying that graph after a later growth stays valid.
std::uint64_t* acquire_workspace(std::int64_t extra_words, bool capturing = false);

// The single-row view of the workspace, with `caller_words` of the caller's own after its arrays.
inline SingleRowState acquire_single_row(std::int64_t P, std::int64_t caller_words = 0, bool capturing = false) {
  return SingleRowState::carve(
      acquire_workspace(SingleRowState::words_before_caller(P) + caller_words - kHeaderWords, capturing), P);
}

// The view of a batched group's workspace (`rows` rows, candidate capacity P, `between` words of the
// caller's after the row blocks). It asks for the whole layout beyond the header, as it always has.
inline BatchedState acquire_batched(std::int64_t rows, std::int64_t P, std::int64_t between_words = 0) {
  return BatchedState::carve(acquire_workspace(BatchedState::words_of(rows, P, between_words)), rows, P,
                             between_words);
}

// The capacity in words of a grown workspace (a pure plan, tested directly).
std::int64_t grown_capacity(std::int64_t current, std::int64_t needed, bool current_is_kept);

// Every user of the workspace holds this while it enqueues (and, when it synchronises and reads
// results back, until then), so two threads' calls never interleave on the one workspace (their
// kernels would clear and overwrite each other's words) and no growth frees a buffer in use. It
// is recursive, since a sampler built on another (DRY ends in min-p) takes it again; take it
// without the GIL.
std::unique_lock<std::recursive_mutex> exclusive_workspace_use();

}  // namespace kestrune::selection
