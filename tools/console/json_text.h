// JSON as the console sends it: on one line, and a byte that is not UTF-8
// (a serial device's name, a system's message) replaced rather than an
// exception thrown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace fieldlink::console {

inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fieldlink::console
