// fieldlink DEVICE serve --http ADDR:PORT: the console in the browser
// (tools/console) over the device.
#include "serve.h"

#include "endpoint.h"
#include "live_options.h"
#include "numbers.h"
#include "output.h"

namespace fieldlink::cli {

void add_serve_options(CLI::App& command, ServeOptions& o) {
  command
      .add_option("--http", o.http,
                  "the address to serve the console on: ADDR:PORT (port 0: any free one)")
      ->capture_default_str();
  command.add_option("--token", o.console.token,
                     "the token that every request must carry (made at start when the address "
                     "is not a loopback one)");
  command.add_option("--interval", o.console.interval_ms, "milliseconds between two samples")
      ->check(tools::whole_number(10, 60000))
      ->capture_default_str();
  command
      .add_option("--records", o.console.records,
                  "the folder where the calibration records go (each in a folder named by "
                  "the date and the device)")
      ->capture_default_str();
  add_settling_options(command, o.console.settling);
  command.add_option_function<std::string>(
      "--coeffs",
      [&o](const std::string& text) {
        if (auto problem = tools::parse_number_list(text, 5, o.console.coeffs); !problem.empty())
          throw CLI::ValidationError("--coeffs", problem);
      },
      "the calibration of the live weight: C0,C1,...");
}

void run_serve(const Session& session, ServeOptions& o, const std::function<bool()>& stopped) {
  tools::TcpEndpoint where;
  if (auto problem = tools::parse_tcp(o.http, 8080, where); !problem.empty())
    throw UsageError("--http: " + problem);
  o.console.address = where.address;
  o.console.settling.interval_ms = o.console.interval_ms;  // one reading at a time, however used
  o.console.port = where.port;
  console::run_console(session, o.console, stopped);
}

}  // namespace fieldlink::cli
