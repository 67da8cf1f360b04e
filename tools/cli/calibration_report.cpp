#include "calibration_report.h"

namespace fieldlink::cli {

std::string coeffs_text(const Calibration& cal) {
  std::string joined;
  for (std::size_t i = 0; i < cal.coefficients.size(); ++i)
    joined += format(i ? ",%.17g" : "%.17g", cal.coefficients[i]);
  return joined;
}

std::string report_text(const Calibration& cal, const std::string& unit) {
  std::string text = "coefficients, constant first:\n";
  for (std::size_t i = 0; i < cal.coefficients.size(); ++i)
    text += format("  c%zu = %.17g\n", i, cal.coefficients[i]);
  text += "  (as --coeffs: " + coeffs_text(cal) + ")\n";
  text += format("%8s %16s %16s %14s\n", "raw", "reference", "fitted", "residual");
  for (const auto& p : cal.points)
    text += format("%8u %16.6f %16.6f %14.6f\n", p.raw, p.reference, p.fitted, p.residual);
  const auto& w = cal.points[cal.worst];
  const std::string u = unit.empty() ? "" : " " + unit;
  text += format("largest error: %.6g%s at raw %u (reference %.6g, fitted %.6g)\n", w.residual,
                 u.c_str(), w.raw, w.reference, w.fitted);
  text += format("RMS error: %.6g%s", rms_error(cal), u.c_str());
  return text;
}

Members report_members(const Calibration& cal) {
  std::vector<Json> coeffs;
  for (const double c : cal.coefficients) coeffs.push_back(Json::number(c));
  std::vector<Json> table;
  for (const auto& p : cal.points) {
    table.push_back(Json::object({{"raw", Json::integer(p.raw)},
                                  {"reference", Json::number(p.reference)},
                                  {"fitted", Json::number(p.fitted)},
                                  {"residual", Json::number(p.residual)}}));
  }
  const auto& w = cal.points[cal.worst];
  return {{"degree", Json::integer(cal.degree)},
          {"coefficients", Json::array(coeffs)},
          {"coeffs", Json::string(coeffs_text(cal))},
          {"points", Json::array(table)},
          {"largest_error",
           Json::object({{"raw", Json::integer(w.raw)}, {"residual", Json::number(w.residual)}})},
          {"rms_error", Json::number(rms_error(cal))}};
}

}  // namespace fieldlink::cli
