// The windows of the coefficient engine: groups merged into classes by their
// log-odds, one tilt that makes every class's sequence a binomial law with
// its mode at the class's anchor, each sequence cut to a window around it,
// and products of windows (see engine_windows.cpp). Shared by the engine's
// files only; plain numbers.
#ifndef QUARVEL_ENGINE_WINDOWS_H
#define QUARVEL_ENGINE_WINDOWS_H

#include <cstddef>
#include <vector>

#include "core_constants.h"
#include "engine_products.h"

namespace quarvel {

// A tilted log-odds beyond this leaves its class all marked or all
// unmarked for every purpose here (e^-11000 is far below any kept term), and
// keeps the long double ratios of the window walk finite (LDBL_MAX ~ e^11356).
constexpr double kSaturatedLogOdds = 11000;

// The groups of one log-odds, their units counted together.
struct OddsClass {
  count_t size = 0;
  double log_w = 0;
  double tilt = 0;     // log_w + s, formed without the rounding of a large s
  count_t anchor = 0;  // k*_d
  Window b;            // b_d, its largest value 1
};

// The classes of a design: groups merged by equal log-odds (empty groups
// dropped); member[g] is the class of group g, or -1.
struct ClassDesign {
  std::vector<OddsClass> cls;
  std::vector<int> member;
  count_t N = 0, m = 0;
  double log_prefix = 0;  // log of the anchor's term and of the class splits
  double cut = 0;         // the relative mass a window may drop at each end
  double shift = 0;       // added to every log-odds in the anchor's term only
  double log_windows = 0; // the windows' scalings, log(t_mode / t_anchor) summed
  ProductPath path = ProductPath::Automatic;  // how its products of windows are formed
};

// The classes of `groups` groups of sizes[] holding `marked` marked units,
// their products of windows to be formed by `path`; the windows are not yet
// placed.
ClassDesign make_design(const count_t* sizes, int groups, count_t marked, const double* log_w,
                        ProductPath path);

// Anchors and windows of a design, and the log of its anchor's term.
void place_windows(ClassDesign& d);

// The window holding the single value 1 at 0: the empty product.
Window unit_window();

// a * b on [lo, hi], scaled back to a largest |value| of 1, then cut when
// `cut` > 0 (see engine_windows.cpp); `top`, when given, receives the scaling.
Window scaled_product(const Window& a, const Window& b, count_t lo, count_t hi, double cut,
                      ProductPath path, double* top = nullptr);

// The product of the windows of the classes listed in `which`, on
// [out_lo, out_hi] only.
Window convolve_classes(const std::vector<OddsClass>& cls, std::vector<int> which,
                        count_t out_lo, count_t out_hi, double cut, ProductPath path);

// The indices 0 .. D - 1 but skip1 and skip2 (-1: none).
std::vector<int> classes_except(std::size_t D, int skip1, int skip2);

// The log constant of a design from its windows (log_column_factor beyond
// the small columns).
double windowed_log_constant(const count_t* sizes, int groups, count_t marked, const double* log_w,
                             double shift, ProductPath path);

// The log of a placed design's window sum at m relative to its anchors' term.
double log_window_sum(const ClassDesign& d);

}  // namespace quarvel

#endif
