// A table of log factorials for one call: the caller builds it once for the
// largest argument it will ask for and passes it by reference to whatever
// needs log n!. Entries are filled on first use, so a table sized for a large
// margin costs only what the call touches.
#ifndef QUARVEL_CORE_LOG_FACTORIAL_H
#define QUARVEL_CORE_LOG_FACTORIAL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core_constants.h"

namespace quarvel {

// log i! = lgamma(i + 1) in the arithmetic T (double, or long double for the
// sampler's extended type). A lookup returns the very value lgamma gives, so
// a sum of lookups has the bits of the same sum of lgamma calls; arguments
// beyond the table go to lgamma directly, with the same bits.
template <class T>
class BasicLogFactorial {
 public:
  // `largest`: the largest argument the call will ask for (negative: none,
  // an empty table); the table keeps at most `cap` entries (0 .. cap - 1).
  explicit BasicLogFactorial(std::int64_t largest, std::int64_t cap = kLogFactorialCacheCap + 1)
      : size_(std::max<std::int64_t>(0, std::min(largest + 1, cap))),
        table_(static_cast<std::size_t>(size_), std::numeric_limits<T>::quiet_NaN()) {}

  // log i!, i >= 0.
  T operator()(std::int64_t i) {
    if (i < size_) {
      T& v = table_[static_cast<std::size_t>(i)];
      if (std::isnan(v)) v = std::lgamma(static_cast<T>(i) + 1);
      return v;
    }
    return std::lgamma(static_cast<T>(i) + 1);
  }

  // Whether log i! is kept in the table rather than computed on each call.
  bool holds(std::int64_t i) const { return i >= 0 && i < size_; }

  // Entries the table keeps (filled or not).
  std::int64_t size() const { return size_; }

  // log C(n, k) from three lookups, -Inf outside 0 <= k <= n: the table-fast
  // tier of log_choose (core_counting.h), with the bits of log_choose_wide.
  T log_choose(std::int64_t n, std::int64_t k) {
    if (k < 0 || k > n) return -std::numeric_limits<T>::infinity();
    return ((*this)(n) - (*this)(k)) - (*this)(n - k);
  }

 private:
  std::int64_t size_;
  std::vector<T> table_;
};

using LogFactorial = BasicLogFactorial<double>;

}  // namespace quarvel

#endif
