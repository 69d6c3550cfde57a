// The R side of the exact count of tables with given margins.
#include <Rcpp.h>

#include <vector>

#include "api_args.h"
#include "api_memory.h"
#include "api_sampler.h"
#include "count_exact.h"

// Arguments as R gives them; a list with "count" (decimal string, NA when a
// limit was reached), "log_count", "work", "done", "stopped" ("work",
// "memory", "size" or "predicted" when not done, else "") and "closed_form"
// (counted by the two-column closed form). The memory limit is the package's
// memory budget.
Rcpp::List count_tables_exact_r(SEXP row_sums, SEXP col_sums, SEXP work_limit) {
  std::vector<int> rows, cols;
  read_margin_args(row_sums, col_sums, rows, cols);
  const double limit = quarvel::args::limit_number(work_limit, "work_limit", false);
  const quarvel::ExactCount n = quarvel::count_tables_exact(rows, cols, limit, memory_budget());
  using Stop = quarvel::ExactCount::Stop;
  const char* stopped = n.stop == Stop::Work        ? "work"
                        : n.stop == Stop::Memory    ? "memory"
                        : n.stop == Stop::Size      ? "size"
                        : n.stop == Stop::Predicted ? "predicted"
                                                    : "";
  return Rcpp::List::create(
      Rcpp::Named("count") = n.done ? Rcpp::CharacterVector::create(n.decimal)
                                    : Rcpp::CharacterVector::create(NA_STRING),
      Rcpp::Named("log_count") = n.done ? n.log_count : NA_REAL,
      Rcpp::Named("work") = n.work, Rcpp::Named("done") = n.done,
      Rcpp::Named("stopped") = stopped, Rcpp::Named("closed_form") = n.closed_form);
}
