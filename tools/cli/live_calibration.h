// The commands of a technician's session at the device: `calibrate --live`
// (take the points from the device, fit, keep the record) and `verify`
// (check a calibration against references on the pan).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibration_plan.h"
#include "degree_choice.h"
#include "live_options.h"
#include "output.h"
#include "session.h"

namespace fieldlink::cli {

// --degree: a number from 0 to 4, or auto (with a tolerance).
// Parses "auto" or 0..4; throws UsageError.
DegreeOption parse_degree(const std::string& text);

struct LiveCalibration {
  LiveOptions live;
  DegreeOption degree;
  std::optional<double> tolerance;
  std::string record;  // folder; empty: named by the date and the device
};

// A plan's problem as the command line names it: "--points: a fit of ...".
std::string plan_option(const PlanProblem& problem);

// Checks the command line before any device is touched; throws UsageError.
void check_live_calibration(LiveCalibration& settings);

void run_live_calibration(const Session& session, const Output& out,
                          const LiveCalibration& settings, const std::function<bool()>& stopped);

struct Verification {
  LiveOptions live;
  std::string coeffs_text;
  std::vector<double> coeffs;
  double tolerance = 0;
};

void check_verification(Verification& settings);

// Fails (exit 1) unless every reference reads within the tolerance.
void run_verification(const Session& session, const Output& out, const Verification& settings,
                      const std::function<bool()>& stopped);

}  // namespace fieldlink::cli
