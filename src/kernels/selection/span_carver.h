// A bump allocator that carves a workspace of 64-bit words into typed arrays (spans), so layouts
// are written as a sequence of arrays and no offset is computed by hand.
#pragma once

#include <cstdint>

#include "kernels/selection/primitives.h"

namespace kestrune::selection {

inline constexpr std::int64_t kWordBytes = 8;

// A typed array inside a workspace.
template <class T>
struct Span {
  T* data = nullptr;
  std::int64_t count = 0;
  KESTRUNE_HD T& operator[](std::int64_t i) const { return data[i]; }
};

// Bump allocator over a workspace of 64-bit words: each array starts on a word, so a float or
// int32 array of r entries takes ceil(r / 2) words. With no base it only measures (constexpr).
class SpanCarver {
 public:
  constexpr explicit SpanCarver(std::uint64_t* base, std::int64_t start_words = 0)
      : base_(base), next_(start_words) {}

  template <class T>
  constexpr Span<T> take(std::int64_t count) {
    static_assert(kWordBytes % alignof(T) == 0, "arrays start on a 64-bit word");
    const std::int64_t at = next_;
    next_ += (count * static_cast<std::int64_t>(sizeof(T)) + kWordBytes - 1) / kWordBytes;
    return Span<T>{base_ != nullptr ? reinterpret_cast<T*>(base_ + at) : nullptr, count};
  }

  // A region of `words` words that starts with a T (state blocks, a caller's own words).
  template <class T>
  constexpr T* region(std::int64_t words) {
    static_assert(kWordBytes % alignof(T) == 0, "regions start on a 64-bit word");
    const std::int64_t at = next_;
    next_ += words;
    return base_ != nullptr ? reinterpret_cast<T*>(base_ + at) : nullptr;
  }

  constexpr std::int64_t words() const { return next_; }

 private:
  std::uint64_t* base_;
  std::int64_t next_;
};

}  // namespace kestrune::selection
