// The table sampler's R-facing routines: the checks of their arguments, the
// allocation of their results, and the entry points. The draws themselves are
// the kernel's (sampler_kernel.*), fed with R's uniforms and interrupt check.
#include "api_sampler.h"

#include "api_args.h"
#include "core_constants.h"
#include "core_hash.h"
#include "core_interrupts.h"
#include "sampler_columns.h"
#include "sampler_kernel.h"
#include "api_memory.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

using Rcpp::List;
using Rcpp::NumericVector;
using quarvel::check_fits;
using quarvel::kBytesPerGB;
using quarvel::sampler::draw_table;
using quarvel::sampler::mean_in_order;
using quarvel::sampler::sd_n_minus_1;
using quarvel::sampler::TableWeight;
using quarvel::sampler::WeightBlocks;

namespace {

using wide = std::int64_t;
using real = sampler_real;

// Rcpp turns R's integer NA into the most negative int.
constexpr int kIntegerNA = std::numeric_limits<int>::min();
constexpr wide kIntMax = std::numeric_limits<int>::max();

// The kernel draws from R's stream and answers R's interrupts.
double r_uniform() { return Rf_runif(0, 1); }
void r_check_interrupt() { quarvel::check_interrupt(); }

// Working storage of one call, fed from R.
struct Scratch : quarvel::sampler::Scratch {
  Scratch(const std::vector<int>& row_sums, const std::vector<int>& col_sums)
      : quarvel::sampler::Scratch(row_sums, col_sums, {&r_uniform, &r_check_interrupt}) {}
};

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

double matrix_bytes(wide nrows, wide ncols) {
  return quarvel::matrix_bytes(static_cast<double>(nrows), static_cast<double>(ncols));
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

// The margins of a routine registered after the 32, read and checked by the
// shared readers (the 32 keep their own checks and texts, check_margins).
struct Margins {
  std::vector<int> rows, cols;
};

Margins read_margins(SEXP row_sums, SEXP col_sums) {
  using namespace quarvel;
  Margins m{args::int_counts(row_sums, "row_sums"), args::int_counts(col_sums, "col_sums")};
  const count_t r = args::total(std::vector<count_t>(m.rows.begin(), m.rows.end()), "row_sums");
  const count_t c = args::total(std::vector<count_t>(m.cols.begin(), m.cols.end()), "col_sums");
  args::same_total(r, c, "row_sums", "col_sums");
  return m;
}

int read_sample_count(SEXP x, const char* name) {
  return static_cast<int>(quarvel::args::count(x, name));
}

// What the log numerator of a drawn table needs: marked units per column and
// the log-odds of each row less that of the last (the engine's convention).
struct NumeratorArgs {
  std::vector<wide> marked;
  std::vector<double> log_w;
};

NumeratorArgs read_numerator_args(SEXP marked, SEXP log_odds, const std::vector<int>& row_sums,
                                  const std::vector<int>& col_sums) {
  NumeratorArgs a;
  a.marked = quarvel::args::column_marks(
      marked, std::vector<quarvel::count_t>(col_sums.begin(), col_sums.end()), "marked");
  a.log_w = quarvel::args::log_odds(log_odds, row_sums.size(), "log_odds");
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
  std::vector<std::unordered_map<std::vector<wide>, double, quarvel::CountVectorHash>> cache_;
  std::vector<wide> column_;
};

}  // namespace

void read_margin_args(SEXP row_sums_in, SEXP col_sums_in, std::vector<int>& row_sums,
                      std::vector<int>& col_sums) {
  Margins m = read_margins(row_sums_in, col_sums_in);
  row_sums = std::move(m.rows);
  col_sums = std::move(m.cols);
}

NumericVector sample_log_weights(SEXP row_sums_in, SEXP col_sums_in, SEXP num_samples_in) {
  const int num_samples = read_sample_count(num_samples_in, "num_samples");
  const Margins m = read_margins(row_sums_in, col_sums_in);
  const std::vector<int>& row_sums = m.rows;
  const std::vector<int>& col_sums = m.cols;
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
  const Margins m = read_margins(row_sums_in, col_sums_in);
  const std::vector<int>& row_sums = m.rows;
  const std::vector<int>& col_sums = m.cols;
  const bool keep_tables = quarvel::args::flag(keep_tables_in, "keep_tables");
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
                       ((keep_tables ? matrix_bytes(nrows, ncols) + quarvel::kListSlotBytes : 0) + 8.0 * per_draw);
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

List sample_column_tables(SEXP row_sums_in, SEXP col_sums_in, SEXP num_samples_in,
                          SEXP keep_tables_in) {
  const int num_samples = read_sample_count(num_samples_in, "num_samples");
  const Margins m = read_margins(row_sums_in, col_sums_in);
  const std::vector<int>& row_sums = m.rows;
  const std::vector<int>& col_sums = m.cols;
  const bool keep_tables = quarvel::args::flag(keep_tables_in, "keep_tables");
  const int nrows = static_cast<int>(row_sums.size());
  const int ncols = static_cast<int>(col_sums.size());
  const double bytes = static_cast<double>(num_samples) *
                       ((keep_tables ? matrix_bytes(nrows, ncols) + quarvel::kListSlotBytes : 0) + 16.0);
  const std::string what = tables_text(num_samples, row_sums.size(), col_sums.size());
  auto build = [&] {
    return named_list({"tables", "weights", "log_weights"}, [&](int k) {
      if (k == 0) return keep_tables ? Rf_allocVector(VECSXP, num_samples) : R_NilValue;
      return Rf_allocVector(REALSXP, num_samples);
    });
  };
  // the working storage of a draw grows with the largest column, and is
  // counted with the result
  quarvel::sampler::ColumnSampler sampler(row_sums, col_sums, {&r_uniform, &r_check_interrupt});
  List out(allocate_result(build, bytes + sampler.scratch_bytes(), what));
  SEXP tables = VECTOR_ELT(out, 0);
  if (keep_tables) allocate_tables(tables, num_samples, nrows, ncols, bytes, what);
  double* weights = REAL(VECTOR_ELT(out, 1));
  double* log_weights = REAL(VECTOR_ELT(out, 2));
  for (int k = 0; k < num_samples; ++k) {
    const TableWeight tw = sampler.draw(keep_tables ? INTEGER(VECTOR_ELT(tables, k)) : nullptr);
    weights[k] = static_cast<double>(tw.weight);
    log_weights[k] = static_cast<double>(tw.log_weight);
  }
  return out;
}
