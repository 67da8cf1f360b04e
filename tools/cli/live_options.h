// The command-line options of a session at the device, shared by
// `calibrate --live` and `verify`.
#pragma once

#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "stable_reading.h"

namespace fieldlink::cli {

struct LiveOptions {
  std::string points_text;         // --points, as given
  std::vector<double> references;  // parsed from it
  std::string unit = "g";
  bool no_prompt = false;
  Settling settling;
};

// What is wrong with `unit` as the references' unit, empty when nothing: it
// goes into every line and file of a calibration's record, so it holds no
// control character (a line break would put a line of its own into
// points.csv) and no blank at either end (which reading points.csv back
// would drop).
std::string unit_problem(const std::string& unit);

// Registers --points, --unit, --no-prompt, --interval and the settling options.
void add_live_options(CLI::App& command, LiveOptions& options);

// Registers --stable-readings, --stable-within and --settle-timeout.
void add_settling_options(CLI::App& command, Settling& settling);

// Parses --points and checks the options against each other and against
// standard input; throws UsageError.
void check_live_options(LiveOptions& options);

}  // namespace fieldlink::cli
