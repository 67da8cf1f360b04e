#include "program.h"

#include <fmt/core.h>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace fieldlink::tools {

namespace {

// Written by the handler only; read by any thread.
std::atomic<int> g_signal = 0;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may set it");

extern "C" void on_stop_signal(int number) {
  int none = 0;
  g_signal.compare_exchange_strong(none, number);
}

// The command whose help lists what went wrong: the program, and the
// subcommand that the command line had reached ("fieldlink calibrate").
std::string help_of(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
    at = at->get_subcommands().front();
    name += " " + at->get_name();
  }
  return name;
}

}  // namespace

StopSignals::StopSignals() {
  g_signal = 0;
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
}

StopSignals::~StopSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

bool StopSignals::requested() { return g_signal != 0; }

int StopSignals::signal() { return g_signal; }

int StopSignals::exit_status(int status) { return g_signal != 0 ? 128 + g_signal : status; }

void set_up(CLI::App& app, std::string version) {
  if (!version.empty()) app.set_version_flag("--version", app.get_name() + " " + version);
  // CLI11 hands these defaults to options added afterwards, so set_up() has to run before a tool
  // adds its own.
  app.option_defaults()->always_capture_default();
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv,
                         const std::function<std::string(const CLI::App&)>& explain) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fflush(stdout);
    const std::string own = explain ? explain(app) : std::string();
    return report(app.get_name(),
                  fmt::format("{} (see {} --help)", own.empty() ? e.what() : own, help_of(app)),
                  kExitUsage);
  }
  return std::nullopt;
}

int report(std::string_view program, std::string_view message, int status) {
  fmt::print(stderr, "{}: {}\n", program, message);
  std::fflush(stderr);
  return status;
}

}  // namespace fieldlink::tools
