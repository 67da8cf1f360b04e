// fieldlink command CMD PARAM: a command word to register 0 (SendCommands).
#include <cstdio>
#include <memory>

#include "commands.h"
#include "numbers.h"
#include "session_writes.h"

namespace fieldlink::cli {
namespace {

struct CommandOptions {
  unsigned code = 0;
  unsigned parameter = 0;
  double timeout = 1.0;  // seconds
};

void run(const Session& s, const Output& out, const CommandOptions& o) {
  // The library may print its own console line (in the GBK code page) when
  // the first stage of command 3 fails; flush ours first so that the order
  // stays. Under --json that line goes to standard error, so that standard
  // output holds JSON only.
  std::fflush(stdout);
  {
    std::optional<StdoutOnStderr> aside;
    if (out.json()) aside.emplace();
    send_command(s, o.code, o.parameter, o.timeout);
  }
  out.result(command_text(o.code, o.parameter) + " sent",
             Json{{"command", o.code}, {"parameter", o.parameter}});
}

}  // namespace

void add_command(CommandLine& line) {
  auto o = std::make_shared<CommandOptions>();
  auto* command = line.add_device(
      "command",
      "send a command word to register 0; command 3 first issues the grain type (command 5 with "
      "PARAM, or 1 when PARAM is 0), then sends command 2 with PARAM",
      [o](const Session& s, const Output& out) { run(s, out, *o); });
  add_word(command, "CMD", o->code, "command (0 to 65535; the low byte is sent)");
  add_word(command, "PARAM", o->parameter, "parameter (0 to 65535; the low byte is sent)");
  command->add_option("--timeout", o->timeout, "seconds to wait for the reply")
      ->check(tools::decimal_number(0, 3600))
      ->capture_default_str();
}

}  // namespace fieldlink::cli
