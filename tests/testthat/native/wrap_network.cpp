// Test wrappers around the network's column-factor strategies, compiled
// with their sources: each strategy forced, and the one the selection
// function chooses, over every split of one column among the classes.
#include <Rcpp.h>
#include "api_interrupts.cpp"
#include "core_counting.cpp"
#include "engine_sources.h"
#include "network_column_factors.cpp"

#include <functional>
#include <limits>
#include <string>

namespace {

const char* strategy_name(quarvel::ColumnFactorStrategy s) {
  switch (s) {
    case quarvel::ColumnFactorStrategy::kOneWeight: return "one_weight";
    case quarvel::ColumnFactorStrategy::kTwoClassRecurrence: return "two_class_recurrence";
    case quarvel::ColumnFactorStrategy::kClassBulk: return "class_bulk";
    case quarvel::ColumnFactorStrategy::kEngine: return "engine";
  }
  return "";
}

// Every split s of c units among the classes (s_d <= c, sum c) in odometer
// order, first class outermost, as the rows of a matrix.
Rcpp::IntegerMatrix all_splits(int c, int classes) {
  std::vector<std::vector<int>> out;
  std::vector<int> s(static_cast<std::size_t>(classes), 0);
  std::function<void(int, int)> descend = [&](int d, int left) {
    if (d == classes - 1) {
      s[d] = left;
      out.push_back(s);
      return;
    }
    for (int k = 0; k <= left; ++k) {
      s[d] = k;
      descend(d + 1, left - k);
    }
  };
  descend(0, c);
  Rcpp::IntegerMatrix m(static_cast<int>(out.size()), classes);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (int d = 0; d < classes; ++d) m(static_cast<int>(i), d) = out[i][d];
  return m;
}

}  // namespace

// [[Rcpp::export]]
std::string t_column_strategy(std::vector<double> log_w) {
  return strategy_name(
      quarvel::choose_column_factor_strategy(static_cast<int>(log_w.size()), log_w.data()));
}

// [[Rcpp::export]]
Rcpp::IntegerMatrix t_column_splits(int c, int classes) { return all_splits(c, classes); }

// The merged factor M(s) = log a_m(s) + log m! + log (c - m)!,
// a_m(s) = [t^m] prod_d (1 + w_d t)^(s_d), for every split s of
// t_column_splits(c, length(log_w)), by `strategy`: "engine",
// "two_class_direct", "two_class_runs" (the recurrence over the whole
// column), "class_bulk", or "selected" (the network's cache of one column,
// each class one row, by the strategy choose_column_factor_strategy picks;
// its log factor has the rows' log-factorials taken out, added back here).
// NA where a strategy refuses.
// [[Rcpp::export]]
Rcpp::NumericVector t_column_log_coefficients(int c, int m, std::vector<double> log_w,
                                              std::string strategy) {
  using namespace quarvel;
  const int K = static_cast<int>(log_w.size());
  const Rcpp::IntegerMatrix splits = all_splits(c, K);
  const int n = splits.nrow();
  Rcpp::NumericVector out(n, NA_REAL);
  LogFactorial lf(c);
  double work = 0;
  if (strategy == "engine") {
    for (int i = 0; i < n; ++i) {
      std::vector<count_t> s(static_cast<std::size_t>(K));
      for (int d = 0; d < K; ++d) s[d] = splits(i, d);
      double x = log_column_factor(s.data(), K, m, log_w.data());
      for (count_t v : s) x += lf(v);
      out[i] = x;
    }
  } else if (strategy == "two_class_direct" || strategy == "two_class_runs") {
    if (K != 2) Rcpp::stop("two classes only");
    TwoClassColumn col(c, m, log_w[0], log_w[1], lf);
    if (strategy == "two_class_direct") {
      for (int i = 0; i < n; ++i) out[i] = col.direct(splits(i, 0), work);
    } else {
      std::vector<double> f(static_cast<std::size_t>(c) + 1);
      col.fill(0, c, f.data(), work);
      for (int i = 0; i < n; ++i) out[i] = f[splits(i, 0)];
    }
  } else if (strategy == "class_bulk") {
    // the dense index of the splits: the first class outermost
    std::vector<std::size_t> stride(static_cast<std::size_t>(K), 0);
    std::size_t step = 1;
    for (int d = K - 1; d-- > 0;) {
      stride[d] = step;
      step *= static_cast<std::size_t>(c) + 1;
    }
    std::vector<std::int64_t> room(static_cast<std::size_t>(K), c);
    std::vector<double> table(step, NA_REAL);
    if (!class_factors_in_bulk(c, m, log_w.data(), room.data(), K, stride.data(),
                               lf(m) + lf(c - m), table.data(), 1, work))
      return out;
    for (int i = 0; i < n; ++i) {
      std::size_t at = 0;
      for (int d = 0; d + 1 < K; ++d) at += stride[d] * static_cast<std::size_t>(splits(i, d));
      out[i] = table[at];
    }
  } else if (strategy == "selected") {
    NetworkBudget budget(std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity());
    budget.set_counting(true);
    std::vector<int> row_sums(static_cast<std::size_t>(K), c), class_end;
    for (int d = 1; d <= K; ++d) class_end.push_back(d);
    ColumnFactors factors(row_sums, class_end, log_w, {c}, {m}, lf, budget);
    std::vector<int> v(static_cast<std::size_t>(K));
    for (int i = 0; i < n; ++i) {
      for (int d = 0; d < K; ++d) v[d] = splits(i, d);
      double x = factors.log_factor(0, v.data());
      for (int d = 0; d < K; ++d) x += lf(v[d]);
      out[i] = x;
    }
  } else {
    Rcpp::stop("unknown strategy");
  }
  return out;
}
