#include "session_outcome.h"

#include <cmath>

#include "calibration.h"
#include "calibration_report.h"
#include "record.h"

namespace fieldlink::cli {

std::string without_article(const std::string& name) {
  return name.rfind("the ", 0) == 0 ? name.substr(4) : name;
}

RecordedCalibration record_calibration(const std::vector<Capture>& captures,
                                       const DegreeOption& degree, std::optional<double> tolerance,
                                       const std::string& unit, const std::string& device,
                                       const std::string& date, const std::string& folder,
                                       const std::function<void(const std::string&)>& show_trials) {
  std::vector<Point> points;
  for (const auto& c : captures) points.push_back(Point{c.reading.raw, c.reference, 0, 0});
  RecordedCalibration out;
  try {
    out.fit = fit_by_degree(std::move(points), degree, tolerance, unit, show_trials);
  } catch (const Failure& e) {
    throw Failure(e.what() + std::string("; no record written"));
  }
  const Calibration& cal = out.fit.calibration;
  const std::optional<DegreeChoice>& choice = out.fit.choice;
  out.choice_lines = choice ? choice_text(*choice, unit) : "";
  const RecordStamp stamp{date, device, unit, tolerance, out.choice_lines};
  out.members = Json{{"date", Json(stamp.date)},
                     {"device", Json(device)},
                     {"unit", Json(unit)},
                     {"tolerance", tolerance ? Json(*tolerance) : Json()}};
  if (choice) out.members["degree_choice"] = choice_json(*choice);
  out.members.update(report_json(cal));
  write_record(folder, cal, stamp, out.members.dump());
  return out;
}

CheckedCalibration check_calibration(const std::vector<double>& coeffs,
                                     const std::vector<Capture>& captures, double tolerance,
                                     std::size_t references) {
  CheckedCalibration out;
  double worst_error = -1;
  for (const auto& c : captures) {
    CheckedPoint p{c.reference, c.reading.raw, evaluate(coeffs, c.reading.raw), 0, false};
    p.error = p.value - p.reference;
    p.pass = std::fabs(p.error) <= tolerance;
    out.passed += p.pass ? 1 : 0;
    if (!(std::fabs(p.error) <= worst_error)) {
      worst_error = std::fabs(p.error);
      out.worst = out.points.size();
    }
    out.points.push_back(p);
  }
  if (!(worst_error > tolerance)) out.worst.reset();
  out.skipped = references - captures.size();
  out.pass = out.skipped == 0 && out.passed == captures.size();
  return out;
}

Json verification_json(const CheckedCalibration& checked, double tolerance) {
  Json rows = Json::array();
  for (const auto& p : checked.points) {
    rows.push_back(Json{{"reference", p.reference},
                        {"raw", p.raw},
                        {"value", p.value},
                        {"error", p.error},
                        {"pass", p.pass}});
  }
  return Json{{"tolerance", tolerance},
              {"points", rows},
              {"passed", checked.passed},
              {"skipped", checked.skipped},
              {"pass", checked.pass}};
}

}  // namespace fieldlink::cli
