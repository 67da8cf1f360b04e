// What every program of the tools shares: the requests to stop (Ctrl-C,
// SIGTERM), the exit statuses, and the CLI11 set-up with its errors.
//
//   int main(int argc, char** argv) {
//     CLI::App app("...", "fieldlink-sim");
//     fieldlink::tools::set_up(app);
//     ... options ...
//     if (auto status = fieldlink::tools::parse(app, argc, argv)) return *status;
//     fieldlink::tools::StopSignals stop;
//     while (!stop.requested()) ...
//     return stop.exit_status(0);
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "CLI/CLI.hpp"

namespace fieldlink::tools {

// Exit statuses of every tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the device or the work failed
inline constexpr int kExitUsage = 2;   // the command line or an input was wrong

// Catches SIGINT and SIGTERM for as long as it lives (one at a time per
// process); the program polls requested() and ends in its own time.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static bool requested();  // a stop signal has arrived
  static int signal();      // the first signal that arrived, 0 for none

  // `status`, or 128 + the signal's number once a signal has arrived (130
  // for Ctrl-C), the shells' convention.
  static int exit_status(int status);
};

// The program's name in its messages ("fieldlink-sim: ...").
void set_up(CLI::App& app, std::string version = {});

// Parses the command line. Nothing when the program goes on; the exit status
// after --help or --version (0) or an error (printed with a pointer to the
// --help of the command it is in, "see fieldlink calibrate --help", 2). `explain`, when given, may
// put an error in the program's own words ("unknown command 'x' (commands: ...)"); an empty answer
// keeps CLI11's.
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv,
                         const std::function<std::string(const CLI::App&)>& explain = {});

// Prints "NAME: message" on standard error and gives `status` back, for
// `return report(app, "...", kExitUsage);`.
int report(std::string_view program, std::string_view message, int status);

}  // namespace fieldlink::tools
