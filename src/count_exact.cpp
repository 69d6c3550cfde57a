#include "count_exact.h"
#include "count_modular.h"
#include "count_reach.h"
#include "count_two_way.h"

#include "core_interrupts.h"
#include "core_odometer.h"
#include "core_work_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarvel {

namespace {

using modular::u64;
using modular::u128;
using modular::mul_mod;
using modular::primes_below_2_61;
using modular::Natural;
using modular::from_residues;

// --- the states of the programme -----------------------------------------------------

// A state, the row sums still to fill and what is left of the current column,
// packed into one 128-bit word of `bits` bits per entry: sorting words is what
// the programme spends its time on, and whole words sort fast. Entry m is
// what is left of the column.
struct Packing {
  int bits = 0;
  u128 mask = 0;
  std::int64_t get(u128 key, int r) const {
    return static_cast<std::int64_t>((key >> (bits * r)) & mask);
  }
  u128 set(u128 key, int r, std::int64_t v) const {
    const int shift = bits * r;
    return (key & ~(mask << shift)) | (static_cast<u128>(v) << shift);
  }
};

struct MemoryLimitReached {};

// The bytes the programme may hold at once, and those held outside the layer
// being built (the layer it is built from, the sort entries).
struct MemoryBudget {
  double limit = 0;
  double held = 0;
  void check(double more) const {
    if (held + more > limit) throw MemoryLimitReached();
  }
};

// States with their counts modulo each prime: `k` residues per state.
struct Layer {
  Layer(int residues, const MemoryBudget* budget) : k(residues), budget_(budget) {}
  std::size_t size() const { return keys.size(); }
  const u64* counts(std::size_t i) const { return &vals[i * k]; }
  double bytes() const {
    return static_cast<double>(keys.capacity()) * sizeof(u128) +
           static_cast<double>(vals.capacity()) * sizeof(u64);
  }
  // Room for `n` states in one block, asked of the budget first.
  void reserve(double n) {
    budget_->check(bytes() + n * (sizeof(u128) + k * sizeof(u64)));
    keys.reserve(static_cast<std::size_t>(n));
    vals.reserve(static_cast<std::size_t>(n) * k);
  }
  void push(u128 key, const u64* c) {
    // A full vector grows to twice its size while the old block is still
    // held: three times its bytes at once, asked for before it happens.
    if (keys.size() == keys.capacity() || vals.size() + k > vals.capacity())
      budget_->check(3 * std::max(bytes(), static_cast<double>(sizeof(u128) + k * sizeof(u64))));
    keys.push_back(key);
    vals.insert(vals.end(), c, c + k);
  }
  int k;
  std::vector<u128> keys;
  std::vector<u64> vals;

 private:
  const MemoryBudget* budget_;
};

// A column's last but one is counted in closed form when the state has at most
// this many rows (2^12 terms of inclusion and exclusion per state).
constexpr int kClosedFormRows = 12;

// A state's bytes with a single residue (key, count, sort entry): the least
// a state of the margins' floor can take.
constexpr double kLeastStateBytes = 16.0 + 8.0 + 32;

class Programme {
 public:
  Programme(std::vector<int> state, std::vector<int> columns, double limit, double memory_limit)
      : m_(static_cast<int>(state.size())), cols_(std::move(columns)), budget_(limit) {
    memory_.limit = memory_limit;
    // A bound on the count: each column alone can be filled in at most
    // C(c + m - 1, m - 1) ways. The primes' product must pass it.
    double log2_bound = 0;
    for (std::size_t j = 0; j + 1 < cols_.size(); ++j) {
      const double c = cols_[j];
      log2_bound += (std::lgamma(c + m_) - std::lgamma(c + 1) - std::lgamma(m_ * 1.0)) / std::log(2.0);
    }
    primes_ = primes_below_2_61(static_cast<int>(std::floor(log2_bound / 60)) + 1);
    k_ = static_cast<int>(primes_.size());
    std::sort(state.begin(), state.end());
    start_ = state;
    // for the closed form's binomials
    inv_fact_ = modular::inverse_factorials(m_, primes_);
    // Entries of a state are at most the largest margin; the line of fill_cell
    // holds s_i - left, from minus the largest column to the largest row,
    // stored with an offset. A state that does not fit in 128 bits is left to
    // sampling.
    std::int64_t largest = 0;
    for (int v : state) largest = std::max<std::int64_t>(largest, v);
    for (int v : cols_) largest = std::max<std::int64_t>(largest, v);
    offset_ = largest;
    pack_.bits = 1;
    while ((std::int64_t(1) << pack_.bits) <= 2 * largest) ++pack_.bits;
    pack_.mask = (u128(1) << pack_.bits) - 1;
    fits_ = pack_.bits * (m_ + 1) <= 128;
  }

  bool fits() const { return fits_; }
  int residues() const { return k_; }

  ExactCount run() {
    ExactCount out;
    std::vector<u64> total(k_, 0);
    if (!fits_) {
      out.stop = ExactCount::Stop::Size;
      return out;
    }
    try {
      total = count();
    } catch (WorkLimitReached&) {
      out.stop = ExactCount::Stop::Work;
      out.work = budget_.spent();
      return out;
    } catch (MemoryLimitReached&) {
      out.stop = ExactCount::Stop::Memory;
      out.work = budget_.spent();
      return out;
    }
    const Natural n = from_residues(total, primes_);
    out.done = true;
    out.decimal = n.decimal();
    out.log_count = n.log();
    out.work = budget_.spent();
    return out;
  }

 private:
  // `units` of work for each residue
  void add_work(double units) { budget_.spend(units * k_); }

  std::vector<u64> count() {
    const int n = static_cast<int>(cols_.size());
    std::vector<u64> total(k_, 0);
    if (n <= 1 || m_ <= 1) {  // one column or one row: the table is forced
      std::fill(total.begin(), total.end(), 1);
      return total;
    }
    Layer layer(k_, &memory_);
    {
      u128 key = 0;
      for (int r = 0; r < m_; ++r) key = pack_.set(key, r, start_[r]);
      key = pack_.set(key, m_, cols_[0]);
      const std::vector<u64> one(k_, 1);
      layer.push(key, one.data());
    }
    // every column but the last two by the programme, one row at a time; the
    // last but one in closed form where the rows are few; the last is forced
    const bool closed = m_ <= kClosedFormRows;
    const int enumerated = closed ? n - 2 : n - 1;
    int j = 0;
    if (closed && enumerated >= 2) {
      // The first two columns at once: after them the rows hold r - d for
      // every d <= r with sum c1 + c2, in N(d, c1) ways (the first column's
      // closed form; the second takes the rest of d). This skips the states
      // inside the second column, which outnumber those after it.
      layer = first_two_columns(cols_[2]);
      j = 2;
    }
    for (; j < enumerated; ++j) {
      for (int i = 0; i < m_; ++i) layer = fill_cell(layer, i);
      layer = next_column(layer, j + 1 < n ? cols_[j + 1] : 0);
    }
    std::vector<std::int64_t> rows(m_);
    for (std::size_t s = 0; s < layer.size(); ++s) {
      budget_.tick();
      const u64* c = layer.counts(s);
      if (closed) {
        for (int r = 0; r < m_; ++r) rows[r] = pack_.get(layer.keys[s], r);
        const std::vector<u64> ways = closed_form(rows, pack_.get(layer.keys[s], m_));
        for (int r = 0; r < k_; ++r)
          total[r] = (total[r] + mul_mod(c[r], ways[r], primes_[r])) % primes_[r];
      } else {
        for (int r = 0; r < k_; ++r) total[r] = (total[r] + c[r]) % primes_[r];
      }
    }
    return total;
  }

  Layer first_two_columns(int next_total) {
    const std::int64_t c1 = cols_[0], both = std::int64_t(cols_[0]) + cols_[1];
    memory_.held = 0;
    Layer out(k_, &memory_);
    // every d <= start_ with sum c1 + c2, the rows in order
    const std::vector<std::int64_t> caps(start_.begin(), start_.end());
    std::vector<std::int64_t> d(m_), left_rows(m_);
    for_each_with_sum(caps, both, OdometerOrder::Upward, [&](const std::int64_t* v) {
      d.assign(v, v + m_);
      const std::vector<u64> ways = closed_form(d, c1);
      for (int q = 0; q < m_; ++q) left_rows[q] = start_[q] - d[q];
      std::sort(left_rows.begin(), left_rows.end());
      u128 key = 0;
      for (int q = 0; q < m_; ++q) key = pack_.set(key, q, left_rows[q]);
      out.push(pack_.set(key, m_, next_total), ways.data());
      budget_.tick();
    });
    return merge(std::move(out));
  }

  // Row i of the current column takes every value it can. A state (s_i,
  // left) goes to (s_i - x, left - x) for 0 <= x <= min(s_i, left), with left
  // - x at most what the rows below hold (`rest`). States that differ only in
  // s_i and left with the same s_i - left lie on one line, and a new state on
  // that line at left' gathers every old one with left >= left': a running
  // sum down each line, so the work is one step per new state, not per value
  // tried.
  Layer fill_cell(const Layer& in, int i) {
    struct Entry {
      u128 line;  // the key with s_i - left (offset) in place of s_i, 0 for left
      std::int64_t left;
      std::uint32_t at;
    };
    std::vector<Entry> e = sorted_entries<Entry>(
        in,
        [&](std::size_t s) {
          const u128 key = in.keys[s];
          const std::int64_t left = pack_.get(key, m_);
          const std::int64_t t = pack_.get(key, i) - left;
          return Entry{pack_.set(pack_.set(key, m_, 0), i, t + offset_), left,
                       static_cast<std::uint32_t>(s)};
        },
        [](const Entry& a, const Entry& b) {
          return a.line != b.line ? a.line < b.line : a.left > b.left;
        });
    // The new states of the line that starts at e[a]: left from top down to
    // bottom.
    const auto extent = [&](std::size_t a, std::int64_t& top, std::int64_t& bottom) {
      const u128 line = e[a].line;
      std::int64_t rest = 0;
      for (int r = i + 1; r < m_; ++r) rest += pack_.get(line, r);
      top = std::min<std::int64_t>(rest, e[a].left);
      bottom = std::max<std::int64_t>(0, offset_ - pack_.get(line, i));
    };
    // Counted first, so that the layer is asked of the budget (and of the
    // work limit) once, and held in one block: a layer grown by doubling
    // would copy up to a gigabyte at a time between two polls, and hold
    // three times its size while it did.
    double states = 0;
    for (std::size_t a = 0; a < e.size();) {
      std::size_t b = a + 1;
      while (b < e.size() && e[b].line == e[a].line) ++b;
      std::int64_t top, bottom;
      extent(a, top, bottom);
      if (top >= bottom) states += static_cast<double>(top - bottom + 1);
      budget_.tick();
      a = b;
    }
    if (!budget_.fits(states * k_)) throw WorkLimitReached();
    Layer out(k_, &memory_);
    out.reserve(states);
    std::vector<u64> acc(k_);
    for (std::size_t a = 0; a < e.size();) {
      std::size_t b = a + 1;
      while (b < e.size() && e[b].line == e[a].line) ++b;
      const u128 line = e[a].line;
      const std::int64_t t = pack_.get(line, i) - offset_;
      std::int64_t top, bottom;
      extent(a, top, bottom);
      std::fill(acc.begin(), acc.end(), 0);
      std::size_t p = a;
      for (std::int64_t left = top; left >= bottom; --left) {
        for (; p < b && e[p].left >= left; ++p) {
          budget_.tick();
          const u64* c = in.counts(e[p].at);
          for (int r = 0; r < k_; ++r) {
            acc[r] += c[r];
            if (acc[r] >= primes_[r]) acc[r] -= primes_[r];
          }
        }
        out.push(pack_.set(pack_.set(line, i, left + t), m_, left), acc.data());
        budget_.tick();
      }
      add_work(static_cast<double>(top >= bottom ? top - bottom + 1 : 0));
      budget_.tick();
      a = b;
    }
    return out;
  }

  // The filled column's states, rows re-sorted (permuted states merge), with
  // the next column's total to place.
  Layer next_column(Layer in, int next_total) {
    std::vector<std::int64_t> rows(m_);
    for (u128& key : in.keys) {
      budget_.tick();
      for (int r = 0; r < m_; ++r) rows[r] = pack_.get(key, r);
      std::sort(rows.begin(), rows.end());
      key = 0;
      for (int r = 0; r < m_; ++r) key = pack_.set(key, r, rows[r]);
      key = pack_.set(key, m_, next_total);
    }
    return merge(std::move(in));
  }

  // The entries `make` forms of a layer's states, one per state, sorted by
  // `less`, within the memory budget. A sort of millions of states takes
  // seconds, so its comparisons poll.
  template <class Entry, class Make, class Less>
  std::vector<Entry> sorted_entries(const Layer& in, Make make, Less less) {
    memory_.held = in.bytes();
    memory_.check(static_cast<double>(in.size()) * sizeof(Entry));
    std::vector<Entry> e(in.size());
    memory_.held += static_cast<double>(in.size()) * sizeof(Entry);
    for (std::size_t s = 0; s < in.size(); ++s) {
      budget_.tick();
      e[s] = make(s);
    }
    std::sort(e.begin(), e.end(), [&](const Entry& a, const Entry& b) {
      budget_.tick();
      return less(a, b);
    });
    add_work(static_cast<double>(in.size()));
    return e;
  }

  // One state per key, its counts summed.
  Layer merge(Layer in) {
    struct Entry {
      u128 key;
      std::uint32_t at;
    };
    std::vector<Entry> e = sorted_entries<Entry>(
        in, [&](std::size_t s) { return Entry{in.keys[s], static_cast<std::uint32_t>(s)}; },
        [](const Entry& a, const Entry& b) { return a.key < b.key; });
    double keys = e.empty() ? 0 : 1;
    for (std::size_t a = 1; a < e.size(); ++a) {
      budget_.tick();
      if (e[a].key != e[a - 1].key) ++keys;
    }
    Layer out(k_, &memory_);
    out.reserve(keys);
    std::vector<u64> acc(k_);
    for (std::size_t a = 0; a < e.size();) {
      budget_.tick();
      std::size_t b = a;
      std::fill(acc.begin(), acc.end(), 0);
      for (; b < e.size() && e[b].key == e[a].key; ++b) {
        budget_.tick();
        const u64* c = in.counts(e[b].at);
        for (int r = 0; r < k_; ++r) {
          acc[r] += c[r];
          if (acc[r] >= primes_[r]) acc[r] -= primes_[r];
        }
      }
      out.push(e[a].key, acc.data());
      a = b;
    }
    return out;
  }

  // The ways to take c units from rows holding s[0..m-1], at most s[i] from
  // row i (modular::bounded_shares), one unit of work per term.
  std::vector<u64> closed_form(const std::vector<std::int64_t>& s, std::int64_t c) {
    return modular::bounded_shares(s, c, primes_, inv_fact_, [this] {
      add_work(1);
      budget_.tick();
    });
  }

  int m_;
  std::vector<int> cols_;
  WorkBudget budget_;  // its polls serve every loop of the programme
  std::vector<u64> primes_;
  int k_ = 1;
  std::vector<int> start_;
  std::vector<u64> inv_fact_;
  MemoryBudget memory_;
  Packing pack_;
  std::int64_t offset_ = 0;
  bool fits_ = false;
};

// Two columns (or two rows) need no programme.
ExactCount two_columns(const std::vector<int>& rows, int c1, int c2, double work_limit,
                       double memory_limit) {
  const TwoColumnCount n = count_two_columns(rows, c1, c2, work_limit, memory_limit);
  ExactCount out;
  out.work = n.work;
  out.closed_form = true;
  if (!n.done) {
    out.stop = n.over_memory ? ExactCount::Stop::Memory : ExactCount::Stop::Work;
    return out;
  }
  out.done = true;
  out.decimal = n.count.decimal();
  out.log_count = n.count.log();
  return out;
}

// The margins divided by g, each rounded and at least 1, the smaller total
// brought up to the larger on its largest entry.
void scale_margins(const std::vector<int>& a, const std::vector<int>& b, double g,
                   std::vector<int>& sa, std::vector<int>& sb) {
  const auto scale = [g](const std::vector<int>& v) {
    std::vector<int> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      out[i] = std::max(1, static_cast<int>(std::lround(v[i] / g)));
    return out;
  };
  sa = scale(a);
  sb = scale(b);
  std::int64_t ta = 0, tb = 0;
  for (int v : sa) ta += v;
  for (int v : sb) tb += v;
  std::vector<int>& lower = ta < tb ? sa : sb;
  *std::max_element(lower.begin(), lower.end()) += static_cast<int>(ta < tb ? tb - ta : ta - tb);
}

// A pilot's work worth extrapolating from, and the most it may spend.
constexpr double kPilotWork = 2e5;
constexpr double kPilotLimit = 2e6;

// A prediction refuses a count only past this many times its work limit:
// on tables of 5 to 8 rows with equal or unequal margins the prediction fell
// within a factor of two of the work (bench/RESULTS.md).
constexpr double kPredictionMargin = 3;

// The programme's work on the margins a (its state) and b, predicted from a
// pilot count on them scaled down by g, as coarse as leaves the pilot
// kPilotWork steps: each layer holds vectors of m entries with a fixed sum,
// whose number grows as g^(m - 1), and each step is done once per residue
// (`residues` of them in the full count). The scale comes down in steps that
// multiply the pilot's work by about 5, so that the pilot that passes
// kPilotWork seldom reaches kPilotLimit (where it stops, and its prediction
// is low). 0 when the margins are small enough to count outright.
double pilot_prediction(const std::vector<int>& a, const std::vector<int>& b, int residues,
                        double memory_limit) {
  const int m = static_cast<int>(a.size());
  if (m < 3 || b.size() < 4) return 0;
  double mean = 0;
  for (int v : a) mean += v;
  mean /= m;
  const double step = std::pow(5.0, 1.0 / (m - 1));
  std::vector<int> sa, sb;
  for (double g = mean / 4; g > step; g /= step) {
    scale_margins(a, b, g, sa, sb);
    std::sort(sb.begin(), sb.end());
    Programme pilot(sa, sb, kPilotLimit, memory_limit);
    if (!pilot.fits()) return 0;
    const ExactCount n = pilot.run();
    if (n.stop == ExactCount::Stop::Memory) return 0;
    if (n.work >= kPilotWork || !n.done) {
      // the scale the pilot's margins stand at, by their totals
      std::int64_t full = 0, scaled = 0;
      for (int v : a) full += v;
      for (int v : sa) scaled += v;
      const double ratio = static_cast<double>(full) / static_cast<double>(scaled);
      return n.work / pilot.residues() * residues * std::pow(ratio, m - 1);
    }
  }
  return 0;
}

// Units of work before any state is formed: the cost of a margin's shape.
double stages_cost(const std::vector<int>& stages) {
  std::vector<int> s = stages;
  std::sort(s.begin(), s.end());
  double cost = 0;
  for (std::size_t j = 0; j + 2 < s.size(); ++j) cost += s[j];
  return cost;
}

}  // namespace

ExactCount count_tables_exact(const std::vector<int>& rows, const std::vector<int>& cols,
                              double work_limit, double memory_limit) {
  // Empty rows and columns change nothing.
  std::vector<int> a, b;
  for (int v : rows) if (v > 0) a.push_back(v);
  for (int v : cols) if (v > 0) b.push_back(v);
  // The state holds one entry per row: the shorter margin makes the rows,
  // and of equal lengths the one whose other margin leaves the least to the
  // enumerated columns.
  if (b.size() < a.size() || (b.size() == a.size() && stages_cost(a) < stages_cost(b)))
    std::swap(a, b);
  if (a.size() == 2 && b.size() >= 2) return two_columns(b, a[0], a[1], work_limit, memory_limit);
  // Columns from the smallest: the two largest are counted in closed form
  // and forced, the small ones keep the states few.
  std::sort(b.begin(), b.end());
  Programme p(a, b, work_limit, memory_limit);
  // out of reach by the margins alone: refused before any state is formed
  // (a state that does not fit its packing is the reason that stays)
  const ProgrammeFloor floor = programme_floor(a, b);
  if (p.fits() && (floor.states > work_limit || floor.largest * kLeastStateBytes > memory_limit)) {
    ExactCount out;
    out.work = floor.states;
    out.stop = floor.states > work_limit ? ExactCount::Stop::Work : ExactCount::Stop::Memory;
    return out;
  }
  // The floor counts the states between columns, a thousandth or less of
  // the work: what the programme spends inside the columns is predicted from
  // a pilot count instead.
  if (p.fits() && std::isfinite(work_limit)) {
    const double predicted = pilot_prediction(a, b, p.residues(), memory_limit);
    if (predicted > kPredictionMargin * work_limit) {
      ExactCount out;
      out.work = predicted;
      out.stop = ExactCount::Stop::Predicted;
      return out;
    }
  }
  return p.run();
}

}  // namespace quarvel
