#include "calibration_plan.h"

#include <fmt/format.h>

#include <algorithm>

namespace fieldlink::cli {

std::size_t points_needed(const DegreeOption& degree) {
  return degree.fixed ? static_cast<std::size_t>(std::max(*degree.fixed, 1)) + 1 : 2;
}

std::optional<PlanProblem> plan_problem(const DegreeOption& degree, std::optional<double> tolerance,
                                        std::size_t points) {
  if (!degree.fixed && !tolerance) {
    return PlanProblem{PlanProblem::Field::tolerance,
                       "the auto degree chooses by the largest error: give a tolerance"};
  }
  if (points < points_needed(degree)) {
    return PlanProblem{PlanProblem::Field::points,
                       fmt::format("a fit of degree {} needs at least {} points",
                                   degree.fixed.value_or(1), points_needed(degree))};
  }
  return std::nullopt;
}

}  // namespace fieldlink::cli
