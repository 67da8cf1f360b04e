// The tool's commands, one file each: each adds itself to the command line
// with its options and what it runs.
#pragma once

#include "command_line.h"

namespace fieldlink::cli {

void add_vcc(CommandLine& line);
void add_weight(CommandLine& line);
void add_state(CommandLine& line);
void add_data(CommandLine& line);
void add_respond(CommandLine& line);
void add_upload(CommandLine& line);
void add_params(CommandLine& line);
void add_command(CommandLine& line);
void add_watch(CommandLine& line);
void add_calibrate(CommandLine& line);
void add_verify(CommandLine& line);
void add_eval(CommandLine& line);
void add_serve(CommandLine& line);

}  // namespace fieldlink::cli
