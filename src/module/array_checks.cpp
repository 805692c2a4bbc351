#include "module/array_checks.h"

#include <stdexcept>

#include "runtime/require.h"

namespace kestrune {

void check_logits_matrix(const FloatArray& logits, int rows, int n) {
  if (logits.ndim() != 2) throw std::invalid_argument("logits must be 2-D");
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  require_logits(n);
  if (logits.shape(0) != rows || logits.shape(1) != n)
    throw std::invalid_argument("logits shape must be [rows, n]");
}

void check_seeds(const Int64Array& seeds, int rows) {
  if (seeds.size() != rows) throw std::invalid_argument("seeds must have one entry per row");
}

void check_unit_interval(const std::string& name, double value) {
  if (!(value > 0.0 && value <= 1.0)) throw std::invalid_argument(name + " must be in (0, 1]");
}

void check_ragged_ids(const Int64Array& ids, const Int64Array& offsets, int rows, int vocab,
                      const std::string& name) {
  if (offsets.size() != static_cast<pybind11::ssize_t>(rows) + 1)
    throw std::invalid_argument(name + " offsets must have rows + 1 entries");
  // at() checks the rank: a multi-dimensional offsets array raises pybind11's IndexError.
  if (offsets.at(0) != 0 || offsets.at(rows) != ids.size())
    throw std::invalid_argument(name + " offsets must start at 0 and end at its length");
  for (int i = 1; i <= rows; ++i)
    if (offsets.at(i) < offsets.at(i - 1))
      throw std::invalid_argument(name + " offsets must be non-decreasing");
  const std::int64_t* id = ids.data();
  for (pybind11::ssize_t i = 0; i < ids.size(); ++i)
    if (id[i] < 0 || id[i] >= vocab) throw std::invalid_argument(name + " entries must be in [0, vocab)");
}

}  // namespace kestrune
