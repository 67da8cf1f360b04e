// A calibration as the tool reports it: for people (the coefficients, the
// residual table, the largest and RMS error) and as JSON members.
#pragma once

#include <string>

#include "calibration.h"
#include "output.h"

namespace fieldlink::cli {

// The coefficients as --coeffs takes them: "C0,C1,...", round-trip precision.
std::string coeffs_text(const Calibration& calibration);

// The coefficients, the residual table and the largest and RMS error.
std::string report_text(const Calibration& calibration, const std::string& unit);

// The members degree, coefficients, coeffs, points, largest_error and
// rms_error.
Json report_json(const Calibration& calibration);

}  // namespace fieldlink::cli
