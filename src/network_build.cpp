// The backward pass: the bounds of every node, written once for both
// layouts. The closed layer (two columns left at equal log-odds) takes its
// bounds in closed form, one unit per node; every other node sums over its
// children in the layout's own way.
#include "network_passes.h"

namespace quarvel {

template <class Layout>
void Network::backward_pass(Layout& layout, bool totals_only) {
  NodeSpace& s = space_;
  layout.begin_backward_pass(totals_only);
  for (int j = s.cols_ - 2; j >= 0; --j) {
    layout.begin_layer(j);
    const bool closed = s.closed_layer(j);
    layout.for_each_node(j, [&](const Key& r) {
      if (closed) {
        s.spend(s.rows_);
        layout.store(j, r, s.closing_bounds(r.data()));
        return;
      }
      layout.store(j, r, layout.node_bounds(j, r, totals_only));
    });
    layout.end_layer(j);
  }
}

// totals_only: the samplers need no longest or shortest completion (the
// flat layout leaves them NaN).
void Network::build_bounds(bool totals_only) {
  if (flat_) {
    backward_pass(flat_layout_, totals_only);
  } else {
    backward_pass(hashed_, totals_only);
  }
}

void Network::release_layers() {
  for (int j = 0; j < space_.cols_; ++j) space_.release_layer(j);
  flat_layout_.release_linear_totals();
}

}  // namespace quarvel
