// Looking for a user interrupt from native code, for every subsystem.
#ifndef QUARVEL_INTERRUPTS_H
#define QUARVEL_INTERRUPTS_H

#include <Rcpp.h>

#include <cstdint>

#include "constants.h"

namespace quarvel {

// Lets R act on a pending interrupt, or on the error it raises in its place
// when a limit of setTimeLimit has passed. Rcpp::checkUserInterrupt would turn
// that error into an interrupt, which tryCatch(error = ) never sees; under
// unwind protection the C++ frames of the call are destroyed first and R's own
// condition then goes on, an interrupt as an interrupt and an error as an error.
// The number of checks left before the test hook raises its error; 0 when the
// hook is not armed. One count for the whole library (an inline function's
// static is shared by every file that includes this header).
inline std::int64_t& polls_before_forced_stop() {
  static std::int64_t remaining = 0;
  return remaining;
}

// Text of the error the armed hook raises in place of an interrupt.
constexpr const char* kForcedStopText = "stopped by the poll limit";

inline void check_interrupt() {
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

// Calls check_interrupt once every 65536 ticks, counted over the whole
// library: many short loops (the engine's, which the network calls for every
// column it meets) add up to a check as one long loop would. A count of its
// own per loop let 65536 engine calls pass unchecked, seconds of work.
class InterruptPoll {
 public:
  void tick() {
    if ((++ticks() & kInterruptPollMask) == 0) check_interrupt();
  }

 private:
  static std::uint32_t& ticks() {
    static std::uint32_t count = 0;
    return count;
  }
};

}  // namespace quarvel

#endif
