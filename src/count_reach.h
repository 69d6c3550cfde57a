// What the exact count's programme must at least do, read from the margins
// before it runs: after t columns its states are the multisets of row sums
// still to fill, that is the sorted vectors s with s_(i) <= r_(i) (rows
// sorted; a multiset fits the rows exactly when its sorted entries do) and
// sum(s) = N - (c_1 + ... + c_t). Every such layer of states is formed and
// merged, one unit of work per state, so their sizes are a floor under the
// programme's work and memory: a count whose floor passes its budget is
// refused at once instead of after spending it.
#ifndef QUARVEL_COUNT_REACH_H
#define QUARVEL_COUNT_REACH_H

#include <vector>

namespace quarvel {

struct ProgrammeFloor {
  double states = 0;   // the states of layers 2 .. n - 2, summed
  double largest = 0;  // the largest of those layers
};

// `rows` the state's margin, `cols` the columns in the order the programme
// takes them. Exact for small margins; for large ones a floor from the
// margins scaled down (every sorted vector of the scaled problem, scaled
// back, is one of the original's), so it never overstates.
ProgrammeFloor programme_floor(std::vector<int> rows, const std::vector<int>& cols);

}  // namespace quarvel

#endif
