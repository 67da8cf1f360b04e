// fieldlink-sim: a field device to point a host at. It plays a PLC device
// over Modbus TCP and, on POSIX systems, a Wr device over Modbus RTU on a
// pseudo-terminal or a serial port, both with the grain analyser's register
// model (docs/simulator.md), and misbehaves on request so that a host's
// error handling can be watched.
//
// Standard output: one line per device that is served, then "ready"; with
// --log one line per request and per reply; one line per control line read
// on standard input (the load on the pan); "stopped" at the end. The
// program runs until SIGINT or SIGTERM (or --exit-after).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "control_input.h"
#include "endpoint.h"
#include "fieldlink/testdevice.h"
#include "fieldlink_version.h"
#include "grain_model.h"
#include "numbers.h"

namespace td = fieldlink::testdevice;
namespace sim = fieldlink::sim;
namespace tools = fieldlink::tools;

namespace {

volatile std::sig_atomic_t g_stop = 0;  // set by the signal handler only

extern "C" void on_signal(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;

struct FaultSettings {
  td::Fault fault = td::Fault::none;
  unsigned every = 0;        // every Nth request (0: not by count)
  double probability = 0.0;  // or with this probability
  uint32_t seed = 1;
  unsigned latency_ms = 0;
  unsigned exception_code = 4;
};

// Decides, request by request, whether the device misbehaves. One per
// device, so that "every N" counts that device's requests.
class FaultPlan {
 public:
  explicit FaultPlan(const FaultSettings& s) : settings_(s), random_(s.seed) {}

  td::Action decide() {
    td::Action action;
    action.delay = std::chrono::milliseconds(settings_.latency_ms);
    action.exception_code = static_cast<uint8_t>(settings_.exception_code);
    ++count_;
    bool faulty = false;
    if (settings_.fault != td::Fault::none) {
      if (settings_.every > 0) {
        faulty = count_ % settings_.every == 0;
      } else if (settings_.probability > 0.0) {
        faulty = std::uniform_real_distribution<double>(0.0, 1.0)(random_) < settings_.probability;
      } else {
        faulty = true;
      }
    }
    if (faulty) action.fault = settings_.fault;
    return action;
  }

 private:
  FaultSettings settings_;
  std::mt19937 random_;
  unsigned long count_ = 0;
};

// The --log lines of both devices, one at a time.
class Log {
 public:
  explicit Log(Clock::time_point start) : start_(start) {}

  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fputs((text + "\n").c_str(), stdout);  // one call: a notice may come from another thread
    std::fflush(stdout);
  }

  void exchange(const std::string& link, const td::Request& r, const td::Reply& reply) {
    char head[160];
    std::snprintf(head, sizeof head, "%s unit %u fc %u addr %u count %u", link.c_str(), r.unit,
                  r.function, r.address, r.quantity);
    line(stamp(r.at) + " " + head + " <- " + hex(r.adu));
    std::string what;
    if (!reply.adu.empty()) {
      what = "-> " + hex(reply.adu);
      if (reply.fault != td::Fault::none)
        what += std::string(" (") + td::to_string(reply.fault) + ")";
    } else {
      what = std::string("-> none (") + td::to_string(reply.fault) + ")";
    }
    if (reply.closes) what += ", connection closed";
    const Clock::time_point when = reply.adu.empty() && !reply.closes ? r.at : reply.due;
    line(stamp(when) + " " + head + " " + what);
  }

 private:
  std::string stamp(Clock::time_point at) const {
    const double seconds = std::chrono::duration<double>(at - start_).count();
    char text[32];
    std::snprintf(text, sizeof text, "%10.3f", seconds < 0 ? 0.0 : seconds);
    return text;
  }

  static std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", bytes[i]);
      out += two;
    }
    return out;
  }

  std::mutex mutex_;
  Clock::time_point start_;
};

void say(const std::string& text) {
  std::printf("fieldlink-sim: %s\n", text.c_str());
  std::fflush(stdout);
}

int fail(const std::string& text, int status) {
  std::fprintf(stderr, "fieldlink-sim: %s\n", text.c_str());
  return status;
}

// Why a device could not be set up, as the operating system put it: the
// last part of the device's message ("... bind: Address already in use").
std::string reason(const std::exception& e) {
  const std::string text = e.what();
  const auto colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// Gives a device its model, its faults and, with --log, its log lines.
void equip(td::Device& device, const sim::ModelSettings& model, const FaultSettings& faults,
           const std::shared_ptr<Log>& log, const std::string& link) {
  // Nobody reads the device's own record of requests here; kept, it would
  // grow for as long as the simulator runs.
  device.set_request_limit(0);
  device.set_model(std::make_shared<sim::GrainModel>(model));
  auto plan = std::make_shared<FaultPlan>(faults);
  device.set_policy([plan](const td::Request&) { return plan->decide(); });
  if (log) {
    device.set_monitor([log, link](const td::Request& r, const td::Reply& reply) {
      const std::string name = r.connection > 0 ? link + "#" + std::to_string(r.connection) : link;
      log->exchange(name, r, reply);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "fieldlink-sim: a simulated grain analyser, served as a PLC device over Modbus TCP and as a "
      "Wr device over Modbus RTU (unit 1, holding registers 0 to 124).",
      "fieldlink-sim"};  // named so, not after the path it was started by
  app.set_version_flag("--version", "fieldlink-sim " FIELDLINK_VERSION);
  // Paths such as /tmp/points.csv are arguments, not Windows-style options.
  app.allow_windows_style_options(false);
  std::string listen = "127.0.0.1:1502";
  bool no_tcp = false;
  bool rtu_pty = false;
  std::string rtu_device;
  std::string fault_name = "none";
  FaultSettings faults;
  sim::ModelSettings model;
  unsigned settle_ms = 2000;
  std::string register0 = "by-quantity";
  bool log_requests = false;
  double exit_after = 0;
  // Under the common limit of 1024 descriptors, with room for the
  // simulator's own.
  std::size_t max_connections = 1000;

  app.add_option("--listen", listen, "Modbus TCP address and port (port 0: any free port)")
      ->capture_default_str();
  app.add_flag("--no-tcp", no_tcp, "serve no TCP device");
  auto* pty_flag = app.add_flag("--rtu-pty", rtu_pty,
                                "serve Modbus RTU on a new pseudo-terminal (POSIX); its path is "
                                "printed");
  app.add_option("--rtu", rtu_device, "serve Modbus RTU on DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]")
      ->excludes(pty_flag);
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
  app.add_option("--every", faults.every, "the fault hits every Nth request")
      ->check(tools::whole_number(1, 4294967295));
  app.add_option("--probability", faults.probability, "the fault hits a request with probability P")
      ->check(tools::decimal_number(0, 1));
  app.add_option("--seed", faults.seed, "seed of the fault draws and of the device's noise")
      ->check(tools::whole_number(0, 4294967295))
      ->capture_default_str();
  app.add_option("--latency", faults.latency_ms, "every reply comes MS milliseconds late")
      ->check(tools::whole_number(0, 3600000));
  app.add_option("--exception-code", faults.exception_code, "exception code of --fault exception")
      ->check(tools::whole_number(1, 255))
      ->capture_default_str();
  app.add_option("--settle-ms", settle_ms,
                 "how long a measurement, or the pan after a new load, takes to settle")
      ->check(tools::whole_number(1, 600000))
      ->capture_default_str();
  app.add_option("--noise", model.noise,
                 "the weight word wanders by up to +-COUNTS at every read (0: a pan at rest "
                 "reads steady)")
      ->check(CLI::Range(0u, 10000u))
      ->capture_default_str();
  app.add_option("--pan-gain", model.gain,
                 "the load cell's sensitivity relative to its nominal one (1.01: it reads 1 % "
                 "heavy)")
      ->check(CLI::Range(0.5, 2.0))
      ->capture_default_str();
  app.add_option("--register0", register0,
                 "what a read of register 0 gives: by-quantity (a one-word read: supply voltage, "
                 "longer reads: state code) or after-command (supply voltage until the first "
                 "command word, then the state code)")
      ->check(CLI::IsMember({"by-quantity", "after-command"}))
      ->capture_default_str();
  app.add_option("--max-connections", max_connections,
                 "TCP connections served at once; a connection beyond them is closed at once")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}))
      ->capture_default_str();
  app.add_flag("--log", log_requests, "print one line per request and per reply");
  app.add_option("--exit-after", exit_after, "stop after SECONDS (0: run until a signal)")
      ->check(tools::decimal_number(0, 86400));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(std::string(e.what()) + " (see fieldlink-sim --help)", 2);
  }

  td::parse_fault(fault_name, faults.fault);
  if ((faults.every > 0 || faults.probability > 0.0) && faults.fault == td::Fault::none)
    return fail("--every and --probability need a --fault", 2);
  if (faults.every > 0 && faults.probability > 0.0)
    return fail("--every and --probability exclude each other", 2);
  model.seed = faults.seed;
  model.settle = std::chrono::milliseconds(settle_ms);
  model.pan = std::make_shared<sim::Pan>(model.settle);
  model.register0 =
      register0 == "after-command" ? sim::Register0::after_command : sim::Register0::by_quantity;

  tools::TcpEndpoint tcp;
  if (!no_tcp) {
    if (auto problem = tools::parse_tcp(listen, 1502, tcp); !problem.empty())
      return fail("--listen: " + problem, 2);
  }
  tools::SerialEndpoint serial;
  if (!rtu_device.empty()) {
    if (auto problem = tools::parse_serial(rtu_device, serial); !problem.empty())
      return fail("--rtu: " + problem, 2);
  }
  const bool rtu = rtu_pty || !rtu_device.empty();
  if (no_tcp && !rtu) return fail("nothing to serve: --no-tcp without --rtu-pty or --rtu", 2);
  if (rtu && !td::Device::rtu_supported())
    return fail("Modbus RTU is served on POSIX systems only; use the TCP device here", 2);

  const auto start = Clock::now();
  auto log = log_requests ? std::make_shared<Log>(start) : nullptr;
  std::unique_ptr<td::Device> plc;
  std::unique_ptr<td::Device> wr;
  // Each step says which device it sets up, should it fail.
  std::string step;
  try {
    if (!no_tcp) {
      step = "cannot serve Modbus TCP on " + tools::to_string(tcp);
      plc = td::Device::tcp(tcp.address, tcp.port);
      plc->set_max_connections(max_connections);
      plc->set_notice_sink([](const std::string& text) { say("TCP: " + text); });
      equip(*plc, model, faults, log, "tcp");
      say("PLC device on Modbus TCP " + tcp.address + ":" + std::to_string(plc->port()) +
          ", unit 1");
    }
    if (rtu_pty) {
      step = "cannot open a pseudo-terminal for Modbus RTU";
      wr = td::Device::rtu_pty();
    } else if (rtu) {
      step = "cannot serve Modbus RTU on " + serial.device;
      wr = td::Device::rtu_serial(td::SerialSettings{serial.device, serial.baud, serial.parity,
                                                     serial.data_bits, serial.stop_bits});
    }
    if (wr) {
      equip(*wr, model, faults, log, "rtu");
      say("Wr device on Modbus RTU " + wr->pty_path() + ", unit 1");
    }
  } catch (const std::exception& e) {
    return fail(step + ": " + reason(e), 1);
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (faults.fault != td::Fault::none) {
    std::string how = faults.every > 0 ? "every " + std::to_string(faults.every) + " requests"
                      : faults.probability > 0.0
                          ? "with probability " + std::to_string(faults.probability)
                          : "on every request";
    say(std::string("fault ") + td::to_string(faults.fault) + " " + how);
  }
  const sim::ControlInput control(model.pan, say);
  say("ready");

  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(exit_after));
  while (g_stop == 0 && (exit_after <= 0 || Clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (plc) plc->stop();
  if (wr) wr->stop();
  say("stopped");
  return 0;
}
