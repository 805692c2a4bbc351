// The element type of a device index array (positions, token ids): int32, or int64 as the batched
// argmax writes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

enum class IndexType { int32, int64 };

constexpr std::size_t index_bytes(IndexType type) {
  return type == IndexType::int32 ? sizeof(std::int32_t) : sizeof(std::int64_t);
}

}  // namespace kestrune
