// Shape checks of the embedding gather and its host references.
#include <stdexcept>
#include <string>

#include "kernels/embedding/embedding.h"
#include "runtime/checked.h"

namespace kestrune {

std::int64_t embedding_elements(const EmbeddingShape& shape) {
  if (shape.tokens < 0 || shape.vocab < 0 || shape.dim < 0)
    throw std::invalid_argument("tokens, vocab and dim must be >= 0");
  checked_product({shape.vocab, shape.dim}, "embedding: vocab * dim overflows");
  return checked_product({shape.tokens, shape.dim}, "embedding: tokens * dim overflows");
}

void check_embedding_ids(const std::int64_t* ids, const EmbeddingShape& shape) {
  for (std::int64_t t = 0; t < shape.tokens; ++t)
    if (ids[t] < 0 || ids[t] >= shape.vocab)
      throw std::invalid_argument("ids must be in [0, vocab): ids[" + std::to_string(t) + "] = " +
                                  std::to_string(ids[t]) + ", vocab = " + std::to_string(shape.vocab));
}

namespace {

template <class Load>
void gather(const std::int64_t* ids, float* out, const EmbeddingShape& shape, Load load) {
  embedding_elements(shape);
  check_embedding_ids(ids, shape);
  for (std::int64_t t = 0; t < shape.tokens; ++t)
    for (std::int64_t c = 0; c < shape.dim; ++c) out[t * shape.dim + c] = load(ids[t] * shape.dim + c, ids[t]);
}

}  // namespace

void embedding_reference(const float* table, const std::int64_t* ids, float* out, const EmbeddingShape& shape) {
  gather(ids, out, shape, [&](std::int64_t i, std::int64_t) { return table[i]; });
}

void embedding_int8_reference(const std::int8_t* table, const float* scales, const std::int64_t* ids, float* out,
                              const EmbeddingShape& shape) {
  gather(ids, out, shape, [&](std::int64_t i, std::int64_t row) { return static_cast<float>(table[i]) * scales[row]; });
}

}  // namespace kestrune
