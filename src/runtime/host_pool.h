// The host worker pool that spreads a cpu reference's independent tasks over the machine's cores.
// One process-wide pool, created on first use and never destroyed (process exit must not wait on
// it). A call hands out task indices 0..tasks-1 to the pool's workers and the calling thread and
// returns once all have run; a task runs exactly once, on some thread, in no particular order, so
// callers give tasks disjoint outputs. A call made while another is running (from another thread,
// or from inside a task) runs its tasks on the calling thread alone rather than waiting.
#pragma once

#include <cstdint>

namespace kestrune {

// Threads a call may use (the caller included): KESTRUNE_CPU_THREADS if set to a positive number,
// else the processors this process may run on.
int host_threads();

// Calls body(context, task) for every task in [0, tasks). `body` must not throw.
void host_parallel_for(std::int64_t tasks, void (*body)(const void* context, std::int64_t task), const void* context);

// The same with any callable (kept alive by the caller for the duration of the call).
template <class F>
void host_parallel_for(std::int64_t tasks, const F& f) {
  host_parallel_for(
      tasks, [](const void* c, std::int64_t t) { (*static_cast<const F*>(c))(t); }, &f);
}

}  // namespace kestrune
