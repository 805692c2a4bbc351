#include "kernels/attention/attention_shapes.h"

#include <stdexcept>

#include "kernels/attention/decode_plan.h"

namespace kestrune {

int check_attention_shapes(std::int64_t batch, std::int64_t hq, std::int64_t hkv, std::int64_t rows,
                           std::int64_t dim) {
  if (batch < 0 || hq < 1 || hkv < 1 || rows < 0 || dim < 1)
    throw std::invalid_argument("attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1");
  if (hq % hkv != 0) throw std::invalid_argument("q heads must be a multiple of kv heads (contiguous GQA groups)");
  if (dim % 4 != 0 || dim > DecodePolicy::max_dim)
    throw std::invalid_argument("dim must be a multiple of 4 and at most 512");
  return static_cast<int>(hq / hkv);
}

}  // namespace kestrune
