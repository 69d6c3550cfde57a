#include "api_memory.h"

#include <Rcpp.h>

#include <string>


// The package's memory budget, from the R function that owns it (the option
// "quarvel.memory_limit" and its default): one number for every check, the
// same on every machine, so that a request is refused the same way
// everywhere and the message can name the option.
double memory_budget() {
  Rcpp::Environment ns = Rcpp::Environment::namespace_env("quarvel");
  Rcpp::Function budget = ns["memory_budget"];
  return Rcpp::as<double>(budget());
}

namespace quarvel {

// Refuses at once a result of `bytes` beyond the budget.
void check_fits(double bytes, const std::string& what) {
  const double budget = memory_budget();
  if (bytes > budget)
    Rcpp::stop("%s needs about %.3g GB, more than the memory budget of %.3g GB "
               "(option 'quarvel.memory_limit')", what, bytes / kBytesPerGB, budget / kBytesPerGB);
}

}  // namespace quarvel
