// Draws for small p-values of the test under bias: importance sampling from a
// mixture of the model's own law and tilted proposals that reach tables of
// low probability far more often.
//
// A tilted proposal fills the table column by column, each cell from its own
// conditional law given the cells before it, raised to a power beta in
// (0, 1] and renormalised over the cell's range. The conditional law is that
// of a table whose cells are independent Poisson counts with the model's
// mean table, conditioned on the margins: a row's units left fall into the
// columns left in proportion to their means, so a cell is Fisher's
// noncentral hypergeometric between its row and the rows below it. Without
// bias it is the model's own conditional (the hypergeometric), and for a
// Gaussian law the product of conditionals raised to beta is the joint law
// raised to beta: the proposal spreads the model's law by 1 / sqrt(beta) in
// every direction, toward the rim where the improbable tables lie.
//
// The model's own law is drawn exactly, at any size: the marked counts per
// group from their law (a convolution over the groups), then the marked and
// the unmarked units among the columns as two hypergeometric tables. Its
// share in the mixture bounds every weight P / q by 1 / share, which keeps
// the estimate's variance finite however poor a proposal is.
//
// Plain numbers in and out; the random numbers come through RandomSource.
#ifndef QUARVEL_SAMPLING_TAIL_H
#define QUARVEL_SAMPLING_TAIL_H

#include <cstdint>
#include <vector>

#include "core_constants.h"
#include "network.h"

namespace quarvel {

struct TailProblem {
  int rows = 0, cols = 0;
  std::vector<count_t> cells;   // rows x cols, column-major
  std::vector<count_t> marked;  // marked units per column
  std::vector<double> log_odds;  // one per row
};

// The mixture: shares[0] for the model's own law, shares[k + 1] for the
// proposal tilted by tilts[k]; the shares add up to 1. `mean` is the table
// the proposals centre on (rows x cols, column-major).
struct TailMixture {
  std::vector<double> mean;
  std::vector<double> tilts;
  std::vector<double> shares;
};

// The model's mean table, E y_gj = E u_g m_j / m + (n_g - E u_g) (c_j - m_j) / (N - m),
// from the mean marked counts per group.
std::vector<double> tail_mean_table(const TailProblem& problem);

// Pilot draws from the model's own law: the mean and variance of their log
// numerators, and the observed table's, from which the caller chooses the
// tilt.
struct TailPilot {
  double log_observed = 0, mean = 0, variance = 0;
};
TailPilot tail_pilot(const TailProblem& problem, std::int64_t samples, const RandomSource& random);

// One chunk of weighted draws from the mixture: the log sums of the weights
// and their squares over the hits (tables at most as probable as the
// observed one, within the tie margin) and the others. Weights are P / q
// with both laws normalised, so they average 1.
struct TailChunk {
  double samples = 0, hits = 0;
  double log_w_hit = 0, log_w_miss = 0, log_w2_hit = 0, log_w2_miss = 0;
};
TailChunk tail_draws(const TailProblem& problem, const TailMixture& mixture,
                     std::int64_t samples, const RandomSource& random);

}  // namespace quarvel

#endif
