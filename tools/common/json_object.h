// A JSON object from text that came from outside (a command's MQTT
// payload, a request's HTTP body): the object, or a discarded value when
// the text is not one whole JSON object. nlohmann's parser takes a NUL byte
// for the end of the text, and would read "{...}\0anything" as the object
// before it; no JSON text holds a NUL byte.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace fieldlink::tools {

inline nlohmann::json json_object_of(std::string_view text) {
  const nlohmann::json none(nlohmann::json::value_t::discarded);
  if (text.find('\0') != std::string_view::npos) return none;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return value.is_object() ? value : none;
}

}  // namespace fieldlink::tools
