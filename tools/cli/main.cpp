// fieldlink: the command line of the fieldlink library, for technicians and
// host developers. A host like any other: it calls the library's exports
// (fieldlink.h) and nothing else of it.
//
//   fieldlink (--tcp ADDR[:PORT] | --rtu DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]) [--json] COMMAND
//   fieldlink calibrate FILE.csv --degree D|auto [--tolerance T] [--plot FILE.svg] [--json]
//   fieldlink DEVICE calibrate --live --points R1,R2,... --degree D|auto [--record FOLDER]
//   fieldlink DEVICE verify --coeffs C0,... --points R1,R2,... --tolerance T
//   fieldlink eval RAW... --coeffs C0[,C1[,C2[,C3[,C4]]]] [--json]
//
// Exit status: 0 on success, 1 when the device operation (or the
// calibration) failed, 2 on a usage error, 128 + the signal's number when
// one interrupts the work (130 for Ctrl-C; `watch`, which runs until then,
// ends with 0); every failure prints one line on standard error.
//
// Each command lives in its own file under commands/.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "CLI/CLI.hpp"
#include "command_line.h"
#include "commands/commands.h"
#include "output.h"
#include "program.h"

namespace cli = fieldlink::cli;
namespace tools = fieldlink::tools;

namespace {

// When no command was recognised: what stands where the command belongs
// ("unknown command 'frobnicate' (commands: vcc, weight, ...)"); empty when
// nothing does.
std::string unknown_command(const CLI::App& app) {
  const auto rest = app.remaining();
  if (!app.get_subcommands().empty() || rest.empty()) return {};
  std::string names;
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  for (const auto& arg : rest) {
    if (!arg.empty() && arg[0] != '-')
      return "unknown command '" + arg + "' (commands: " + names + ")";
  }
  return "unknown option '" + rest.front() + "' (commands: " + names + ")";
}

// A command that waits for what does not come (a device's reply, a command
// with a long timeout, a pipe) is not left to hold a stop signal up: those
// that watch for one (serve, watch, live sessions) end in their own time,
// within this; the rest are ended at once when it has passed.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Runs the command on a thread of its own, rethrowing what it throws.
void run_until_stopped(cli::CommandLine& line) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&line, done = std::move(done)]() mutable {
    try {
      line.run();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         !tools::StopSignals::requested()) {
  }
  if (finished.wait_for(kStopGrace) != std::future_status::ready) {
    // The command is still inside a wait: end here, as it would have.
    line.abandon();
    tools::report("fieldlink", "stopped", 0);
    std::_Exit(tools::StopSignals::exit_status(tools::kExitFailed));
  }
  worker.join();
  finished.get();
}

int fail(const std::string& message, int status) {
  std::fflush(stdout);
  return tools::report("fieldlink", message, status);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "fieldlink: reads and drives a field device over Modbus through the fieldlink library, and "
      "computes calibrations.\nExit status: 0 success, 1 the device operation or calibration "
      "failed, 2 usage error, 130 stopped by Ctrl-C, 143 by SIGTERM.",
      "fieldlink"};  // named so, not after the path it was started by
  app.set_version_flag("--version", "fieldlink " FIELDLINK_VERSION);
  app.require_subcommand(1);
  // Paths such as /tmp/points.csv are arguments, not Windows-style options.
  app.allow_windows_style_options(false);
  app.fallthrough();

  cli::CommandLine line(app);
  for (const auto add :
       {cli::add_vcc, cli::add_weight, cli::add_state, cli::add_data, cli::add_respond,
        cli::add_upload, cli::add_params, cli::add_command, cli::add_watch, cli::add_calibrate,
        cli::add_verify, cli::add_eval, cli::add_serve})
    add(line);

  if (const auto status = tools::parse(app, argc, argv, unknown_command)) return *status;

  const tools::StopSignals stop;
  try {
    line.prepare();
    run_until_stopped(line);
  } catch (const cli::UsageError& e) {
    return fail(e.what(), tools::kExitUsage);
  } catch (const std::exception& e) {
    // Stopped by Ctrl-C (or SIGTERM): 128 + the signal's number.
    return fail(e.what(), stop.exit_status(tools::kExitFailed));
  }
  return tools::kExitOk;
}
