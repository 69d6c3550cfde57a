// The table sampler's kernel: the proposal of each cell, the draw of one
// table with its importance weight, and the statistics of many weights. Plain
// numbers only: the uniforms and the interrupt check come in through a
// DrawSource, so nothing here knows R or Rcpp, and the R-facing routines
// (api_sampler.cpp) and the tests hand in R's stream.
//
// Tables are filled column by column, top to bottom; every cell draws one
// uniform, so a seed set in R reproduces tables and weights. Weights and their
// statistics are kept in `sampler_real` (long double, x87 extended on x86-64)
// and rounded to double only when they go into an R vector; the log of each
// weight is kept beside it, finite where the weight itself passes the range of
// the type. Each cell is offered to the ways of drawing it that the caller's
// DrawPolicy names (sampler_cell.h), in order; each picks or declines, and
// the visit of every candidate in `sampler_real`, the definition, decides
// the cells they all decline. The ways in double keep a pick only where a
// proved bound shows that the visit would make it, so the tables do not
// depend on them. Nothing needs the x87 range: built with
// -DQUARVEL_SAMPLER_DOUBLE, `sampler_real` is double, the arithmetic of the
// platforms whose long double is double (arm64 macOS, valgrind), and the
// sampler draws the same tables with the same weights to rounding.
#ifndef QUARVEL_SAMPLING_KERNEL_H
#define QUARVEL_SAMPLING_KERNEL_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core_constants.h"
#include "core_log_factorial.h"
#include "core_work_budget.h"

#ifdef QUARVEL_SAMPLER_DOUBLE
using sampler_real = double;
#else
using sampler_real = long double;
#endif

namespace quarvel {
namespace sampler {

using wide = std::int64_t;
using real = sampler_real;

// n choose m by the multiplicative rule, on 64-bit arguments; 0 when n < 0,
// m < 0 or m > n; from the other side where the rule's intermediates overflow.
real choose_extended(wide n, wide m);

// Whether v is finite in the range `real` has at run time: under valgrind
// long double has only double's range, and a value past it reads as finite.
bool within_range(real v);

// Ways to spread `units` over `cells` cells, margins aside: C(cells - 1 + units,
// units). 0 for no cells, even with nothing to spread (C(-1, 0) is 0).
real spread(wide cells, wide units);

// log of spread(cells, units) for cells >= 1, with work bounded whatever the
// margins.
real log_spread(wide cells, wide units);

// log_spread for the margins of one call, from a table of log factorials
// where the total is small (see the definition).
class LogSpreads {
 public:
  LogSpreads(wide cells, wide total);
  real operator()(wide cells, wide units);

 private:
  quarvel::BasicLogFactorial<real> log_factorial_;
};

// Where the kernel's randomness and its interrupt checks come from: R's
// uniform stream and R's interrupt check in the package, anything in a test.
struct DrawSource {
  double (*uniform)();       // one uniform on (0, 1)
  void (*check_interrupt)();  // may leave by an exception or a long jump
};

// The kernel's work budget: no limit, and a look for a user interrupt once per
// kSamplerPollWork units of work (candidates weighed) through the source's
// check. The check draws no random number, so the draws of a call do not
// depend on how often it polls.
inline quarvel::WorkBudget sampler_budget(const DrawSource& source) {
  return quarvel::WorkBudget(std::numeric_limits<double>::infinity(), source.check_interrupt,
                             kSamplerPollWork);
}

// Which ways of drawing a cell the kernel tries before the visit of every
// candidate in `real`, the definition, which decides the cells they decline.
// The library's setting is the default; tests and benchmarks pass others to
// compare the ways on one seed.
struct DrawPolicy {
  // the fewest candidates of a cell drawn from closed-form sums in `real`
  // (telescoping sums, sums by parts)
  wide closed_forms_from = quarvel::kCellSumFrom;
  bool double_sums = true;  // large cells summed by parts in double
  bool quick_visit = true;  // every candidate weighed in double
  // false: the two ways in double weigh the cell and then decline, so that
  // a test reaches the visit, with the cell's uniform, in every cell
  bool keep_double_picks = true;
};

struct CellState;
struct CellPick;
struct Scratch;
// One way of drawing a cell (sampler_cell.h): true with the pick for the
// cell's uniform u, false (nothing changed but the scratch) to decline.
using TryPick = bool (*)(const CellState& cell, real u, Scratch& s, CellPick& pick);

// Working storage of one call, reused from table to table.
struct Scratch {
  Scratch(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
          const DrawSource& source, const DrawPolicy& policy = DrawPolicy());

  std::vector<int> rows, cols;  // what is left of each row and column
  double (*uniform)();
  quarvel::WorkBudget poll;
  DrawPolicy policy;
  std::vector<TryPick> strategies;  // the policy's ways, in the order tried
  LogSpreads log_spreads;
  std::vector<real> weights;  // a cell's candidate weights, kept between its two passes
  // the quick visit's ratios (then floored weights) and partial sums, in double
  std::vector<double> quick_weights, quick_sums;
  // reciprocals and terms of the sums by parts in double, per cell and per
  // evaluation
  std::vector<double> sum_terms;
};

struct TableWeight {
  real weight;      // the importance weight, as the product of its factors
  real log_weight;  // its natural log, the sum of theirs: finite where the
                    // weight passes the range of `real`
};

// Draws one table with the given margins (non-negative, equal totals within
// the int range: the callers check). `cells`, when not null, is an nrows x
// ncols column-major matrix that receives the table.
TableWeight draw_table(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                       int* cells, Scratch& s);

// The extended-precision weights of many draws, in blocks taken as the draws
// arrive: the memory touched, and freed on an interrupt, grows with the draws
// made rather than with the draws asked for.
class WeightBlocks {
 public:
  void push_back(real w) {
    if (blocks_.empty() || blocks_.back().size() == kSamplerWeightBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kSamplerWeightBlock);
    }
    blocks_.back().push_back(w);
    ++size_;
  }
  std::size_t size() const { return size_; }
  template <class F>
  void for_each(F f) const {
    for (const std::vector<real>& b : blocks_)
      for (real v : b) f(v);
  }

 private:
  std::vector<std::vector<real>> blocks_;
  std::size_t size_ = 0;
};

template <class F>
void for_each_value(const std::vector<real>& x, F f) {
  for (real v : x) f(v);
}
template <class F>
void for_each_value(const WeightBlocks& x, F f) {
  x.for_each(f);
}

// The sampler's statistics add their values in index order, one at a time,
// whether they sit in one vector or in blocks: the same bits either way.
template <class Seq>
real sum_in_order(const Seq& x) {
  real s = 0;
  for_each_value(x, [&s](real v) { s += v; });
  return s;
}

template <class Seq>
real mean_in_order(const Seq& x) {
  return sum_in_order(x) / static_cast<real>(x.size());
}

// Sum of squared deviations from the mean.
template <class Seq>
real squared_deviations(const Seq& x) {
  const real mean = mean_in_order(x);
  real q = 0;
  for_each_value(x, [&](real v) {
    const real d = v - mean;
    q += d * d;
  });
  return q;
}

// The standard deviation with divisor n - 1, in signed arithmetic: no values
// give 0 / -1, not 0 / 2^64.
template <class Seq>
real sd_n_minus_1(const Seq& x) {
  const wide n = static_cast<wide>(x.size());
  return std::sqrt(squared_deviations(x) / static_cast<real>(n - 1));
}

}  // namespace sampler
}  // namespace quarvel

#endif
