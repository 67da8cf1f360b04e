// fieldlink command CMD PARAM: a command word to register 0 (SendCommands).
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "numbers.h"

namespace fieldlink::cli {
namespace {

struct CommandOptions {
  unsigned code = 0;
  unsigned parameter = 0;
  double timeout = 1.0;  // seconds
};

void send_command(const Session& s, const Output& out, const CommandOptions& o) {
  auto seconds = static_cast<unsigned>(std::floor(o.timeout));
  auto micros = static_cast<unsigned>(std::lround((o.timeout - seconds) * 1e6));
  if (micros >= 1000000) {
    ++seconds;
    micros -= 1000000;
  }
  const std::string what =
      o.code == 3
          ? fmt::format("command 3 (grain type, then command 2 with parameter {})", o.parameter)
          : fmt::format("command {} with parameter {}", o.code, o.parameter);
  // The library may print its own console line (in the GBK code page) when
  // the first stage of command 3 fails; flush ours first so that the order
  // stays. Under --json that line goes to standard error, so that standard
  // output holds JSON only.
  std::fflush(stdout);
  int result = -1;
  {
    std::optional<StdoutOnStderr> aside;
    if (out.json()) aside.emplace();
    result = SendCommands(s.handle(), static_cast<unsigned short>(o.code),
                          static_cast<unsigned short>(o.parameter), seconds, micros);
  }
  s.check(result, 1, "sending " + what);
  out.result(what + " sent", Json{{"command", o.code}, {"parameter", o.parameter}});
}

}  // namespace

void add_command(CommandLine& line) {
  auto o = std::make_shared<CommandOptions>();
  auto* command = line.add_device(
      "command",
      "send a command word to register 0; command 3 first issues the grain type (command 5 with "
      "PARAM, or 1 when PARAM is 0), then sends command 2 with PARAM",
      [o](const Session& s, const Output& out) { send_command(s, out, *o); });
  add_word(command, "CMD", o->code, "command (0 to 65535; the low byte is sent)");
  add_word(command, "PARAM", o->parameter, "parameter (0 to 65535; the low byte is sent)");
  command->add_option("--timeout", o->timeout, "seconds to wait for the reply")
      ->check(tools::decimal_number(0, 3600))
      ->capture_default_str();
}

}  // namespace fieldlink::cli
