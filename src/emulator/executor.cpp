#include "emulator/executor.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "emulator/device_api.h"
#include "emulator/fiber.h"
#include "emulator/symbols.h"
#include "emulator/traffic.h"

#if defined(KESTRUNE_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestrune::emu {

thread_local const ThreadCoords* current = nullptr;

namespace {

#if defined(KESTRUNE_ASAN)
constexpr std::size_t kStackBytes = 256 * 1024;  // instrumented frames are larger
#else
constexpr std::size_t kStackBytes = 64 * 1024;
#endif
// Dynamic shared memory starts this aligned, as a GPU's shared window does (tensor-core tile
// loads need 32-byte aligned addresses).
constexpr std::size_t kSharedAlign = 128;

const char* collective_name(Collective kind) {
  switch (kind) {
    case Collective::ShflIdx: return "__shfl_sync";
    case Collective::ShflUp: return "__shfl_up_sync";
    case Collective::ShflDown: return "__shfl_down_sync";
    case Collective::ShflXor: return "__shfl_xor_sync";
    case Collective::Ballot: return "__ballot_sync";
    case Collective::MatchAny: return "__match_any_sync";
    case Collective::MatchAll: return "__match_all_sync";
    case Collective::SyncWarp: return "__syncwarp";
    case Collective::ReduceAdd: return "__reduce_add_sync";
    case Collective::ReduceMin: return "__reduce_min_sync";
    case Collective::ReduceMax: return "__reduce_max_sync";
    case Collective::ReduceAnd: return "__reduce_and_sync";
    case Collective::ReduceOr: return "__reduce_or_sync";
    case Collective::ReduceXor: return "__reduce_xor_sync";
    case Collective::WarpTask: return "warp matrix operation";
  }
  return "warp collective";
}

std::string site(const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  return std::string(slash ? slash + 1 : file) + ":" + std::to_string(line);
}

std::string hex(unsigned v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

std::string lane_list(unsigned mask) {
  std::string out = "{";
  for (int l = 0; l < 32; ++l)
    if (mask & (1u << l)) out += (out.size() > 1 ? "," : "") + std::to_string(l);
  return out + "}";
}

std::string coords(uint3 v) {
  return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

// Runs the blocks handed to one worker thread, one at a time.
class BlockRunner {
 public:
  BlockRunner() : stacks_(kStackBytes) {}

  DeviceFault run(const KernelLaunch& launch, uint3 block_idx);

  int barrier(Barrier kind, int predicate, const char* file, int line);
  CollectiveResult collective(Collective kind, unsigned mask, std::uint64_t value, int arg, int width,
                              const char* file, int line);
  unsigned active_mask() const;
  unsigned char* dynamic_shared() const { return shared_.get(); }
  std::uint64_t serial() const { return serial_; }
  // Records the fault and abandons the calling fiber; the block stops.
  void fail(cudaError_t code, const std::string& message);
  std::string thread_name() const { return "thread " + coords(running_->coords.thread_idx); }

 private:
  enum class State : unsigned char { Ready, AtBarrier, AtCollective, Exited };
  struct Thread {
    ThreadCoords coords;
    ctx::fcontext_t context = nullptr;
    FiberStack stack;
    State state = State::Ready;
    const char* file = "";
    int line = 0;
    std::uint64_t result = 0;
    int predicate = 0;
#if defined(KESTRUNE_ASAN)
    void* fake_stack = nullptr;
#endif
  };
  struct Group {  // lanes of one warp meeting at one collective
    Collective kind;
    unsigned mask;
    unsigned arrived;
    const char* file;
    int line;
    std::uint64_t value[32];
    int arg[32];
    int width[32];
  };

  static void fiber_main(ctx::transfer_t t);
  void resume(Thread* th);
  void yield();
  [[noreturn]] void exit_fiber();
  void complete(Group& g, unsigned self_lane);
  void run_warp_task(const Group& g);
  unsigned warp_lanes(unsigned warp) const;
  std::string diagnose_stuck() const;

  StackPool stacks_;
  std::vector<Thread> threads_;
  std::vector<unsigned> run_queue_;
  std::size_t head_ = 0;
  std::vector<std::vector<Group>> pending_;  // per warp
  std::vector<unsigned> barrier_waiters_;
  const char* barrier_file_ = "";
  int barrier_line_ = 0;
  int barrier_true_ = 0;
  unsigned exited_ = 0;
  unsigned size_ = 0;
  const KernelLaunch* launch_ = nullptr;
  Thread* running_ = nullptr;
  ctx::fcontext_t scheduler_ = nullptr;
  DeviceFault fault_;
  // Allocated with an alignment, so it must be freed with the matching aligned delete[].
  struct AlignedDelete {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{kSharedAlign}); }
  };
  std::unique_ptr<unsigned char[], AlignedDelete> shared_;
  std::size_t shared_bytes_ = ~std::size_t{0};
  std::uint64_t serial_ = 0;
#if defined(KESTRUNE_ASAN)
  void* scheduler_fake_stack_ = nullptr;
  const void* scheduler_bottom_ = nullptr;
  std::size_t scheduler_size_ = 0;
#endif
};

thread_local BlockRunner* tls_runner = nullptr;

// Releases a host thread's runner (its fiber stacks, up to two mappings each) when the thread
// ends: a process whose threads come and go would otherwise run out of mappings. The pool's
// workers never end, so theirs live until process exit.
struct RunnerOwner {
  ~RunnerOwner() {
    delete tls_runner;
    tls_runner = nullptr;
  }
};

BlockRunner& runner_for_this_thread() {
  thread_local RunnerOwner owner;
  if (tls_runner == nullptr) tls_runner = new BlockRunner();
  return *tls_runner;
}

void BlockRunner::fiber_main(ctx::transfer_t t) {
  BlockRunner* self = tls_runner;
  self->scheduler_ = t.fctx;
#if defined(KESTRUNE_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &self->scheduler_bottom_, &self->scheduler_size_);
#endif
  self->launch_->body();
  self->exit_fiber();
}

void BlockRunner::resume(Thread* th) {
  running_ = th;
  current = &th->coords;
#if defined(KESTRUNE_ASAN)
  __sanitizer_start_switch_fiber(&scheduler_fake_stack_, th->stack.top - th->stack.usable, th->stack.usable);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(th->context, th);
#if defined(KESTRUNE_ASAN)
  __sanitizer_finish_switch_fiber(scheduler_fake_stack_, nullptr, nullptr);
#endif
  th->context = t.fctx;
}

void BlockRunner::yield() {
  Thread* th = running_;
#if defined(KESTRUNE_ASAN)
  __sanitizer_start_switch_fiber(&th->fake_stack, scheduler_bottom_, scheduler_size_);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(scheduler_, nullptr);
#if defined(KESTRUNE_ASAN)
  __sanitizer_finish_switch_fiber(th->fake_stack, &scheduler_bottom_, &scheduler_size_);
#endif
  scheduler_ = t.fctx;
}

void BlockRunner::exit_fiber() {
  running_->state = State::Exited;
  ++exited_;
#if defined(KESTRUNE_ASAN)
  __sanitizer_start_switch_fiber(nullptr, scheduler_bottom_, scheduler_size_);
#endif
  ctx::jump_fcontext(scheduler_, nullptr);
  __builtin_unreachable();  // an exited fiber is never resumed
}

void BlockRunner::fail(cudaError_t code, const std::string& message) {
  if (!fault_) fault_ = DeviceFault{code, message};
#if defined(KESTRUNE_ASAN)
  __sanitizer_start_switch_fiber(nullptr, scheduler_bottom_, scheduler_size_);
#endif
  ctx::jump_fcontext(scheduler_, nullptr);  // abandoned: never resumed
}

DeviceFault BlockRunner::run(const KernelLaunch& launch, uint3 block_idx) {
  launch_ = &launch;
  size_ = launch.block.x * launch.block.y * launch.block.z;
  threads_.resize(size_);
  pending_.assign((size_ + 31) / 32, {});
  barrier_waiters_.clear();
  run_queue_.clear();
  head_ = 0;
  exited_ = 0;
  fault_ = DeviceFault{};
  static std::atomic<std::uint64_t> blocks_run{0};
  serial_ = ++blocks_run;
  if (launch.shared_bytes != shared_bytes_ || !shared_) {
    // Exactly the requested size, so the sanitizer build catches overruns.
    shared_.reset(new (std::align_val_t{kSharedAlign}) unsigned char[launch.shared_bytes]);
    shared_bytes_ = launch.shared_bytes;
  }
  for (unsigned i = 0; i < size_; ++i) {
    Thread& th = threads_[i];
    th.coords.thread_idx = uint3{i % launch.block.x, (i / launch.block.x) % launch.block.y,
                                 i / (launch.block.x * launch.block.y)};
    th.coords.block_idx = block_idx;
    th.coords.block_dim = launch.block;
    th.coords.grid_dim = launch.grid;
    th.stack = stacks_.take(i);
    th.context = ctx::make_fcontext(th.stack.top, th.stack.usable, &BlockRunner::fiber_main);
    th.state = State::Ready;
    run_queue_.push_back(i);
  }
  tls_runner = this;
  traffic::block_begin(size_);
  while (!fault_) {
    while (head_ < run_queue_.size() && !fault_) resume(&threads_[run_queue_[head_++]]);
    if (fault_ || exited_ == size_) break;
    if (head_ >= run_queue_.size()) {
      fault_ = DeviceFault{cudaErrorLaunchFailure, diagnose_stuck()};
      break;
    }
  }
  traffic::block_end();
  for (Thread& th : threads_) stacks_.give(th.stack);
  current = nullptr;
  running_ = nullptr;
  if (fault_)
    fault_.message = "kernel " + kernel_name(launch.kernel) + " block " + coords(block_idx) + ": " +
                     fault_.message;
  return fault_;
}

int BlockRunner::barrier(Barrier kind, int predicate, const char* file, int line) {
  Thread* th = running_;
  if (barrier_waiters_.empty()) {
    barrier_file_ = file;
    barrier_line_ = line;
    barrier_true_ = 0;
  } else if (line != barrier_line_ || std::strcmp(file, barrier_file_) != 0) {
    fail(cudaErrorLaunchFailure, thread_name() + " reached __syncthreads at " + site(file, line) +
                                     " while " + std::to_string(barrier_waiters_.size()) +
                                     " threads wait at the one at " + site(barrier_file_, barrier_line_));
  }
  barrier_true_ += predicate != 0;
  th->state = State::AtBarrier;
  th->file = file;
  th->line = line;
  barrier_waiters_.push_back(static_cast<unsigned>(th - threads_.data()));
  if (barrier_waiters_.size() < size_) {
    yield();
    return static_cast<int>(th->result);
  }
  int result = 0;
  switch (kind) {
    case Barrier::Plain: break;
    case Barrier::Count: result = barrier_true_; break;
    case Barrier::And: result = barrier_true_ == static_cast<int>(size_); break;
    case Barrier::Or: result = barrier_true_ > 0; break;
  }
  const unsigned self = static_cast<unsigned>(th - threads_.data());
  for (unsigned w : barrier_waiters_) {
    threads_[w].state = State::Ready;
    threads_[w].result = static_cast<std::uint64_t>(result);
    if (w != self) run_queue_.push_back(w);
  }
  barrier_waiters_.clear();
  if (head_ > 4096 && head_ * 2 > run_queue_.size()) {  // keep the queue from growing per barrier
    run_queue_.erase(run_queue_.begin(), run_queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return result;
}

unsigned BlockRunner::warp_lanes(unsigned warp) const {
  const unsigned first = warp * 32;
  const unsigned count = std::min(32u, size_ - first);
  return count == 32 ? 0xffffffffu : ((1u << count) - 1u);
}

unsigned BlockRunner::active_mask() const {
  const unsigned index = static_cast<unsigned>(running_ - threads_.data());
  const unsigned warp = index / 32;
  unsigned mask = 0;
  for (unsigned l = 0; l < 32 && warp * 32 + l < size_; ++l)
    if (threads_[warp * 32 + l].state != State::Exited) mask |= 1u << l;
  return mask;
}

CollectiveResult BlockRunner::collective(Collective kind, unsigned mask, std::uint64_t value, int arg,
                                         int width, const char* file, int line) {
  Thread* th = running_;
  const unsigned index = static_cast<unsigned>(th - threads_.data());
  const unsigned warp = index / 32;
  const unsigned lane = index % 32;
  const std::string where = std::string(collective_name(kind)) + " at " + site(file, line);
  if (!(mask & (1u << lane)))
    fail(cudaErrorLaunchFailure, thread_name() + " (lane " + std::to_string(lane) + ") calls " + where +
                                     " with mask " + hex(mask) + " that does not include it");
  if (mask & ~warp_lanes(warp))
    fail(cudaErrorLaunchFailure, where + ": mask " + hex(mask) + " names lanes " +
                                     lane_list(mask & ~warp_lanes(warp)) + " absent from warp " +
                                     std::to_string(warp) + " of this block");
  if (width < 1 || width > 32 || (width & (width - 1)) != 0)
    fail(cudaErrorLaunchFailure, where + ": width " + std::to_string(width) + " is not a power of two up to 32");

  std::vector<Group>& groups = pending_[warp];
  Group* g = nullptr;
  for (Group& candidate : groups)
    if (candidate.mask == mask && !(candidate.arrived & (1u << lane))) {
      g = &candidate;
      break;
    }
  if (g == nullptr) {
    groups.push_back(Group{kind, mask, 0u, file, line, {}, {}, {}});
    g = &groups.back();
  } else if (g->kind != kind) {
    fail(cudaErrorLaunchFailure, "lanes of warp " + std::to_string(warp) + " with mask " + hex(mask) +
                                     " meet at different collectives: " + collective_name(g->kind) +
                                     " at " + site(g->file, g->line) + " and " + where);
  }
  g->value[lane] = value;
  g->arg[lane] = arg;
  g->width[lane] = width;
  g->arrived |= 1u << lane;
  th->file = file;
  th->line = line;
  if (g->arrived != mask) {
    th->state = State::AtCollective;
    yield();
    return CollectiveResult{th->result, th->predicate};
  }
  complete(*g, lane);
  groups.erase(groups.begin() + (g - groups.data()));
  return CollectiveResult{th->result, th->predicate};
}

// The last lane to arrive computes every lane's result and wakes the others.
void BlockRunner::complete(Group& g, unsigned self_lane) {
  Thread* base = &threads_[static_cast<unsigned>(running_ - threads_.data()) / 32 * 32];
  const unsigned mask = g.mask;
  unsigned ballot = 0;
  bool all_equal = true;
  const int first = std::countr_zero(mask);
  for (unsigned l = 0; l < 32; ++l) {
    if (!(mask & (1u << l))) continue;
    if (g.value[l] != 0) ballot |= 1u << l;
    if (g.value[l] != g.value[first]) all_equal = false;
  }
  const bool is_signed = g.arg[first] != 0;
  if (g.kind == Collective::WarpTask) run_warp_task(g);
  for (unsigned l = 0; l < 32; ++l) {
    if (!(mask & (1u << l))) continue;
    const unsigned w = static_cast<unsigned>(g.width[l]);
    const unsigned segment = l & ~(w - 1);
    std::uint64_t result = 0;
    int predicate = 0;
    auto from_lane = [&](unsigned src) -> std::uint64_t {
      if (src >= 32 || !(mask & (1u << src)))
        fail(cudaErrorLaunchFailure, "lane " + std::to_string(l) + " reads lane " + std::to_string(src) + " in " +
                                         collective_name(g.kind) + " at " + site(g.file, g.line) +
                                         ", which is not in mask " + hex(mask));
      return g.value[src];
    };
    switch (g.kind) {
      case Collective::ShflIdx:
        result = from_lane(segment + (static_cast<unsigned>(g.arg[l]) & (w - 1)));
        break;
      case Collective::ShflUp: {
        const unsigned d = static_cast<unsigned>(g.arg[l]);
        result = (l - segment) >= d ? from_lane(l - d) : g.value[l];
        break;
      }
      case Collective::ShflDown: {
        const unsigned d = static_cast<unsigned>(g.arg[l]);
        result = (l - segment) + d < w ? from_lane(l + d) : g.value[l];
        break;
      }
      case Collective::ShflXor: {
        const unsigned src = l ^ static_cast<unsigned>(g.arg[l]);
        result = (src < 32 && (src & ~(w - 1)) <= segment) ? from_lane(src) : g.value[l];
        break;
      }
      case Collective::Ballot: result = ballot; break;
      case Collective::MatchAny: {
        unsigned same = 0;
        for (unsigned o = 0; o < 32; ++o)
          if ((mask & (1u << o)) && g.value[o] == g.value[l]) same |= 1u << o;
        result = same;
        break;
      }
      case Collective::MatchAll:
        result = all_equal ? mask : 0u;
        predicate = all_equal ? 1 : 0;
        break;
      case Collective::SyncWarp:
      case Collective::WarpTask: break;
      case Collective::ReduceAdd:
      case Collective::ReduceMin:
      case Collective::ReduceMax:
      case Collective::ReduceAnd:
      case Collective::ReduceOr:
      case Collective::ReduceXor: {
        std::int64_t acc = 0;
        bool started = false;
        for (unsigned o = 0; o < 32; ++o) {
          if (!(mask & (1u << o))) continue;
          const std::uint32_t raw = static_cast<std::uint32_t>(g.value[o]);
          const std::int64_t v = is_signed ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw)) : raw;
          if (!started) { acc = v; started = true; continue; }
          switch (g.kind) {
            case Collective::ReduceAdd: acc += v; break;
            case Collective::ReduceMin: acc = std::min(acc, v); break;
            case Collective::ReduceMax: acc = std::max(acc, v); break;
            case Collective::ReduceAnd: acc &= v; break;
            case Collective::ReduceOr: acc |= v; break;
            default: acc ^= v; break;
          }
        }
        result = static_cast<std::uint32_t>(acc);
        break;
      }
    }
    Thread& t = base[l];
    t.result = result;
    t.predicate = predicate;
    if (l != self_lane) {
      t.state = State::Ready;
      run_queue_.push_back(static_cast<unsigned>(&t - threads_.data()));
    }
  }
}

// Every lane deposited the address of its WarpTask record; the operation runs once for the warp.
void BlockRunner::run_warp_task(const Group& g) {
  WarpTask* lanes[32] = {};
  for (unsigned l = 0; l < 32; ++l)
    if (g.mask & (1u << l)) lanes[l] = from_bits<WarpTask*>(g.value[l]);
  const int first = std::countr_zero(g.mask);
  for (unsigned l = 0; l < 32; ++l)
    if (lanes[l] != nullptr && lanes[l]->run != lanes[first]->run)
      fail(cudaErrorLaunchFailure, "lanes of warp " + std::to_string(static_cast<unsigned>(running_ - threads_.data()) / 32) +
                                       " meet at different warp matrix operations at " + site(g.file, g.line));
  const std::string fault = lanes[first]->run(lanes, g.mask);
  if (!fault.empty()) fail(cudaErrorLaunchFailure, fault);
}

std::string BlockRunner::diagnose_stuck() const {
  std::ostringstream msg;
  unsigned pending_groups = 0;
  for (const auto& groups : pending_) pending_groups += static_cast<unsigned>(groups.size());
  if (!barrier_waiters_.empty() && pending_groups == 0 && exited_ > 0) {
    msg << "__syncthreads at " << site(barrier_file_, barrier_line_) << " reached by "
        << barrier_waiters_.size() << " of " << size_ << " threads; " << exited_
        << " threads exited without reaching it";
    return msg.str();
  }
  msg << "deadlock:";
  if (!barrier_waiters_.empty())
    msg << " " << barrier_waiters_.size() << " threads wait at __syncthreads at "
        << site(barrier_file_, barrier_line_) << ";";
  for (unsigned warp = 0; warp < pending_.size(); ++warp) {
    for (const Group& g : pending_[warp]) {
      const unsigned missing = g.mask & ~g.arrived;
      unsigned exited = 0;
      for (unsigned l = 0; l < 32; ++l)
        if ((missing & (1u << l)) && threads_[warp * 32 + l].state == State::Exited) exited |= 1u << l;
      msg << " warp " << warp << " waits at " << collective_name(g.kind) << " at " << site(g.file, g.line)
          << " (mask " << hex(g.mask) << ") for lanes " << lane_list(missing);
      if (exited) msg << ", of which " << lane_list(exited) << " exited: the mask names absent lanes";
      msg << ";";
    }
  }
  if (exited_ > 0) msg << " " << exited_ << " threads exited";
  return msg.str();
}

// ---- the worker pool --------------------------------------------------------------------

struct GridJob {
  const KernelLaunch* launch;
  std::uint64_t total;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex fault_mutex;
  DeviceFault fault;
};

void run_blocks(GridJob& job) {
  BlockRunner& runner = runner_for_this_thread();
  const dim3 grid = job.launch->grid;
  for (;;) {
    if (job.failed.load(std::memory_order_relaxed)) return;
    const std::uint64_t b = job.next.fetch_add(1, std::memory_order_relaxed);
    if (b >= job.total) return;
    const uint3 block_idx{static_cast<unsigned>(b % grid.x), static_cast<unsigned>((b / grid.x) % grid.y),
                          static_cast<unsigned>(b / (static_cast<std::uint64_t>(grid.x) * grid.y))};
    DeviceFault fault = runner.run(*job.launch, block_idx);
    if (fault) {
      std::lock_guard<std::mutex> lock(job.fault_mutex);
      if (!job.fault) job.fault = std::move(fault);
      job.failed = true;
      return;
    }
  }
}

class WorkerPool {
 public:
  WorkerPool() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < cores; ++i) std::thread([this] { loop(); }).detach();
    helpers_ = cores - 1;
  }

  DeviceFault run(const KernelLaunch& launch) {
    std::lock_guard<std::mutex> one_grid_at_a_time(submit_);
    GridJob job;
    job.launch = &launch;
    job.total = static_cast<std::uint64_t>(launch.grid.x) * launch.grid.y * launch.grid.z;
    const bool share = helpers_ > 0 && job.total > 1;
    traffic::launch_begin(launch.kernel, launch.grid, launch.block);
    if (share) {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
      busy_ = helpers_;
      wake_.notify_all();
    }
    run_blocks(job);
    if (share) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return busy_ == 0; });
      job_ = nullptr;
    }
    traffic::launch_end();
    return std::move(job.fault);
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    for (;;) {
      GridJob* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      run_blocks(*job);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex submit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  GridJob* job_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  unsigned helpers_ = 0;
};

WorkerPool& pool() {
  static WorkerPool* instance = new WorkerPool();  // never destroyed: exit must not wait on workers
  return *instance;
}

BlockRunner& running_block(const char* what) {
  if (tls_runner == nullptr || current == nullptr) {
    std::fprintf(stderr, "kestrune emulator: %s called outside a kernel\n", what);
    std::abort();
  }
  return *tls_runner;
}

}  // namespace

DeviceFault check_configuration(const KernelLaunch& launch) {
  const dim3 b = launch.block;
  const dim3 g = launch.grid;
  const std::uint64_t threads = static_cast<std::uint64_t>(b.x) * b.y * b.z;
  if (threads == 0 || threads > 1024 || b.x > 1024 || b.y > 1024 || b.z > 64)
    return {cudaErrorInvalidConfiguration,
            "block " + coords(uint3{b.x, b.y, b.z}) + " exceeds the device limits (at most 1024 threads, "
            "1024 x 1024 x 64)"};
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > 2147483647u || g.y > 65535u || g.z > 65535u)
    return {cudaErrorInvalidConfiguration, "grid " + coords(uint3{g.x, g.y, g.z}) + " exceeds the device limits"};
  return {};
}

DeviceFault execute_grid(const KernelLaunch& launch) { return pool().run(launch); }

// ---- entry points called from kernel code ----

int syncthreads(Barrier kind, int predicate, const char* file, int line) {
  return running_block("__syncthreads").barrier(kind, predicate, file, line);
}

CollectiveResult warp_collective(Collective kind, unsigned mask, std::uint64_t value, int arg, int width,
                                 const char* file, int line) {
  return running_block(collective_name(kind)).collective(kind, mask, value, arg, width, file, line);
}

unsigned active_mask() { return running_block("__activemask").active_mask(); }

void warp_operation(unsigned mask, WarpTask* lane_record, const char* file, int line) {
  running_block("warp matrix operation")
      .collective(Collective::WarpTask, mask, reinterpret_cast<std::uintptr_t>(lane_record), 0, 32, file, line);
}

std::uint64_t block_serial() { return running_block("block_serial").serial(); }

unsigned char* dynamic_shared_memory() { return running_block("dynamic shared memory").dynamic_shared(); }

void trap(const char* file, int line) {
  BlockRunner& r = running_block("__trap");
  r.fail(cudaErrorLaunchFailure, r.thread_name() + " executed __trap() at " + site(file, line));
}

void device_assert_failed(const char* expr, const char* file, int line) {
  BlockRunner& r = running_block("device assertion");
  r.fail(cudaErrorAssert, r.thread_name() + ": device assertion `" + std::string(expr) + "` failed at " +
                              site(file, line));
}

long long clock_ticks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestrune::emu
