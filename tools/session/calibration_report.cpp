#include "calibration_report.h"

#include <fmt/format.h>

namespace fieldlink::cli {

std::string coeffs_text(const Calibration& cal) {
  std::string joined;
  for (std::size_t i = 0; i < cal.coefficients.size(); ++i)
    joined += fmt::format("{}{:.17g}", i ? "," : "", cal.coefficients[i]);
  return joined;
}

std::string report_text(const Calibration& cal, const std::string& unit) {
  std::string text = "coefficients, constant first:\n";
  for (std::size_t i = 0; i < cal.coefficients.size(); ++i)
    text += fmt::format("  c{} = {:.17g}\n", i, cal.coefficients[i]);
  text += "  (as --coeffs: " + coeffs_text(cal) + ")\n";
  text += fmt::format("{:>8} {:>16} {:>16} {:>14}\n", "raw", "reference", "fitted", "residual");
  for (const auto& p : cal.points)
    text +=
        fmt::format("{:8} {:16.6f} {:16.6f} {:14.6f}\n", p.raw, p.reference, p.fitted, p.residual);
  const auto& w = cal.points[cal.worst];
  const std::string u = unit_suffix(unit);
  text += fmt::format("largest error: {:.6g}{} at raw {} (reference {:.6g}, fitted {:.6g})\n",
                      largest_error(cal), u, w.raw, w.reference, w.fitted);
  text += fmt::format("RMS error: {:.6g}{}", rms_error(cal), u);
  return text;
}

Json report_json(const Calibration& cal) {
  std::vector<Json> coeffs;
  for (const double c : cal.coefficients) coeffs.push_back(Json(c));
  std::vector<Json> table;
  for (const auto& p : cal.points) {
    table.push_back(Json({{"raw", Json(p.raw)},
                          {"reference", Json(p.reference)},
                          {"fitted", Json(p.fitted)},
                          {"residual", Json(p.residual)}}));
  }
  const auto& w = cal.points[cal.worst];
  return {{"degree", Json(cal.degree)},
          {"coefficients", Json(coeffs)},
          {"coeffs", Json(coeffs_text(cal))},
          {"points", Json(table)},
          {"largest_error", Json({{"raw", Json(w.raw)}, {"residual", Json(w.residual)}})},
          {"rms_error", Json(rms_error(cal))}};
}

}  // namespace fieldlink::cli
