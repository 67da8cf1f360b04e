#include "console.h"

#include <fmt/core.h>

#include <optional>
#include <stdexcept>

#include "http_server.h"
#include "log_lines.h"
#include "output.h"
#include "routes.h"

namespace fieldlink::console {
namespace {

class Console {
 public:
  Console(const cli::Session& session, const ConsoleOptions& options, LogLines& log)
      : server_(options.address, options.port,
                [this](const Request& r, std::shared_ptr<Exchange> e) { routes_.handle(r, e); }),
        routes_(session, options, log) {}

  std::string address(const std::string& host) const {
    const bool v6 = host.find(':') != std::string::npos;  // "[::1]:8080"
    std::string url = fmt::format("http://{}:{}/", v6 ? "[" + host + "]" : host, server_.port());
    const std::string& token = routes_.access().token;
    if (!token.empty()) url += "?token=" + token;
    return url;
  }

  void run(const std::function<bool()>& stopped) {
    server_.run(stopped);
    routes_.stop();
  }

 private:
  // In this order, so that the pages and the station's jobs, which hold
  // connections, go before the server does.
  HttpServer server_;
  Routes routes_;
};

}  // namespace

void run_console(const cli::Session& session, const ConsoleOptions& options,
                 const std::function<bool()>& stopped) {
  LogLines log;
  std::optional<Console> console;
  try {
    console.emplace(session, options, log);
  } catch (const std::runtime_error& e) {
    throw cli::Failure(e.what());
  }
  log.write(fmt::format("console for {} at {}", session.name(), console->address(options.address)));
  console->run(stopped);
  console.reset();
  log.write("console stopped");
}

}  // namespace fieldlink::console
