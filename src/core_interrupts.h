// Looking for a user interrupt from native code, for every subsystem. The
// kernels include only this header; what R does on a check is in
// api_interrupts.cpp.
#ifndef QUARVEL_INTERRUPTS_H
#define QUARVEL_INTERRUPTS_H

#include <cstdint>

#include "core_constants.h"

namespace quarvel {

// The number of checks left before the test hook raises its error; 0 when the
// hook is not armed. One count for the whole library.
std::int64_t& polls_before_forced_stop();

// Text of the error the armed hook raises in place of an interrupt.
constexpr const char* kForcedStopText = "stopped by the poll limit";

// Lets R act on a pending interrupt, or on the error it raises in its place
// when a limit of setTimeLimit has passed (api_interrupts.cpp, the one place that
// talks to R: the kernels that poll stay free of R's headers).
void check_interrupt();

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
