// The degree chosen for the technician: the fits of degree 1 to 4 (what
// CalcValue evaluates), and the lowest whose largest error is within the
// tolerance.
#pragma once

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
  double largest = 0;   // largest |residual| of the fit
  double rms = 0;
  bool within = false;  // largest <= tolerance
};

struct DegreeChoice {
  double tolerance = 0;
  std::vector<DegreeTrial> trials;  // in order of degree, up to the one chosen
  std::optional<Calibration> chosen;
};

inline constexpr int kHighestDegree = 4;  // CalcValue takes five coefficients

// Tries degree 1, 2, ... and stops at the first whose largest error is
// within `tolerance`; `chosen` stays empty when none is.
DegreeChoice choose_degree(const std::vector<Point>& points, double tolerance);

// Which degree, and why: one line per degree tried and the verdict.
std::string choice_text(const DegreeChoice& choice, const std::string& unit);
Json choice_json(const DegreeChoice& choice);

// The Failure message when no degree is within the tolerance.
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
