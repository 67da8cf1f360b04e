#include "degree_choice.h"

#include <fmt/format.h>

namespace fieldlink::cli {

DegreeChoice choose_degree(const std::vector<Point>& points, double tolerance) {
  DegreeChoice choice;
  choice.tolerance = tolerance;
  for (int degree = 1; degree <= kHighestDegree; ++degree) {
    DegreeTrial trial;
    trial.degree = degree;
    try {
      Calibration fit = calibrate(points, degree);
      trial.largest = largest_error(fit);
      trial.rms = rms_error(fit);
      trial.within = trial.largest <= tolerance;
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
    } else {
      text += fmt::format("  degree {}: largest error {:.4g}{}, RMS {:.4g}{}: {} the tolerance\n",
                          t.degree, t.largest, u, t.rms, u, t.within ? "within" : "beyond");
    }
  }
  if (choice.chosen) {
    text += fmt::format("degree {} chosen: the lowest whose largest error is within {:g}{}",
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
                             {"rms_error", Json(t.rms)},
                             {"within", Json(t.within)}}));
    }
  }
  return Json({{"tolerance", Json(choice.tolerance)},
               {"trials", Json(trials)},
               {"chosen", choice.chosen ? Json(choice.chosen->degree) : Json()}});
}

std::string no_degree_message(const DegreeChoice& choice, const std::string& unit) {
  const DegreeTrial* best = nullptr;
  for (const auto& t : choice.trials) {
    if (t.refused.empty() && (!best || t.largest < best->largest)) best = &t;
  }
  const std::string u = unit_suffix(unit);
  if (!best) return "no fit of degree 1 to 4 is possible with these points";
  return fmt::format(
      "no degree from 1 to {} keeps the largest error within {:g}{} (the best, degree {}, has "
      "{:.4g}{})",
      kHighestDegree, choice.tolerance, u, best->degree, best->largest, u);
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
