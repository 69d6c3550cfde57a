// The front end's reading step asks here whether its arguments pass their
// rules (src/api_args.cpp), so that every numeric check and its words live in
// the native readers alone.
#include <Rcpp.h>

#include "api_args.h"

// [[Rcpp::export(name = ".check_arguments")]]
SEXP check_arguments(SEXP values, SEXP labels) {
  quarvel::args::check_named(values, labels);
  return R_NilValue;
}
