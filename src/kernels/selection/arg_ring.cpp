#include "kernels/selection/arg_ring.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrune::selection {

namespace {

struct ArgRing {
  std::mutex mutex;
  SelArgs* slots = nullptr;  // pinned, kArgRingSlots records
  cudaEvent_t events[kArgRingSlots] = {};
  int next = 0;

  // Process exit: release the pinned block and the events; results are ignored.
  ~ArgRing() {
    if (slots == nullptr) return;
    for (cudaEvent_t e : events) (void)cudaEventDestroy(e);
    (void)cudaFreeHost(slots);
  }

  // Caller holds the mutex. A failure leaves the ring absent so that the next call tries again.
  void create() {
    void* block = nullptr;
    if (cudaHostAlloc(&block, sizeof(SelArgs) * kArgRingSlots, cudaHostAllocDefault) != cudaSuccess)
      throw std::runtime_error(std::string("pinned arg ring alloc failed: ") + cudaGetErrorString(cudaGetLastError()));
    for (int i = 0; i < kArgRingSlots; ++i) {
      if (cudaEventCreate(&events[i]) != cudaSuccess) {
        (void)cudaGetLastError();
        for (int j = 0; j < i; ++j) (void)cudaEventDestroy(events[j]);
        (void)cudaFreeHost(block);
        throw std::runtime_error("arg ring event create failed");
      }
    }
    slots = static_cast<SelArgs*>(block);
    next = 0;
  }
};

ArgRing ring;

[[noreturn]] void upload_failed() {
  throw std::runtime_error(std::string("selection args upload failed: ") + cudaGetErrorString(cudaGetLastError()));
}

}  // namespace

void upload_args(cudaStream_t stream, SelArgs* device_record, const SelArgs& fields, bool capturing) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  if (ring.slots == nullptr) {
    if (capturing)
      throw std::runtime_error(
          "selection argument ring must be created outside a CUDA graph capture - warm the shape up once before "
          "capturing");
    ring.create();
  }
  const int s = ring.next;
  ring.next = (s + 1) % kArgRingSlots;
  const cudaError_t state = cudaEventQuery(ring.events[s]);
  if (state == cudaErrorNotReady) {
    (void)cudaEventSynchronize(ring.events[s]);  // the copy out of this slot has not run yet
  } else if (state != cudaSuccess) {
    (void)cudaGetLastError();
  }
  ring.slots[s] = fields;
  if (cudaMemcpyAsync(device_record, &ring.slots[s], sizeof(SelArgs), cudaMemcpyHostToDevice, stream) != cudaSuccess)
    upload_failed();
  if (cudaEventRecord(ring.events[s], stream) != cudaSuccess) upload_failed();
}

}  // namespace kestrune::selection
