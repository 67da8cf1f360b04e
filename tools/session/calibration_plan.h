// The plan of a calibration at the pan, whichever face takes it (the
// command line's --degree, --tolerance and --points, the console's form):
// the one rule of what a degree, a tolerance and a number of points make
// together.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "degree_choice.h"

namespace fieldlink::cli {

// The points a fit of `degree` needs: max(degree, 1) + 1, and 2 for auto
// (degree 1 is tried first).
std::size_t points_needed(const DegreeOption& degree);

struct PlanProblem {
  enum class Field { tolerance, points };
  Field field;       // what the face names in front of `text`
  std::string text;  // "a fit of degree 2 needs at least 3 points"
};

// A unit goes into the record's files (the header of points.csv among
// them): up to 16 letters, digits, characters beyond ASCII or the signs
// space % / . _ -, with no space at either end (reading points.csv back
// would drop it). The problem when it is not such a unit, else empty.
std::string unit_problem(const std::string& unit);

// What is wrong with the plan, if anything.
std::optional<PlanProblem> plan_problem(const DegreeOption& degree, std::optional<double> tolerance,
                                        std::size_t points);

}  // namespace fieldlink::cli
