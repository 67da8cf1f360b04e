// Small text helpers of the tools.
#pragma once

#include <string>
#include <string_view>

namespace fieldlink::tools {

// `text` without the spaces, tabs and carriage returns around it.
inline std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1));
}

}  // namespace fieldlink::tools
