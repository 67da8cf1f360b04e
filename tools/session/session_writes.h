// The device's writes as every face of the tool makes them (the command
// line's commands, the web console's forms), through the one write path
// below the faces: each throws Failure naming what failed on which device,
// and why.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "device_writes.h"
#include "session.h"

namespace fieldlink::cli {

// Runs `write`; throws Failure unless the library gave the write's result.
writes::Outcome run_write(const Session& session, const writes::Write& write);

// "command 4 with parameter 9"; "command 3 (grain type, then command 2 with
// parameter 9)".
std::string command_text(unsigned command, unsigned parameter);

// SendCommands under a time-out of `timeout_s` seconds (0 to 3600).
void send_command(const Session& session, unsigned command, unsigned parameter, double timeout_s);

// WriteParams: registers 5 to 9.
void write_params(const Session& session, const std::array<uint16_t, 5>& params);

// UploadData: `code` translated to register 1, `d2` and `d1` to registers 3
// and 4; gives the block as the library wrote it (device code, register 3,
// register 4).
std::array<uint16_t, 3> write_upload(const Session& session, uint16_t code, uint16_t d1,
                                     uint16_t d2);

// ResponseState: register 2.
void write_response(const Session& session, uint16_t word);

}  // namespace fieldlink::cli
