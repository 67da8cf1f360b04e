// fieldlink-gateway: polls field devices through the library and publishes
// their readings to an MQTT broker; takes commands from it (docs/gateway.md).
//
//   fieldlink-gateway CONFIG          run until SIGTERM or SIGINT
//   fieldlink-gateway --check CONFIG  check the configuration, connect to nothing
#include <mosquitto.h>

#include <chrono>
#include <exception>
#include <thread>

#include "CLI/CLI.hpp"
#include "config.h"
#include "fieldlink_version.h"
#include "fmt/format.h"
#include "gateway.h"
#include "program.h"
#include "store_lock.h"

namespace gw = fieldlink::gateway;
namespace tools = fieldlink::tools;

namespace {

// libmosquitto's process-wide set-up, for as long as main runs.
struct MosquittoLibrary {
  MosquittoLibrary() { mosquitto_lib_init(); }
  ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
};

int run(int argc, char** argv) {
  CLI::App app(
      "Polls field devices through the fieldlink library and publishes their readings to an "
      "MQTT broker; takes commands for them from it.",
      "fieldlink-gateway");
  app.footer(
      "Exit status: 0 after SIGTERM or SIGINT (or a sound --check), 1 when the gateway cannot "
      "run, 2 for a bad command line or configuration (FILE:LINE: KEY: what is wrong).");
  tools::set_up(app, FIELDLINK_VERSION);
  std::string path;
  bool check = false;
  app.add_option("config", path, "the YAML configuration (the guide: gateway.md)")->required();
  app.add_flag("--check", check, "check the configuration and exit (0 when it is sound)");
  if (auto status = tools::parse(app, argc, argv)) return *status;

  auto loaded = gw::load_config(path);
  if (!loaded.config) return tools::report("fieldlink-gateway", loaded.error, tools::kExitUsage);
  if (check) {
    const auto devices = loaded.config->devices.size();
    fmt::print("{}: {} device{}, site {}: sound\n", path, devices, devices == 1 ? "" : "s",
               loaded.config->site);
    return tools::kExitOk;
  }

  gw::StoreLock store_lock;
  if (loaded.config->store.enabled) {
    const auto error = store_lock.take(loaded.config->store.path, loaded.config->broker.client_id);
    if (!error.empty()) return tools::report("fieldlink-gateway", error, tools::kExitFailed);
  }
  const MosquittoLibrary mosquitto;
  tools::StopSignals stop;
  const double counters_period = loaded.config->counters_period;
  gw::Gateway gateway(std::move(*loaded.config));
  if (const auto error = gateway.start(); !error.empty()) {
    return tools::report("fieldlink-gateway", error, tools::kExitFailed);
  }
  auto next_counters = std::chrono::steady_clock::now();
  while (!stop.requested()) {
    if (std::chrono::steady_clock::now() >= next_counters) {
      gateway.publish_counters();
      next_counters += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(counters_period));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool flushed = gateway.stop();
  fmt::print("fieldlink-gateway: stopped{}\n", flushed ? "" : " (some messages did not go out)");
  return tools::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // threads or memory that the system refused
    return tools::report("fieldlink-gateway", e.what(), tools::kExitFailed);
  }
}
