// One odometer over bounded vectors: every vector whose entries lie in ranges
// that may depend on the entries before them (what is left of a sum, the room
// of the entries after, ties with the previous entry), walked by an explicit
// stack rather than by recursion, since a table may have very many rows.
#ifndef QUARVEL_CORE_ODOMETER_H
#define QUARVEL_CORE_ODOMETER_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quarvel {

// Each entry runs from its smallest value up, or from its largest down.
enum class OdometerOrder { Upward, Downward };

template <class T>
class BoundedOdometer {
 public:
  explicit BoundedOdometer(int size)
      : size_(size), v_(static_cast<std::size_t>(size)), lo_(v_.size()), hi_(v_.size()), next_(v_.size()) {}

  int size() const { return size_; }
  const T* values() const { return v_.data(); }
  T operator[](int g) const { return v_[static_cast<std::size_t>(g)]; }

  // Visits every vector in odometer order (entry 0 outermost):
  //  - range(g, lo, hi) sets the bounds of entry g; entries 0 .. g - 1 are
  //    set (read them through values() or operator[]); lo > hi: none;
  //  - enter(g) runs when entry g has taken its next value;
  //  - leaf() runs on every complete vector;
  //  - step() runs once per move of the walk (an entry taking a value or a
  //    used-up entry handing back to the one before it), for polling: rows
  //    whose values lead to no leaf still cost steps.
  // With no entries, leaf runs once.
  template <class Range, class Enter, class Leaf, class Step>
  void walk(OdometerOrder order, Range&& range, Enter&& enter, Leaf&& leaf, Step&& step) {
    if (size_ == 0) {
      leaf();
      return;
    }
    const bool up = order == OdometerOrder::Upward;
    int g = 0;
    open(0, up, range);
    while (g >= 0) {
      step();
      const std::size_t i = static_cast<std::size_t>(g);
      if (up ? next_[i] > hi_[i] : next_[i] < lo_[i]) {
        --g;
        continue;
      }
      v_[i] = up ? next_[i]++ : next_[i]--;
      enter(g);
      if (g + 1 == size_) {
        leaf();
      } else {
        ++g;
        open(g, up, range);
      }
    }
  }

 private:
  template <class Range>
  void open(int g, bool up, Range& range) {
    const std::size_t i = static_cast<std::size_t>(g);
    T lo, hi;
    range(g, lo, hi);
    lo_[i] = lo;
    hi_[i] = hi;
    next_[i] = up ? lo : hi;
  }

  int size_;
  std::vector<T> v_, lo_, hi_, next_;
};

// The range of entry g of a vector with 0 <= v_g <= cap_g and a fixed sum:
// at least what the later entries cannot take (`room_after`, the sum of
// their caps), at most its cap and what is left.
template <class T>
void fixed_sum_range(T left, T room_after, T cap, T& lo, T& hi) {
  lo = std::max<T>(0, left - room_after);
  hi = std::min<T>(cap, left);
}

// Every vector with 0 <= v_g <= caps[g] and sum `total`, in odometer order,
// each passed to visit(const T*).
template <class T, class Visit>
void for_each_with_sum(const std::vector<T>& caps, T total, OdometerOrder order, Visit&& visit) {
  const int n = static_cast<int>(caps.size());
  std::vector<T> room(caps.size() + 1, 0), left(caps.size() + 1, 0);
  for (int g = n - 1; g >= 0; --g) room[g] = room[g + 1] + caps[g];
  left[0] = total;
  if (n == 0) {
    if (total == 0) visit(static_cast<const T*>(nullptr));
    return;
  }
  BoundedOdometer<T> od(n);
  od.walk(
      order,
      [&](int g, T& lo, T& hi) { fixed_sum_range(left[g], room[g + 1], caps[g], lo, hi); },
      [&](int g) { left[g + 1] = left[g] - od[g]; },
      [&]() { visit(od.values()); }, []() {});
}

}  // namespace quarvel

#endif
