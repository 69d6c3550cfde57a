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

// Looks for an interrupt once per `period` units of work, counted down.
//
// By default the count is one for the whole library and the check is
// check_interrupt, once every 65536 ticks: many short loops (the engine's,
// which the network calls for every column it meets) add up to a check as one
// long loop would, where a count of their own per loop would let 65536 engine
// calls pass unchecked, seconds of work.
//
// A caller that brings its own check (the sampler's, which a test replaces)
// gets a count of its own, starting full. The check draws no random number,
// so nothing a loop computes depends on how often it polls.
class InterruptPoll {
 public:
  InterruptPoll() : left_(&shared_left()) {}
  InterruptPoll(void (*check)(), std::int64_t period)
      : own_(period), left_(&own_), period_(period), check_(check) {}
  InterruptPoll(const InterruptPoll& o)
      : own_(o.own_), left_(o.left_ == &o.own_ ? &own_ : o.left_), period_(o.period_),
        check_(o.check_) {}
  InterruptPoll& operator=(const InterruptPoll& o) {
    own_ = o.own_;
    left_ = o.left_ == &o.own_ ? &own_ : o.left_;
    period_ = o.period_;
    check_ = o.check_;
    return *this;
  }

  // One unit of work.
  void tick() {
    if (--*left_ == 0) poll();
  }
  // `units` at once (at least 0), for loops too tight to tick each unit.
  void add(std::int64_t units) {
    *left_ -= units;
    if (*left_ <= 0) poll();
  }

 private:
  static constexpr std::int64_t kSharedPeriod = std::int64_t(kInterruptPollMask) + 1;
  static std::int64_t& shared_left() {
    static std::int64_t left = kSharedPeriod;
    return left;
  }
  void poll() {
    *left_ = period_;
    check_();
  }

  std::int64_t own_ = 0;
  std::int64_t* left_;
  std::int64_t period_ = kSharedPeriod;
  void (*check_)() = check_interrupt;
};

}  // namespace quarvel

#endif
