#include "command.h"

#include <set>

#include "cause.h"
#include "json_object.h"
#include "nlohmann/json.hpp"

namespace fieldlink::gateway {
namespace {

using nlohmann::json;

struct Refusal {
  std::string what;
};

std::uint32_t whole(const json& object, const char* key, std::uint32_t max) {
  const auto it = object.find(key);
  if (it == object.end()) throw Refusal{std::string("'") + key + "' is missing"};
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > static_cast<std::int64_t>(max)) {
    throw Refusal{std::string("'") + key + "' must be a whole number from 0 to " +
                  std::to_string(max)};
  }
  return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

template <std::size_t N>
std::array<std::uint16_t, N> words(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw Refusal{std::string("'") + key + "' is missing"};
  if (!it->is_array() || it->size() != N) {
    throw Refusal{std::string("'") + key + "' must be a list of " + std::to_string(N) + " words"};
  }
  std::array<std::uint16_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto& v = (*it)[i];
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535) {
      throw Refusal{std::string("'") + key + "' must hold words from 0 to 65535"};
    }
    out[i] = static_cast<std::uint16_t>(v.get<std::int64_t>());
  }
  return out;
}

// Characters of a UTF-8 text (the parser has checked it): its bytes but
// those that continue a character.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void only_keys(const json& object, std::set<std::string> known) {
  known.insert("id");
  for (const auto& [key, value] : object.items()) {
    if (!known.count(key)) throw Refusal{"unknown key '" + key + "'"};
  }
}

Command read_command(std::string_view name, const json& object) {
  Command c;
  if (name == "command") {
    only_keys(object, {"command", "parameter", "timeout_ms"});
    c.kind = CommandKind::command;
    c.command = static_cast<std::uint16_t>(whole(object, "command", 65535));
    c.parameter = object.contains("parameter")
                      ? static_cast<std::uint16_t>(whole(object, "parameter", 65535))
                      : 0;
    if (object.contains("timeout_ms")) {
      c.timeout_ms = whole(object, "timeout_ms", 60000);
      if (c.timeout_ms == 0) throw Refusal{"'timeout_ms' must be from 1 to 60000"};
    }
  } else if (name == "params") {
    only_keys(object, {"params"});
    c.kind = CommandKind::params;
    c.params = words<5>(object, "params");
  } else if (name == "upload") {
    only_keys(object, {"code", "words"});
    c.kind = CommandKind::upload;
    c.code = static_cast<std::uint16_t>(whole(object, "code", 65535));
    c.words = words<2>(object, "words");
  } else if (name == "response") {
    only_keys(object, {"state"});
    c.kind = CommandKind::response;
    c.state = static_cast<std::uint16_t>(whole(object, "state", 65535));
  } else {
    throw Refusal{"unknown command '" + std::string(name) +
                  "' (command, params, upload, response)"};
  }
  return c;
}

}  // namespace

ParsedCommand parse_command(std::string_view name, std::string_view payload) {
  ParsedCommand parsed;
  const auto object = tools::json_object_of(payload);
  if (object.is_discarded()) {
    parsed.error = "the payload is not a JSON object";
    return parsed;
  }
  const auto id = object.find("id");
  if (id == object.end() || !id->is_string() || id->get<std::string>().empty() ||
      characters(id->get<std::string>()) > 128) {
    parsed.error = "'id' must be a text of 1 to 128 characters";
    return parsed;
  }
  parsed.id = id->get<std::string>();
  try {
    parsed.command = read_command(name, object);
    parsed.command->id = parsed.id;
  } catch (const Refusal& refusal) {
    parsed.error = refusal.what;
  }
  return parsed;
}

CommandOutcome execute(DeviceHandle handle, const Command& c) {
  CommandOutcome outcome;
  int expected = 1;
  switch (c.kind) {
    case CommandKind::command:
      outcome.result = SendCommands(handle, c.command, c.parameter, c.timeout_ms / 1000,
                                    (c.timeout_ms % 1000) * 1000);
      break;
    case CommandKind::params:
      expected = 5;
      outcome.result =
          WriteParams(handle, c.params[0], c.params[1], c.params[2], c.params[3], c.params[4]);
      break;
    case CommandKind::upload: {
      expected = 2;
      unsigned short block[3] = {c.code, c.words[0], c.words[1]};
      outcome.result = UploadData(handle, block, 3);
      break;
    }
    case CommandKind::response:
      outcome.result = ResponseState(handle, c.state);
      break;
  }
  outcome.done = outcome.result == expected;
  if (!outcome.done) outcome.cause = failure_cause();
  return outcome;
}

std::string done_payload(const std::string& id, const CommandOutcome& outcome) {
  json out = {
      {"id", id}, {"outcome", outcome.done ? "done" : "failed"}, {"result", outcome.result}};
  if (!outcome.done) out["cause"] = outcome.cause;
  return out.dump();
}

std::string rejected_payload(const std::string& id, const std::string& error) {
  json out = {
      {"id", id.empty() ? json(nullptr) : json(id)}, {"outcome", "rejected"}, {"error", error}};
  return out.dump();
}

}  // namespace fieldlink::gateway
