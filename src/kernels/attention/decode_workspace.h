// decode_workspace_cache: the partial softmax states of split decode attention, shared by contiguous
// and paged decode. Per (dim, group) the workspaces come in size classes: a power of two of
// splits * batch * kv heads, so a serving loop whose batch size or split count varies allocates at
// most twice its largest workspace. A call takes the smallest class that holds its partials (the
// kernels index them densely from 0, so a larger class serves a smaller shape). Entries are created
// on first use outside a capture and never freed, so steady-state calls allocate nothing and graphs
// that captured a workspace stay valid. A workspace belongs to its class, not to a stream: calls of
// one (dim, group) must not run concurrently on two streams.
#pragma once

#include <cstdint>
#include <mutex>

namespace kestrune {

struct DecodeWorkspaceKey {
  int dim;
  int group;
  int splits;
  int heads;  // batch * kv heads
};

// The size class of a request: splits * heads rounded up to a power of two.
std::int64_t decode_workspace_class(const DecodeWorkspaceKey& key);

struct DecodeWorkspace {
  float* ml = nullptr;   // 2 floats per partial: maximum score, sum of exponentials
  float* acc = nullptr;  // dim floats per partial: unnormalised weighted sum of value rows
};

// The one lock of the cache; hold it around find/create.
std::mutex& decode_workspace_mutex();

// With the lock held: the smallest workspace of the key's (dim, group) that holds its partials, or null.
const DecodeWorkspace* find_decode_workspace(const DecodeWorkspaceKey& key);

// With the lock held: allocates ml then acc for the key's size class and inserts the entry. On an allocation failure the
// runtime's error is cleared, nothing is kept and null is returned.
const DecodeWorkspace* create_decode_workspace(const DecodeWorkspaceKey& key);

}  // namespace kestrune
