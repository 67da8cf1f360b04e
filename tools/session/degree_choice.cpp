#include "degree_choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace fieldlink::cli {
namespace {

std::string more_points(std::size_t more) {
  return fmt::format("{} more point{}", more, more == 1 ? "" : "s");
}

}  // namespace

std::optional<double> error_between_points(const std::vector<Point>& points, int degree) {
  double worst = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::vector<Point> others = points;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    try {
      const Calibration fit = calibrate(std::move(others), degree);
      const double error =
          std::fabs(points[i].reference - evaluate(fit.coefficients, points[i].raw));
      if (!std::isfinite(error)) return std::nullopt;
      worst = std::max(worst, error);
    } catch (const Failure&) {
      return std::nullopt;
    }
  }
  return worst;
}

DegreeChoice choose_degree(const std::vector<Point>& points, double tolerance) {
  DegreeChoice choice;
  choice.tolerance = tolerance;
  choice.points = points.size();
  for (int degree = 1; degree <= kHighestDegree; ++degree) {
    DegreeTrial trial;
    trial.degree = degree;
    try {
      Calibration fit = calibrate(points, degree);
      trial.largest = largest_error(fit);
      trial.rms = rms_error(fit);
      trial.between = error_between_points(points, degree);
      trial.within = trial.largest <= tolerance && trial.between && *trial.between <= tolerance;
      choice.trials.push_back(trial);
      if (trial.within) {
        choice.chosen = std::move(fit);
        break;
      }
    } catch (const Failure& e) {
      trial.refused = e.what();
      choice.trials.push_back(trial);
    }
  }
  return choice;
}

std::string choice_text(const DegreeChoice& choice, const std::string& unit) {
  const std::string u = unit_suffix(unit);
  std::string text;
  for (const auto& t : choice.trials) {
    if (!t.refused.empty()) {
      text += fmt::format("  degree {}: no fit ({})\n", t.degree, t.refused);
      continue;
    }
    const std::string between = t.between ? fmt::format("{:.4g}{} between them", *t.between, u)
                                          : std::string("unknown between them (too few points)");
    text += fmt::format(
        "  degree {}: largest error {:.4g}{} at the points, {}, RMS {:.4g}{}: {} the tolerance\n",
        t.degree, t.largest, u, between, t.rms, u, t.within ? "within" : "beyond");
  }
  if (choice.chosen) {
    text += fmt::format(
        "degree {} chosen: the lowest whose largest error at the points and between them (each "
        "point predicted by the fit of the others) is within {:g}{}",
        choice.chosen->degree, choice.tolerance, u);
  } else {
    text += no_degree_message(choice, unit);
  }
  return text;
}

Json choice_json(const DegreeChoice& choice) {
  std::vector<Json> trials;
  for (const auto& t : choice.trials) {
    if (!t.refused.empty()) {
      trials.push_back(Json({{"degree", Json(t.degree)}, {"refused", Json(t.refused)}}));
    } else {
      trials.push_back(Json({{"degree", Json(t.degree)},
                             {"largest_error", Json(t.largest)},
                             {"error_between_points", t.between ? Json(*t.between) : Json()},
                             {"rms_error", Json(t.rms)},
                             {"within", Json(t.within)}}));
    }
  }
  return Json({{"tolerance", Json(choice.tolerance)},
               {"trials", Json(trials)},
               {"chosen", choice.chosen ? Json(choice.chosen->degree) : Json()}});
}

std::string no_degree_message(const DegreeChoice& choice, const std::string& unit) {
  const std::string u = unit_suffix(unit);
  const DegreeTrial* best = nullptr;
  const DegreeTrial* fits = nullptr;  // the lowest degree within the tolerance at its points
  for (const auto& t : choice.trials) {
    if (!t.refused.empty()) continue;
    if (!best || t.largest < best->largest) best = &t;
    if (!fits && t.largest <= choice.tolerance) fits = &t;
  }
  if (!best) return "no fit of degree 1 to 4 is possible with these points";
  if (!fits) {
    return fmt::format(
        "no degree from 1 to {} keeps the largest error within {:g}{} (the best, degree {}, has "
        "{:.4g}{})",
        kHighestDegree, choice.tolerance, u, best->degree, best->largest, u);
  }
  const std::size_t n = choice.points;
  if (!fits->between) {
    // Each point left out must leave as many as the fit has coefficients.
    const std::size_t needed = static_cast<std::size_t>(fits->degree) + 2;
    return fmt::format(
        "{} points are too few to know the error between them: degree {} is within {:g}{} at the "
        "points, but it takes at least {} points with different raw readings to check a fit of "
        "degree {} at loads it was not fitted to ({})",
        n, fits->degree, choice.tolerance, u, needed, fits->degree,
        more_points(needed > n ? needed - n : 1));
  }
  // The error between points of a fit of degree d falls about as the
  // spacing to the power d + 1.
  const double ratio = *fits->between / choice.tolerance;
  const auto estimate = static_cast<std::size_t>(
      std::ceil(static_cast<double>(n) * std::pow(ratio, 1.0 / (fits->degree + 1))));
  const std::size_t more = std::max<std::size_t>(estimate > n ? estimate - n : 1, 1);
  return fmt::format(
      "{} points are too few to keep the error between them within {:g}{}: degree {} is within "
      "it at the points, but a point predicted by the fit of the others is off by up to {:.4g}{}; "
      "about {}, spread over the range, would do",
      n, choice.tolerance, u, fits->degree, *fits->between, u, more_points(more));
}

DegreeFit fit_by_degree(std::vector<Point> points, const DegreeOption& degree,
                        std::optional<double> tolerance, const std::string& unit,
                        const std::function<void(const std::string&)>& show_trials) {
  if (degree.fixed) return {calibrate(std::move(points), *degree.fixed), std::nullopt};
  DegreeChoice choice = choose_degree(points, tolerance.value_or(0));
  if (!choice.chosen) {
    show_trials(choice_text(choice, unit));
    throw Failure(no_degree_message(choice, unit));
  }
  Calibration chosen = *choice.chosen;
  return {std::move(chosen), std::move(choice)};
}

}  // namespace fieldlink::cli
