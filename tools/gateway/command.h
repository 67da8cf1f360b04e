// Commands taken from the broker: `cmd/command` (a command word with its
// parameter), `cmd/params` (the five parameters), `cmd/upload` (the upload
// block) and `cmd/response` (the response state). Each payload is a write
// of the tools' one dialect (write_request.h) with its correlation id; it
// is checked whole before anything goes to the device.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fieldlink.h"
#include "write_request.h"

namespace fieldlink::gateway {

struct Command {
  std::string id;  // the correlation id
  writes::Write write;
};

struct ParsedCommand {
  std::optional<Command> command;
  std::string id;     // what the payload named as its id, if it could be read
  std::string error;  // why it was refused, when command is empty
};

ParsedCommand parse_command(std::string_view name, std::string_view payload);

// Why a command message is answered `rejected` beyond what the parser says.
// A retained command comes again with every subscription: it never runs.
inline constexpr const char* kRetainedCommand = "a retained command is never run";
inline constexpr const char* kNoMemoryForCommand = "the gateway has no memory for this command";

struct CommandOutcome {
  int result = -1;  // the library's result
  bool done = false;
  std::string cause;  // why it failed, when not done
};

// Runs the command on the device's handle, on the caller's thread.
CommandOutcome execute(DeviceHandle handle, const Command& command);

}  // namespace fieldlink::gateway
