// The technician's console in the browser: `fieldlink DEVICE serve --http
// ADDR:PORT`. A web server over one device: the live readings pushed to the
// page, the commands, the calibration session. It runs until `stopped`
// says so.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session.h"
#include "stable_reading.h"

namespace fieldlink::console {

struct ConsoleOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8080;
  std::string token;           // empty: one is made when the address is not loopback
  unsigned interval_ms = 200;  // the poll interval
  std::vector<double> coeffs;  // the calibration of the live weight; may be empty
  std::string unit;            // the calibration's unit
  cli::Settling settling;      // the stable mark, and the calibration's waits
  std::string records = ".";   // where the calibration records go
};

// Serves until `stopped`; throws cli::Failure when it cannot listen.
void run_console(const cli::Session& session, const ConsoleOptions& options,
                 const std::function<bool()>& stopped);

}  // namespace fieldlink::console
