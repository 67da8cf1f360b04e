// What a session at the pan comes to, whichever face drove it: a
// calibration fitted to the points taken and kept in its record, or a
// calibration checked against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "degree_choice.h"
#include "live_session.h"
#include "output.h"

namespace fieldlink::cli {

// "PLC device at 127.0.0.1:1502" for "the PLC device at 127.0.0.1:1502".
std::string without_article(const std::string& name);

struct RecordedCalibration {
  DegreeFit fit;
  std::string choice_lines;  // how the degree was chosen, for people; empty for a fixed one
  Json members;              // calibration.json's
};

// Fits the captures by `degree` and writes the record to `folder` (stamped
// with `date` and `device`). Throws Failure when no fit is had (the message
// ends "; no record written"); `show_trials` gets the degrees tried then.
RecordedCalibration record_calibration(const std::vector<Capture>& captures,
                                       const DegreeOption& degree, std::optional<double> tolerance,
                                       const std::string& unit, const std::string& device,
                                       const std::string& date, const std::string& folder,
                                       const std::function<void(const std::string&)>& show_trials);

struct CheckedPoint {
  double reference = 0;
  uint16_t raw = 0;
  double value = 0;  // the calibration's reading of `raw`
  double error = 0;  // value - reference
  bool pass = false;
};

struct CheckedCalibration {
  std::vector<CheckedPoint> points;
  std::size_t passed = 0;
  std::size_t skipped = 0;           // references without a capture
  bool pass = false;                 // every reference captured and within the tolerance
  std::optional<std::size_t> worst;  // the point furthest out, when it is beyond the tolerance
};

CheckedCalibration check_calibration(const std::vector<double>& coeffs,
                                     const std::vector<Capture>& captures, double tolerance,
                                     std::size_t references);

// A verification as every face gives it: {"tolerance", "points": [{"reference",
// "raw", "value", "error", "pass"}], "passed", "skipped", "pass"}.
Json verification_json(const CheckedCalibration& checked, double tolerance);

}  // namespace fieldlink::cli
