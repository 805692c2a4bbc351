// The DRY repeat scan and logit rewrite, written once for the host reference and the device
// kernels. The scan looks at the last L = min(m, 64) history tokens: for every match length ell
// from allowed_length to L - 1 and every earlier start s (ascending) whose ell tokens equal the
// history's last ell, the token that followed, ids[s + ell], gets the record ell -
// allowed_length + 1 (the largest one it meets is kept).
#pragma once

#include <cstdint>

#include "kernels/selection/primitives.h"  // KESTRUNE_HD

namespace kestrune::sampling {

template <class Record>
KESTRUNE_HD void dry_scan(const std::int64_t* ids, std::int64_t m, int allowed_length, Record&& record) {
  const std::int64_t L = m < 64 ? m : 64;
  if (m < 1 || L <= allowed_length) return;
  for (int ell = allowed_length; ell <= L - 1; ++ell)
    for (std::int64_t s = m - L; s + ell < m; ++s) {
      int i = 0;
      while (i < ell && ids[s + i] == ids[m - ell + i]) ++i;
      if (i == ell) record(ids[s + ell], ell - allowed_length + 1);
    }
}

// x / D for a positive logit, x * D otherwise, with D = multiplier multiplied into 1.0 v times.
// A zero logit stays as it is: 0 * D is 0 for every finite D, and an overflowed D = inf would
// make it NaN.
KESTRUNE_HD float dry_rewrite(float x, int v, float multiplier) {
  if (v <= 0) return x;
  float D = 1.0f;
  for (int i = 0; i < v; ++i) D *= multiplier;
  if (x > 0.0f) return x / D;
  return x == 0.0f ? x : x * D;
}

}  // namespace kestrune::sampling
