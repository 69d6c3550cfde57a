/*
 * Finds the exact p-value of a two-row table from per-column log factors, where the first row's
 * running sum alone identifies a node. A sweep in each direction first gives every node the
 * log-sum and extremes of the paths on both of its sides. If the root's extremes do not settle the
 * answer, pasts are carried forward and futures backward to a middle layer, each pruned by the
 * extremes of the opposite side, and are paired there against the threshold. The sweeps must come
 * first, since the pruning reads their results. All steps charge one budget, whose limits end the
 * run by exception.
 */
#include "network_two_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core_constants.h"
#include "core_counting.h"
#include "network_budget.h"
#include "network_types.h"

namespace quarvel {

namespace {

// Log-sum, largest and smallest of the paths on one side of a node.
struct Side {
  // The starting extremes are the identities of max and min, so the first path into a node
  // replaces them.
  double total = kNegInf;
  double longest = -std::numeric_limits<double>::infinity();
  double shortest = std::numeric_limits<double>::infinity();
};

// Node s of layer j means that columns 0 to j - 1 have put s units in the first row. Layers run
// from 0 to k_, and per-layer vectors are indexed by s - lo_[j], not by s. An object serves one
// run, since counts_ is not reset.
class TwoRows {
 public:
  // first_total must lie between 0 and the sum of the column totals: only then do the first and
  // last layers have their single node, which bounds() writes directly.
  TwoRows(const std::vector<std::vector<double>>& log_f, int first_total, double work_limit,
          double memory_limit)
      : f_(log_f), n1_(first_total), k_(static_cast<int>(log_f.size())),
        budget_(work_limit, memory_limit) {
    budget_.set_counting(true);
    lo_.resize(k_ + 1);
    hi_.resize(k_ + 1);
    std::int64_t before = 0, after = 0;
    for (const auto& col : f_) after += static_cast<std::int64_t>(col.size()) - 1;
    for (int j = 0; j <= k_; ++j) {
      // A node is kept only if the columns after it can still take what the first row lacks. With
      // column totals 3, 2, 4 and a first total of 5, layers 0 to 3 span 0..0, 0..3, 1..5 and
      // 5..5: after two columns at least 1 must be placed, as the last takes at most 4.
      lo_[j] = static_cast<int>(std::max<std::int64_t>(0, n1_ - after));
      hi_[j] = static_cast<int>(std::min<std::int64_t>(n1_, before));
      if (j < k_) {
        const std::int64_t c = static_cast<std::int64_t>(f_[j].size()) - 1;
        before += c;
        after -= c;
      }
    }
  }

  NetworkResult run(double log_observed) {
    NetworkResult res;
    try {
      bounds();
      const double log_d = back_[0][0].total;
      // The threshold is raised by a small relative margin, an addition in log space, so that
      // tables tied with the observed one still count when rounding puts them slightly above it.
      const double thr = log_observed + std::log1p(kTieRelativeError);
      LogSum below;
      const Side& root = back_[0][0];
      // The root's extremes cover whole tables. If even the largest is within the threshold the
      // p-value is 1, and if the smallest exceeds it nothing is added; only a threshold between
      // them needs the meeting.
      if (root.longest <= thr) {
        below.add(log_d);
      } else if (root.shortest <= thr) {
        meet(thr, below);
      }
      res.completed = true;
      res.log_normalizing = log_d;
      res.log_probability = log_observed - log_d;
      // Two separately rounded sums can differ by a hair in the wrong direction, so the log is
      // capped at 0.
      res.log_p_value = std::min(0.0, below.value() - log_d);
    } catch (const WorkLimitReached&) {
      res.log_p_value = res.log_probability = std::numeric_limits<double>::quiet_NaN();
    } catch (const MemoryLimitReached&) {
      res.memory_exceeded = true;
      res.log_p_value = res.log_probability = std::numeric_limits<double>::quiet_NaN();
    } catch (const std::bad_alloc&) {
      res.memory_exceeded = true;
      res.log_p_value = res.log_probability = std::numeric_limits<double>::quiet_NaN();
    }
    // Work, peak memory and counts are reported for a stopped run too.
    res.work = budget_.work();
    res.memory = budget_.peak_memory();
    res.pasts = counts_;
    return res;
  }

 private:
  int width(int j) const { return hi_[j] - lo_[j] + 1; }
  int columns(int j) const { return static_cast<int>(f_[j].size()) - 1; }

  // The loops poll on their own: work is charged without a tick.
  void spend(double units) { budget_.charge(units); }
  void hold(double bytes) { budget_.hold(bytes); }

  // Log-sum, longest and shortest of the pasts into every node (ahead_) and
  // of the completions out of it (back_), over the running sum.
  void bounds() {
    ahead_.resize(k_ + 1);
    back_.resize(k_ + 1);
    double cells = 0;
    for (int j = 0; j <= k_; ++j) cells += 2.0 * std::max(width(j), 0);
    // Charged before the tables are allocated; the factor 2 covers ahead_ and back_.
    hold(cells * sizeof(Side));
    for (int j = 0; j <= k_; ++j) {
      ahead_[j].assign(static_cast<std::size_t>(std::max(width(j), 0)), Side());
      back_[j].assign(static_cast<std::size_t>(std::max(width(j), 0)), Side());
    }
    ahead_[0][0] = Side{0, 0, 0};
    back_[k_][0] = Side{0, 0, 0};
    for (int j = 0; j < k_; ++j) {
      std::vector<LogSum> sums(static_cast<std::size_t>(width(j + 1)));
      for (int s = lo_[j]; s <= hi_[j]; ++s) {
        const Side& p = ahead_[j][s - lo_[j]];
        // The first value of a is the least that still reaches the next layer's range. In the
        // example of the constructor, s = 0 before the second column starts at a = 1, since a = 0
        // would leave 5 units for a column of 4.
        for (int a = std::max(0, lo_[j + 1] - s); a <= columns(j) && s + a <= hi_[j + 1]; ++a) {
          Side& q = ahead_[j + 1][s + a - lo_[j + 1]];
          const double f = f_[j][a];
          sums[s + a - lo_[j + 1]].add(p.total + f);
          q.longest = std::max(q.longest, p.longest + f);
          q.shortest = std::min(q.shortest, p.shortest + f);
          budget_.tick();
        }
      }
      spend(static_cast<double>(width(j)) * (columns(j) + 1));
      // A node's total receives terms from many s, so it is only final once the whole layer has
      // been walked. The backward sweep gathers by source node and needs just one running sum.
      for (int t = 0; t < width(j + 1); ++t) ahead_[j + 1][t].total = sums[t].value();
    }
    for (int j = k_ - 1; j >= 0; --j) {
      for (int s = lo_[j]; s <= hi_[j]; ++s) {
        Side& p = back_[j][s - lo_[j]];
        LogSum sum;
        for (int a = std::max(0, lo_[j + 1] - s); a <= columns(j) && s + a <= hi_[j + 1]; ++a) {
          const Side& q = back_[j + 1][s + a - lo_[j + 1]];
          const double f = f_[j][a];
          sum.add(q.total + f);
          p.longest = std::max(p.longest, q.longest + f);
          p.shortest = std::min(p.shortest, q.shortest + f);
          budget_.tick();
        }
        p.total = sum.value();
      }
      spend(static_cast<double>(width(j)) * (columns(j) + 1));
    }
  }

  // Sorts the pasts of a node and merges those of one value, as the general
  // network merges its pasts.
  void merge(std::vector<Past>& pasts) {
    counts_.merged += static_cast<double>(merge_by_key(pasts));
  }

  // Running log-sums of the masses of sorted pasts: prefix[i] over the first i.
  static void prefix_of(const std::vector<Past>& pasts, std::vector<double>& prefix) {
    // One entry longer than the pasts, so a count of leading pasts is itself the index of their
    // mass, and a count of zero gives an empty mass.
    prefix.assign(pasts.size() + 1, kNegInf);
    for (std::size_t i = 0; i < pasts.size(); ++i)
      prefix[i + 1] = log_add_exp(prefix[i], pasts[i].log_mass);
  }

  // The middle layer: the one that splits the columns' numbers of choices
  // (the log of their product) most evenly, at least one column each side.
  int middle() const {
    double all = 0;
    for (int j = 0; j < k_; ++j) all += std::log(columns(j) + 1.0);
    int best = 1;
    double gap = std::numeric_limits<double>::infinity(), left = 0;
    for (int h = 1; h < k_; ++h) {
      left += std::log(columns(h - 1) + 1.0);
      // The gap between the logs of the two sides' products. For 4, 3 and 5 choices, h = 1
      // compares 4 with 15 and h = 2 compares 12 with 5, so 2 is chosen. On a tie the earlier
      // layer stays.
      const double g = std::fabs(2 * left - all);
      if (g < gap) {
        gap = g;
        best = h;
      }
    }
    return best;
  }

  // Each table within the threshold is added once: with its past when that is summed on the way
  // forward, or at the middle through an open past, paired there with either a listed future or
  // the `always` mass.
  void meet(double thr, LogSum& below) {
    const int h = middle();
    std::vector<double> prefix;

    // Forward to the middle: a past whose every completion is at most the
    // threshold adds its subtree's total, one with none so is dropped.
    std::vector<std::vector<Past>> cur(static_cast<std::size_t>(width(0))), next;
    cur[0].push_back({0, 0});
    hold(sizeof(Past));
    for (int j = 0; j < h; ++j) {
      next.assign(static_cast<std::size_t>(width(j + 1)), std::vector<Past>());
      for (int s = lo_[j]; s <= hi_[j]; ++s) {
        std::vector<Past>& open = cur[s - lo_[j]];
        if (open.empty()) continue;
        // Taken before merging, because the memory was charged for the unmerged pasts and the same
        // amount must be released.
        const double stored = static_cast<double>(open.size()) * sizeof(Past);
        merge(open);
        // The pasts to be summed are a leading run for every a, so one prefix per node turns each
        // of these sums into a lookup.
        prefix_of(open, prefix);
        spend(static_cast<double>(open.size()));
        for (int a = std::max(0, lo_[j + 1] - s); a <= columns(j) && s + a <= hi_[j + 1]; ++a) {
          const double f = f_[j][a];
          const Side& b = back_[j + 1][s + a - lo_[j + 1]];
          // Both searches rely on the ascending order left by merge. With thr = -3, f = -1,
          // longest = -0.5 and shortest = -2, a past of key -4 gives -5.5 and is summed; key -1
          // gives -2.5 and -4 and stays open; key 1 gives -2 even at its shortest and is dropped.
          const auto first_open = std::partition_point(
              open.begin(), open.end(), [&](const Past& p) { return (p.key + f) + b.longest <= thr; });
          const auto first_dropped = std::partition_point(
              first_open, open.end(), [&](const Past& p) { return (p.key + f) + b.shortest <= thr; });
          const std::size_t added = static_cast<std::size_t>(first_open - open.begin());
          if (added > 0) below.add(prefix[added] + f + b.total);
          counts_.summed += static_cast<double>(added);
          counts_.dropped += static_cast<double>(open.end() - first_dropped);
          const std::size_t kept = static_cast<std::size_t>(first_dropped - first_open);
          counts_.expanded += static_cast<double>(kept);
          if (kept == 0) continue;
          std::vector<Past>& dst = next[s + a - lo_[j + 1]];
          for (auto p = first_open; p != first_dropped; ++p, budget_.tick())
            dst.push_back({p->key + f, p->log_mass + f});
          hold(static_cast<double>(kept) * sizeof(Past));
          spend(static_cast<double>(kept) + 1);
        }
        budget_.release(stored);
        // Swapping with an empty vector gives the memory back, which clearing would not; no later
        // node reads these pasts.
        std::vector<Past>().swap(open);
      }
      cur.swap(next);
    }

    // Backward to the middle: futures of the last columns, each pruned by
    // the pasts into its node. A future with every past at most the
    // threshold joins the node's `always` mass (its value no longer
    // matters); one with none so is dropped.
    std::vector<std::vector<Past>> fut(1), prev;
    std::vector<double> always(1, kNegInf), always_prev;
    fut[0].push_back({0, 0});
    hold(sizeof(Past));
    for (int j = k_ - 1; j >= h; --j) {
      prev.assign(static_cast<std::size_t>(width(j)), std::vector<Past>());
      always_prev.assign(static_cast<std::size_t>(width(j)), kNegInf);
      for (int s = lo_[j]; s <= hi_[j]; ++s) {
        const Side& p = ahead_[j][s - lo_[j]];
        std::vector<Past>& dst = prev[s - lo_[j]];
        LogSum all;
        all.add(always_prev[s - lo_[j]]);
        for (int a = std::max(0, lo_[j + 1] - s); a <= columns(j) && s + a <= hi_[j + 1]; ++a) {
          const double f = f_[j][a];
          const int t = s + a - lo_[j + 1];
          const std::vector<Past>& src = fut[t];
          if (always[t] != kNegInf) all.add(always[t] + f);
          if (src.empty()) continue;
          // Here the bounds are those of the pasts into node s, and src is ascending because every
          // layer of futures is merged before it is read.
          const auto first_open = std::partition_point(
              src.begin(), src.end(), [&](const Past& g) { return (g.key + f) + p.longest <= thr; });
          const auto first_dropped = std::partition_point(
              first_open, src.end(), [&](const Past& g) { return (g.key + f) + p.shortest <= thr; });
          for (auto g = src.begin(); g != first_open; ++g) all.add(g->log_mass + f);
          counts_.summed += static_cast<double>(first_open - src.begin());
          counts_.dropped += static_cast<double>(src.end() - first_dropped);
          const std::size_t kept = static_cast<std::size_t>(first_dropped - first_open);
          counts_.expanded += static_cast<double>(kept);
          for (auto g = first_open; g != first_dropped; ++g, budget_.tick())
            dst.push_back({g->key + f, g->log_mass + f});
          hold(static_cast<double>(kept) * sizeof(Past));
          spend(static_cast<double>(src.size()) + 1);
        }
        always_prev[s - lo_[j]] = all.value();
      }
      // Freed only after the whole layer, since several nodes s read the same futures.
      for (auto& v : fut) {
        budget_.release(static_cast<double>(v.size()) * sizeof(Past));
        std::vector<Past>().swap(v);
      }
      for (auto& v : prev) {
        const double stored = static_cast<double>(v.size()) * sizeof(Past);
        // Merging also sorts, which the next step's searches and the pairing at the middle depend
        // on.
        merge(v);
        budget_.release(stored - static_cast<double>(v.size()) * sizeof(Past));
      }
      fut.swap(prev);
      always.swap(always_prev);
    }

    // The middle layer: pasts ascending pair with a falling prefix of the
    // futures, and every past with the node's `always` mass.
    for (int s = lo_[h]; s <= hi_[h]; ++s) {
      std::vector<Past>& pasts = cur[s - lo_[h]];
      if (pasts.empty()) continue;
      merge(pasts);
      const std::vector<Past>& futures = fut[s - lo_[h]];
      prefix_of(futures, prefix);
      spend(static_cast<double>(pasts.size() + futures.size()));
      // The index only falls, as a larger past admits no more futures. With thr = 10, futures 3,
      // 6, 9 and pasts 2, 5, the first past stops at index 2 (3 and 6 fit) and the second at 1
      // (only 3 fits).
      std::size_t idx = futures.size();
      LogSum mass;
      for (const Past& p : pasts) {
        while (idx > 0 && p.key + futures[idx - 1].key > thr) --idx;
        if (idx > 0) below.add(p.log_mass + prefix[idx]);
        mass.add(p.log_mass);
        budget_.tick();
      }
      // The mass holds only pasts still open here. Those summed on the way forward already brought
      // all their completions, so these futures are not counted twice for them.
      if (always[s - lo_[h]] != kNegInf) below.add(mass.value() + always[s - lo_[h]]);
    }
  }

  // A reference to the caller's factors, which must outlive the object.
  const std::vector<std::vector<double>>& f_;
  const int n1_, k_;
  NetworkBudget budget_;
  std::vector<int> lo_, hi_;
  std::vector<std::vector<Side>> ahead_, back_;
  PastCounts counts_;
};

}  // namespace

NetworkResult two_row_exact_test(const std::vector<std::vector<double>>& log_f, int first_total,
                                 double log_observed, double work_limit, double memory_limit) {
  TwoRows t(log_f, first_total, work_limit, memory_limit);
  return t.run(log_observed);
}

}  // namespace quarvel
