// The payloads of the gateway's commands (cmd/command, cmd/params,
// cmd/upload, cmd/response), through the function the gateway checks each
// with before anything goes to a device (parse_command). Checked: nothing
// is thrown; a payload is taken only when it is one whole JSON object (a
// JSON text holds no NUL byte) of at most 4096 bytes with an id of 1 to 128
// characters; a taken
// command, written back as JSON, is taken again the same; every answer the
// gateway would publish (done, failed, rejected) is a JSON object that
// carries the id back unchanged.
//
// Input: a byte choosing the command's name (one of the four, or another),
// then the payload.
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "command.h"
#include "memory_bound.h"
#include "nlohmann/json.hpp"
#include "payloads.h"
#include "scratch.h"

using namespace fieldlink;
using nlohmann::json;

namespace {

// The heap one execution may hold at its peak, for an input of N bytes:
// kHeapPerByte * N + kHeapBase (docs/reliability.md).
constexpr std::size_t kHeapPerByte = 128;
constexpr std::size_t kHeapBase = 16 * 1024;

constexpr const char* kNames[] = {"command", "params", "upload", "response", "reboot"};

// Characters, as UTF-8 counts them (parse_command takes valid UTF-8 only).
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

json as_json(const gateway::Command& c) {
  const writes::Write& w = c.write;
  switch (w.kind) {
    case writes::Kind::command:
      return {
          {"id", c.id},
          {"command", w.command},
          {"parameter", w.parameter},
          {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(w.timeout).count()}};
    case writes::Kind::params:
      return {{"id", c.id}, {"params", w.params}};
    case writes::Kind::upload:
      return {{"id", c.id}, {"code", w.code}, {"words", w.words}};
    case writes::Kind::response:
      return {{"id", c.id}, {"state", w.state}};
  }
  return {};
}

bool same(const gateway::Command& a, const gateway::Command& b) {
  const writes::Write& x = a.write;
  const writes::Write& y = b.write;
  return a.id == b.id && x.kind == y.kind && x.command == y.command && x.parameter == y.parameter &&
         x.timeout == y.timeout && x.params == y.params && x.code == y.code && x.words == y.words &&
         x.state == y.state;
}

// An answer the gateway would publish: a JSON object with the id back.
void check_answer(const std::string& text, const std::string& id) {
  const json answer = json::parse(text, nullptr, false);
  fuzz::require(answer.is_object(), "an answer is a JSON object");
  if (id.empty())
    fuzz::require(answer["id"].is_null(), "an answer without an id says null");
  else
    fuzz::require(answer["id"] == id, "an answer carries the id back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryBound bound(size, kHeapPerByte, kHeapBase);
  if (size == 0) return 0;
  const std::string_view name = kNames[data[0] % 5];
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);

  const gateway::ParsedCommand parsed = gateway::parse_command(name, payload);
  if (!parsed.command) {
    fuzz::require(!parsed.error.empty(), "a refusal says why");
    check_answer(gateway::rejected_payload(parsed.id, parsed.error), parsed.id);
    return 0;
  }
  const gateway::Command& c = *parsed.command;
  fuzz::require(std::memchr(payload.data(), 0, payload.size()) == nullptr,
                "a payload with a NUL byte is no JSON text");
  fuzz::require(payload.size() <= writes::kMostPayloadBytes, "a payload of at most 4096 bytes");
  fuzz::require(name != "reboot", "an unknown command is refused");
  fuzz::require(!c.id.empty() && characters(c.id) <= 128 && c.id == parsed.id,
                "an id of 1 to 128 characters");
  fuzz::require(c.write.kind != writes::Kind::command ||
                    (c.write.timeout >= std::chrono::milliseconds(1) &&
                     c.write.timeout <= std::chrono::milliseconds(60000)),
                "a time-out from 1 to 60000 ms");

  const gateway::ParsedCommand again = gateway::parse_command(name, as_json(c).dump());
  fuzz::require(again.command && same(*again.command, c),
                "a taken command, written back, is the same");
  for (const bool done : {true, false})
    check_answer(gateway::result_payload(c.id, {done ? 1 : -1, done, done ? "" : "no reply"}),
                 c.id);
  return 0;
}
