// The console's routes: every request its server reads goes through the
// access check (access.h) to its handler: the status, the live feed, the
// device's writes, the calibration session at the pan and its record, and
// the page's files. Apart from the server, so that requests can be handed
// to them without a socket (the fuzz target of the routes does).
#pragma once

#include <memory>

#include "access.h"
#include "console.h"
#include "http_server.h"
#include "log_lines.h"
#include "session.h"

namespace fieldlink::console {

class Routes {
 public:
  // Polls `session` at once, on a thread of its own (station.h); makes a
  // token when the address is not loopback and none is given.
  Routes(const cli::Session& session, const ConsoleOptions& options, LogLines& log);
  ~Routes();  // stops as stop() does
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  const Access& access() const;

  // Answers `request` through `exchange`: at once, or later from the
  // device's thread (a write), or as a stream (the live feed).
  void handle(const Request& request, const std::shared_ptr<Exchange>& exchange);

  // Stops the device's thread (jobs not yet run are dropped) and lets the
  // live pages go.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fieldlink::console
