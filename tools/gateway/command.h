// Commands taken from the broker: `cmd/command` (a command word with its
// parameter), `cmd/params` (the five parameters), `cmd/upload` (the upload
// block) and `cmd/response` (the response state). Each payload is a JSON
// object with a correlation id; it is checked whole before anything goes to
// the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fieldlink.h"

namespace fieldlink::gateway {

enum class CommandKind { command, params, upload, response };

struct Command {
  std::string id;  // the correlation id
  CommandKind kind = CommandKind::command;
  std::uint16_t command = 0;  // command
  std::uint16_t parameter = 0;
  std::uint32_t timeout_ms = 500;
  std::array<std::uint16_t, 5> params{};  // params
  std::uint16_t code = 0;                 // upload: the code and its two words
  std::array<std::uint16_t, 2> words{};
  std::uint16_t state = 0;  // response
};

struct ParsedCommand {
  std::optional<Command> command;
  std::string id;     // what the payload named as its id, if it could be read
  std::string error;  // why it was refused, when command is empty
};

ParsedCommand parse_command(std::string_view name, std::string_view payload);

struct CommandOutcome {
  int result = -1;  // the library's result
  bool done = false;
  std::string cause;  // why it failed, when not done
};

// Runs the command on the device's handle, on the caller's thread.
CommandOutcome execute(DeviceHandle handle, const Command& command);

// The result message: {"id", "outcome": "done"|"failed"|"rejected", ...}.
std::string done_payload(const std::string& id, const CommandOutcome& outcome);
std::string rejected_payload(const std::string& id, const std::string& error);

}  // namespace fieldlink::gateway
