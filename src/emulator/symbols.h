// Kernel names for the launch log and fault reports, read from the module's own symbol table
// (kernels have hidden visibility, so the dynamic symbol table does not know them).
#pragma once

#include <string>

namespace kestrune::emu {

// The kernel's base name, e.g. "unary_f4_kernel".
std::string kernel_name(const void* kernel);
// The full demangled signature, e.g. "void kestrune::unary_f4_kernel<kestrune::SiluOp>(...)".
std::string kernel_signature(const void* kernel);

}  // namespace kestrune::emu
