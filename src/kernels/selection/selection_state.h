// Layout of the selection workspace. A row's state block is a `StateBlock` (the header, then the
// keys of the bucket holding the k-th key) followed by its two candidate buffers of P keys each.
// Workspaces are carved from the start into typed spans by a bump allocator (`SpanCarver`), so
// adding an array moves every later one with it and nobody computes an offset by hand. Kernels
// take typed pointers and views (`StateBlock*`, `StateRows`, `SortedRows`). The header is zero
// before a pipeline runs; kernels leave hist, ticket and the argmax fields zero again when they
// finish.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/selection/primitives.h"
#include "kernels/selection/span_carver.h"

namespace kestrune::selection {

inline constexpr int kGatherCapacity = 1024;
inline constexpr int kPartialsCapacity = 1024;  // block partials of the nucleus count
inline constexpr int kSortTile = 1024;    // keys sorted in shared memory by one block
inline constexpr int kMergeTile = 256;    // output positions per merge tile
inline constexpr int kBlock = 256;        // threads per block of every selection kernel
inline constexpr int kMaxRowBlocks = 1024;

// The type CUDA's 64-bit atomics take.
using AtomicWord = unsigned long long;

// One 64-bit word holding a T in its low bytes (the high bytes stay zero).
template <class T>
struct alignas(8) Word {
  T value;
};

// How far the radix select of a row has come.
enum class SelectPhase : std::uint64_t {
  rounds = 0,        // radix rounds running
  small_bucket = 1,  // a round stopped on a bucket of at most kGatherCapacity keys: the finaliser sorts it
  final = 2,         // threshold is the k-th key
};

// The header of a state block, one 64-bit word per field.
struct StateHeader {
  AtomicWord hist[256];               // 256 bins of the current radix round
  AtomicWord ticket;                  // blocks finished with the current kernel
  AtomicWord emit_count;              // keys above the threshold placed so far
  AtomicWord tie_count;               // keys equal to the threshold placed so far
  std::uint64_t threshold;            // key prefix fixed so far; the k-th key once final
  std::uint64_t remaining;            // rank of the wanted key among keys matching the prefix
  SelectPhase phase;
  AtomicWord gather_count;            // keys offered to gather
  Word<std::int32_t> token;           // sampled token (host presets -1)
  AtomicWord max_score;               // maximum sortable score of the row (low 32 bits)
  Word<float> total;                  // sum of exp(v - max)
  Word<float> covered_mass;           // candidate mass when the nucleus did not close
  std::uint64_t stop_round;           // round in which phase became small_bucket
  AtomicWord argmax_best;             // best key of the single-row argmax
  Word<unsigned> argmax_ticket;       // arrival counter of the single-row argmax
  Word<float> sum_ed;
  double sum_d;
  double sum_d2;
};

// Which candidate buffer of a state block: the sorted keys end in one, the weights go to the other.
enum class CandidateBuffer : std::uint32_t { a, b };

KESTRUNE_HD constexpr CandidateBuffer other_buffer(CandidateBuffer c) {
  return c == CandidateBuffer::a ? CandidateBuffer::b : CandidateBuffer::a;
}

// The fixed part of a row's state: the header, then the keys of the bucket holding the k-th key.
// Candidate buffers A then B (P keys each) follow it directly.
struct StateBlock {
  StateHeader header;
  std::uint64_t gather[kGatherCapacity];

  // Buffer A starts right after the block (whatever P is); B follows it.
  KESTRUNE_HD std::uint64_t* candidates_a() { return reinterpret_cast<std::uint64_t*>(this + 1); }
  KESTRUNE_HD const std::uint64_t* candidates_a() const { return reinterpret_cast<const std::uint64_t*>(this + 1); }
  KESTRUNE_HD std::uint64_t* candidates(CandidateBuffer c, std::int64_t P) {
    return candidates_a() + (c == CandidateBuffer::b ? P : 0);
  }
  KESTRUNE_HD const std::uint64_t* candidates(CandidateBuffer c, std::int64_t P) const {
    return candidates_a() + (c == CandidateBuffer::b ? P : 0);
  }
  // The buffer beside `sorted` (one of the two), as floats: where the weights of sorted keys go.
  KESTRUNE_HD float* weights_beside(const std::uint64_t* sorted, std::int64_t P) {
    const CandidateBuffer in = sorted == candidates(CandidateBuffer::a, P) ? CandidateBuffer::a : CandidateBuffer::b;
    return reinterpret_cast<float*>(candidates(other_buffer(in), P));
  }
};

inline constexpr int kHeaderWords = sizeof(StateHeader) / kWordBytes;
inline constexpr std::size_t kHeaderBytes = sizeof(StateHeader);

static_assert(sizeof(Word<std::int32_t>) == 8 && sizeof(Word<float>) == 8, "a Word is one 64-bit word");
static_assert(sizeof(SelectPhase) == 8 && sizeof(AtomicWord) == 8, "the header is whole words");
static_assert(alignof(StateHeader) == 8 && sizeof(StateHeader) % 8 == 0, "the header is whole words");
static_assert(sizeof(StateHeader) == 273 * 8, "the header the device kernels were built for");
static_assert(offsetof(StateHeader, token) == 263 * 8 && offsetof(StateHeader, total) == 265 * 8 &&
                  offsetof(StateHeader, sum_d2) == 272 * 8,
              "header fields keep their words");
static_assert(alignof(StateBlock) == 8 && sizeof(StateBlock) == sizeof(StateHeader) + kGatherCapacity * 8,
              "no padding before gather");

// The state block at the start of workspace `W` (host addresses for device reads and writes).
inline StateBlock* state_block(std::uint64_t* W) { return reinterpret_cast<StateBlock*>(W); }
inline StateHeader* header_of(std::uint64_t* W) { return &state_block(W)->header; }
inline const StateHeader* header_of(const std::uint64_t* W) { return reinterpret_cast<const StateHeader*>(W); }

// Candidate capacity: the smallest power of two >= k (1 when k <= 1).
constexpr std::int64_t candidate_capacity(std::int64_t k) {
  std::int64_t p = 1;
  while (p < k) p <<= 1;
  return p;
}

// Blocks scanning one row of n scores: clamp(ceil(n / 1024), 1, 1024).
constexpr int row_blocks(std::int64_t n) {
  const std::int64_t g = (n + 1023) / 1024;
  return static_cast<int>(g < 1 ? 1 : (g > kMaxRowBlocks ? kMaxRowBlocks : g));
}

// Words of one row's state block with candidate capacity P: the block and its two buffers.
KESTRUNE_HD constexpr std::int64_t state_block_words(std::int64_t P) {
  return static_cast<std::int64_t>(sizeof(StateBlock)) / kWordBytes + 2 * P;
}

// The state blocks of a batched group, row r's at `first` + r * stride words.
struct StateRows {
  StateBlock* first = nullptr;
  std::int64_t P = 0;
  std::int64_t stride = 0;  // state_block_words(P), kept so kernels do not rebuild it

  constexpr StateRows() = default;
  KESTRUNE_HD constexpr StateRows(StateBlock* blocks, std::int64_t capacity)
      : first(blocks), P(capacity), stride(state_block_words(capacity)) {}

  // The multi-block batched kernels take `first` and `stride` as two parameters instead of this
  // record: nvcc gives them up to eight more registers for a record parameter.
  KESTRUNE_HD static StateBlock* row_at(StateBlock* first, std::int64_t stride, std::int64_t r) {
    return reinterpret_cast<StateBlock*>(reinterpret_cast<std::uint64_t*>(first) + r * stride);
  }
  KESTRUNE_HD StateBlock* row(std::int64_t r) const { return row_at(first, stride, r); }
};

// Every row's sorted candidates (all in the same buffer) and their weights in the other one.
// Kept as row 0's two buffers and the stride, so the tails step to a row with one multiply.
struct SortedRows {
  const std::uint64_t* first_sorted;
  std::uint64_t* first_weights;  // holds floats
  std::int64_t stride;

  static SortedRows of(const StateRows& blocks, CandidateBuffer sorted_in) {
    StateBlock* first = blocks.row(0);
    return SortedRows{first->candidates(sorted_in, blocks.P), first->candidates(other_buffer(sorted_in), blocks.P),
                      blocks.stride};
  }
  KESTRUNE_HD const std::uint64_t* sorted(std::int64_t r) const { return first_sorted + r * stride; }
  KESTRUNE_HD float* weights(std::int64_t r) const { return reinterpret_cast<float*>(first_weights + r * stride); }
};

// Single-row workspace: the state block and its candidate buffers, the block partials of the
// nucleus count, the selection arguments, then the caller's own words (the decode step's bitmap).
struct SingleRowState {
  StateBlock* block;
  Span<std::uint64_t> candidates_a;
  Span<std::uint64_t> candidates_b;
  Span<float> partials;
  SelArgs* args;
  std::uint64_t* caller;  // the caller's region
  std::int64_t words;     // words before the caller's region

  static constexpr SingleRowState carve(std::uint64_t* W, std::int64_t P) {
    SpanCarver c{W};
    SingleRowState s{};
    s.block = c.take<StateBlock>(1).data;
    s.candidates_a = c.take<std::uint64_t>(P);
    s.candidates_b = c.take<std::uint64_t>(P);
    s.partials = c.take<float>(kPartialsCapacity);
    s.args = c.take<SelArgs>(1).data;
    s.caller = c.region<std::uint64_t>(0);
    s.words = c.words();
    return s;
  }
  static constexpr std::int64_t words_before_caller(std::int64_t P) { return carve(nullptr, P).words; }

  std::int64_t capacity() const { return candidates_a.count; }  // P
  // The workspace start, as the selection engine's enqueue functions take it.
  std::uint64_t* base() const { return reinterpret_cast<std::uint64_t*>(block); }
  std::int32_t* token() const { return &block->header.token.value; }  // the host presets it to -1
  float* weights_beside(const std::uint64_t* sorted) const { return block->weights_beside(sorted, capacity()); }
};

// Workspace of a batched sampling group (at most 32 rows): the rows' state blocks, `between`
// words of the caller's own (the decode step's bitmaps, ids and offsets), then the per-row arrays.
struct BatchedState {
  StateRows blocks;
  std::int64_t rows;
  std::uint64_t* between;  // the caller's region
  Span<std::uint64_t> seeds;
  Span<std::int64_t> tokens;
  Span<float> cum;
  Span<float> totals;
  Span<std::int32_t> active;
  Span<float> sum_ed;
  Span<double> sum_d;
  Span<double> sum_d2;
  std::int64_t words;  // the whole layout

  static constexpr BatchedState carve(std::uint64_t* W, std::int64_t rows, std::int64_t P,
                                      std::int64_t between_words = 0) {
    SpanCarver c{W};
    BatchedState s{};
    s.rows = rows;
    s.blocks = StateRows{c.region<StateBlock>(rows * state_block_words(P)), P};
    s.between = c.region<std::uint64_t>(between_words);
    s.seeds = c.take<std::uint64_t>(rows);
    s.tokens = c.take<std::int64_t>(rows);
    s.cum = c.take<float>(rows);
    s.totals = c.take<float>(rows);
    s.active = c.take<std::int32_t>(rows);
    s.sum_ed = c.take<float>(rows);
    s.sum_d = c.take<double>(rows);
    s.sum_d2 = c.take<double>(rows);
    s.words = c.words();
    return s;
  }
  static constexpr std::int64_t words_of(std::int64_t rows, std::int64_t P, std::int64_t between_words = 0) {
    return carve(nullptr, rows, P, between_words).words;
  }
  // Words of the row blocks (cleared before every pass).
  constexpr std::int64_t row_block_words() const { return rows * blocks.stride; }
};

static_assert(SingleRowState::words_before_caller(4) ==
                  sizeof(StateBlock) / 8 + 2 * 4 + kPartialsCapacity / 2 + sizeof(SelArgs) / 8,
              "the single-row arrays follow the candidates");
static_assert(BatchedState::words_of(3, 4) == 3 * state_block_words(4) + 3 + 3 + 2 + 2 + 2 + 2 + 3 + 3,
              "the per-row arrays follow the row blocks");

}  // namespace kestrune::selection
