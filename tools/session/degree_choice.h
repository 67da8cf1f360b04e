// The degree chosen for the technician: the fits of degree 1 to 4 (what
// CalcValue evaluates), each judged at its points and between them, and the
// lowest within the tolerance at both.
//
// The error between the points is the leave-one-out error: each point
// predicted by the fit of the others. A fit judged only at the points it was
// fitted to says nothing of the loads between them (with as many points as
// coefficients it passes through every one).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibration.h"
#include "output.h"

namespace fieldlink::cli {

struct DegreeTrial {
  int degree = 1;
  std::string refused;  // why there is no fit of this degree; empty when there is one
  double largest = 0;   // largest |residual| of the fit, at its points
  double rms = 0;
  // The largest |reference - prediction| of a point by the fit of the other
  // points; empty when the others cannot carry a fit of this degree.
  std::optional<double> between;
  bool within = false;  // largest and between both within the tolerance
};

struct DegreeChoice {
  double tolerance = 0;
  std::size_t points = 0;
  std::vector<DegreeTrial> trials;  // in order of degree, up to the one chosen
  std::optional<Calibration> chosen;
};

inline constexpr int kHighestDegree = 4;  // CalcValue takes five coefficients

// The leave-one-out error of a fit of `degree` to `points`; empty when some
// point's others cannot carry that fit.
std::optional<double> error_between_points(const std::vector<Point>& points, int degree);

// Tries degree 1, 2, ... and stops at the first whose error at the points
// and between them is within `tolerance`; `chosen` stays empty when none is.
DegreeChoice choose_degree(const std::vector<Point>& points, double tolerance);

// Which degree, and why: one line per degree tried and the verdict.
std::string choice_text(const DegreeChoice& choice, const std::string& unit);
Json choice_json(const DegreeChoice& choice);

// The Failure message when no degree is within the tolerance: when a degree
// is within it at the points but the points are too few to show the error
// between them, it says so and how many more points would do.
std::string no_degree_message(const DegreeChoice& choice, const std::string& unit);

// --degree: a degree, or auto.
struct DegreeOption {
  std::optional<int> fixed;  // empty: auto
};

// The fit that --degree asks for: of the fixed degree, or of the lowest
// degree within `tolerance` (`choice` then tells how it was chosen). When no
// degree is within it, `show_trials` gets choice_text() and Failure is thrown.
struct DegreeFit {
  Calibration calibration;
  std::optional<DegreeChoice> choice;
};
DegreeFit fit_by_degree(std::vector<Point> points, const DegreeOption& degree,
                        std::optional<double> tolerance, const std::string& unit,
                        const std::function<void(const std::string&)>& show_trials);

}  // namespace fieldlink::cli
