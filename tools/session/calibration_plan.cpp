#include "calibration_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace fieldlink::cli {

std::size_t points_needed(const DegreeOption& degree) {
  return degree.fixed ? static_cast<std::size_t>(std::max(*degree.fixed, 1)) + 1 : 2;
}

std::string unit_problem(const std::string& unit) {
  bool fair = unit.size() <= 16;
  for (const char c : unit) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) &&
        std::string_view(" %/._-").find(c) == std::string_view::npos)
      fair = false;
  }
  // points.csv's header would read back without a blank at either end.
  if (!unit.empty() && (unit.front() == ' ' || unit.back() == ' ')) fair = false;
  return fair ? "" : "up to 16 letters, digits or the signs % / . _ -, no space at either end";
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
