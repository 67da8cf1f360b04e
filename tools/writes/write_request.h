// The four writes a face of the tools asks of a device (the gateway's
// broker commands, the console's forms), in one JSON dialect:
//
//   command   {"command": word, "parameter": word (0), "timeout_ms": 1..60000 (500)}
//   params    {"params": [five words]}
//   upload    {"code": word, "words": [two words]}
//   response  {"state": word}
//
// each with a correlation id "id" (a text of 1 to 128 characters), which the
// caller may require. A payload is checked whole, before anything goes to
// the device: a JSON object and nothing after it, no key beside these, every
// value in its range.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fieldlink::writes {

enum class Kind { command, params, upload, response };

// "command", "params", "upload", "response".
std::string_view kind_name(Kind kind);
std::optional<Kind> kind_of(std::string_view name);

inline constexpr std::uint32_t kDefaultTimeoutMs = 500;
inline constexpr std::uint32_t kMostTimeoutMs = 60000;
inline constexpr std::size_t kMostIdCharacters = 128;   // UTF-8 characters, not bytes
inline constexpr std::size_t kMostPayloadBytes = 4096;  // a write's payload, at most

struct Write {
  Kind kind = Kind::command;
  std::uint16_t command = 0;  // command
  std::uint16_t parameter = 0;
  std::chrono::microseconds timeout{kDefaultTimeoutMs * 1000};
  std::array<std::uint16_t, 5> params{};  // params
  std::uint16_t code = 0;                 // upload: the code and its two words
  std::array<std::uint16_t, 2> words{};
  std::uint16_t state = 0;  // response
};

enum class Id { required, optional };

struct ParsedWrite {
  std::optional<Write> write;
  std::string id;     // what the payload named as its id, if it could be read
  std::string error;  // why it was refused, when write is empty
};

ParsedWrite parse_write(Kind kind, std::string_view payload, Id id);

// For people: "command 4 with parameter 9", "parameters 1 2 3 4 5",
// "upload block 7 1 2", "response state 3".
std::string describe(const Write& write);

// The characters of a UTF-8 text (its bytes that do not continue one).
std::size_t utf8_characters(std::string_view text);

}  // namespace fieldlink::writes
