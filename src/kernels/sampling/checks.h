// The argument check every sampling driver and reference makes: std::invalid_argument (Python's
// ValueError) with the Python layer's message.
#pragma once

#include "runtime/require.h"

namespace kestrune::sampling {

using kestrune::require;
using kestrune::require_logits;

}  // namespace kestrune::sampling
