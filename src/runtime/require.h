// The argument check of the host side: std::invalid_argument (Python's ValueError) with the
// Python layer's message. Messages that many operations share are named here once.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace kestrune {

inline void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

// Every sampler refuses a row without tokens with this message.
inline void require_logits(std::int64_t n) { require(n > 0, "sample of empty logits"); }

}  // namespace kestrune
