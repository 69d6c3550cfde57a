// The exact number of two-way tables of non-negative integers with given row
// and column sums, by a dynamic programme over the columns whose state is the
// multiset of row sums still to fill (the count does not depend on the order
// of the rows, so states that differ by a permutation are one).
//
// Counts pass 2^64 quickly (10 x 10 tables with margins 10 number about 1e46),
// so the programme runs modulo a few primes below 2^61, as many as a bound on
// the count needs, and the count is rebuilt from its residues (Chinese
// remainders) as an exact integer at the end. Every operation is an exact
// integer operation; nothing is rounded.
#ifndef QUARVEL_COUNT_EXACT_H
#define QUARVEL_COUNT_EXACT_H

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {

struct ExactCount {
  // What ended a count that is not done: its work limit, its memory budget,
  // margins too large for a state to fit in 128 bits, or a prediction of its
  // work from a pilot count on the margins scaled down (`work` then holds the
  // prediction).
  enum class Stop { None, Work, Memory, Size, Predicted };
  bool done = false;         // false: `stop` says which limit came first
  Stop stop = Stop::None;
  std::string decimal;       // the count in decimal digits (when done)
  double log_count = 0;      // its natural log (when done)
  double work = 0;           // transitions and terms visited
  bool closed_form = false;  // counted by the two-column closed form
};

// Counts the tables with margins `rows` and `cols` (non-negative, equal
// totals: the caller checks). Stops, with done = false, once the work passes
// `work_limit` units (one unit: one cell value tried, or one term of a
// column's closed form, for each residue), or before its states and their
// sort entries would pass `memory_limit` bytes.
ExactCount count_tables_exact(const std::vector<int>& rows, const std::vector<int>& cols,
                              double work_limit, double memory_limit);

}  // namespace quarvel

#endif
