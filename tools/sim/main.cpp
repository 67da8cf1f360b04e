// fieldlink-sim: field devices to point a host at. It plays PLC devices over
// Modbus TCP and, on POSIX systems, Wr devices over Modbus RTU on
// pseudo-terminals or a serial port, all with the grain analyser's register
// model (docs/simulator.md), and misbehaves on request so that a host's
// error handling can be watched.
//
// Standard output: one line per device that is served (or, with --json, one
// line of JSON listing them), then "ready"; with --log one line per request
// and per reply; one line per control line read on standard input (the load
// on a pan); "stopped" at the end. The program runs until SIGINT or SIGTERM
// (or --exit-after).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "control_input.h"
#include "endpoint.h"
#include "fieldlink/testdevice.h"
#include "fieldlink_version.h"
#include "numbers.h"
#include "plant.h"
#include "program.h"

namespace td = fieldlink::testdevice;
namespace sim = fieldlink::sim;
namespace tools = fieldlink::tools;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "fieldlink-sim";

void say(const std::string& text) {
  std::fputs(fmt::format("fieldlink-sim: {}\n", text).c_str(), stdout);  // one call: one line
  std::fflush(stdout);
}

unsigned default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// The start-up lines: one per device, or one line of JSON.
void announce(const sim::Plant& plant, std::size_t devices, unsigned threads, bool json) {
  if (json) {
    nlohmann::json tcp = nlohmann::json::array(), rtu = nlohmann::json::array();
    for (const auto& e : plant.endpoints()) {
      if (e.kind == sim::Endpoint::Kind::tcp) {
        tcp.push_back(
            {{"device", e.device}, {"address", e.address}, {"port", e.port}, {"unit", 1}});
      } else {
        rtu.push_back({{"device", e.device}, {"path", e.path}, {"unit", 1}});
      }
    }
    const nlohmann::json all = {{"tcp", tcp}, {"rtu", rtu}, {"threads", threads}};
    std::fputs((all.dump() + "\n").c_str(), stdout);
    return;
  }
  for (const auto& e : plant.endpoints()) {
    const std::string number = devices > 1 ? fmt::format(" {}", e.device) : "";
    if (e.kind == sim::Endpoint::Kind::tcp) {
      say(fmt::format("PLC device{} on Modbus TCP {}:{}, unit 1", number, e.address, e.port));
    } else {
      say(fmt::format("Wr device{} on Modbus RTU {}, unit 1", number, e.path));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "fieldlink-sim: simulated grain analysers, served as PLC devices over Modbus TCP and as "
      "Wr devices over Modbus RTU (unit 1, holding registers 0 to 124).",
      kProgram};  // named so, not after the path it was started by
  tools::set_up(app, FIELDLINK_VERSION);
  // Paths such as /tmp/points.csv are arguments, not Windows-style options.
  app.allow_windows_style_options(false);
  std::string listen = "127.0.0.1:1502";
  bool no_tcp = false;
  std::size_t devices = 1;
  std::size_t pty_devices = 0;
  unsigned threads = default_threads();
  std::string rtu_device;
  std::string fault_name = "none";
  std::vector<std::size_t> fault_devices;
  sim::FaultSettings faults;
  sim::ModelSettings model;
  unsigned settle_ms = 2000;
  std::string register0 = "by-quantity";
  bool log_requests = false;
  bool json = false;
  double exit_after = 0;
  // Under the common limit of 1024 descriptors, with room for the
  // simulator's own.
  std::size_t max_connections = 1000;

  app.add_option("--listen", listen,
                 "Modbus TCP address and port of the first device (port 0: any free port)");
  app.add_flag("--no-tcp", no_tcp, "serve no TCP device");
  app.add_option("--devices", devices,
                 "PLC devices served over Modbus TCP, on consecutive ports from the one of "
                 "--listen (port 0: each on a free port)")
      ->check(tools::whole_number(1, 10000));
  app.add_option("--threads", threads, "threads that serve the TCP devices (default: one per core)")
      ->check(tools::whole_number(1, 1024))
      ->default_str("");  // not this machine's count: the help makes the man page
  auto* pty_option =
      app.add_option("--rtu-pty", pty_devices,
                     "serve N Wr devices over Modbus RTU, each on a new pseudo-terminal (POSIX; "
                     "N is 1 unless given); their paths are printed")
          ->expected(0, 1)
          ->default_str("1")
          ->check(tools::whole_number(1, 1000));
  app.add_option("--rtu", rtu_device, "serve Modbus RTU on DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]")
      ->excludes(pty_option);
  const std::vector<std::string>& faults_known = td::fault_names();
  app.add_option("--fault", fault_name,
                 fmt::format("misbehave: {}",
                             fmt::join(faults_known.begin() + 1, faults_known.end(), ", ")))
      ->check(CLI::Validator(
          [&faults_known](std::string& name) -> std::string {
            if (std::find(faults_known.begin(), faults_known.end(), name) != faults_known.end())
              return {};
            return "'" + name + "' is no fault the simulator knows";
          },
          "FAULT"));
  app.add_option("--fault-devices", fault_devices,
                 "only these devices misbehave (numbers from 1, separated by commas)")
      ->delimiter(',')
      ->check(tools::whole_number(1, 10000));
  app.add_option("--every", faults.every, "the fault hits every Nth request")
      ->check(tools::whole_number(1, 4294967295));
  app.add_option("--probability", faults.probability, "the fault hits a request with probability P")
      ->check(tools::decimal_number(0, 1));
  app.add_option("--seed", faults.seed, "seed of the fault draws and of the device's noise")
      ->check(tools::whole_number(0, 4294967295));
  app.add_option("--latency", faults.latency_ms, "every reply comes MS milliseconds late")
      ->check(tools::whole_number(0, 3600000));
  app.add_option("--exception-code", faults.exception_code, "exception code of --fault exception")
      ->check(tools::whole_number(1, 255));
  app.add_option("--settle-ms", settle_ms,
                 "how long a measurement, or the pan after a new load, takes to settle")
      ->check(tools::whole_number(1, 600000));
  app.add_option("--noise", model.noise,
                 "the weight word wanders by up to +-COUNTS at every read (0: a pan at rest "
                 "reads steady)")
      ->check(tools::whole_number(0, 10000));
  app.add_option("--pan-gain", model.gain,
                 "the load cell's sensitivity relative to its nominal one (1.01: it reads 1 % "
                 "heavy)")
      ->check(tools::decimal_number(0.5, 2.0));
  app.add_option("--register0", register0,
                 "what a read of register 0 gives: by-quantity (a one-word read: supply voltage, "
                 "longer reads: state code) or after-command (supply voltage until the first "
                 "command word, then the state code)")
      ->check(CLI::IsMember({"by-quantity", "after-command"}));
  app.add_option("--max-connections", max_connections,
                 "TCP connections served at once by each device; a connection beyond them is "
                 "closed at once")
      ->check(tools::whole_number(1, 1000000));
  app.add_flag("--log", log_requests, "print one line per request and per reply");
  app.add_flag("--json", json, "list the devices served in one line of JSON at start-up");
  app.add_option("--exit-after", exit_after, "stop after SECONDS (0: run until a signal)")
      ->check(tools::decimal_number(0, 86400));
  if (const auto status = tools::parse(app, argc, argv)) return *status;
  const auto usage = [](const std::string& text) {
    return tools::report(kProgram, text, tools::kExitUsage);
  };

  td::parse_fault(fault_name, faults.fault);
  if ((faults.every > 0 || faults.probability > 0.0) && faults.fault == td::Fault::none)
    return usage("--every and --probability need a --fault");
  if (faults.every > 0 && faults.probability > 0.0)
    return usage("--every and --probability exclude each other");
  model.seed = faults.seed;
  model.settle = std::chrono::milliseconds(settle_ms);
  model.register0 =
      register0 == "after-command" ? sim::Register0::after_command : sim::Register0::by_quantity;

  sim::PlantSettings plant_settings;
  plant_settings.threads = threads;
  plant_settings.max_connections = max_connections;
  plant_settings.model = model;
  plant_settings.faults = faults;
  plant_settings.tcp_devices = no_tcp ? 0 : devices;
  plant_settings.pty_devices = pty_devices;
  if (!no_tcp) {
    tools::TcpEndpoint tcp;
    if (auto problem = tools::parse_tcp(listen, 1502, tcp); !problem.empty())
      return usage("--listen: " + problem);
    if (tcp.port != 0 && tcp.port + devices - 1 > 65535)
      return usage(
          fmt::format("--devices: {} devices from port {} run past port 65535", devices, tcp.port));
    plant_settings.address = tcp.address;
    plant_settings.first_port = tcp.port;
  } else if (app.count("--devices") > 0) {
    return usage("--devices counts TCP devices: not with --no-tcp");
  }
  if (!rtu_device.empty()) {
    tools::SerialEndpoint serial;
    if (auto problem = tools::parse_serial(rtu_device, serial); !problem.empty())
      return usage("--rtu: " + problem);
    plant_settings.serial = td::SerialSettings{serial.device, serial.baud, serial.parity,
                                               serial.data_bits, serial.stop_bits};
  }
  const bool rtu = pty_devices > 0 || !rtu_device.empty();
  if (no_tcp && !rtu) return usage("nothing to serve: --no-tcp without --rtu-pty or --rtu");
  if (rtu && !td::Device::rtu_supported())
    return usage("Modbus RTU is served on POSIX systems only; use the TCP device here");
  const std::size_t numbered =
      std::max(plant_settings.tcp_devices, plant_settings.serial ? std::size_t{1} : pty_devices);
  for (const std::size_t d : fault_devices) {
    if (d > numbered)
      return usage(fmt::format("--fault-devices: no device {} (devices 1 to {})", d, numbered));
  }
  if (!fault_devices.empty() && faults.fault == td::Fault::none && faults.latency_ms == 0)
    return usage("--fault-devices needs a --fault or a --latency");
  plant_settings.fault_devices = fault_devices;

  const auto start = Clock::now();
  std::unique_ptr<sim::Plant> plant;
  try {
    plant = std::make_unique<sim::Plant>(
        plant_settings, say, log_requests ? std::make_shared<sim::RequestLog>(start) : nullptr);
  } catch (const sim::SetupError& e) {
    return tools::report(kProgram, e.what(), tools::kExitFailed);
  }

  tools::StopSignals stop;
  announce(*plant, numbered, threads, json);
  if (faults.fault != td::Fault::none) {
    const std::string how = faults.every > 0 ? fmt::format("every {} requests", faults.every)
                            : faults.probability > 0.0
                                ? fmt::format("with probability {}", faults.probability)
                                : "on every request";
    const std::string which =
        fault_devices.empty() ? "" : fmt::format(" (devices {})", fmt::join(fault_devices, ", "));
    say(fmt::format("fault {} {}{}", td::to_string(faults.fault), how, which));
  }
  const sim::ControlInput control(plant->pans(), say);
  say("ready");

  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(exit_after));
  while (!stop.requested() && (exit_after <= 0 || Clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  plant->stop();
  say("stopped");
  return tools::kExitOk;  // a stop signal is the usual way to end: a clean stop
}
