// The picture of a calibration, which goes into its record: the points and
// the fitted curve above, the residuals below, with the fitted equation and
// the largest and RMS residual written on it.
#pragma once

#include <string>

#include "calibration.h"

namespace fieldlink::cli {

struct PlotText {
  std::string title;
  std::string unit;  // the reference's unit (the CSV header's second name); may be empty
};

// The whole SVG document.
std::string plot_svg(const Calibration& calibration, const PlotText& text);

// Writes plot_svg() to `path`; throws Failure when the file cannot be written.
void write_plot(const Calibration& calibration, const PlotText& text, const std::string& path);

// Text for SVG or HTML: <, >, & and " as character entities.
std::string xml_escape(const std::string& text);

// "reference = -24.19 + 0.02486·raw - 4.689e-08·raw²" (six digits).
std::string equation(const Calibration& calibration, const std::string& unit);

}  // namespace fieldlink::cli
