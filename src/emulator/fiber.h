// Fibers on boost.context's fcontext: the threads of an emulated block. A switch costs a few
// nanoseconds (no system call), which is what makes barrier-heavy kernels affordable.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

namespace kestrune::emu {

namespace ctx = boost::context::detail;

struct FiberStack {
  char* base = nullptr;  // lowest address of the mapping (the guard page)
  char* top = nullptr;   // initial stack pointer; stacks grow down
  std::size_t usable = 0;
};

// Fixed-size fiber stacks with a guard page below each, reused across blocks by one worker.
class StackPool {
 public:
  explicit StackPool(std::size_t stack_bytes);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // `slot` staggers stack tops by multiples of 64 bytes: identical offsets in every fiber's
  // frame would otherwise alias in the cache.
  FiberStack take(std::size_t slot);
  void give(const FiberStack& stack) { free_.push_back(stack.base); }

 private:
  std::size_t stack_bytes_;
  std::size_t page_;
  std::vector<char*> free_;
  std::vector<char*> all_;
};

}  // namespace kestrune::emu
