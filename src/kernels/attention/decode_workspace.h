// decode_workspace_cache: the partial softmax states of split decode attention, one pair of device
// buffers per (dim, group, splits, batch * kv heads). Shared by contiguous and paged decode. Entries
// are created on first use outside a capture and never freed, so steady-state calls allocate
// nothing and can be recorded in a graph. A workspace belongs to its key, not to a stream: calls
// with the same key must not run concurrently on two streams.
#pragma once

#include <cstdint>
#include <mutex>

namespace kestrune {

struct DecodeWorkspaceKey {
  int dim;
  int group;
  int splits;
  int heads;  // batch * kv heads
  auto operator<=>(const DecodeWorkspaceKey&) const = default;
};

struct DecodeWorkspace {
  float* ml = nullptr;   // 2 floats per partial: maximum score, sum of exponentials
  float* acc = nullptr;  // dim floats per partial: unnormalised weighted sum of value rows
};

// The one lock of the cache; hold it around find/create.
std::mutex& decode_workspace_mutex();

// With the lock held: the entry for `key`, or null.
const DecodeWorkspace* find_decode_workspace(const DecodeWorkspaceKey& key);

// With the lock held: allocates ml then acc and inserts the entry. On an allocation failure the
// runtime's error is cleared, nothing is kept and null is returned.
const DecodeWorkspace* create_decode_workspace(const DecodeWorkspaceKey& key);

}  // namespace kestrune
