#include "network_column_factors.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core_constants.h"
#include "core_interrupts.h"
#include "engine_coefficients.h"

namespace quarvel {

namespace {

// A term below this share of the running sum changes no bit of it.
constexpr long double kNegligible = 1e-21L;

// The recurrence is accepted while an error made at any step has grown at
// most this many times by the step where it is read (its rounding then stays
// within a few units in the last place of the direct sums it replaces) ...
constexpr long double kMaxGrowth = 16;
// ... and while it meets the direct sum at the far end of its run within this
// many units in the last place of the log values compared, plus the absolute
// floor below.
constexpr double kMeetUlps = 64;
constexpr double kMeetFloor = 1e-12;

// Runs shorter than this are summed directly: a walk needs three direct sums.
constexpr std::int64_t kShortestWalk = 8;

// class_factors_in_bulk keeps its coefficients this far (in log) inside long
// double's normal range: a term that falls out of it is below exp(-60)
// (1e-26) of the largest, so that millions of them stay below double's
// rounding.
constexpr long double kBulkMargin = 60;

// Units of network work: a direct term costs about a fifth of an edge, a step
// of the recurrence (a log and two divisions in long double) about one.
constexpr double kTermCost = 0.2;
constexpr double kStepCost = 1;

// Entries of the table of merged column factors of one column (8 MiB).
constexpr double kDenseFactorCap = 1 << 20;

// Two-class factors are filled in runs of this many neighbouring class sums:
// a run costs three direct sums and a step per factor.
constexpr std::int64_t kTwoClassRun = 1024;

// Units of network work per operation of class_factors_in_bulk (a multiply
// and an add in long double, some 2 ns against 0.05 us for a unit).
constexpr double kBulkOpCost = 0.05;

// A column's factors in bulk are kept when they meet the engine's at the
// split first asked for within this, relative to 1 + |value| (each is some
// units in the last place of double from its own side).
constexpr double kBulkCheck = 1e-11;

}  // namespace

TwoClassColumn::TwoClassColumn(std::int64_t c, std::int64_t m, double log_w1, double log_w2,
                               LogFactorial& lf)
    : c_(c), m_(m), log_w1_(log_w1), log_w2_(log_w2), log_rho_(log_w1 - log_w2),
      rho_(std::exp(static_cast<long double>(log_w1 - log_w2))), lf_(lf) {}

double TwoClassColumn::direct(std::int64_t a, double& work) {
  return lf_(a) + lf_(c_ - a) + direct_log_p(a, work);
}

// The terms C(m, u) C(c - m, a - u) rho^u are log-concave in u: summed
// outward from the largest by the ratio of neighbours, a few multiplications
// each, in long double relative to the largest term so that nothing
// overflows, until a term no longer changes the sum.
double TwoClassColumn::direct_log_p(std::int64_t a, double& work) {
  const std::int64_t c = c_, m = m_;
  const std::int64_t lo = std::max<std::int64_t>(0, a - (c - m)), hi = std::min(a, m);
  // log of term(u + 1) / term(u), decreasing in u
  auto log_ratio = [&](std::int64_t u) {
    return std::log(static_cast<double>(m - u)) - std::log(static_cast<double>(u + 1)) + log_rho_ +
           std::log(static_cast<double>(a - u)) - std::log(static_cast<double>(c - m - a + u + 1));
  };
  std::int64_t top_lo = lo, top_hi = hi;  // the mode: the first u whose ratio is <= 0
  while (top_lo < top_hi) {
    const std::int64_t mid = top_lo + (top_hi - top_lo) / 2;
    if (log_ratio(mid) > 0) top_lo = mid + 1; else top_hi = mid;
    work += kTermCost;
  }
  const std::int64_t mode = top_lo;
  long double sum = 1, term = 1;
  for (std::int64_t u = mode; u < hi; ++u) {
    term *= static_cast<long double>(m - u) * (a - u) * rho_ /
            (static_cast<long double>(u + 1) * (c - m - a + u + 1));
    work += kTermCost;
    if (term < kNegligible * sum) break;
    sum += term;
  }
  term = 1;
  for (std::int64_t u = mode; u > lo; --u) {
    term *= static_cast<long double>(u) * (c - m - a + u) /
            (static_cast<long double>(m - u + 1) * (a - u + 1) * rho_);
    work += kTermCost;
    if (term < kNegligible * sum) break;
    sum += term;
  }
  const double log_mode = lf_(m) - lf_(mode) - lf_(m - mode) + lf_(c - m) - lf_(a - mode) -
                          lf_(c - m - a + mode) + static_cast<double>(mode) * log_w1_ +
                          static_cast<double>(m - mode) * log_w2_;
  return log_mode + static_cast<double>(std::log(sum));
}

// Values are kept relative to the current one (which is 1), so that no
// product overflows at any rho; the log of the current value is carried
// apart. For an error made at one step, the recurrence multiplies its share
// of the value by `growth` per step (the ratio of the parasitic solution to
// ours, from the Casoratian of the two: gamma p(a - 1) / p(a + 1) forward);
// `spread` is the largest share any error made so far has reached.
bool TwoClassColumn::walk(std::int64_t from, std::int64_t to, double log_from, double log_next,
                          double log_to, std::int64_t lo, double* out, double& work) {
  const long double rho = rho_;
  const long double n = static_cast<long double>(c_ - m_);
  const long double b0 = static_cast<long double>(m_) * rho + n;
  const long double c = static_cast<long double>(c_);
  const int d = to > from ? 1 : -1;
  out[from - lo] = log_from;
  out[from + d - lo] = log_next;
  long double log_cur = log_next;
  long double prev = std::exp(static_cast<long double>(log_from) - log_cur);  // value at a - d
  long double share = 1, spread = 1;  // the seeds' own errors
  for (std::int64_t a = from + d; a != to; a += d) {
    const long double aa = static_cast<long double>(a);
    const long double B = b0 - (1 + rho) * aa;   // coefficient of p(a)
    const long double G = rho * (c - aa + 1);    // of p(a - 1)
    const long double A = aa + 1;                // of p(a + 1)
    long double next, growth, cancel;
    if (d > 0) {  // A p(a + 1) = B p(a) + G p(a - 1)
      next = (B + G * prev) / A;
      growth = G * prev / (A * next);
      cancel = (std::fabs(B) + G * prev) / (A * next);
    } else {  // G p(a - 1) = A p(a + 1) - B p(a)
      next = (A * prev - B) / G;
      growth = A * prev / (G * next);
      cancel = (A * prev + std::fabs(B)) / (G * next);
    }
    work += kStepCost;
    if (!(next > 0) || !std::isfinite(static_cast<double>(growth))) return false;
    share = share * std::fabs(growth) + cancel;
    spread = std::max(spread, share);
    if (spread > kMaxGrowth) return false;
    log_cur += std::log(next);
    prev = 1 / next;
    out[a + d - lo] = static_cast<double>(log_cur);
  }
  const double tol =
      kMeetFloor + kMeetUlps * std::numeric_limits<double>::epsilon() * (std::fabs(log_from) + std::fabs(log_to));
  return std::fabs(out[to - lo] - log_to) <= tol;
}

void TwoClassColumn::fill_log_p(std::int64_t lo, std::int64_t hi, double* out, double& work) {
  if (hi - lo + 1 < kShortestWalk) {
    for (std::int64_t a = lo; a <= hi; ++a) out[a - lo] = direct_log_p(a, work);
    return;
  }
  const double at_lo = direct_log_p(lo, work), at_hi = direct_log_p(hi, work);
  if (walk(lo, hi, at_lo, direct_log_p(lo + 1, work), at_hi, lo, out, work)) return;
  if (walk(hi, lo, at_hi, direct_log_p(hi - 1, work), at_lo, lo, out, work)) return;
  const std::int64_t mid = lo + (hi - lo) / 2;
  fill_log_p(lo, mid, out, work);
  fill_log_p(mid + 1, hi, out + (mid + 1 - lo), work);
}

void TwoClassColumn::fill(std::int64_t lo, std::int64_t hi, double* out, double& work) {
  fill_log_p(lo, hi, out, work);
  for (std::int64_t a = lo; a <= hi; ++a) out[a - lo] += lf_(a) + lf_(c_ - a);
}

bool class_factors_in_bulk(std::int64_t c, std::int64_t m, const double* log_w,
                           const std::int64_t* room, int classes, const std::size_t* stride,
                           double offset, double* out, double op_cost, double& work) {
  if (classes < 2 || m < 0 || m > c) return false;
  // long double's normal range, less a margin for the sums and for terms
  // that fall out of it (each below exp(-kBulkMargin) of the largest)
  const long double log_max = std::log(std::numeric_limits<long double>::max());
  const long double log_min = std::log(std::numeric_limits<long double>::min());
  double lowest = 0;
  for (int d = 0; d < classes; ++d) {
    if (!(log_w[d] <= 0)) return false;
    lowest = std::min(lowest, log_w[d]);
  }
  const long double mm = static_cast<long double>(m);
  if (static_cast<long double>(c) * std::log(2.0L) + classes * std::log(mm + 1) >
          log_max - kBulkMargin ||
      mm * lowest < log_min + kBulkMargin)
    return false;
  const int last = classes - 1;
  std::vector<long double> w(static_cast<std::size_t>(classes));
  for (int d = 0; d < classes; ++d) w[d] = std::exp(static_cast<long double>(log_w[d]));
  const std::size_t width = static_cast<std::size_t>(m) + 1;
  // poly[D]: the partial product over classes before D (poly[0] = 1)
  std::vector<std::vector<long double>> poly(static_cast<std::size_t>(classes),
                                             std::vector<long double>(width, 0.0L));
  poly[0][0] = 1;
  std::vector<std::int64_t> s(static_cast<std::size_t>(classes), 0), left(s), rest(s);
  // rest[d]: the units classes after d can hold
  for (int d = last - 1; d >= 0; --d) rest[d] = rest[d + 1] + room[d + 1];
  double ops = 0;
  InterruptPoll poll;
  // multiply p by (1 + x t), truncated at t^m
  auto step = [&](std::vector<long double>& p, long double x) {
    for (std::size_t i = width - 1; i >= 1; --i) p[i] += x * p[i - 1];
    ops += static_cast<double>(width);
  };
  // depth-first over s_0 .. s_(last - 1); s_last takes what is left
  std::function<void(int)> descend = [&](int d) {
    const std::int64_t lo = std::max<std::int64_t>(0, left[d] - rest[d]);
    const std::int64_t hi = std::min(room[d], left[d]);
    if (lo > hi) return;
    std::vector<long double>& p = poly[d + 1];
    p = poly[d];
    for (std::int64_t k = 0; k < lo; ++k) step(p, w[d]);
    for (std::int64_t k = lo; k <= hi; ++k) {
      if (k > lo) step(p, w[d]);
      s[d] = k;
      if (d + 1 < last) {
        left[d + 1] = left[d] - k;
        descend(d + 1);
        continue;
      }
      const std::int64_t n = left[d] - k;  // the last class's units
      long double sum = 0, b = 1;          // b = C(n, l) w_last^l
      for (std::int64_t l = 0; l <= std::min(n, m); ++l) {
        sum += p[static_cast<std::size_t>(m - l)] * b;
        b *= static_cast<long double>(n - l) / static_cast<long double>(l + 1) * w[last];
      }
      ops += static_cast<double>(std::min(n, m) + 1);
      poll.tick();
      std::size_t at = 0;
      for (int e = 0; e < last; ++e) at += stride[e] * static_cast<std::size_t>(s[e]);
      at += stride[last] * static_cast<std::size_t>(n);
      out[at] = static_cast<double>(std::log(sum)) + offset;
    }
  };
  left[0] = c;
  descend(0);
  work += ops * op_cost;
  return true;
}

ColumnFactorStrategy choose_column_factor_strategy(int classes, const double* log_w) {
  if (classes == 1 || std::adjacent_find(log_w, log_w + classes, std::not_equal_to<double>()) ==
                          log_w + classes)
    return ColumnFactorStrategy::kOneWeight;
  if (classes == 2)
    return std::fabs(log_w[0] - log_w[1]) <= kTwoClassDirectMaxLogRatio
               ? ColumnFactorStrategy::kTwoClassRecurrence
               : ColumnFactorStrategy::kEngine;
  return ColumnFactorStrategy::kClassBulk;
}

ColumnFactors::ColumnFactors(const std::vector<int>& row_sums, const std::vector<int>& class_end,
                             std::vector<double> class_log_w, std::vector<int> col_totals,
                             std::vector<int> col_marked, LogFactorial& lf,
                             NetworkBudget& budget)
    : rows_(static_cast<int>(row_sums.size())),
      class_log_w_(std::move(class_log_w)),
      col_totals_(std::move(col_totals)),
      col_marked_(std::move(col_marked)),
      lf_(lf),
      budget_(budget),
      strategy_(choose_column_factor_strategy(static_cast<int>(class_log_w_.size()),
                                              class_log_w_.data())),
      class_of_(row_sums.size()),
      cache_(col_totals_.size()) {
  const int cols = static_cast<int>(col_totals_.size());
  const std::size_t K = class_end.size();
  for (std::size_t c = 0, g = 0; c < K; ++c)
    for (; g < static_cast<std::size_t>(class_end[c]); ++g) class_of_[g] = static_cast<int>(c);
  sums_.assign(K, 0);
  if (K == 1) {
    for (int j = 0; j < cols; ++j) one_weight_factors_.push_back(merged_factor(j, {col_totals_[j]}));
    return;
  }
  std::vector<std::int64_t> room(K, 0);
  for (int g = 0; g < rows_; ++g) room[class_of_[g]] += row_sums[g];
  class_room_ = room;
  for (int j = 0; j < cols; ++j) {
    ColumnCache& cache = cache_[j];
    double size = 1;
    for (std::size_t c = 0; c + 1 < K; ++c) {
      cache.radix.push_back(
          static_cast<std::size_t>(std::min<std::int64_t>(room[c], col_totals_[j])) + 1);
      size *= static_cast<double>(cache.radix.back());
    }
    if (size <= kDenseFactorCap) {
      cache.dense.assign(static_cast<std::size_t>(size), kNaN);
      budget_.hold(size * sizeof(double));
      cache.stride.assign(K, 0);
      std::size_t step = 1;
      for (std::size_t c = K - 1; c-- > 0;) {
        cache.stride[c] = step;
        step *= cache.radix[c];
      }
    }
    // two classes: the first class's sum runs from what the second cannot
    // hold to what the first can
    cache.first_lo = std::max<std::int64_t>(0, col_totals_[j] - room.back());
  }
  // Classes of one weight (rows kept apart at equal log-odds): the
  // coefficient is that of one class, C(c, m) w^m, the same for every split;
  // the dense tables above serve only as the flat layout's index.
  if (strategy_ == ColumnFactorStrategy::kOneWeight) {
    for (int j = 0; j < cols; ++j) one_weight_factors_.push_back(merged_factor(j, {col_totals_[j]}));
  } else if (strategy_ == ColumnFactorStrategy::kTwoClassRecurrence) {
    for (int j = 0; j < cols; ++j)
      two_class_.emplace_back(col_totals_[j], col_marked_[j], class_log_w_[0], class_log_w_[1],
                              lf_);
  }
}

// The merged factor depends on v only through the class sums: cached per
// column and class sums, in a table indexed by the sums when it is small
// enough.
double ColumnFactors::cached_merged_factor(int j, const int* v) {
  std::fill(sums_.begin(), sums_.end(), 0);
  for (int g = 0; g < rows_; ++g) sums_[class_of_[g]] += v[g];
  ColumnCache& cache = cache_[j];
  if (!cache.dense.empty()) {
    std::size_t at = 0;
    for (std::size_t c = 0; c + 1 < sums_.size(); ++c)
      at = at * cache.radix[c] + static_cast<std::size_t>(sums_[c]);
    double& slot = cache.dense[at];
    if (std::isnan(slot)) {
      if (!two_class_.empty()) {
        fill_two_class_run(j, sums_[0]);
      } else if (!fill_class_bulk(j, at)) {
        slot = merged_factor(j, sums_);
      }
    }
    return slot;
  }
  auto it = cache.sparse.find(sums_);
  if (it == cache.sparse.end()) {
    it = cache.sparse.emplace(sums_, merged_factor(j, sums_)).first;
    budget_.hold(map_entry_bytes(rows_, sizeof(double)));
  }
  return it->second;
}

double ColumnFactors::predicted_work(int j, double edges) const {
  const int K = classes();
  const double size = static_cast<double>(cache_[j].dense.size());
  const double m = col_marked_[j], c = col_totals_[j];
  if (K == 2 && !two_class_.empty()) return size + 3 * (m + 1) * std::ceil(size / kTwoClassRun);
  if (K >= 3 && size > 0) return 2 * (m + 1) * size * kBulkOpCost;
  if (K >= 2) {
    const double splits = size > 0 ? size : std::min(edges, 1e12);
    return splits * (K + (K <= 2 ? 10 * std::sqrt(c) : 2 * c * (K - 2)));
  }
  return 0;
}

// The dense cache of column j (two classes) for the run of first class sums
// around `first`: the factors a node's children need, and those of the nodes
// near it, together.
void ColumnFactors::fill_two_class_run(int j, std::int64_t first) {
  ColumnCache& cache = cache_[j];
  const std::int64_t top = static_cast<std::int64_t>(cache.dense.size()) - 1;
  const std::int64_t lo = std::max(cache.first_lo, first / kTwoClassRun * kTwoClassRun);
  const std::int64_t hi = std::min(top, first / kTwoClassRun * kTwoClassRun + kTwoClassRun - 1);
  double work = 0;
  two_class_[j].fill(lo, hi, cache.dense.data() + lo, work);
  budget_.spend(work);
}

// The dense cache of column j (three or more classes) with every split of
// its units among the classes at once, once per column and only while the
// work counts: false when that is refused, would pass the work limit, or
// misses the engine's value at the split asked for (sums_, at index `at`)
// by more than kBulkCheck; the cache is then as before and the factors come
// one at a time.
bool ColumnFactors::fill_class_bulk(int j, std::size_t at) {
  ColumnCache& cache = cache_[j];
  const int K = static_cast<int>(class_log_w_.size());
  if (K < 3 || cache.bulk_tried || !budget_.counting()) return false;
  cache.bulk_tried = true;
  const std::int64_t c = col_totals_[j], m = col_marked_[j];
  // at most two steps of m + 1 operations per split
  const double estimate = 2 * (static_cast<double>(m) + 1) *
                          static_cast<double>(cache.dense.size()) * kBulkOpCost;
  if (!budget_.fits(estimate)) return false;
  std::vector<std::int64_t> room(static_cast<std::size_t>(K));
  for (int d = 0; d < K; ++d) room[d] = std::min<std::int64_t>(class_room_[d], c);
  double work = 0;
  if (!class_factors_in_bulk(c, m, class_log_w_.data(), room.data(), K, cache.stride.data(),
                             lf_(m) + lf_(c - m), cache.dense.data(), kBulkOpCost, work))
    return false;
  budget_.spend(work);
  const double bulk = cache.dense[at], direct = merged_factor(j, sums_);
  if (std::fabs(bulk - direct) <= kBulkCheck * (1 + std::fabs(direct))) return true;
  std::fill(cache.dense.begin(), cache.dense.end(), kNaN);
  return false;
}

// The merged factor of one split, by the two-class direct sum or the
// engine, with the classes' own factorials taken back out.
double ColumnFactors::merged_factor(int j, const Key& sums) {
  if (!two_class_.empty()) {
    double work = 0;
    const double f = two_class_[j].direct(sums[0], work);
    budget_.spend(work);
    return f;
  }
  // The engine's coefficient is charged at its cost in units of the
  // network's own work (an edge of a two-row table is one unit, some 0.05
  // us): a pass over the column's c units per class beyond the second
  // (measured: 0.27 us per unit and class, about two units of work each),
  // or with two classes a window of some sqrt(c) terms. A few units per
  // call let the limit run for minutes at many distinct log-odds; at this
  // charge 2e7 units take one to two seconds on the published tables of
  // bench/bench-test.R.
  if (budget_.counting()) {
    const double k = static_cast<double>(sums.size());
    const double c = static_cast<double>(col_totals_[j]);
    budget_.spend(k + (sums.size() <= 2 ? 10 * std::sqrt(c) : 2 * c * (k - 2)));
  }
  std::vector<count_t> s(sums.begin(), sums.end());
  double x = log_column_factor(s.data(), static_cast<int>(s.size()), col_marked_[j],
                               class_log_w_.data());
  for (count_t v : s) x += lf_(v);
  return x;
}

}  // namespace quarvel
