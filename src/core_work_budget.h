// The work a long computation may do, and its polling for interrupts: one
// type for the network, the exact count and the sampler. Work is counted in
// units each computation defines (node and edge visits, states times
// residues, candidate values) and against a limit the user set; reaching it
// ends the computation by an exception its driver catches, so that the
// driver can report how far it got.
#ifndef QUARVEL_CORE_WORK_BUDGET_H
#define QUARVEL_CORE_WORK_BUDGET_H

#include <cstdint>
#include <exception>
#include <limits>

#include "core_interrupts.h"

namespace quarvel {

// Text of the stop at the work limit, for a driver that lets it reach R as an
// error rather than as a result marked incomplete.
constexpr const char* kWorkLimitText = "the work limit was reached";

struct WorkLimitReached : std::exception {
  const char* what() const noexcept override { return kWorkLimitText; }
};

class WorkBudget {
 public:
  // `limit`: the units allowed (+Inf: no limit). Polls through the library's
  // shared count.
  explicit WorkBudget(double limit = std::numeric_limits<double>::infinity())
      : limit_(limit) {}
  // ... or through `check`, once per `poll_period` units of its own count.
  WorkBudget(double limit, void (*check)(), std::int64_t poll_period)
      : limit_(limit), poll_(check, poll_period) {}

  // Counts `units` against the limit; throws WorkLimitReached once the
  // units spent pass it (reaching it exactly is allowed).
  void spend(double units) {
    spent_ += units;
    if (spent_ > limit_) throw WorkLimitReached();
  }

  // Whether `units` more would stay within the limit.
  bool fits(double units) const { return !(spent_ + units > limit_); }

  // Polling only, apart from the limit: one unit, or many at once.
  void tick() { poll_.tick(); }
  void add(std::int64_t units) { poll_.add(units); }

  double spent() const { return spent_; }
  double limit() const { return limit_; }

 private:
  double limit_;
  double spent_ = 0;
  InterruptPoll poll_;
};

}  // namespace quarvel

#endif
