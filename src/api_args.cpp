/*
 * Turns raw R values into plain C++ numbers, or stops with an R error that names the argument.
 * Routines call the typed readers directly; the front end hands a named list to check_named(),
 * which looks up a rule for each name and runs the rules in list order. The rules lean on the same
 * readers, so a fault found by either path gives the same text. Type and length are tested before
 * any element is read, because element() trusts its caller. A Reading, created afresh for each
 * check_named() call, carries group counts and totals from earlier arguments to later ones.
 */
#include "api_args.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "api_memory.h"

namespace quarvel {
namespace args {

namespace {

// One text per fault, whichever routine or front-end function meets it; the
// front end's tests send each fault through both and expect the same words.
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

// The gate for element(), which treats whatever is not double as integer storage. Factors are
// integer vectors underneath, so without the class test their level codes would pass as counts.
// Logical vectors are refused by their type.
bool is_plain_numeric(SEXP x) {
  return (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP) && !Rf_isFactor(x);
}

// Reads integer or double storage as double. R's integer NA is the smallest int, so it is mapped
// to NA_REAL here; otherwise count_at() would report a missing value as a negative one. The caller
// has checked the type and that i is within the length.
double element(SEXP x, R_xlen_t i) {
  if (TYPEOF(x) == REALSXP) return REAL(x)[i];
  const int v = INTEGER(x)[i];
  return v == NA_INTEGER ? NA_REAL : v;
}

// The order of the tests decides which fault is named: -0.5 is reported as negative, not as
// fractional, and 3e9 passes every test but the last. NaN goes first because the comparisons below
// it would not describe it. The cast comes last, when v is known to be whole and between 0 and
// INT_MAX.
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

// Never returns: Rcpp::stop throws, and the readers rely on that by going on without an else after
// a failed check.
void fail(const char* name, const std::string& problem) {
  Rcpp::stop(std::string("'") + name + "' " + problem);
}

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

// The length test also protects the read of element 0, which an empty vector does not have.
count_t count(SEXP x, const char* name) {
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail(name, kNotOneCount);
  return count_at(x, 0, name);
}

// Expects entries that counts() has already bounded. Two entries of 2^31 - 1 each pass there but
// are stopped here, since their sum is beyond int. An empty vector totals 0.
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

// Relies on x being column-major: cell (g, j) is at j * rows + g, so with 2 rows x = {1, 2, 3, 4}
// gives {3, 7}. The index is widened before the multiplication, so the product is not formed in
// int.
std::vector<count_t> Table::column_totals() const {
  std::vector<count_t> t(static_cast<std::size_t>(cols), 0);
  for (int j = 0; j < cols; ++j)
    for (int g = 0; g < rows; ++g)
      t[static_cast<std::size_t>(j)] += x[static_cast<std::size_t>(j) * rows + g];
  return t;
}

Table table(SEXP x, const char* name) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  // A value without dimensions gives a NULL attribute, which fails the INTSXP test, so
  // INTEGER(dim) below is read only when two extents exist.
  if (!is_plain_numeric(x) || TYPEOF(dim) != INTSXP || Rf_length(dim) != 2) fail(name, kNotMatrix);
  Table t;
  t.rows = INTEGER(dim)[0];
  t.cols = INTEGER(dim)[1];
  if (t.rows < 1 || t.cols < 1) fail(name, kEmptyTable);
  t.x = counts(x, name);
  // Called only for its stop. As no count is negative, a grand total within int bounds every row
  // and column total as well.
  total(t.x, name);
  return t;
}

// The lengths are compared first because the loop indexes totals by the positions of mk. The
// column number in the message is one-based, as R users count.
std::vector<count_t> column_marks(SEXP x, const std::vector<count_t>& totals, const char* name) {
  std::vector<count_t> mk = counts(x, name);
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
    // An integer NA arrives as NA_REAL, so the single finiteness test refuses it together with NaN
    // and the infinities.
    out[i] = element(x, static_cast<R_xlen_t>(i));
    if (!std::isfinite(out[i])) fail(name, kNotFiniteLogOdds);
  }
  return out;
}

MarkedTable marked_table(SEXP table, SEXP marked, SEXP log_odds_) {
  MarkedTable m;
  // The table is read first because its column totals bound the marks and its row count fixes the
  // number of log-odds. The args:: prefix is needed since the parameter hides the function of the
  // same name.
  m.table = args::table(table, "table");
  m.marked = column_marks(marked, m.table.column_totals(), "marked");
  m.log_odds = log_odds(log_odds_, static_cast<std::size_t>(m.table.rows), "log_odds");
  return m;
}

double r_uniform() { return unif_rand(); }
double r_hypergeometric(double white, double black, double drawn) {
  return R::rhyper(white, black, drawn);
}

bool flag(SEXP x, const char* name) {
  // NA is stored as a nonzero int, so without the last test it would be returned as true.
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) fail(name, kNotFlag);
  return LOGICAL(x)[0] != 0;
}

double limit_number(SEXP x, const char* name, bool positive) {
  const char* what = positive ? "must be one positive number" : "must be one non-negative number";
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail(name, what);
  const double v = element(x, 0);
  // Inf passes in both modes; zero passes only when `positive` is false.
  if (ISNAN(v) || (positive ? !(v > 0) : !(v >= 0))) fail(name, what);
  return v;
}

double whole_between(SEXP x, const char* name, double lower, double upper) {
  const std::string what =
      "must be one whole number between " + format_number(lower) + " and " + format_number(upper);
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail(name, what);
  const double v = element(x, 0);
  // The range test is written as a negation so that NaN, for which both comparisons are false, is
  // refused with the same text.
  if (!(v >= lower && v <= upper) || v != std::floor(v)) fail(name, what);
  return v;
}

// Builds both notations and keeps the shorter, fixed on a tie. For 125 they are "125" and
// "1.25e+02", so fixed wins; for 1e12 the 13 digits lose to "1e+12".
std::string format_number(double v) {
  if (!std::isfinite(v)) return v > 0 ? "Inf" : v < 0 ? "-Inf" : "NaN";
  // Zero has no finite logarithm, so it must leave before the magnitude is computed.
  if (v == 0) return "0";
  char buf[64];
  const auto trim = [](std::string s) {
    // Without a point the trailing zeros belong to the integer part: 2000000 would shrink to "2".
    if (s.find('.') == std::string::npos) return s;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  // fixed: up to 7 significant digits after the point, never fewer digits
  // than the integer part has
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  // For 0.05 the magnitude is -2, which gives 8 decimals, "0.05000000", trimmed to "0.05". From
  // magnitude 6 upwards no decimals are printed.
  std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 6 - magnitude), v);
  const std::string fixed = trim(buf);
  // scientific: a mantissa of up to 7 significant digits
  std::snprintf(buf, sizeof buf, "%.6e", v);
  std::string sci(buf);
  const std::size_t e = sci.find('e');
  // Only the mantissa is trimmed; trimming the whole string would eat the final zero of an
  // exponent such as e+10.
  sci = trim(sci.substr(0, e)) + sci.substr(e);
  return fixed.size() <= sci.size() ? fixed : sci;
}

namespace {

// What the arguments read so far in one check_named() call tell the ones
// after them.
struct Reading {
  // The have_ flags are kept apart from the values because zero or an empty vector can be a
  // genuine reading.
  bool have_groups = false;
  std::size_t groups = 0;
  bool have_totals = false;
  std::vector<count_t> col_totals;
  bool have_rows = false;
  count_t row_total = 0;
  std::string row_name;
};

bool is_matrix(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  return TYPEOF(dim) == INTSXP && Rf_length(dim) == 2;
}

// Valid only after is_matrix() has returned true, as it reads the second extent unchecked.
int matrix_cols(SEXP x) { return INTEGER(Rf_getAttrib(x, R_DimSymbol))[1]; }

void all_finite(SEXP x, const char* name, const char* problem) {
  for (R_xlen_t i = 0; i < Rf_xlength(x); ++i)
    if (!std::isfinite(element(x, i))) fail(name, problem);
}

void read_table(SEXP x, const char* name, Reading& r) {
  const Table t = table(x, name);
  r.have_groups = true;
  r.groups = static_cast<std::size_t>(t.rows);
  r.have_totals = true;
  r.col_totals = t.column_totals();
}

void read_counts(SEXP x, const char* name, Reading&) { total(counts(x, name), name); }

void read_sizes(SEXP x, const char* name, Reading& r) {
  const std::vector<count_t> n = counts(x, name);
  total(n, name);
  r.have_groups = true;
  r.groups = n.size();
}

void read_col_totals(SEXP x, const char* name, Reading& r) {
  r.col_totals = counts(x, name);
  total(r.col_totals, name);
  r.have_totals = true;
}

void read_row_sums(SEXP x, const char* name, Reading& r) {
  r.row_total = total(counts(x, name), name);
  r.have_rows = true;
  // Keeps the label, so that a mismatch found later in read_col_sums() can name both margins.
  r.row_name = name;
}

void read_col_sums(SEXP x, const char* name, Reading& r) {
  const count_t t = total(counts(x, name), name);
  // With no row sums read earlier in the list, only the column sums' own total is checked.
  if (r.have_rows) same_total(r.row_total, t, r.row_name.c_str(), name);
}

void read_marked(SEXP x, const char* name, Reading& r) {
  // Once the column totals are known, each mark is held to its column, which also keeps the sum of
  // marks within int. Without them the marks are checked as plain counts with a bounded total.
  if (r.have_totals) column_marks(x, r.col_totals, name);
  else read_counts(x, name, r);
}

// One setting (a vector, one per group) or several (a matrix, one row each).
void read_log_odds(SEXP x, const char* name, Reading& r) {
  if (!is_matrix(x)) {
    if (r.have_groups) log_odds(x, r.groups, name);
    else if (!is_plain_numeric(x)) fail(name, kNotNumeric);
    else all_finite(x, name, kNotFiniteLogOdds);
    return;
  }
  // Must come before all_finite(), which reads through element() and needs numeric storage.
  if (!is_plain_numeric(x)) fail(name, kNotNumeric);
  all_finite(x, name, kNotFiniteLogOdds);
  const int cols = matrix_cols(x);
  if (r.have_groups && static_cast<std::size_t>(cols) != r.groups)
    fail(name, "must have one column per group (" + std::to_string(r.groups) + "), not " +
                   std::to_string(cols));
}

// Log-odds per unit of bias: all equal would move every log-odds alike,
// which changes no probability.
void read_direction(SEXP x, const char* name, Reading& r) {
  // Each later step runs only if the earlier ones held, so element() is not reached for a wrong
  // type and every fault ends in the one text below.
  const bool fits = is_plain_numeric(x) && !is_matrix(x) &&
                    (!r.have_groups || static_cast<std::size_t>(Rf_xlength(x)) == r.groups);
  bool ok = fits && Rf_xlength(x) > 0;
  for (R_xlen_t i = 0; ok && i < Rf_xlength(x); ++i) ok = std::isfinite(element(x, i));
  bool varies = false;
  // Compares with the first entry only, which is enough to find a difference: c(0, 0, 1) varies at
  // the third. A single entry has nothing to differ from and is refused.
  for (R_xlen_t i = 1; ok && !varies && i < Rf_xlength(x); ++i) varies = element(x, i) != element(x, 0);
  if (!ok || !varies) fail(name, "must be a finite numeric vector with one entry per group, not all equal");
}

void read_grid(SEXP x, const char* name, Reading& r) {
  bool ok = is_plain_numeric(x) && Rf_xlength(x) > 0;
  // Only a matrix is compared with the number of groups; a plain vector may have any length above
  // zero.
  if (ok && is_matrix(x)) ok = !r.have_groups || static_cast<std::size_t>(matrix_cols(x)) == r.groups;
  for (R_xlen_t i = 0; ok && i < Rf_xlength(x); ++i) ok = std::isfinite(element(x, i));
  if (!ok) fail(name, "must be a numeric vector or a matrix with one column per row of 'x'");
}

void read_non_negative(SEXP x, const char* name, Reading&) { limit_number(x, name, false); }

void read_precision(SEXP x, const char* name, Reading&) {
  const char* what = "must be one positive number (a relative standard error)";
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1 || !(element(x, 0) > 0)) fail(name, what);
}

void read_samples(SEXP x, const char* name, Reading&) { whole_between(x, name, 1, INT_MAX); }

void read_max_samples(SEXP x, const char* name, Reading&) { whole_between(x, name, 1, 1e12); }

// Local worker sessions: each holds one of R's 128 connections, three of
// which are the console's.
constexpr double kMaxWorkers = 125;

void read_workers(SEXP x, const char* name, Reading&) {
  const std::string what = "must be one whole number between 1 and " + format_number(kMaxWorkers) +
                           " (each local worker session holds one of R's connections); NULL uses the "
                           "current future::plan()";
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1) fail(name, what);
  const double v = element(x, 0);
  // The same test as in whole_between(), repeated so that the message can add the reason for the
  // bound.
  if (!(v >= 1 && v <= kMaxWorkers) || v != std::floor(v)) fail(name, what);
}

void read_level(SEXP x, const char* name, Reading&) {
  if (!is_plain_numeric(x) || Rf_xlength(x) != 1 || !(element(x, 0) > 0 && element(x, 0) < 1))
    fail(name, "must be one number strictly between 0 and 1");
}

void read_flag(SEXP x, const char* name, Reading&) { flag(x, name); }

// c(draws, bytes per draw besides its table, rows, columns): the memory
// `draws` draws keep, with a table each when rows and columns are given (0
// when none is kept), against the package's memory budget.
void read_draws(SEXP x, const char* name, Reading&) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 4) fail(name, "must be c(draws, bytes, rows, columns)");
  const double* v = REAL(x);
  // The table's share is added only when both extents are positive: c(1000, 8, 0, 0) needs 8000
  // bytes. The sizes stay in double, so large products do not wrap.
  const double per_draw = v[1] + (v[2] * v[3] > 0 ? matrix_bytes(v[2], v[3]) + kListSlotBytes : 0);
  const double need = v[0] * per_draw;
  const double have = memory_budget();
  if (need > have) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "' = %.0f draws need about %.3g GB of memory, more than the memory budget of "
                  "%.3g GB (option 'quarvel.memory_limit')",
                  v[0], need / kBytesPerGB, have / kBytesPerGB);
    Rcpp::stop(std::string("'") + name + buf);
  }
}

using Rule = void (*)(SEXP, const char*, Reading&);

// Every rule takes a Reading, even those that ignore it, so that one function pointer type fits
// the whole table.
struct NamedRule {
  const char* name;
  Rule rule;
};

// One rule per argument name, in every function that takes the argument.
const NamedRule kRules[] = {
    {"table", read_table},           {"counts", read_counts},
    {"sizes", read_sizes},           {"col_totals", read_col_totals},
    {"row_sums", read_row_sums},     {"col_sums", read_col_sums},
    {"marked", read_marked},         {"log_odds", read_log_odds},
    {"direction", read_direction},   {"log_odds_grid", read_grid},
    {"work_limit", read_non_negative}, {"max_seconds", read_non_negative},
    {"precision", read_precision},   {"samples", read_samples},
    {"max_samples", read_max_samples}, {"workers", read_workers},
    {"conf.level", read_level},      {"level", read_level},
    {"conf.int", read_flag},         {"log", read_flag},
    {"draws", read_draws},
};

}  // namespace

void check_named(SEXP values, SEXP labels) {
  if (TYPEOF(values) != VECSXP) fail("values", "must be a named list");
  SEXP names = Rf_getAttrib(values, R_NamesSymbol);
  const R_xlen_t n = Rf_xlength(values);
  // An empty list may carry no names attribute, so it returns before the names are required.
  if (n == 0) return;
  if (TYPEOF(names) != STRSXP) fail("values", "must be a named list");
  if (!Rf_isNull(labels) && (TYPEOF(labels) != STRSXP || Rf_xlength(labels) != n))
    fail("labels", "must be NULL or one name per value");
  Reading r;
  for (R_xlen_t i = 0; i < n; ++i) {
    const char* key = CHAR(STRING_ELT(names, i));
    // The key picks the rule, while the label appears only in messages.
    const char* label = Rf_isNull(labels) ? key : CHAR(STRING_ELT(labels, i));
    const NamedRule* found = nullptr;
    for (const NamedRule& nr : kRules)
      if (std::strcmp(nr.name, key) == 0) found = &nr;
    // An unknown name stops the call, so an argument cannot pass unchecked through a misspelt key.
    if (found == nullptr) Rcpp::stop(std::string("no rule for an argument named '") + key + "'");
    // List order matters: "marked" placed before "table" is checked without the column totals. The
    // first fault ends the loop, leaving later arguments unread.
    found->rule(VECTOR_ELT(values, i), label, r);
  }
}

}  // namespace args
}  // namespace quarvel
