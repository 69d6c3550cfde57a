#include "core_interrupts.h"

#include <Rcpp.h>

namespace quarvel {

std::int64_t& polls_before_forced_stop() {
  static std::int64_t remaining = 0;
  return remaining;
}

// Rcpp::checkUserInterrupt would turn the error of a time limit into an
// interrupt, which tryCatch(error = ) never sees; under unwind protection the
// C++ frames of the call are destroyed first and R's own condition then goes
// on, an interrupt as an interrupt and an error as an error.
void check_interrupt() {
  std::int64_t& remaining = polls_before_forced_stop();
  if (remaining > 0 && --remaining == 0) {
    // Raised as R raises the error of a time limit, so that the test hook
    // takes the same way out of every loop as a real limit would.
    Rcpp::unwindProtect([]() -> SEXP {
      Rf_error("%s", kForcedStopText);
      return R_NilValue;
    });
  }
  Rcpp::unwindProtect([]() -> SEXP {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

}  // namespace quarvel
