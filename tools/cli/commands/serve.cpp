// fieldlink DEVICE serve --http ADDR:PORT: the console in the browser
// (tools/console) over the device.
#include <memory>

#include "commands.h"
#include "console.h"
#include "endpoint.h"
#include "live_options.h"
#include "numbers.h"

namespace fieldlink::cli {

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
        if (auto problem = tools::parse_tcp(o->http, 8080, where); !problem.empty())
          throw UsageError("--http: " + problem);
        o->console.address = where.address;
        o->console.port = where.port;
        // One reading at a time, however it is used.
        o->console.settling.interval_ms = o->console.interval_ms;
        console::run_console(session, o->console, &CommandLine::stopped);
      });
  command
      ->add_option("--http", o->http,
                   "the address to serve the console on: ADDR:PORT (port 0: any free one)")
      ->capture_default_str();
  command->add_option("--token", o->console.token,
                      "the token that every request must carry (made at start when the address "
                      "is not a loopback one)");
  command->add_option("--interval", o->console.interval_ms, "milliseconds between two samples")
      ->check(tools::whole_number(10, 60000))
      ->capture_default_str();
  command
      ->add_option("--records", o->console.records,
                   "the folder where the calibration records go (each in a folder named by the "
                   "date and the device)")
      ->capture_default_str();
  add_settling_options(*command, o->console.settling);
  add_coeffs(command, o->console.coeffs, "the calibration of the live weight: C0,C1,...");
}

}  // namespace fieldlink::cli
