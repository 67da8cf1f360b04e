#include "live_options.h"

#include <cmath>

#include "calibration.h"
#include "calibration_plan.h"
#include "line_input.h"
#include "numbers.h"
#include "output.h"

namespace fieldlink::cli {

void add_live_options(CLI::App& command, LiveOptions& o) {
  command.add_option("--points", o.points_text, "the reference values, in order: R1,R2,...");
  command.add_option("--unit", o.unit, "the references' unit")->capture_default_str();
  command.add_flag("--no-prompt", o.no_prompt,
                   "take each go-ahead from the next line of standard input (for scripts)");
  add_settling_options(command, o.settling);
  command.add_option("--interval", o.settling.interval_ms, "milliseconds between readings")
      ->check(tools::whole_number(0, 60000))
      ->capture_default_str();
}

void add_settling_options(CLI::App& command, Settling& settling) {
  command
      .add_option("--stable-readings", settling.readings,
                  "consecutive readings that make a stable one")
      ->check(tools::whole_number(1, 1000))
      ->capture_default_str();
  command
      .add_option("--stable-within", settling.within,
                  "raw counts that those readings may spread over")
      ->check(tools::whole_number(0, 65535))
      ->capture_default_str();
  command
      .add_option("--settle-timeout", settling.timeout_s,
                  "seconds to wait for a stable reading at each point")
      ->check(tools::decimal_number(0.01, 3600))
      ->capture_default_str();
}

void check_live_options(LiveOptions& o) {
  if (o.points_text.empty()) throw UsageError("give the reference values: --points R1,R2,...");
  if (auto problem = tools::parse_number_list(o.points_text, kMaxPoints, o.references);
      !problem.empty())
    throw UsageError("--points: " + problem);
  for (double r : o.references)
    if (!std::isfinite(r)) throw UsageError("--points: a reference value must be finite");
  if (const std::string problem = unit_problem(o.unit); !problem.empty())
    throw UsageError("--unit: " + problem);
  if (!o.no_prompt && !tools::LineInput::terminal()) {
    throw UsageError(
        "standard input is not a terminal: give --no-prompt to take each go-ahead from its next "
        "line");
  }
}

}  // namespace fieldlink::cli
