// Turning CUDA failures into exceptions. Every message is "<label>: <CUDA error text>", except
// after a staged call's final synchronisation: "<label> failed: <text>".
#pragma once

#include <string>

namespace kestrune {

// After an allocation or copy call has already returned failure: reports the runtime's last error.
[[noreturn]] void cuda_fail(const std::string& label);

// Right after enqueueing kernels (also inside a capture): raises if the launch left an error.
void cuda_check_launch(const std::string& label);

// Waits for the whole device; raises with the last error if anything failed.
void cuda_check_sync(const std::string& label);

}  // namespace kestrune
