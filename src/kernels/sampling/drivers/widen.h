// The widen-and-retry loop every sampling driver shares: run a pass over the best k candidates;
// when some row is left without a token because its rule may reach past them, take the largest
// estimate of the candidates it needs (at least 8k), round up to a power of two, and repeat, the
// last possible pass taking the whole row.
#pragma once

#include <stdexcept>

namespace kestrune::sampling {

// The candidate count after a pass whose largest estimate is M (double): n when M >= n, else
// the smallest power of two >= M, capped at n. NaN estimates count as none.
int next_candidate_count(double M, int n);

// `Pass` runs one pass: `bool run(int k)` is true when every row drew; after an uncovered pass
// `double candidates_needed(int k)` gives the largest estimate (0 or NaN: none).
template <class Pass>
void widen_and_retry(Pass& pass, int first_k, int n, const char* uncovered) {
  for (int k = first_k;;) {
    if (pass.run(k)) return;
    if (k == n) throw std::runtime_error(uncovered);
    const double grown = 8.0 * k;
    const double needed = pass.candidates_needed(k);
    k = next_candidate_count(needed > grown ? needed : grown, n);  // a NaN estimate grows by 8
  }
}

}  // namespace kestrune::sampling
