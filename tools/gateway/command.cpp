#include "command.h"

#include "cause.h"
#include "device_writes.h"

namespace fieldlink::gateway {

ParsedCommand parse_command(std::string_view name, std::string_view payload) {
  const auto kind = writes::kind_of(name);
  auto parsed =
      writes::parse_write(kind.value_or(writes::Kind::command), payload, writes::Id::required);
  ParsedCommand out;
  out.id = parsed.id;
  if (!kind) {
    out.error = "unknown command '" + std::string(name) + "' (command, params, upload, response)";
  } else if (!parsed.write) {
    out.error = parsed.error;
  } else {
    out.command = Command{parsed.id, *parsed.write};
  }
  return out;
}

CommandOutcome execute(DeviceHandle handle, const Command& c) {
  const writes::Outcome done = writes::execute(handle, c.write);
  CommandOutcome outcome;
  outcome.result = done.result;
  outcome.done = done.done;
  if (!outcome.done) outcome.cause = failure_cause();
  return outcome;
}

}  // namespace fieldlink::gateway
