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
inline void check_interrupt() {
  Rcpp::unwindProtect([]() -> SEXP {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// Calls check_interrupt once every 65536 ticks.
class InterruptPoll {
 public:
  void tick() {
    if ((++ticks_ & kInterruptPollMask) == 0) check_interrupt();
  }

 private:
  std::uint32_t ticks_ = 0;
};

}  // namespace quarvel

#endif
