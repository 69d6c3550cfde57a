// What a network may spend: node and edge visits against the work limit,
// and bytes of its stores against the memory limit, with the interrupt poll
// every long loop of the network ticks.
//
// Work and memory count (and may run out) only while a test runs or its
// bounds are built; a limit reached is thrown as WorkLimitReached or
// MemoryLimitReached, which the test turns into a result "not completed".
#ifndef QUARVEL_NETWORK_BUDGET_H
#define QUARVEL_NETWORK_BUDGET_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core_work_budget.h"

namespace quarvel {

// WorkLimitReached (core_work_budget.h) at the work limit; this at the
// memory limit.
struct MemoryLimitReached {};

// Bytes a block of the heap costs beyond what it holds (glibc's header and
// rounding to 16), for the estimate of the stores' memory.
constexpr double kHeapBlockBytes = 16;

// The bytes of a count vector of `rows` entries in its own block.
inline double key_heap_bytes(int rows) {
  return kHeapBlockBytes + std::ceil(rows * sizeof(int) / kHeapBlockBytes) * kHeapBlockBytes;
}

// The bytes of an entry of a hash map from count vectors of `rows` entries
// (or fewer) to a value of `value` bytes: the node (its link, key, value and
// cached hash) in a block of its own, the key's block and about one bucket.
inline double map_entry_bytes(int rows, std::size_t value) {
  return kHeapBlockBytes + 2 * sizeof(void*) + sizeof(std::vector<int>) +
         static_cast<double>(value) + sizeof(std::size_t) + key_heap_bytes(rows);
}

// The bytes of a count vector in a list of them, the list's growth counted
// by half again.
inline double listed_key_bytes(int rows) {
  return 1.5 * sizeof(std::vector<int>) + key_heap_bytes(rows);
}

class NetworkBudget {
 public:
  NetworkBudget(double work_limit, double memory_limit)
      : work_(work_limit), memory_limit_(memory_limit) {}

  void tick() { work_.tick(); }

  // Work done while the budget counts, with a tick of the poll.
  void spend(double units) {
    work_.tick();
    if (!counting_) return;
    work_.spend(units);
  }
  // Work done, without a tick (for loops that poll on their own).
  void charge(double units) { work_.spend(units); }
  // Whether `units` more work would stay within the limit.
  bool fits(double units) const { return work_.fits(units); }

  // The estimate of the stores' memory grows by `bytes`: past the limit
  // while the work counts, the test or the build stops as at the work limit.
  void hold(double bytes) {
    memory_ += bytes;
    peak_memory_ = std::max(peak_memory_, memory_);
    if (counting_ && memory_ > memory_limit_) throw MemoryLimitReached();
  }
  void release(double bytes) { memory_ -= bytes; }

  void set_counting(bool on) { counting_ = on; }
  bool counting() const { return counting_; }
  double work() const { return work_.spent(); }
  double memory() const { return memory_; }
  double peak_memory() const { return peak_memory_; }
  double memory_limit() const { return memory_limit_; }

 private:
  WorkBudget work_;
  double memory_limit_;
  double memory_ = 0, peak_memory_ = 0;
  bool counting_ = false;
};

}  // namespace quarvel

#endif
