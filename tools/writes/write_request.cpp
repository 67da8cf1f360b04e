#include "write_request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

namespace fieldlink::writes {
namespace {

using nlohmann::json;

struct Refusal {
  std::string what;
};

std::uint32_t whole(const json& object, const char* key, std::uint32_t max) {
  const auto it = object.find(key);
  if (it == object.end()) throw Refusal{fmt::format("'{}' is missing", key)};
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > static_cast<std::int64_t>(max)) {
    throw Refusal{fmt::format("'{}' must be a whole number from 0 to {}", key, max)};
  }
  return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

std::uint16_t word(const json& object, const char* key) {
  return static_cast<std::uint16_t>(whole(object, key, 65535));
}

template <std::size_t N>
std::array<std::uint16_t, N> words(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw Refusal{fmt::format("'{}' is missing", key)};
  if (!it->is_array() || it->size() != N)
    throw Refusal{fmt::format("'{}' must be a list of {} words", key, N)};
  std::array<std::uint16_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto& v = (*it)[i];
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 65535)
      throw Refusal{fmt::format("'{}' must hold words from 0 to 65535", key)};
    out[i] = static_cast<std::uint16_t>(v.get<std::int64_t>());
  }
  return out;
}

void only_keys(const json& object, std::set<std::string> known) {
  known.insert("id");
  for (const auto& [key, value] : object.items()) {
    if (!known.count(key)) throw Refusal{"unknown key '" + key + "'"};
  }
}

Write read_write(Kind kind, const json& object) {
  Write w;
  w.kind = kind;
  switch (kind) {
    case Kind::command:
      only_keys(object, {"command", "parameter", "timeout_ms"});
      w.command = word(object, "command");
      w.parameter = object.contains("parameter") ? word(object, "parameter") : 0;
      if (object.contains("timeout_ms")) {
        const std::uint32_t ms = whole(object, "timeout_ms", kMostTimeoutMs);
        if (ms == 0)
          throw Refusal{fmt::format("'timeout_ms' must be from 1 to {}", kMostTimeoutMs)};
        w.timeout = std::chrono::milliseconds(ms);
      }
      break;
    case Kind::params:
      only_keys(object, {"params"});
      w.params = words<5>(object, "params");
      break;
    case Kind::upload:
      only_keys(object, {"code", "words"});
      w.code = word(object, "code");
      w.words = words<2>(object, "words");
      break;
    case Kind::response:
      only_keys(object, {"state"});
      w.state = word(object, "state");
      break;
  }
  return w;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::command:
      return "command";
    case Kind::params:
      return "params";
    case Kind::upload:
      return "upload";
    case Kind::response:
      return "response";
  }
  return "";
}

std::optional<Kind> kind_of(std::string_view name) {
  for (const Kind k : {Kind::command, Kind::params, Kind::upload, Kind::response}) {
    if (kind_name(k) == name) return k;
  }
  return std::nullopt;
}

std::size_t utf8_characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

ParsedWrite parse_write(Kind kind, std::string_view payload, Id id_rule) {
  ParsedWrite parsed;
  if (payload.size() > kMostPayloadBytes) {
    parsed.error = fmt::format("the payload is over {} bytes", kMostPayloadBytes);
    return parsed;
  }
  // The whole payload is the value: a byte after it is refused, as is text
  // that is not UTF-8. The JSON library takes a NUL for the end of its
  // input; JSON has no raw NUL anywhere (a string writes it \u0000), so
  // one is refused before.
  const bool nul = payload.find('\0') != std::string_view::npos;
  const auto object =
      nul ? json(nullptr) : json::parse(payload.begin(), payload.end(), nullptr, false);
  if (nul || object.is_discarded() || !object.is_object()) {
    parsed.error = "the payload is not a JSON object";
    return parsed;
  }
  const auto id = object.find("id");
  if (id != object.end() || id_rule == Id::required) {
    if (id == object.end() || !id->is_string() || id->get<std::string>().empty() ||
        utf8_characters(id->get<std::string>()) > kMostIdCharacters) {
      parsed.error = fmt::format("'id' must be a text of 1 to {} characters", kMostIdCharacters);
      return parsed;
    }
    parsed.id = id->get<std::string>();
  }
  try {
    parsed.write = read_write(kind, object);
  } catch (const Refusal& refusal) {
    parsed.error = refusal.what;
  }
  return parsed;
}

std::string describe(const Write& w) {
  switch (w.kind) {
    case Kind::command:
      return w.command == 3
                 ? fmt::format("command 3 (grain type, then command 2 with parameter {})",
                               w.parameter)
                 : fmt::format("command {} with parameter {}", w.command, w.parameter);
    case Kind::params:
      return fmt::format("parameters {} {} {} {} {}", w.params[0], w.params[1], w.params[2],
                         w.params[3], w.params[4]);
    case Kind::upload:
      return fmt::format("upload block {} {} {}", w.code, w.words[0], w.words[1]);
    case Kind::response:
      return fmt::format("response state {}", w.state);
  }
  return "";
}

}  // namespace fieldlink::writes
