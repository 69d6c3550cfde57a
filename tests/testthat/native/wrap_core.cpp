// Test wrappers around the numeric core, compiled with their sources.
#include <Rcpp.h>
#include "api_interrupts.cpp"
#include "core_counting.cpp"
#include "core_hash.h"
#include "core_odometer.h"
#include "core_work_budget.h"

#include <unordered_map>

// log n! from a table built for `largest`, in double or long double, for
// each argument in turn (arguments beyond the table go to lgamma).
// [[Rcpp::export]]
std::vector<double> t_log_factorial(double largest, std::vector<double> n, bool extended) {
  std::vector<double> out;
  quarvel::BasicLogFactorial<double> lf(static_cast<std::int64_t>(largest));
  quarvel::BasicLogFactorial<long double> lfl(static_cast<std::int64_t>(largest));
  for (double x : n) {
    const std::int64_t i = static_cast<std::int64_t>(x);
    out.push_back(extended ? static_cast<double>(lfl(i)) : lf(i));
  }
  return out;
}

// The entries a table keeps, for a given largest argument and cap.
// [[Rcpp::export]]
double t_log_factorial_size(double largest, double cap) {
  return static_cast<double>(
      quarvel::LogFactorial(static_cast<std::int64_t>(largest), static_cast<std::int64_t>(cap)).size());
}

// log C(n, k) by the two tiers: "table" (from a table sized for n), "wide"
// (lgamma, no table), "accurate" (Stirling).
// [[Rcpp::export]]
double t_log_choose_tier(double n, double k, std::string tier) {
  const std::int64_t nn = static_cast<std::int64_t>(n), kk = static_cast<std::int64_t>(k);
  if (tier == "table") {
    quarvel::LogFactorial lf(nn);
    return lf.log_choose(nn, kk);
  }
  if (tier == "wide") return quarvel::log_choose_wide(nn, kk);
  return quarvel::log_choose_accurate(nn, kk);
}

// log p and log q of t, in double or in long double (rounded to double).
// [[Rcpp::export]]
std::vector<double> t_log_logistic(double t, bool extended) {
  if (extended) {
    const auto r = quarvel::log_logistic(static_cast<long double>(t));
    return {static_cast<double>(r.log_p), static_cast<double>(r.log_q)};
  }
  const auto r = quarvel::log_logistic(t);
  return {r.log_p, r.log_q};
}

// Every vector with 0 <= v_g <= caps[g] and the given sum, one per row of a
// matrix in the order of the walk.
// [[Rcpp::export]]
Rcpp::IntegerMatrix t_vectors_with_sum(std::vector<int> caps, int total, bool downward) {
  std::vector<int> rows;
  quarvel::for_each_with_sum(caps, total,
                             downward ? quarvel::OdometerOrder::Downward : quarvel::OdometerOrder::Upward,
                             [&](const int* v) { rows.insert(rows.end(), v, v + caps.size()); });
  const int n = static_cast<int>(caps.size());
  const int count = n == 0 ? (total == 0 ? 1 : 0) : static_cast<int>(rows.size()) / n;
  Rcpp::IntegerMatrix out(count, n);
  for (int r = 0; r < count; ++r)
    for (int g = 0; g < n; ++g) out(r, g) = rows[static_cast<std::size_t>(r * n + g)];
  return out;
}

// The non-increasing vectors with entries in [0, top] and the given length,
// by the odometer with a range that depends on the previous entry; returns
// the vectors as rows and, in attribute "steps", the steps of the walk.
// [[Rcpp::export]]
Rcpp::IntegerMatrix t_non_increasing(int length, int top) {
  quarvel::BoundedOdometer<int> od(length);
  std::vector<int> rows;
  double steps = 0, entered = 0;
  od.walk(
      quarvel::OdometerOrder::Downward,
      [&](int g, int& lo, int& hi) {
        lo = 0;
        hi = g == 0 ? top : od[g - 1];
      },
      [&](int) { ++entered; }, [&]() { rows.insert(rows.end(), od.values(), od.values() + length); },
      [&]() { ++steps; });
  const int count = length == 0 ? 1 : static_cast<int>(rows.size()) / length;
  Rcpp::IntegerMatrix out(count, length);
  for (int r = 0; r < count; ++r)
    for (int g = 0; g < length; ++g) out(r, g) = rows[static_cast<std::size_t>(r * length + g)];
  out.attr("steps") = steps;
  out.attr("entered") = entered;
  return out;
}

// Hashes of each vector, taken as int and as 64-bit counts (modulo a prime),
// their lowest 10 bits, and how many distinct vectors a map keyed by them
// holds.
// [[Rcpp::export]]
Rcpp::List t_hash_counts(Rcpp::List vectors) {
  std::unordered_map<std::vector<int>, int, quarvel::CountVectorHash> map;
  std::vector<double> narrow, wide, low;
  for (R_xlen_t i = 0; i < vectors.size(); ++i) {
    const std::vector<int> v = Rcpp::as<std::vector<int>>(vectors[i]);
    const std::vector<std::int64_t> w(v.begin(), v.end());
    narrow.push_back(static_cast<double>(quarvel::CountVectorHash()(v) % 1000003));
    wide.push_back(static_cast<double>(quarvel::CountVectorHash()(w) % 1000003));
    low.push_back(static_cast<double>(quarvel::CountVectorHash()(v) & 1023));
    map.emplace(v, static_cast<int>(i));
  }
  return Rcpp::List::create(Rcpp::Named("narrow") = narrow, Rcpp::Named("wide") = wide, Rcpp::Named("low") = low,
                            Rcpp::Named("distinct") = static_cast<double>(map.size()));
}

// Spends `units` one after the other against a budget of `limit`; returns
// the units spent before the stop (or all of them), whether it stopped, and
// its text.
// [[Rcpp::export]]
Rcpp::List t_work_budget(double limit, std::vector<double> units) {
  quarvel::WorkBudget budget(limit);
  bool stopped = false;
  std::string text;
  std::vector<bool> fits;
  for (double u : units) fits.push_back(budget.fits(u));
  try {
    for (double u : units) budget.spend(u);
  } catch (const quarvel::WorkLimitReached& e) {
    stopped = true;
    text = e.what();
  }
  return Rcpp::List::create(Rcpp::Named("spent") = budget.spent(), Rcpp::Named("stopped") = stopped,
                            Rcpp::Named("text") = text, Rcpp::Named("first_fits") = fits.empty() ? true : bool(fits[0]));
}

namespace {
int checks_seen = 0;
void count_check() { ++checks_seen; }
}  // namespace

// How many times a poll with its own count of `period` calls its check over
// the ticks and adds given (add of 1 stands for tick when as_ticks).
// [[Rcpp::export]]
int t_poll_checks(double period, std::vector<double> adds, bool as_ticks) {
  checks_seen = 0;
  quarvel::WorkBudget budget(R_PosInf, count_check, static_cast<std::int64_t>(period));
  quarvel::WorkBudget copy = budget;  // a copy keeps a count of its own
  for (double a : adds) {
    if (as_ticks) {
      for (double i = 0; i < a; ++i) copy.tick();
    } else {
      copy.add(static_cast<std::int64_t>(a));
    }
  }
  return checks_seen;
}

// Ticks the library's shared count `ticks` times, alternating between two
// polls, with the poll limit armed at `k` checks: the k-th check raises the
// poll limit's error. Returns the checks left when no error came.
// [[Rcpp::export]]
double t_shared_poll(double ticks, double k) {
  std::int64_t& left = quarvel::polls_before_forced_stop();
  left = static_cast<std::int64_t>(k);
  quarvel::InterruptPoll a, b;
  for (double i = 0; i < ticks; ++i) (static_cast<std::int64_t>(i) % 2 ? a : b).tick();
  const double out = static_cast<double>(left);
  left = 0;
  return out;
}
