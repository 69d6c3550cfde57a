/*
 * Turns R values into checked C++ counts, tables, flags and limits, or stops with an R error that
 * names the argument. Single elements pass through element(), which gives integer and double input
 * one form, and counts then go through count_at(), which holds the rules for one count. The larger
 * readers build on these: marked_table() reads the table first, since its column totals bound the
 * marks and its row count fixes the number of log-odds. Failure is an exception from Rcpp::stop,
 * so code after a check may rely on it having passed.
 */
#include "args.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace quarvel {
namespace args {

namespace {

// One text per fault. R/util-validate.R repeats them; the front end's tests
// send each fault through both layers and expect the same words.
const char* const kNotCounts = "must be a numeric vector of counts";
const char* const kNotOneCount = "must be a single count";
const char* const kMissing = "must not contain NA or NaN";
const char* const kInfinite = "must be finite";
const char* const kNegative = "must not be negative";
const char* const kFractional = "must hold whole numbers";
const char* const kBeyondInt = "holds a value beyond the integer range (2^31 - 1)";
const char* const kNotMatrix = "must be a numeric matrix (rows: groups, columns: outcomes)";
const char* const kEmptyTable = "must have at least one row and one column";
const char* const kNotNumeric = "must be numeric";
const char* const kNotFiniteLogOdds = "must be finite (no NA, NaN or Inf)";
const char* const kNotFlag = "must be TRUE or FALSE";

// A factor is stored as integer codes, so the type test alone would let its codes through as
// counts.
bool is_plain_numeric(SEXP x) {
  return (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP) && !Rf_isFactor(x);
}

// Integer NA is stored as the smallest int; mapped to NA_REAL it is reported as missing, not as a
// negative number. x must already have passed is_plain_numeric.
double element(SEXP x, R_xlen_t i) {
  if (TYPEOF(x) == REALSXP) return REAL(x)[i];
  const int v = INTEGER(x)[i];
  return v == NA_INTEGER ? NA_REAL : v;
}

// The order of the tests decides which fault is named: NaN is caught before the finiteness test,
// which it would also fail, and -0.5 is called negative, not fractional. After the last test v is
// whole and within 0 to 2^31 - 1, so the cast is exact.
count_t count_at(SEXP x, R_xlen_t i, const char* name) {
  const double v = element(x, i);
  if (ISNAN(v)) fail(name, kMissing);
  if (!std::isfinite(v)) fail(name, kInfinite);
  if (v < 0) fail(name, kNegative);
  if (v != std::floor(v)) fail(name, kFractional);
  if (v > INT_MAX) fail(name, kBeyondInt);
  return static_cast<count_t>(v);
}

std::string str(count_t v) { return std::to_string(static_cast<long long>(v)); }

}  // namespace

void fail(const char* name, const std::string& problem) {
  Rcpp::stop(std::string("'") + name + "' " + problem);
}

// Stops at the first bad element. An empty vector passes and gives an empty result, so a caller
// that needs entries must check the length itself.
std::vector<count_t> counts(SEXP x, const char* name) {
  if (!is_plain_numeric(x)) fail(name, kNotCounts);
  const R_xlen_t n = Rf_xlength(x);
  std::vector<count_t> out(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = count_at(x, i, name);
  return out;
}

std::vector<int> int_counts(SEXP x, const char* name) {
  const std::vector<count_t> c = counts(x, name);
  return std::vector<int>(c.begin(), c.end());  // each within int
}

count_t count(SEXP x, const char* name) {
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail(name, kNotOneCount);
  return count_at(x, 0, name);
}

// Called for its check as much as for its value: two cells of 2000000000 each pass count_at, yet
// their sum of 4000000000 is refused.
count_t total(const std::vector<count_t>& x, const char* name) {
  count_t t = 0;
  for (count_t v : x) t += v;  // each within int: no 64-bit overflow
  if (t > INT_MAX) Rcpp::stop(std::string("sum(") + name + ") exceeds the integer range (2^31 - 1)");
  return t;
}

void same_total(count_t a, count_t b, const char* a_name, const char* b_name) {
  if (a != b)
    Rcpp::stop(std::string("'") + a_name + "' and '" + b_name + "' must have the same total (" +
               str(a) + " and " + str(b) + ")");
}

std::vector<count_t> Table::column_totals() const {
  std::vector<count_t> t(static_cast<std::size_t>(cols), 0);
  // Cells lie column by column, so cell (g, j) is at j * rows + g: with 2 rows and x = 1, 2, 3, 4
  // the totals are 3 and 7. The cast comes before the product so that it is not computed in int.
  for (int j = 0; j < cols; ++j)
    for (int g = 0; g < rows; ++g)
      t[static_cast<std::size_t>(j)] += x[static_cast<std::size_t>(j) * rows + g];
  return t;
}

Table table(SEXP x, const char* name) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // Rf_length(dim) is read only once dim is known to be an integer vector, and exactly two
  // dimensions are required.
  if (!is_plain_numeric(x) || TYPEOF(dim) != INTSXP || Rf_length(dim) != 2) fail(name, kNotMatrix);
  Table t;
  t.rows = INTEGER(dim)[0];
  t.cols = INTEGER(dim)[1];
  if (t.rows < 1 || t.cols < 1) fail(name, kEmptyTable);
  t.x = counts(x, name);
  // The sum is dropped; the call is here to refuse a grand total beyond int, which also keeps each
  // row and column total within int.
  total(t.x, name);
  return t;
}

std::vector<count_t> column_marks(SEXP x, const std::vector<count_t>& totals, const char* name) {
  std::vector<count_t> mk = counts(x, name);
  // The lengths must agree before the loop below indexes totals by the positions of mk.
  if (mk.size() != totals.size())
    fail(name, "must have one entry per column (" + std::to_string(totals.size()) + "), not " +
                   std::to_string(mk.size()));
  for (std::size_t j = 0; j < mk.size(); ++j)
    if (mk[j] > totals[j])
      fail(name, "must not exceed the column total (column " + std::to_string(j + 1) + ": " +
                     str(mk[j]) + " marked of " + str(totals[j]) + ")");
  return mk;
}

std::vector<double> log_odds(SEXP x, std::size_t groups, const char* name) {
  if (!is_plain_numeric(x)) fail(name, kNotNumeric);
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  if (n != groups)
    fail(name, "must have one element per group (" + std::to_string(groups) + "), not " +
                   std::to_string(n));
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Read with element() and not count_at(), since log-odds may be negative or fractional. An
    // integer NA arrives as NA_REAL and fails the finiteness test.
    out[i] = element(x, static_cast<R_xlen_t>(i));
    if (!std::isfinite(out[i])) fail(name, kNotFiniteLogOdds);
  }
  return out;
}

MarkedTable marked_table(SEXP table, SEXP marked, SEXP log_odds_) {
  MarkedTable m;
  m.table = args::table(table, "table");
  m.marked = column_marks(marked, m.table.column_totals(), "marked");
  m.log_odds = log_odds(log_odds_, static_cast<std::size_t>(m.table.rows), "log_odds");
  return m;
}

// Both draws advance R's own random stream, so R's generator state must be loaded around the
// calls, as Rcpp's RNGScope does.
double r_uniform() { return unif_rand(); }
double r_hypergeometric(double white, double black, double drawn) {
  return R::rhyper(white, black, drawn);
}

bool flag(SEXP x, const char* name) {
  // R logicals have three values; NA is refused here, or the != 0 below would read it as TRUE.
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) fail(name, kNotFlag);
  return LOGICAL(x)[0] != 0;
}

// Inf is accepted, so a limit can be switched off; zero passes only when positive is false.
double limit_number(SEXP x, const char* name, bool positive) {
  const char* what = positive ? "must be one positive number" : "must be one non-negative number";
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail(name, what);
  const double v = element(x, 0);
  if (ISNAN(v) || (positive ? !(v > 0) : !(v >= 0))) fail(name, what);
  return v;
}

double whole_between(SEXP x, const char* name, double lower, double upper) {
  const std::string what =
      "must be one whole number between " + format_number(lower) + " and " + format_number(upper);
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail(name, what);
  const double v = element(x, 0);
  // Both bounds are included. The range test is written as a negation so that NaN, which fails
  // every comparison, is refused too.
  if (!(v >= lower && v <= upper) || v != std::floor(v)) fail(name, what);
  return v;
}

// Picks the shorter of fixed and scientific notation, fixed on a tie: 2 gives "2" over "2e+00",
// while 1e12 gives "1e+12" over its 13 digits.
std::string format_number(double v) {
  if (!std::isfinite(v)) return v > 0 ? "Inf" : v < 0 ? "-Inf" : "NaN";
  if (v == 0) return "0";
  char buf[64];
  const auto trim = [](std::string s) {
    // Without a point the trailing zeros belong to the number: 100 must not become 1.
    if (s.find('.') == std::string::npos) return s;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  // fixed: up to 7 significant digits after the point, never fewer digits
  // than the integer part has
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 6 - magnitude), v);
  const std::string fixed = trim(buf);
  // scientific: a mantissa of up to 7 significant digits
  std::snprintf(buf, sizeof buf, "%.6e", v);
  std::string sci(buf);
  const std::size_t e = sci.find('e');
  // Only the mantissa is trimmed, so the zeros of an exponent such as e+10 survive.
  sci = trim(sci.substr(0, e)) + sci.substr(e);
  return fixed.size() <= sci.size() ? fixed : sci;
}

}  // namespace args
}  // namespace quarvel
