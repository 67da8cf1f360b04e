// fieldlink-testdevice: a Modbus test device in a process of its own, for
// tests that cannot host one in-process (a client running under Wine, a
// script).
//
//   fieldlink-testdevice [--address A] [--port N] [--reg ADDR=VALUE]... [--rtu]
//                        [--no-stdin] [--log]
//
// Prints "port N" (TCP) or "pty PATH" (--rtu) as its first line on standard
// output, then serves until SIGINT or SIGTERM, until standard input closes
// (unless --no-stdin) or until the command "quit". Standard input takes one
// command a line, each answered with one line:
//
//   set ADDR VALUE          -> ok              set a holding register
//   get ADDR                -> value V
//   fault NAME [MS [CODE]]  -> ok              every later request: fault NAME
//                                              (none, delay, silence, exception,
//                                              drop, reset, garbage, wrong_tid,
//                                              partial, bad_echo, bad_count),
//                                              after MS ms, exception CODE
//   once NAME [MS [CODE]]   -> ok              the same for the next request only
//   away | back             -> ok              stop / resume listening
//   requests                -> requests N      requests received since "clear"
//   clear                   -> ok
//   quit                    -> ok
//
// --log writes one line per request to standard error.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "fieldlink/testdevice.h"
#include "program.h"

namespace td = fieldlink::testdevice;
namespace tools = fieldlink::tools;

namespace {

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::vector<std::pair<uint16_t, uint16_t>> registers;
  bool rtu = false;
  bool use_stdin = true;
  bool log = false;
};

bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 0);  // decimal, or 0x... hex
  return *end == '\0' && value <= max;
}

// The command line; nothing when the program goes on, else its exit status
// (0 after --help, 2 after a mistake, said in one line on standard error).
std::optional<int> parse_options(int argc, char** argv, Options& options) {
  CLI::App app{"fieldlink-testdevice: a Modbus test device in a process of its own",
               "fieldlink-testdevice"};
  std::vector<std::string> registers;
  app.add_option("--address", options.address, "TCP address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "TCP port (0: any free port)")->capture_default_str();
  app.add_option("--reg", registers, "set holding register ADDR (0..124) to VALUE at start")
      ->type_name("ADDR=VALUE")
      ->check(CLI::Validator(
          [](std::string& assignment) -> std::string {
            const auto eq = assignment.find('=');
            unsigned long address = 0, value = 0;
            if (eq == std::string::npos ||
                !parse_number(assignment.substr(0, eq), td::kRegisterCount - 1, address) ||
                !parse_number(assignment.substr(eq + 1), 65535, value))
              return "wants ADDR=VALUE with ADDR 0..124 and VALUE 0..65535";
            return {};
          },
          "ADDR=VALUE"));
  app.add_flag("--rtu", options.rtu, "serve Modbus RTU on a new pseudo-terminal instead of TCP");
  bool no_stdin = false;
  app.add_flag("--no-stdin", no_stdin, "read no commands from standard input");
  app.add_flag("--log", options.log, "one line per request on standard error");
  if (const auto status = tools::parse(app, argc, argv)) return status;
  options.use_stdin = !no_stdin;
  for (const std::string& assignment : registers) {
    const auto eq = assignment.find('=');
    unsigned long address = 0, value = 0;
    parse_number(assignment.substr(0, eq), td::kRegisterCount - 1, address);
    parse_number(assignment.substr(eq + 1), 65535, value);
    options.registers.emplace_back(static_cast<uint16_t>(address), static_cast<uint16_t>(value));
  }
  return std::nullopt;
}

// The policy that the stdin commands choose, behind the one installed.
class Control {
 public:
  explicit Control(bool log) : log_(log) {}

  td::Action decide(const td::Request& r) {
    if (log_) {
      std::fputs(fmt::format("request conn={} tid={} unit={} fc={} addr={} qty={}\n", r.connection,
                             r.transaction_id, r.unit, r.function, r.address, r.quantity)
                     .c_str(),
                 stderr);
    }
    td::Policy inner;
    {
      std::lock_guard lock(mutex_);
      inner = inner_;
    }
    return inner ? inner(r) : td::Action{};
  }

  void set(td::Policy inner) {
    std::lock_guard lock(mutex_);
    inner_ = std::move(inner);
  }

 private:
  const bool log_;
  std::mutex mutex_;
  td::Policy inner_;
};

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Carries out one command line; false for "quit".
bool command(const std::string& line, td::Device& device, Control& control) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  unsigned long a = 0;
  unsigned long b = 0;
  std::string word;
  if (verb.empty()) return true;
  if (verb == "set") {
    std::string address, value;
    in >> address >> value;
    if (!parse_number(address, td::kRegisterCount - 1, a) || !parse_number(value, 65535, b)) {
      reply("error set ADDR VALUE");
    } else {
      device.set_register(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
      reply("ok");
    }
  } else if (verb == "get") {
    in >> word;
    if (!parse_number(word, td::kRegisterCount - 1, a)) {
      reply("error get ADDR");
    } else {
      reply("value " + std::to_string(device.get_register(static_cast<uint16_t>(a))));
    }
  } else if (verb == "fault" || verb == "once") {
    td::Action action;
    std::string name, delay, code;
    in >> name >> delay >> code;
    if (!td::parse_fault(name, action.fault) ||
        (!delay.empty() && !parse_number(delay, 3600000, a)) ||
        (!code.empty() && !parse_number(code, 255, b))) {
      reply("error fault NAME [MS [CODE]]");
      return true;
    }
    if (!delay.empty()) action.delay = std::chrono::milliseconds(a);
    if (!code.empty()) action.exception_code = static_cast<uint8_t>(b);
    control.set(verb == "fault" ? td::always(action) : td::on_requests({1}, action));
    reply("ok");
  } else if (verb == "away") {
    device.go_away();
    reply("ok");
  } else if (verb == "back") {
    try {
      device.come_back();
      reply("ok");
    } catch (const std::exception& e) {
      reply(std::string("error ") + e.what());
    }
  } else if (verb == "requests") {
    reply("requests " + std::to_string(device.requests().size()));
  } else if (verb == "clear") {
    device.clear_requests();
    reply("ok");
  } else if (verb == "quit") {
    reply("ok");
    return false;
  } else {
    reply("error unknown command " + verb);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto status = parse_options(argc, argv, options)) return *status;

  std::shared_ptr<td::Device> device;
  try {
    if (options.rtu) {
      device = td::Device::rtu_pty();
    } else {
      device = td::Device::tcp(options.address, options.port);
    }
  } catch (const std::exception& e) {
    std::fputs(fmt::format("fieldlink-testdevice: {}\n", e.what()).c_str(), stderr);
    return 1;
  }
  for (const auto& [address, value] : options.registers) device->set_register(address, value);
  auto control = std::make_shared<Control>(options.log);
  device->set_policy([control](const td::Request& r) { return control->decide(r); });

  const tools::StopSignals stop;

  if (options.rtu) {
    reply("pty " + device->pty_path());
  } else {
    reply("port " + std::to_string(device->port()));
  }

  // Standard input is read on a thread of its own: a blocking read is the
  // one way to notice its end that works alike on every platform. The thread
  // is left behind at exit, blocked in its read; it holds its own
  // references to what it uses.
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (options.use_stdin) {
    std::thread([device, control, done] {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!command(line, *device, *control)) break;
      }
      *done = true;
    }).detach();
  }

  while (!stop.requested() && !*done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  device->stop();
  return 0;
}
