// The `serve` command: the console in the browser over the device.
#pragma once

#include <functional>
#include <string>

#include "CLI/CLI.hpp"
#include "console.h"
#include "session.h"

namespace fieldlink::cli {

struct ServeOptions {
  std::string http = "127.0.0.1:8080";
  console::ConsoleOptions console;
};

void add_serve_options(CLI::App& command, ServeOptions& options);

// Throws UsageError for a wrong --http, Failure when it cannot listen.
void run_serve(const Session& session, ServeOptions& options, const std::function<bool()>& stopped);

}  // namespace fieldlink::cli
