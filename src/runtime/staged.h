// The staged round trip every staged flavour follows: allocate one buffer per input and output
// (inputs first), copy inputs up with blocking copies, run the host launcher on the legacy default
// stream, copy outputs straight into their numpy storage, synchronise, release in reverse order.
// Callers return early for empty work, so an empty call never touches the device.
#pragma once

#include <cstddef>
#include <string>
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

  // Copies inputs up, calls `launcher()` (which enqueues on stream 0 and checks its launch),
  // copies outputs back and synchronises with `sync_label`.
  template <class Launcher>
  void run(const std::string& sync_label, Launcher&& launcher) {
    upload();
    launcher();
    download_and_sync(sync_label);
  }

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
