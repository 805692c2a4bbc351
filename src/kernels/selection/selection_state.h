// Layout of the per-row selection state block and of the workspaces built from it. The header
// is a struct (`StateHeader`); device kernels address it by word through `word::`, derived from
// that struct, and the arrays after it are laid out by a bump allocator (`WordCursor`), so adding
// a field moves every later offset with it. The header is zero before a pipeline runs; kernels
// leave hist, ticket and the argmax words zero again when they finish.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/selection/primitives.h"

namespace kestrune::selection {

inline constexpr int kGatherCapacity = 1024;
inline constexpr int kPartialsCapacity = 1024;  // block partials of the nucleus count
inline constexpr int kSortTile = 1024;    // keys sorted in shared memory by one block
inline constexpr int kMergeTile = 256;    // output positions per merge tile
inline constexpr int kBlock = 256;        // threads per block of every selection kernel
inline constexpr int kMaxRowBlocks = 1024;

// One 64-bit word holding a T in its low bytes (the high bytes stay zero).
template <class T>
struct alignas(8) Word {
  T value;
};

// The header of a state block, one 64-bit word per field.
struct StateHeader {
  std::uint64_t hist[256];            // 256 bins of the current radix round
  std::uint64_t ticket;               // blocks finished with the current kernel
  std::uint64_t emit_count;           // keys above the threshold placed so far
  std::uint64_t tie_count;            // keys equal to the threshold placed so far
  std::uint64_t threshold;            // key prefix fixed so far; the k-th key once phase is 2
  std::uint64_t remaining;            // rank of the wanted key among keys matching the prefix
  std::uint64_t phase;                // 0 rounds running, 1 stopped on a small bucket, 2 final
  std::uint64_t gather_count;         // keys offered to gather
  Word<std::int32_t> token;           // sampled token (host presets -1)
  std::uint64_t max_score;            // maximum sortable score of the row
  Word<float> total;                  // sum of exp(v - max)
  Word<float> covered_mass;           // candidate mass when the nucleus did not close
  std::uint64_t stop_round;           // round in which phase became 1
  std::uint64_t argmax_best;          // best key of the single-row argmax
  Word<std::uint32_t> argmax_ticket;  // arrival counter of the single-row argmax
  Word<float> sum_ed;
  double sum_d;
  double sum_d2;
};

// The fixed part of a state block: the header, then the keys of the bucket holding the k-th key.
// The two candidate buffers (P keys each) follow it.
struct StateBlockHead {
  StateHeader header;
  std::uint64_t gather[kGatherCapacity];
};

static_assert(sizeof(Word<std::int32_t>) == 8 && sizeof(Word<float>) == 8, "a Word is one 64-bit word");
static_assert(alignof(StateHeader) == 8 && sizeof(StateHeader) % 8 == 0, "the header is whole words");
static_assert(sizeof(StateHeader) == 273 * 8, "the header the device kernels were built for");
static_assert(sizeof(StateBlockHead) == sizeof(StateHeader) + kGatherCapacity * 8, "no padding before gather");

namespace word {
// Word index of a header field.
#define KESTRUNE_HEADER_WORD(field) inline constexpr int field = offsetof(StateHeader, field) / 8
KESTRUNE_HEADER_WORD(hist);
KESTRUNE_HEADER_WORD(ticket);
KESTRUNE_HEADER_WORD(emit_count);
KESTRUNE_HEADER_WORD(tie_count);
KESTRUNE_HEADER_WORD(threshold);
KESTRUNE_HEADER_WORD(remaining);
KESTRUNE_HEADER_WORD(phase);
KESTRUNE_HEADER_WORD(gather_count);
KESTRUNE_HEADER_WORD(token);
KESTRUNE_HEADER_WORD(max_score);
KESTRUNE_HEADER_WORD(total);
KESTRUNE_HEADER_WORD(covered_mass);
KESTRUNE_HEADER_WORD(stop_round);
KESTRUNE_HEADER_WORD(argmax_best);
KESTRUNE_HEADER_WORD(argmax_ticket);
KESTRUNE_HEADER_WORD(sum_ed);
KESTRUNE_HEADER_WORD(sum_d);
KESTRUNE_HEADER_WORD(sum_d2);
#undef KESTRUNE_HEADER_WORD
inline constexpr int gather = offsetof(StateBlockHead, gather) / 8;
inline constexpr int cand = sizeof(StateBlockHead) / 8;  // candidate buffers A then B, P keys each
}  // namespace word

inline constexpr int kHeaderWords = sizeof(StateHeader) / 8;
inline constexpr std::size_t kHeaderBytes = sizeof(StateHeader);

// The header of the state block at word `W` (host addresses for device reads and writes).
inline StateHeader* header_of(std::uint64_t* W) { return reinterpret_cast<StateHeader*>(W); }
inline const StateHeader* header_of(const std::uint64_t* W) { return reinterpret_cast<const StateHeader*>(W); }

// Lays arrays out one after another in 64-bit words: each starts on a word, so a float or int32
// array of r entries takes ceil(r / 2) words.
class WordCursor {
 public:
  constexpr explicit WordCursor(std::int64_t start) : next_(start) {}

  // Word offset of an array of `count` T.
  template <class T>
  constexpr std::int64_t take(std::int64_t count) {
    static_assert(8 % alignof(T) == 0, "arrays start on a 64-bit word");
    const std::int64_t at = next_;
    next_ += (count * static_cast<std::int64_t>(sizeof(T)) + 7) / 8;
    return at;
  }

  constexpr std::int64_t end() const { return next_; }

 private:
  std::int64_t next_;
};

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

// Single-row workspace: the state block (header, gather, candidates A and B), then the block
// partials, the selection arguments and the decode step's bitmap (the caller's own length).
struct SingleRowLayout {
  std::int64_t candidates;
  std::int64_t partials;
  std::int64_t args;
  std::int64_t bitmap;

  static constexpr SingleRowLayout of(std::int64_t P) {
    WordCursor c{word::cand};
    SingleRowLayout l{};
    l.candidates = c.take<std::uint64_t>(2 * P);
    l.partials = c.take<float>(kPartialsCapacity);
    l.args = c.take<SelArgs>(1);
    l.bitmap = c.end();
    return l;
  }
};

constexpr std::int64_t state_block_words(std::int64_t P) { return SingleRowLayout::of(P).partials; }
constexpr std::int64_t partials_word(std::int64_t P) { return SingleRowLayout::of(P).partials; }
constexpr std::int64_t args_word(std::int64_t P) { return SingleRowLayout::of(P).args; }
constexpr std::int64_t bitmap_word(std::int64_t P) { return SingleRowLayout::of(P).bitmap; }
// Words a single-row caller asks for beyond the header.
constexpr std::int64_t single_row_extra_words(std::int64_t P) { return bitmap_word(P) - kHeaderWords; }

// Workspace of a batched sampling group (at most 32 rows): row r's state block at r * stride,
// `between` words of the caller's own (the decode step's bitmaps, ids and offsets), then the
// per-row arrays. Offsets are in 64-bit words from the workspace start; float and int32 arrays
// pack two entries per word (H = ceil(rows / 2) words).
struct BatchedLayout {
  std::int64_t rows;
  std::int64_t P;
  std::int64_t between = 0;
  constexpr std::int64_t stride() const { return state_block_words(P); }
  constexpr std::int64_t row_blocks() const { return rows * stride(); }
  constexpr std::int64_t seeds() const { return arrays().seeds; }    // uint64
  constexpr std::int64_t tokens() const { return arrays().tokens; }  // int64
  constexpr std::int64_t cum() const { return arrays().cum; }        // float
  constexpr std::int64_t totals() const { return arrays().totals; }  // float
  constexpr std::int64_t active() const { return arrays().active; }  // int32
  constexpr std::int64_t sum_ed() const { return arrays().sum_ed; }  // float
  constexpr std::int64_t sum_d() const { return arrays().sum_d; }    // double
  constexpr std::int64_t sum_d2() const { return arrays().sum_d2; }  // double
  // Words asked of acquire_workspace beyond the header.
  constexpr std::int64_t extra_words() const { return arrays().end; }

 private:
  struct Arrays {
    std::int64_t seeds, tokens, cum, totals, active, sum_ed, sum_d, sum_d2, end;
  };
  constexpr Arrays arrays() const {
    WordCursor c{row_blocks() + between};
    Arrays a{};
    a.seeds = c.take<std::uint64_t>(rows);
    a.tokens = c.take<std::int64_t>(rows);
    a.cum = c.take<float>(rows);
    a.totals = c.take<float>(rows);
    a.active = c.take<std::int32_t>(rows);
    a.sum_ed = c.take<float>(rows);
    a.sum_d = c.take<double>(rows);
    a.sum_d2 = c.take<double>(rows);
    a.end = c.end();
    return a;
  }
};
static_assert(SingleRowLayout::of(4).bitmap == word::cand + 2 * 4 + kPartialsCapacity / 2 + sizeof(SelArgs) / 8,
              "the single-row arrays follow the candidates");
static_assert(BatchedLayout{3, 4}.sum_d2() + 3 == BatchedLayout{3, 4}.extra_words(), "arrays end the layout");

}  // namespace kestrune::selection
