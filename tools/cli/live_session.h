// A technician's session at the device: reference weights are placed on the
// pan one after another, and for each the tool waits for the reading to
// settle and takes it. Shared by `calibrate --live` and `verify`.
//
// At each point the tool asks for the reference (at a terminal: "Place
// 500 g on the pan, then press Enter"; with --no-prompt it prints the point
// and takes the next line of standard input as the go-ahead). The line
// answered decides:
//   (empty)   take the reading
//   s         skip this point
//   r         repeat the point before (its reading is taken again)
// After the last point one more line ends the session (an empty one), or
// repeats the last point (r). Ctrl-C, or the end of standard input, ends
// the session with nothing taken.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "line_input.h"
#include "session.h"
#include "stable_reading.h"

namespace fieldlink::cli {

struct LiveOptions {
  std::string points_text;         // --points, as given
  std::vector<double> references;  // parsed from it
  std::string unit = "g";
  bool no_prompt = false;
  Settling settling;
};

// Registers --points, --unit, --no-prompt and the settling options.
void add_live_options(CLI::App& command, LiveOptions& options);

// Parses --points and checks the options against each other and against
// standard input; throws UsageError.
void check_live_options(LiveOptions& options);

// Where the session's progress goes: standard output, or standard error
// when standard output carries JSON.
class Progress {
 public:
  explicit Progress(bool json);
  void line(const std::string& text) const;     // a line of its own
  void prompt(const std::string& text) const;   // at a terminal: no line end, the answer follows
  void passing(const std::string& text) const;  // at a terminal: overwritten by the next one
  void end_passing() const;

 private:
  std::FILE* stream_;
  bool terminal_;
  mutable bool passing_ = false;
};

struct Capture {
  double reference = 0;
  StableReading reading;
};

// Walks through the references; returns the readings taken, in the order
// of the references, without the skipped ones. Throws Failure when the
// session is interrupted or cannot go on.
std::vector<Capture> capture(const Session& session, const LiveOptions& options,
                             tools::LineInput& input, const Progress& progress,
                             const std::function<bool()>& stopped);

}  // namespace fieldlink::cli
