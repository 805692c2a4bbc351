// The one staged round trip every staged flavour follows: allocate one buffer per input, output
// and scratch area (in the order asked), copy inputs up with blocking copies, run the host launcher
// on the legacy default stream, copy outputs straight into their host storage, synchronise,
// release in reverse order. Callers release the GIL around it and return early for empty work,
// so an empty call never touches the device.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/device_buffer.h"

namespace kestrune {

class StagedCall {
 public:
  StagedCall() = default;
  StagedCall(const StagedCall&) = delete;
  StagedCall& operator=(const StagedCall&) = delete;
  ~StagedCall();

  // Each returns the device address of a new buffer of `bytes`, allocated now.
  void* input(const void* host, std::size_t bytes);
  void* output(void* host, std::size_t bytes);
  // Copied up before the launch and back after it (in-place operations).
  void* inout(void* host, std::size_t bytes);
  // Device-only storage the launcher fills; the caller reads what it needs with `download`.
  void* scratch(std::size_t bytes);

  // Typed forms, sized in elements of T.
  template <class T>
  const T* input_elements(const T* host, std::size_t count) {
    return static_cast<const T*>(input(host, count * sizeof(T)));
  }
  template <class T>
  T* output_elements(T* host, std::size_t count) {
    return static_cast<T*>(output(host, count * sizeof(T)));
  }
  template <class T>
  T* scratch_elements(std::size_t count) {
    return static_cast<T*>(scratch(count * sizeof(T)));
  }

  // Copies inputs up, calls `launcher()` (which enqueues on stream 0 and checks its launch),
  // copies outputs back and synchronises with `sync_label`; returns what the launcher returns.
  template <class Launcher>
  auto run(const std::string& sync_label, Launcher&& launcher) {
    upload();
    if constexpr (std::is_void_v<std::invoke_result_t<Launcher&>>) {
      launcher();
      download_and_sync(sync_label);
    } else {
      auto result = launcher();
      download_and_sync(sync_label);
      return result;
    }
  }

  // A blocking copy of `bytes` from one of this call's device buffers ("D2H copy failed");
  // for results whose size the device work decides.
  static void download(void* host, const void* device, std::size_t bytes);

 private:
  struct Slot {
    DeviceBuffer buffer;
    const void* source = nullptr;  // host data copied up before the launch
    void* sink = nullptr;          // host storage the result is copied into
  };
  void* add(std::size_t bytes, const void* source, void* sink);
  void upload();
  void download_and_sync(const std::string& sync_label);

  std::vector<Slot> slots_;
};

}  // namespace kestrune
