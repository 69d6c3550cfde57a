// Numeric constants of the exact families, each named once with its role.
#ifndef QUARVEL_CONSTANTS_H
#define QUARVEL_CONSTANTS_H

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quarvel {

// Counts, their sums and bounds: 64-bit, so that no sum of int counts and no
// product of two of them overflows.
using count_t = std::int64_t;

// The largest positional layouts: numerators up to 5 rows (five_by_two),
// cell moments up to 4 (four_by_two), both up to 5 columns.
constexpr int kMaxNumeratorRows = 5;
constexpr int kMaxCellMomentRows = 4;
constexpr int kMaxLayoutCols = 5;

// Two doubles closer than this count as the same integer in choose_direct.
constexpr double kIntegerTolerance = 1e-7;

// choose_C returns 0 below this: -0.5 rounds to 0, so -0.4 still means "0".
constexpr double kChooseLowerGuard = -0.5;

// A log-odds difference smaller than this in absolute value counts as zero in
// the denominators and numerators (the moment functions test for exact zero).
constexpr double kZeroDifference = 1e-14;

// A running log-sum beyond this in absolute value is infinite.
constexpr double kLargestFinite = DBL_MAX;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2^53: beyond it not every integer is a double, so rounding a result to the
// nearest integer no longer recovers the exact coefficient.
constexpr double kExactIntegerLimit = 9007199254740992.0;

// The log-factorial cache of one call holds at most this many entries (8 MiB);
// larger arguments go to lgamma directly and give the same bits.
constexpr std::int64_t kLogFactorialCacheCap = std::int64_t(1) << 20;

// The moments of k groups (and of the k x C cells) are k x k (and kC x kC)
// matrices, held several times over while they are formed and returned. A
// request whose estimate exceeds this is refused before anything is
// allocated: 4 GiB, about 13,000 groups of moments, is as much as a user
// should wait for on an ordinary machine.
constexpr double kMomentMemoryLimit = 4294967296.0;

// Long enumerations look for a user interrupt once per this many terms: often
// enough for Ctrl-C to feel immediate, rare enough to cost nothing measurable.
constexpr std::uint32_t kInterruptPollMask = (1u << 16) - 1;

// --- the table sampler --------------------------------------------------

// Every candidate of a cell keeps at least this proposal weight (1e-300 in
// extended precision), so no cell's weights sum to 0 and every allowed value
// stays drawable.
constexpr long double kSamplerWeightFloor = 1e-300L;

// The sampler keeps a candidate's proposal weight in units of the floor and,
// far below it, rescales by exact powers of two instead of letting it
// underflow: 2^-8192 is far under the floor (1e-300 is about 2^-997) and far
// above the smallest normal long double (2^-16382), so a rescaled value keeps
// its full precision and can climb back over the floor.
constexpr int kSamplerRescaleBits = 8192;

// log Gamma(a + k) - log Gamma(a) by a product of its factors while there are
// at most this many of them (a product of 16 values below 2^32 stays below
// 2^512, far inside long double) ...
constexpr std::int64_t kRisingDirectFactors = 16;
// ... and by the difference of two Stirling series (stirling_series in
// core_counting.h) once a is at least this: at 32 the first term left out of the
// series, 691 / (360360 a^11), is about 5e-20, under the rounding of long
// double.
constexpr std::int64_t kRisingStirlingFrom = 32;

// The coefficient engine's Stirling errors take the same series in double
// from this argument on, where it is accurate to 2.2e-16 absolute (the first
// omitted term, 691 / (360360 n^11), at n = 16); below, lgammal in extended
// precision (its 64-bit significand leaves ~1e-18 absolute on log 15! = 27.9).
constexpr std::int64_t kStirlingSeriesFrom = 16;

// log(sqrt(2 pi)), in long double for the small-argument Stirling errors.
constexpr long double kLogSqrt2PiL = 0.918938533204672741780329736405617639861L;

// The sampler keeps log factorials for the margins of a call when their total
// (plus the cells) is below this: 1 MiB of long double, filled as needed.
constexpr std::int64_t kLogFactorialTableCap = std::int64_t(1) << 16;

// The estimate keeps the extended-precision weights of its draws in blocks of
// this many (1 MiB), allocated as the draws arrive.
constexpr std::size_t kSamplerWeightBlock = std::size_t(1) << 16;

// The samplers look for a user interrupt once per this many candidate values
// (or cells, for cells with one candidate): a few milliseconds of work.
constexpr std::int64_t kSamplerPollWork = std::int64_t(1) << 18;

// A cell with at least this many candidates is drawn from closed-form sums
// of its weights instead of candidate by candidate, where those sums hold to
// the rounding of the visit: telescoping sums for a cell alone in the
// next-to-last row and column that still have free cells (its weights are
// 1 / C(n, k) with n running over the candidates), sums by parts elsewhere.
// Below this the candidates are visited one by one as always, so the classic
// tables and the margins of the sampler's tests draw bit for bit what they
// drew before.
constexpr std::int64_t kCellSumFrom = 4096;
// The telescoping sums take about 2 j log2(R) steps of a ratio for a cell of
// R candidates (j the rows of the table less one), the visit about 1.5 R:
// they are taken only where j log2(R) is at most R / this, where they cost
// at most about a tenth of the visit (at two to five rows, a hundredth and
// less).
constexpr std::int64_t kCellSumCandidatesPerStep = 4;

// The exact test counts a table as at least as extreme as the observed one
// when its probability is at most (1 + this) times the observed: tables tied
// with the observed one up to rounding are then never lost (fisher.test's
// relErr).
constexpr double kTieRelativeError = 1e-7;

// Pasts of the network that reach one node with log values this close are
// expanded once, under the smallest of them. The shift is at most this much
// per column, far below the tie margin above, and far above the rounding of
// log values of ordinary size, so tied pasts do merge.
constexpr double kPastMergeTolerance = 1e-11;

}  // namespace quarvel

#endif
