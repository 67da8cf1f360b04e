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

// Registers --points, --unit, --no-prompt, --interval and the settling options.
void add_live_options(CLI::App& command, LiveOptions& options);

// Registers --stable-readings, --stable-within and --settle-timeout.
void add_settling_options(CLI::App& command, Settling& settling);

// Parses --points and checks the options against each other and against
// standard input; throws UsageError.
void check_live_options(LiveOptions& options);

}  // namespace fieldlink::cli
