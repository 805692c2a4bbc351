// Every kernel launch of the project goes through device::launch: `<<<>>>` on a real GPU, the
// emulator's grid executor otherwise. Errors are left for cuda_check_launch to read, as CUDA does.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrune::device {

#if defined(KESTRUNE_EMULATED)
// The grid extent, plus the source line of the launch: the emulator names it in the launch log
// and in configuration errors. Converting from dim3 or an integer picks up the caller's line.
struct LaunchGrid {
  LaunchGrid(dim3 d, const char* f = __builtin_FILE(), int l = __builtin_LINE()) : dims(d), file(f), line(l) {}
  LaunchGrid(unsigned x, const char* f = __builtin_FILE(), int l = __builtin_LINE())
      : dims(x), file(f), line(l) {}
  dim3 dims;
  const char* file;
  int line;
};
#else
using LaunchGrid = dim3;
#endif

template <class... Params, class... Args>
inline void launch(void (*kernel)(Params...), LaunchGrid grid, dim3 block, std::size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count mismatch");
#if defined(KESTRUNE_EMULATED)
  // Parameters are copied at launch, as CUDA copies them into the kernel's parameter space.
  emu::launch_kernel(reinterpret_cast<const void*>(kernel), grid.dims, block, shared_bytes, stream,
                     emu::LaunchSite{grid.file, grid.line},
                     [kernel, params = std::tuple<std::decay_t<Params>...>(
                                  static_cast<std::decay_t<Params>>(std::forward<Args>(args))...)] {
                       std::apply(kernel, params);
                     });
#else
  kernel<<<grid, block, shared_bytes, stream>>>(static_cast<Params>(std::forward<Args>(args))...);
#endif
}

}  // namespace kestrune::device
