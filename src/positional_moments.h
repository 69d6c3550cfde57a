// What the moment files share: the slot layout of every moment vector, and
// the log-space moments of the marked counts, on which the cell moments are
// built.
#ifndef QUARVEL_MOMENTS_H
#define QUARVEL_MOMENTS_H

#include <vector>

#include "positional_enumeration.h"
#include "engine_coefficients.h"

namespace quarvel {

// A moment vector over `items` quantities (marked counts, or free cells row
// by row): their `items` first moments, then their `items` second moments
// (raw for marked counts, central for cells), then one slot per pair (p, q),
// p < q, in lexicographic order.
struct SlotLayout {
  int items;
  int size() const { return 2 * items + items * (items - 1) / 2; }
  int first(int p) const { return p; }
  int second(int p) const { return items + p; }
  int pair(int p, int q) const {  // p < q; the pairs of rows before p come first
    return 2 * items + p * (2 * items - p - 1) / 2 + (q - p - 1);
  }
};

// The slots of the marked counts of four groups, the largest family.
constexpr int kMaxMarkedSlots = 9;

// E[u_g], E[u_g^2], E[u_g u_h] of the marked counts of `groups` groups of
// sizes n[0 .. groups-1], summed in log space. Two and three groups weigh by
// the single difference and ignore the last size; four groups weigh each
// group by its own difference and bound u4 by n[3]. The counts are 64-bit so
// that a marked total summed from several columns cannot wrap.
// Agreeing inputs with 0 < m < N and a positive finite scale take the fast
// engine; then `central`, when given, receives its means and covariances of
// all groups (more accurate than differences of raw moments) and the result
// is the same moments in slot order. Otherwise the enumeration, and `central`
// is left alone.
// No sum (ZeroWeightSum) when no configuration is kept or every weight is
// -Inf.
std::vector<double> marked_moments_log(int groups, const count_t* n, count_t N,
                                       const LogOdds& log_odds, count_t m, double scale,
                                       MarkedMoments* central = nullptr);

}  // namespace quarvel

#endif
