// fieldlink DEVICE serve --http ADDR:PORT: the console in the browser
// (tools/console) over the device.
#include <memory>

#include "calibration_plan.h"
#include "commands.h"
#include "console.h"
#include "endpoint.h"
#include "live_options.h"
#include "numbers.h"

namespace fieldlink::cli {
namespace {

// ADDR:PORT, the address an IPv4 one or, in brackets, an IPv6 one
// ("[::1]:8080"); the port 8080 when not given.
std::string http_endpoint(const std::string& text, tools::TcpEndpoint& out) {
  if (!text.starts_with("[")) return tools::parse_tcp(text, 8080, out);
  const auto close = text.find(']');
  if (close == std::string::npos) return "'" + text + "' lacks the ']' after the IPv6 address";
  const std::string address = text.substr(1, close - 1);
  if (address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
      address.find(':') == std::string::npos)
    return "'" + address + "' is not a numeric IPv6 address (such as ::1)";
  std::string port = text.substr(close + 1);
  if (!port.empty() && port[0] != ':') return "a ':' and the port go after ']'";
  // The port by the IPv4 rule, on a stand-in address.
  if (auto problem = tools::parse_tcp("0.0.0.0" + port, 8080, out); !problem.empty())
    return problem;
  out.address = address;
  return {};
}

// A token that the printed address and the page's cookie carry as it is.
std::string token_problem(const std::string& token) {
  if (token.size() > 128) return "at most 128 characters";
  for (const char c : token) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (!plain) return "letters, digits and - . _ ~ only";
  }
  return {};
}

}  // namespace

void add_serve(CommandLine& line) {
  struct Options {
    std::string http = "127.0.0.1:8080";
    console::ConsoleOptions console;
  };
  auto o = std::make_shared<Options>();
  auto* command = line.add_device(
      "serve",
      "serve the technician's console in the browser: live readings, commands, calibration",
      [o](const Session& session, const Output&) {
        tools::TcpEndpoint where;
        http_endpoint(o->http, where);  // checked as it was read
        o->console.address = where.address;
        o->console.port = where.port;
        // One reading at a time, however it is used.
        o->console.settling.interval_ms = o->console.interval_ms;
        console::run_console(session, o->console, &CommandLine::stopped);
      });
  command
      ->add_option("--http", o->http,
                   "the address to serve the console on: ADDR:PORT, or [IPV6]:PORT (port 0: any "
                   "free one)")
      ->check(CLI::Validator(
          [](std::string& text) {
            tools::TcpEndpoint where;
            return http_endpoint(text, where);
          },
          "ADDR:PORT"))
      ->capture_default_str();
  command
      ->add_option("--token", o->console.token,
                   "the token that every request must carry (made at start when the address "
                   "is not a loopback one): letters, digits and - . _ ~")
      ->check(CLI::Validator(token_problem, "TOKEN"));
  command
      ->add_option("--interval", o->console.interval_ms,
                   "milliseconds between two samples, and between two readings while a point "
                   "settles")
      ->check(tools::whole_number(10, 60000))
      ->capture_default_str();
  command
      ->add_option("--records", o->console.records,
                   "the folder where the calibration records go (each in a folder named by the "
                   "date and the device)")
      ->capture_default_str();
  add_settling_options(*command, o->console.settling);
  add_coeffs(command, o->console.coeffs, "the calibration of the live weight: C0,C1,...");
  command->add_option("--unit", o->console.unit, "the unit of --coeffs, shown after the weight")
      ->check(CLI::Validator(unit_problem, "UNIT"));
}

}  // namespace fieldlink::cli
