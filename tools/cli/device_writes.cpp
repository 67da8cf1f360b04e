#include "device_writes.h"

#include <fmt/format.h>

#include <cmath>

namespace fieldlink::cli {

std::string command_text(unsigned command, unsigned parameter) {
  return command == 3
             ? fmt::format("command 3 (grain type, then command 2 with parameter {})", parameter)
             : fmt::format("command {} with parameter {}", command, parameter);
}

void send_command(const Session& s, unsigned command, unsigned parameter, double timeout_s) {
  auto seconds = static_cast<unsigned>(std::floor(timeout_s));
  auto micros = static_cast<unsigned>(std::lround((timeout_s - seconds) * 1e6));
  if (micros >= 1000000) {
    ++seconds;
    micros -= 1000000;
  }
  s.check(SendCommands(s.handle(), static_cast<unsigned short>(command),
                       static_cast<unsigned short>(parameter), seconds, micros),
          1, "sending " + command_text(command, parameter));
}

void write_params(const Session& s, const std::array<uint16_t, 5>& p) {
  s.check(WriteParams(s.handle(), p[0], p[1], p[2], p[3], p[4]), 5,
          "writing the parameters (registers 5 to 9)");
}

std::array<uint16_t, 3> write_upload(const Session& s, uint16_t code, uint16_t d1, uint16_t d2) {
  unsigned short block[3] = {code, d1, d2};
  s.check(UploadData(s.handle(), block, 3), 2, "writing the upload block (registers 1, 3 and 4)");
  // The library has translated the code and exchanged the data words in
  // place.
  return {block[0], block[1], block[2]};
}

void write_response(const Session& s, uint16_t word) {
  s.check(ResponseState(s.handle(), word), 1, "writing the response state (register 2)");
}

}  // namespace fieldlink::cli
