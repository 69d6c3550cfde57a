#include "sampling.h"

#include "constants.h"
#include "interrupts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

using Rcpp::List;
using Rcpp::NumericVector;

namespace {

using wide = std::int64_t;
using real = sampler_real;
using quarvel::kRisingDirectFactors;
using quarvel::kRisingStirlingFrom;
using quarvel::kSamplerPollWork;
using quarvel::kSamplerRescaleBits;
using quarvel::kSamplerWeightBlock;
using quarvel::kSamplerWeightFloor;

// Rcpp turns R's integer NA into the most negative int.
constexpr int kIntegerNA = std::numeric_limits<int>::min();
constexpr wide kIntMax = std::numeric_limits<int>::max();

// Where `real` is x87 long double its range reaches 2^16383, and the weights
// need nothing more; where it is double they must stay inside 2^1023.
constexpr bool kExtendedRange =
    std::numeric_limits<real>::max_exponent > std::numeric_limits<double>::max_exponent;

// A candidate's weight far below the floor is rescaled by this power of two:
// kSamplerRescaleBits (8192) in long double; half the exponent range (512)
// where `real` is double, so that a rescaled value, times a ratio within 2^62
// of 1, stays normal, and exp of a log weight below 512 log 2 stays finite.
constexpr int kRescaleBits =
    std::min(kSamplerRescaleBits, std::numeric_limits<real>::max_exponent / 2);

// 2^-64: the unit in which a cell's weights are summed, in floors (see
// CandidateWeights). 2^64 is exact in double.
constexpr real kWeightUnit = real(1) / real(18446744073709551616.0);

// --- binomial coefficients ----------------------------------------------------

// n choose m by the multiplicative rule, on 64-bit arguments: the counts formed
// from margins (cells after this one plus units left) can pass the int range
// even when the total does not.
real choose_multiplicative(wide n, wide m) {
  real x = 1;
  for (wide i = 1; i <= m; ++i) {
    x = x * static_cast<real>(n + 1 - i);
    x = x / static_cast<real>(i);
  }
  return x;
}

// The multiplicative rule passes through C(n, i) for every i up to m, so for
// m above n / 2 it climbs over C(n, n / 2) and can overflow although C(n, m)
// itself is modest (C(40002, 40000) is about 8e8, C(40002, 20001) about
// 1e12040). Only then is the coefficient formed from the other side, whose
// intermediates never exceed the result; everywhere else the bits are those
// of the rule.
real choose_extended(wide n, wide m) {
  if (n < 0 || m < 0 || m > n) return 0;
  const real x = choose_multiplicative(n, m);
  if (std::isfinite(x) || n - m >= m) return x;  // a true overflow stays +Inf
  return choose_multiplicative(n, n - m);
}

// Ways to spread `units` over `cells` cells, margins aside: C(cells - 1 + units,
// units). 0 for no cells, even with nothing to spread (C(-1, 0) is 0).
real spread(wide cells, wide units) {
  return choose_extended(cells - 1 + units, units);
}

real rising_product(wide a, wide k) {
  real p = 1;
  for (wide i = 0; i < k; ++i) p *= static_cast<real>(a + i);
  return p;
}

// log(a (a + 1) ... (a + k - 1)) = log Gamma(a + k) - log Gamma(a), for a >= 1.
// lgamma itself is no use here: at a near 2^31 its value is about 4e10, whose
// last bit is worth 4e-9, while the difference wanted can be a few units.
real log_rising(wide a, wide k) {
  if (k <= kRisingDirectFactors) return std::log(rising_product(a, k));
  if (a < kRisingStirlingFrom) {
    // the first factors directly (fewer than 32, each below 64), until the
    // series is accurate
    const wide d = std::min(k, kRisingStirlingFrom - a);
    return std::log(rising_product(a, d)) + log_rising(a + d, k - d);
  }
  // Stirling: log Gamma(x) = (x - 1/2) log x - x + log(2 pi) / 2 + S(x), and
  // the difference at w = a + k and z = a regrouped so that nothing of the
  // size of w log w is formed and cancelled: (z - 1/2) log1p(k / z) + k log w
  // - k + S(w) - S(z).
  const auto series = [](real x) {
    const real r = 1 / x, r2 = r * r;
    return r * (1 / real(12) - r2 * (1 / real(360) - r2 * (1 / real(1260) - r2 * (1 / real(1680) - r2 / 1188))));
  };
  const real z = static_cast<real>(a), kk = static_cast<real>(k);
  const real w = z + kk;
  return (z - real(0.5)) * std::log1p(kk / z) + kk * std::log(w) - kk + series(w) - series(z);
}

// log of spread(cells, units) for cells >= 1: C(n, m) with n = cells - 1 +
// units is the rising product of its m largest factors over m!, m the smaller
// of cells - 1 and units, so the work is bounded whatever the margins.
real log_spread(wide cells, wide units) {
  const wide m = std::min(cells - 1, units);
  const wide n = cells - 1 + units;
  return log_rising(n - m + 1, m) - log_rising(1, m);
}

// log_spread for the margins of one call. Small totals are the common case,
// and there the logs and series of log_spread cost more than the candidates
// of a cell: log C(n, m) is then read as LF(n) - LF(m) - LF(n - m) from log
// factorials computed once per call (lgamma, each good to a few units in the
// last place of a value below 8e5, so the difference to about 1e-13). Only
// the scale of a cell's weights comes from here, and that matters only
// against the 1e-300 floor. Larger totals take log_spread directly.
class LogSpreads {
 public:
  LogSpreads(wide cells, wide total)
      : lf_(cells + total + 1 <= quarvel::kLogFactorialTableCap
                ? static_cast<std::size_t>(cells + total + 1) : 0,
            kNotComputed) {}

  real operator()(wide cells, wide units) {
    const wide n = cells - 1 + units;
    // In double, log factorials near 1e4 carry 1e-12 of rounding, which the
    // difference keeps; log_spread forms the difference without them.
    if (!kExtendedRange || static_cast<std::size_t>(n) >= lf_.size()) return log_spread(cells, units);
    return log_factorial(n) - log_factorial(units) - log_factorial(cells - 1);
  }

 private:
  // log factorials are at least 0, so a negative value marks one not formed yet
  static constexpr real kNotComputed = -1;
  real log_factorial(wide n) {
    real& v = lf_[static_cast<std::size_t>(n)];
    if (v == kNotComputed) v = std::lgamma(static_cast<real>(n) + 1);
    return v;
  }
  std::vector<real> lf_;
};
// The vector's constructor takes kNotComputed by reference, which needs this
// definition in C++14; without it an unoptimised (or sanitizer) build fails to link.
constexpr real LogSpreads::kNotComputed;

// --- the proposal of one cell ---------------------------------------------------

// What a cell's candidates depend on: what is left of its column (c), of its
// row (r) and in total (left) before the candidate is placed, and how many
// empty cells stay below it, to its right in its row, and after it in all.
struct CellState {
  wide lower, upper;
  wide c, r, left;
  wide below, right, after;
};

// The floored proposal weights of a cell's candidates lower, lower + 1, ...,
// upper, one after the other, each from the last by one ratio: placing one
// unit more leaves one unit less in the column, the row and the total, and the
// three spreads of the weight (column below, row to the right, all later
// cells) change by the factors (c - x) / (below - 1 + c - x), (r - x) /
// (right - 1 + r - x) and (after - 1 + left - x) / (left - x). Only the first
// candidate's weight is formed from its spreads, in logs, so the work per
// candidate is constant and nothing overflows.
//
// Weights are kept in units of the floor, where only their ratios matter and
// the floor is 1. Far below the floor the running value is rescaled by exact
// powers of two (its "level"), so it neither underflows nor loses the
// precision it needs to climb back over the floor later in the cell. Only
// cells with at least two candidates come here: they have cells below and to
// the right (the last row of a column and the last column are forced), so
// every spread is at least 1 and every ratio is defined.
//
// A weight is at most 1 (1e300 floors): the ways to fill the cells below and
// to the right of the cell, each filling extended by putting the rest of the
// total in one further cell, are distinct ways to fill all later cells. A
// cell has fewer than 2^31 candidates, so their sum stays below 2^31 * 1e300
// floors, which passes the double range; weights are therefore handed out in
// units of 2^64 floors (kWeightUnit). A power of two changes no rounding, so
// the sums, draws and weights keep every bit they had in floor units.
class CandidateWeights {
 public:
  CandidateWeights(const CellState& s, LogSpreads& log_spread_of) : s_(s) {
    static const real log_floor = std::log(static_cast<real>(kSamplerWeightFloor));
    static const real log_rescale = kRescaleBits * std::log(real(2));
    const wide x = s.lower;
    const real log_weight = log_spread_of(s.below, s.c - x) +
                                   log_spread_of(s.right, s.r - x) -
                                   log_spread_of(s.after, s.left - x) - log_floor;
    start_level_ = log_weight >= 0 ? 0 : static_cast<int>(std::floor(log_weight / log_rescale));
    start_value_ = std::exp(log_weight - start_level_ * log_rescale);
    reset();
  }

  void reset() {
    c_ = static_cast<real>(s_.c - s_.lower);
    r_ = static_cast<real>(s_.r - s_.lower);
    left_ = static_cast<real>(s_.left - s_.lower);
    value_ = start_value_;
    level_ = start_level_;
  }

  // The floored weight of the current candidate, in units of kWeightUnit.
  real weight() const { return (level_ == 0 && value_ > 1 ? value_ : 1) * kWeightUnit; }

  // Moves to the next candidate; the caller stops at `upper`. The counts left
  // are whole numbers below 2^53, exact in double and long double alike, so
  // they are stepped there instead of converted at every step.
  void advance() {
    const real up = c_ * r_ * (after_less_one_ + left_);
    const real down = (below_less_one_ + c_) * (right_less_one_ + r_) * left_;
    value_ *= up / down;
    c_ -= 1;
    r_ -= 1;
    left_ -= 1;
    // One rescaling suffices per step: a ratio lies between 1 / (below *
    // right) and `after`, both within 2^62 of 1, far inside 2^kRescaleBits.
    static const real rescale_low = std::ldexp(real(1), -kRescaleBits);
    if (value_ < rescale_low) {
      value_ = std::ldexp(value_, kRescaleBits);
      --level_;
    } else if (level_ < 0 && value_ >= 1) {
      value_ = std::ldexp(value_, -kRescaleBits);
      ++level_;
    }
  }

 private:
  const CellState& s_;
  const real below_less_one_ = static_cast<real>(s_.below - 1);
  const real right_less_one_ = static_cast<real>(s_.right - 1);
  const real after_less_one_ = static_cast<real>(s_.after - 1);
  real start_value_ = 1, value_ = 1;
  int start_level_ = 0, level_ = 0;
  real c_ = 0, r_ = 0, left_ = 0;  // column, row and total left at the candidate
};

// Looks for a user interrupt once per kSamplerPollWork units of work. The
// check draws no random number, so an uninterrupted call draws as before.
class WorkPoll {
 public:
  void tick() {
    if (--budget_ == 0) {
      budget_ = kSamplerPollWork;
      quarvel::check_interrupt();
    }
  }

 private:
  wide budget_ = kSamplerPollWork;
};

// Working storage of one call, reused from table to table.
struct Scratch {
  Scratch(const std::vector<int>& row_sums, const std::vector<int>& col_sums)
      : log_spreads(static_cast<wide>(row_sums.size()) * static_cast<wide>(col_sums.size()),
                    SumVec(row_sums)) {}

  std::vector<int> rows, cols;  // what is left of each row and column
  WorkPoll poll;
  LogSpreads log_spreads;
};

struct TableWeight {
  real weight;      // the importance weight, as the product of its factors
  real log_weight;  // its natural log, the sum of theirs: finite where the
                    // weight passes the range of `real`
};

// Draws one table with the given (checked) margins. `cells`, when not null, is
// an nrows x ncols column-major matrix that receives the table.
//
// Cells are visited column by column, top to bottom. A cell's candidates are
// the values that leave the rows below able to complete its column; with
// consistent margins there is at least one, and the last row of a column and
// the whole last column are forced. Each cell draws one uniform, and picks
// the first candidate whose cumulative share of the weights reaches it
// (WeightedSample's rule); its factor of the weight is the sum of the weights
// over the weight of the pick. The weights are generated twice, once for the
// sum and once up to the pick, instead of stored: a cell can have a billion
// candidates.
TableWeight draw_table(const std::vector<int>& row_sums, const std::vector<int>& col_sums,
                       int* cells, Scratch& s) {
  s.rows = row_sums;
  s.cols = col_sums;
  std::vector<int>& rows = s.rows;
  std::vector<int>& cols = s.cols;
  const int nrows = static_cast<int>(rows.size());
  const int ncols = static_cast<int>(cols.size());
  wide left = 0;  // the total still to place
  for (int v : rows) left += v;
  TableWeight tw{1, 0};
  s.poll.tick();  // a table without cells is work too: 1e8 of them take seconds
  for (int j = 0; j < ncols; ++j) {
    wide below_sum = left;  // what the rows below the current one hold
    for (int i = 0; i < nrows; ++i) {
      below_sum -= rows[i];
      const wide c = cols[j];
      CellState cell{std::max<wide>(0, c - below_sum), std::min<wide>(rows[i], c), c, rows[i], left,
                     nrows - 1 - i, ncols - 1 - j,
                     (nrows - 1 - i) + static_cast<wide>(nrows) * (ncols - 1 - j)};
      wide x = cell.lower;
      if (cell.lower == cell.upper) {
        // one candidate: drawn with probability 1, the weight unchanged
        Rf_runif(0, 1);
        s.poll.tick();
      } else {
        CandidateWeights g(cell, s.log_spreads);
        real total = 0;
        for (wide y = cell.lower;; ++y) {
          total += g.weight();
          s.poll.tick();
          if (y == cell.upper) break;
          g.advance();
        }
        const real u = Rf_runif(0, 1);
        g.reset();
        real cumulative = 0, picked = 0;
        for (x = cell.lower;; ++x) {
          picked = g.weight();
          cumulative += picked / total;
          s.poll.tick();
          // rounding can leave the last cumulative share just below 1
          if (u <= cumulative || x == cell.upper) break;
          g.advance();
        }
        if (kExtendedRange) {
          const real factor = 1 / (picked / total);
          tw.weight = factor * tw.weight;
          tw.log_weight += std::log(factor);
        } else {
          // In double, picked / total can fall below the normal range (a
          // weight at the floor against a sum near 1e290 units): the factor
          // is formed as one quotient, and its log from the share where the
          // share is normal (the logs of sum and pick, near 650 each, would
          // lose 1e-13 to their difference), from the two logs where not.
          // The weight only grows, so once past the double range it stays
          // +Inf, as the long double weight rounded to double would be.
          const real share = picked / total;
          tw.weight = (total / picked) * tw.weight;
          tw.log_weight -= share >= std::numeric_limits<real>::min()
                               ? std::log(share) : std::log(picked) - std::log(total);
        }
      }
      rows[i] -= static_cast<int>(x);
      cols[j] -= static_cast<int>(x);
      left -= x;
      if (cells) cells[static_cast<std::size_t>(j) * nrows + i] = static_cast<int>(x);
    }
  }
  return tw;
}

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

// --- checks ----------------------------------------------------------------------

// Checks of one margin vector; returns its total, formed in 64 bits so that a
// total beyond the int range is seen rather than wrapped.
wide checked_total(const std::vector<int>& margin, const char* name) {
  wide total = 0;
  for (std::size_t k = 0; k < margin.size(); ++k) {
    if (margin[k] == kIntegerNA)
      Rcpp::stop("%s must not contain NA (entry %d)", name, k + 1);
    if (margin[k] < 0)
      Rcpp::stop("%s must not be negative (entry %d is %d)", name, k + 1, margin[k]);
    total += margin[k];
  }
  return total;
}

// Margins the sampler can fill exactly. Without these checks a row total above
// the column total would come back as tables short of their row margins, with
// weights as if they were valid; so every sampler refuses them before drawing.
void check_margins(const std::vector<int>& row_sums, const std::vector<int>& col_sums) {
  const wide rows = checked_total(row_sums, "row_sums");
  const wide cols = checked_total(col_sums, "col_sums");
  if (rows != cols)
    Rcpp::stop("row and column sums must have equal totals (%d and %d)", rows, cols);
  if (rows > kIntMax)
    Rcpp::stop("the total of the margins (%d) exceeds the int range (%d)", rows, kIntMax);
}

// --- results that may not fit in memory ----------------------------------------

}  // namespace

// The memory this process can still have: what the kernel reports as
// available without swapping (the machine's physical memory where it does not
// say), or less where a resource limit says so. A result beyond it cannot be
// held, or only by swapping too slowly to use, so it is refused before
// anything is drawn or allocated.
double memory_available() {
  double limit = std::numeric_limits<double>::infinity();
#ifndef _WIN32
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) limit = static_cast<double>(pages) * static_cast<double>(page);
#endif
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") {
      limit = std::min(limit, kib * 1024);
      break;
    }
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const int resources[] = {RLIMIT_AS, RLIMIT_DATA};
  for (int resource : resources) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      limit = std::min(limit, static_cast<double>(rl.rlim_cur));
  }
#endif
  return limit;
}


namespace {

constexpr double kBytesPerGB = 1e9;

// R's memory for one nrows x ncols integer matrix, as object.size counts it:
// the vector's header and data, and its "dim" attribute.
constexpr double kMatrixOverheadBytes = 216;
double matrix_bytes(wide nrows, wide ncols) {
  return kMatrixOverheadBytes + 8.0 * static_cast<double>((nrows * ncols + 1) / 2);
}

struct AllocationFailure {
  bool failed = false;
  char message[512] = "";
};

SEXP remember_failure(SEXP condition, void* data) {
  auto* f = static_cast<AllocationFailure*>(data);
  f->failed = true;
  SEXP text = Rf_isVectorList(condition) && Rf_length(condition) > 0 ? VECTOR_ELT(condition, 0)
                                                                         : R_NilValue;
  if (TYPEOF(text) == STRSXP && Rf_length(text) > 0)
    std::snprintf(f->message, sizeof f->message, "%s", CHAR(STRING_ELT(text, 0)));
  return R_NilValue;
}

// Refuses at once a result of `bytes` that cannot be held.
void check_fits(double bytes, const std::string& what) {
  const double available = memory_available();
  if (bytes > available)
    Rcpp::stop("%s needs about %.3g GB, more than the %.3g GB of memory available", what,
               bytes / kBytesPerGB, available / kBytesPerGB);
}

// Runs `build` (R allocations only, no C++ exceptions, no interrupt checks)
// for a result of `bytes` in all. R signals a refused allocation by a long
// jump, which would skip the destructors of this library's frames and leave
// what was allocated so far preserved for the rest of the session; run under
// R's error catching instead, a refusal comes back here, everything allocated
// so far is garbage, and the error says how much was asked for.
template <class Build>
SEXP allocate_caught(Build& build, double bytes, const std::string& what) {
  AllocationFailure failure;
  SEXP out = R_tryCatchError([](void* b) -> SEXP { return (*static_cast<Build*>(b))(); },
                             &build, remember_failure, &failure);
  if (failure.failed)
    Rcpp::stop("%s needs about %.3g GB, which R could not allocate: %s", what,
               bytes / kBytesPerGB, failure.message);
  return out;
}

template <class Build>
SEXP allocate_result(Build& build, double bytes, const std::string& what) {
  check_fits(bytes, what);
  return allocate_caught(build, bytes, what);
}

// A named list whose elements are built by `make(k)`, k = 0, 1, ...; the
// list protects each element as soon as it holds it.
template <class Make>
SEXP named_list(std::initializer_list<const char*> names, Make make) {
  const int n = static_cast<int>(names.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, n));
  int k = 0;
  for (const char* name : names) {
    SET_STRING_ELT(out_names, k, Rf_mkChar(name));
    SET_VECTOR_ELT(out, k, make(k));
    ++k;
  }
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  UNPROTECT(2);
  return out;
}

SEXP zero_matrix(int nrows, int ncols) {
  SEXP m = Rf_allocMatrix(INTSXP, nrows, ncols);
  std::memset(INTEGER(m), 0, sizeof(int) * static_cast<std::size_t>(nrows) * ncols);
  return m;
}

// Tables are allocated this many at a time between interrupt checks.
constexpr wide kTableBatch = wide(1) << 16;

// Fills `tables` (a list of num_samples) with zero matrices. Millions of
// tables take R seconds to allocate, so they come in batches with a look for
// an interrupt between them (not inside: R's error catching is there), and
// a large request answers an interrupt or a time limit before it has
// allocated everything.
void allocate_tables(SEXP tables, wide num_samples, int nrows, int ncols, double bytes,
                     const std::string& what) {
  for (wide first = 0; first < num_samples; first += kTableBatch) {
    const wide last = std::min<wide>(num_samples, first + kTableBatch);
    auto fill = [&] {
      for (wide t = first; t < last; ++t) SET_VECTOR_ELT(tables, t, zero_matrix(nrows, ncols));
      return R_NilValue;
    };
    allocate_caught(fill, bytes, what);
    quarvel::check_interrupt();
  }
}

std::string tables_text(int num_samples, std::size_t nrows, std::size_t ncols) {
  return "drawing " + std::to_string(num_samples) + " tables of " + std::to_string(nrows) +
         " x " + std::to_string(ncols);
}


}  // namespace

int Min2(int a, int b) { return a > b ? b : a; }

int Max2(int a, int b) { return a < b ? b : a; }

int Sum1(const std::vector<int>& values, int count, int after) {
  int s = 0;
  for (int k = after + 1; k < count; ++k) s += values[k];
  return s;
}

int SumVec(const std::vector<int>& values) {
  int s = 0;
  for (int v : values) s += v;
  return s;
}

real MeanDouble(const std::vector<real>& x) { return mean_in_order(x); }

real SDDouble(const std::vector<real>& x) {
  return std::sqrt(squared_deviations(x) / static_cast<real>(x.size()));
}

real SDDouble2(const std::vector<real>& x) { return sd_n_minus_1(x); }

real NChooseM(int n, int m) { return choose_extended(n, m); }

real GoodCell(const std::vector<int>& row_sums, int nrows,
                     const std::vector<int>& col_sums, int ncols, int row, int col) {
  const wide total = SumVec(row_sums);
  const wide r = row_sums[row - 1], c = col_sums[col - 1];
  const wide below = nrows - row, right = ncols - col;
  const wide after = below + static_cast<wide>(nrows) * right;
  const real all = spread(after, total);
  if (all == 0) return 0;
  const real ways = spread(below, c) * spread(right, r);
  if (std::isfinite(all) && std::isfinite(ways)) return ways / all;
  // A spread past the real range: the same quotient from the logs of
  // the spreads, all of them positive here (`all` is, and `ways` overflowed).
  return std::exp(log_spread(below, c) + log_spread(right, r) - log_spread(after, total));
}

int WeightedSample(const std::vector<real>& cell_weights) {
  const std::size_t n = cell_weights.size();
  const real total = sum_in_order(cell_weights);
  if (n == 0 || total <= 0) {
    // nothing to weigh by: a uniform index (NaN totals do not come here)
    return static_cast<int>(Rf_runif(0, static_cast<double>(n)));
  }
  const real u = Rf_runif(0, 1);
  // The cumulative weights are formed on the way instead of stored; the first
  // one reached by u wins, so a tie goes to the lower index and a zero weight
  // after the first is never chosen.
  real cumulative = 0;
  for (std::size_t k = 0; k < n; ++k) {
    cumulative += cell_weights[k] / total;
    if (u <= cumulative) return static_cast<int>(k);
  }
  // rounding can leave the last cumulative weight just below 1
  return static_cast<int>(n - 1);
}

List sample_sis_one_table(std::vector<int> row_sums, std::vector<int> col_sums,
                          int /* reserved */) {
  check_margins(row_sums, col_sums);
  const int nrows = static_cast<int>(row_sums.size());
  const int ncols = static_cast<int>(col_sums.size());
  auto build = [&] {
    return named_list({"table", "weight"}, [&](int k) {
      return k == 0 ? zero_matrix(nrows, ncols) : Rf_allocVector(REALSXP, 1);
    });
  };
  List out(allocate_result(build, matrix_bytes(nrows, ncols), tables_text(1, nrows, ncols)));
  Scratch s(row_sums, col_sums);
  const TableWeight tw = draw_table(row_sums, col_sums, INTEGER(VECTOR_ELT(out, 0)), s);
  REAL(VECTOR_ELT(out, 1))[0] = static_cast<double>(tw.weight);
  return out;
}

List sample_sis_good_tables(std::vector<int> row_sums, std::vector<int> col_sums,
                            int num_samples, int /* reserved */) {
  // R's own text for a list of negative length, raised as a C++ exception:
  // allocating it would long-jump past the destructors of this call
  if (num_samples < 0) Rcpp::stop("negative length vectors are not allowed");
  check_margins(row_sums, col_sums);
  const int nrows = static_cast<int>(row_sums.size());
  const int ncols = static_cast<int>(col_sums.size());
  // a list slot and a weight per table besides the matrix
  const double bytes = static_cast<double>(num_samples) * (matrix_bytes(nrows, ncols) + 16);
  const std::string what = tables_text(num_samples, nrows, ncols);
  auto build = [&] {
    return named_list({"tables", "weights"}, [&](int k) {
      return Rf_allocVector(k == 0 ? VECSXP : REALSXP, num_samples);
    });
  };
  List out(allocate_result(build, bytes, what));
  // Every table is allocated before the first draw: a request that cannot be
  // held fails before drawing, and the drawing allocates nothing. Ten million
  // tables take R seconds to allocate, so they come in batches with a look
  // for an interrupt between them (not inside: R's error catching is there).
  SEXP tables = VECTOR_ELT(out, 0);
  allocate_tables(tables, num_samples, nrows, ncols, bytes, what);
  double* weights = REAL(VECTOR_ELT(out, 1));
  Scratch s(row_sums, col_sums);
  for (int k = 0; k < num_samples; ++k) {
    weights[k] = static_cast<double>(
        draw_table(row_sums, col_sums, INTEGER(VECTOR_ELT(tables, k)), s).weight);
  }
  return out;
}

List estimate_tables_good_cpp(std::vector<int> row_sums, std::vector<int> col_sums,
                              int num_samples, int /* reserved */) {
  if (num_samples < 0)
    throw std::length_error("cannot create std::vector larger than max_size()");
  check_margins(row_sums, col_sums);
  auto build = [&] {
    return named_list({"estimate", "standard_error", "weights"}, [&](int k) {
      return Rf_allocVector(REALSXP, k == 2 ? num_samples : 1);
    });
  };
  // the double weights of the result and their extended-precision originals
  const double bytes = static_cast<double>(num_samples) * (8 + sizeof(real));
  List out(allocate_result(build, bytes,
                           tables_text(num_samples, row_sums.size(), col_sums.size())));
  // allocated after every R object, so an R failure cannot skip its release
  WeightBlocks weights;
  double* rounded = REAL(VECTOR_ELT(out, 2));
  Scratch s(row_sums, col_sums);
  for (int k = 0; k < num_samples; ++k) {
    const real w = draw_table(row_sums, col_sums, nullptr, s).weight;
    weights.push_back(w);
    rounded[k] = static_cast<double>(w);
  }
  // The expected weight is the number of tables; its standard error is the
  // sample standard deviation over sqrt(n). No draws: 0/0 in both.
  const real mean = mean_in_order(weights);
  const real se = sd_n_minus_1(weights) / std::sqrt(static_cast<real>(num_samples));
  REAL(VECTOR_ELT(out, 0))[0] = static_cast<double>(mean);
  REAL(VECTOR_ELT(out, 1))[0] = static_cast<double>(se);
  return out;
}

// --- routines that take their arguments as R gives them ------------------------

namespace {

// Readers of R arguments: each failure names the argument, in the wording of
// the engine's entry points.
[[noreturn]] void fail_argument(const char* name, const char* problem) {
  Rcpp::stop("'%s' %s", name, problem);
}

bool is_plain_numeric(SEXP x) {
  return (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP) && !Rf_isFactor(x);
}

// One count from an integer or double element; `name` is for the errors.
wide read_count_at(SEXP x, R_xlen_t i, const char* name) {
  double v;
  if (TYPEOF(x) == INTSXP) {
    if (INTEGER(x)[i] == NA_INTEGER) fail_argument(name, "must not contain NA or NaN");
    v = INTEGER(x)[i];
  } else {
    v = REAL(x)[i];
    if (ISNAN(v)) fail_argument(name, "must not contain NA or NaN");
    if (!std::isfinite(v)) fail_argument(name, "must be finite");
  }
  if (v < 0) fail_argument(name, "must not be negative");
  if (v != std::floor(v)) fail_argument(name, "must hold whole numbers");
  if (v > static_cast<double>(kIntMax))
    fail_argument(name, "holds a value beyond the integer range (2^31 - 1)");
  return static_cast<wide>(v);
}

std::vector<int> read_margin(SEXP x, const char* name) {
  if (!is_plain_numeric(x)) fail_argument(name, "must be a numeric vector of counts");
  std::vector<int> out(static_cast<std::size_t>(Rf_xlength(x)));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int>(read_count_at(x, static_cast<R_xlen_t>(i), name));
  return out;
}

int read_sample_count(SEXP x, const char* name) {
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail_argument(name, "must be a single count");
  return static_cast<int>(read_count_at(x, 0, name));
}

bool read_flag(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL)
    fail_argument(name, "must be TRUE or FALSE");
  return LOGICAL(x)[0] != 0;
}

// What the log numerator of a drawn table needs: marked units per column and
// the log-odds of each row less that of the last (the engine's convention).
struct NumeratorArgs {
  std::vector<wide> marked;
  std::vector<double> log_w;
};

NumeratorArgs read_numerator_args(SEXP marked, SEXP log_odds, const std::vector<int>& row_sums,
                                  const std::vector<int>& col_sums) {
  if (!is_plain_numeric(marked)) fail_argument("marked", "must be a numeric vector of counts");
  if (static_cast<std::size_t>(Rf_xlength(marked)) != col_sums.size())
    Rcpp::stop("'marked' must have one entry per column (%d)", static_cast<int>(col_sums.size()));
  NumeratorArgs a;
  for (std::size_t j = 0; j < col_sums.size(); ++j) {
    a.marked.push_back(read_count_at(marked, static_cast<R_xlen_t>(j), "marked"));
    if (a.marked.back() > col_sums[j])
      Rcpp::stop("'marked' must not exceed the column total (column %d)", static_cast<int>(j + 1));
  }
  if (TYPEOF(log_odds) != REALSXP && TYPEOF(log_odds) != INTSXP)
    fail_argument("log_odds", "must be a numeric vector");
  if (static_cast<std::size_t>(Rf_xlength(log_odds)) != row_sums.size())
    Rcpp::stop("'log_odds' must have one element per group (%d)", static_cast<int>(row_sums.size()));
  for (std::size_t g = 0; g < row_sums.size(); ++g) {
    const double v = TYPEOF(log_odds) == REALSXP ? REAL(log_odds)[g]
                     : INTEGER(log_odds)[g] == NA_INTEGER ? NA_REAL
                                                          : INTEGER(log_odds)[g];
    if (!std::isfinite(v)) fail_argument("log_odds", "must be finite (no NA, NaN or Inf)");
    a.log_w.push_back(v);
  }
  if (!a.log_w.empty()) {
    const double last = a.log_w.back();
    for (double& v : a.log_w) v -= last;
  }
  return a;
}

// The log numerator of a table is a sum of column factors, and the draws of
// one call repeat the same columns again and again: each distinct column of
// each position is handed to the engine once. The caches stop growing at
// kColumnCacheCap entries per column, so memory stays bounded for tables
// whose columns rarely repeat.
constexpr std::size_t kColumnCacheCap = std::size_t(1) << 16;

struct ColumnHash {
  std::size_t operator()(const std::vector<wide>& v) const {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the values
    for (wide x : v) h = (h ^ static_cast<std::uint64_t>(x)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

class LogNumerators {
 public:
  LogNumerators(const NumeratorArgs& a, int nrows, LogColumnFactor factor)
      : a_(a), nrows_(nrows), factor_(factor), cache_(a.marked.size()),
        column_(static_cast<std::size_t>(nrows)) {}

  double operator()(const int* cells) {
    if (nrows_ == 0) return 0;  // no groups: every column factor is 1
    double total = 0;
    for (std::size_t j = 0; j < cache_.size(); ++j) {
      for (int i = 0; i < nrows_; ++i)
        column_[static_cast<std::size_t>(i)] = cells[j * static_cast<std::size_t>(nrows_) + i];
      auto& cache = cache_[j];
      const auto hit = cache.find(column_);
      double f;
      if (hit != cache.end()) {
        f = hit->second;
      } else {
        f = factor_(column_.data(), nrows_, a_.marked[j], a_.log_w.data());
        if (cache.size() < kColumnCacheCap) cache.emplace(column_, f);
      }
      total += f;
    }
    return total;
  }

 private:
  const NumeratorArgs& a_;
  int nrows_;
  LogColumnFactor factor_;
  std::vector<std::unordered_map<std::vector<wide>, double, ColumnHash>> cache_;
  std::vector<wide> column_;
};

}  // namespace

std::vector<int> read_margin_arg(SEXP x, const char* name) { return read_margin(x, name); }

void check_margin_totals(const std::vector<int>& row_sums, const std::vector<int>& col_sums) {
  check_margins(row_sums, col_sums);
}

NumericVector sample_log_weights(SEXP row_sums_in, SEXP col_sums_in, SEXP num_samples_in) {
  const int num_samples = read_sample_count(num_samples_in, "num_samples");
  const std::vector<int> row_sums = read_margin(row_sums_in, "row_sums");
  const std::vector<int> col_sums = read_margin(col_sums_in, "col_sums");
  check_margins(row_sums, col_sums);
  auto build = [&] { return Rf_allocVector(REALSXP, num_samples); };
  NumericVector out(allocate_result(build, 8.0 * num_samples,
                                    tables_text(num_samples, row_sums.size(), col_sums.size())));
  Scratch s(row_sums, col_sums);
  for (double& lw : out) lw = static_cast<double>(draw_table(row_sums, col_sums, nullptr, s).log_weight);
  return out;
}

List sample_weighted_tables_with(SEXP row_sums_in, SEXP col_sums_in, SEXP num_samples_in,
                                 SEXP marked, SEXP log_odds, SEXP keep_tables_in,
                                 LogColumnFactor log_column_factor) {
  const int num_samples = read_sample_count(num_samples_in, "num_samples");
  const std::vector<int> row_sums = read_margin(row_sums_in, "row_sums");
  const std::vector<int> col_sums = read_margin(col_sums_in, "col_sums");
  check_margins(row_sums, col_sums);
  const bool keep_tables = read_flag(keep_tables_in, "keep_tables");
  const bool with_numerators = !Rf_isNull(marked) || !Rf_isNull(log_odds);
  NumeratorArgs num_args;
  if (with_numerators) num_args = read_numerator_args(marked, log_odds, row_sums, col_sums);
  const int nrows = static_cast<int>(row_sums.size());
  const int ncols = static_cast<int>(col_sums.size());

  // Everything the result holds is counted before anything is drawn: a
  // table and its list slot when tables are kept, and a double for each
  // weight, log weight and log numerator.
  const int per_draw = 2 + (with_numerators ? 1 : 0);
  const double bytes = static_cast<double>(num_samples) *
                       ((keep_tables ? matrix_bytes(nrows, ncols) + 8 : 0) + 8.0 * per_draw);
  const std::string what = tables_text(num_samples, row_sums.size(), col_sums.size());
  auto build = [&] {
    return named_list({"tables", "weights", "log_weights", "log_numerators"}, [&](int k) {
      if (k == 0) return keep_tables ? Rf_allocVector(VECSXP, num_samples) : R_NilValue;
      if (k == 3 && !with_numerators) return R_NilValue;
      return Rf_allocVector(REALSXP, num_samples);
    });
  };
  List out(allocate_result(build, bytes, what));
  SEXP tables = VECTOR_ELT(out, 0);
  if (keep_tables) allocate_tables(tables, num_samples, nrows, ncols, bytes, what);
  double* weights = REAL(VECTOR_ELT(out, 1));
  double* log_weights = REAL(VECTOR_ELT(out, 2));
  double* log_numerators = with_numerators ? REAL(VECTOR_ELT(out, 3)) : nullptr;
  // without kept tables the cells of each draw go to scratch storage, which
  // the numerator reads
  std::vector<int> scratch_cells(keep_tables ? 0 : static_cast<std::size_t>(nrows) * ncols);
  LogNumerators log_numerator(num_args, nrows, log_column_factor);
  Scratch s(row_sums, col_sums);
  for (int k = 0; k < num_samples; ++k) {
    int* cells = keep_tables ? INTEGER(VECTOR_ELT(tables, k)) : scratch_cells.data();
    const TableWeight tw = draw_table(row_sums, col_sums, cells, s);
    weights[k] = static_cast<double>(tw.weight);
    log_weights[k] = static_cast<double>(tw.log_weight);
    if (with_numerators) log_numerators[k] = log_numerator(cells);
  }
  return out;
}
