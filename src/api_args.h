// The readers of R arguments for every routine registered after the 32
// positional ones (the engine's, the exact test's, the sampler's and the exact
// count's) and for the front end's reading step. The routines are registered,
// so anything may reach them; each reader takes an argument as R hands it
// over, checks it once, and returns plain numbers, or stops with an R error
// that names the argument. Each fault has one text, kept in api_args.cpp: the
// front end has no copy of them, it hands its arguments to check_named(), so
// a caller reads the same words whichever layer catches a fault.
#ifndef QUARVEL_ARGS_H
#define QUARVEL_ARGS_H

#include <Rcpp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core_constants.h"

namespace quarvel {
namespace args {

// Stops with "'name' problem".
[[noreturn]] void fail(const char* name, const std::string& problem);

// A vector of counts: integer or double (not a factor), no NA or NaN, finite,
// non-negative, whole, each within int.
std::vector<count_t> counts(SEXP x, const char* name);
// The same as int, for the sampler's margins.
std::vector<int> int_counts(SEXP x, const char* name);
// One such count.
count_t count(SEXP x, const char* name);

// The total of counts read above; stops when it passes the int range.
count_t total(const std::vector<count_t>& x, const char* name);
// Two margins of one table must add up to the same total.
void same_total(count_t a, count_t b, const char* a_name, const char* b_name);

// A table of counts, rows groups and columns outcomes, stored column-major.
struct Table {
  int rows = 0, cols = 0;
  std::vector<count_t> x;
  std::vector<count_t> column_totals() const;
};
// A numeric matrix with at least one row and one column, its counts as
// counts() reads them and their total within int.
Table table(SEXP x, const char* name);

// Marked units per column: one count per column, each at most its total.
std::vector<count_t> column_marks(SEXP x, const std::vector<count_t>& totals, const char* name);

// One finite log-odds per group.
std::vector<double> log_odds(SEXP x, std::size_t groups, const char* name);

// A table with its marked units per column and its rows' log-odds, as the
// exact test and the samplers of the test take them (arguments "table",
// "marked", "log_odds").
struct MarkedTable {
  Table table;
  std::vector<count_t> marked;
  std::vector<double> log_odds;
};
MarkedTable marked_table(SEXP table, SEXP marked, SEXP log_odds);

// R's uniform and hypergeometric draws, for kernels that take them as
// function pointers (inside the routine's RNGScope).
double r_uniform();
double r_hypergeometric(double white, double black, double drawn);

// TRUE or FALSE.
bool flag(SEXP x, const char* name);

// One number above 0 ("one positive number") or, when not `positive`, at
// least 0 ("one non-negative number").
double limit_number(SEXP x, const char* name, bool positive);

// One whole number from `lower` to `upper`.
double whole_between(SEXP x, const char* name, double lower, double upper);

// A number as R's format() writes it by default (7 significant digits, fixed
// unless scientific is shorter), for texts that quote bounds as the front end
// does.
std::string format_number(double v);

// The front end's arguments by name, each checked by the one rule its name
// has in every function (api_args.cpp lists them): `values` is a named list,
// `labels` the names the user knows them by (NULL: the list's names). Rules
// that relate two arguments read them in the list's order: "marked" after
// "table" or "col_totals" is checked against the column totals, "log_odds"
// and "direction" after "table" or "sizes" have one entry per group, and
// "col_sums" after "row_sums" must have their total.
void check_named(SEXP values, SEXP labels);

}  // namespace args
}  // namespace quarvel

#endif
