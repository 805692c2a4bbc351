// Host reference of qgemm_rows: each row is the cpu int8 GEMM's one-row product with the row's
// scale as its per-tensor factor (the same wrapping sum, conversion and (sa * sb[j]) * acc
// rounding), then the residual added and the columns routed to their output parts.
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "kernels/qgemm/qgemm_reference.h"
#include "kernels/qgemm/qgemm_rows.h"

namespace kestrune {

void qgemm_rows_reference(const QgemmRowsOperands& o) {
  check_qgemm_rows(o);
  if (o.y.element != QgemmRowsElement::F32) throw std::invalid_argument("the host reference writes float");
  if (o.m == 0 || o.n == 0) return;
  std::vector<float> row(static_cast<std::size_t>(o.n));
  for (int i = 0; i < o.m; ++i) {
    qgemm_reference(o.a + static_cast<std::ptrdiff_t>(i) * o.k, o.b, o.b_scales, row.data(), 1, o.n, o.k,
                    o.a_scales[i]);
    if (o.residual != nullptr) {
      const float* r = o.residual + static_cast<std::ptrdiff_t>(i) * o.n;
      for (int j = 0; j < o.n; ++j) row[j] = r[j] + row[j];
    }
    int start = 0;
    for (int p = 0; p < o.y.count; ++p) {
      float* out = static_cast<float*>(o.y.parts[p]) + static_cast<std::ptrdiff_t>(i) * o.y.columns[p];
      for (int c = 0; c < o.y.columns[p]; ++c) out[c] = row[start + c];
      start += o.y.columns[p];
    }
  }
}

}  // namespace kestrune
