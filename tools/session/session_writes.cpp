#include "session_writes.h"

#include <chrono>
#include <cmath>

namespace fieldlink::cli {
namespace {

std::string what_failed(const writes::Write& w) {
  switch (w.kind) {
    case writes::Kind::command:
      return "sending " + writes::describe(w);
    case writes::Kind::params:
      return "writing the parameters (registers 5 to 9)";
    case writes::Kind::upload:
      return "writing the upload block (registers 1, 3 and 4)";
    case writes::Kind::response:
      return "writing the response state (register 2)";
  }
  return "";
}

}  // namespace

writes::Outcome run_write(const Session& s, const writes::Write& w) {
  const writes::Outcome outcome = writes::execute(s.handle(), w);
  s.check(outcome.result, outcome.expected, what_failed(w));
  return outcome;
}

std::string command_text(unsigned command, unsigned parameter) {
  writes::Write w;
  w.command = static_cast<uint16_t>(command);
  w.parameter = static_cast<uint16_t>(parameter);
  return writes::describe(w);
}

void send_command(const Session& s, unsigned command, unsigned parameter, double timeout_s) {
  writes::Write w;
  w.command = static_cast<uint16_t>(command);
  w.parameter = static_cast<uint16_t>(parameter);
  w.timeout = std::chrono::microseconds(std::llround(timeout_s * 1e6));
  run_write(s, w);
}

void write_params(const Session& s, const std::array<uint16_t, 5>& p) {
  writes::Write w;
  w.kind = writes::Kind::params;
  w.params = p;
  run_write(s, w);
}

std::array<uint16_t, 3> write_upload(const Session& s, uint16_t code, uint16_t d1, uint16_t d2) {
  writes::Write w;
  w.kind = writes::Kind::upload;
  w.code = code;
  w.words = {d1, d2};
  return run_write(s, w).block;
}

void write_response(const Session& s, uint16_t word) {
  writes::Write w;
  w.kind = writes::Kind::response;
  w.state = word;
  run_write(s, w);
}

}  // namespace fieldlink::cli
