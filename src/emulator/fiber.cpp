#include "emulator/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(KESTRUNE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kestrune::emu {

StackPool::StackPool(std::size_t stack_bytes)
    : stack_bytes_(stack_bytes), page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {}

StackPool::~StackPool() {
  for (char* base : all_) munmap(base, stack_bytes_ + page_);
}

FiberStack StackPool::take(std::size_t slot) {
  char* base;
  if (free_.empty()) {
    void* mem = mmap(nullptr, stack_bytes_ + page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<char*>(mem);
    mprotect(base, page_, PROT_NONE);  // an overflow faults instead of corrupting a neighbour
    all_.push_back(base);
  } else {
    base = free_.back();
    free_.pop_back();
  }
#if defined(KESTRUNE_ASAN)
  // Frames of abandoned or finished fibers may have left poisoned redzones behind.
  __asan_unpoison_memory_region(base + page_, stack_bytes_);
#endif
  const std::size_t stagger = (slot % 32) * 64;
  return FiberStack{base, base + page_ + stack_bytes_ - stagger, stack_bytes_ - stagger};
}

}  // namespace kestrune::emu
