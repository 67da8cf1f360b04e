// The console's page, script and styles, built into the program
// (tools/console/web, embedded by embed.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace fieldlink::console {

struct Asset {
  std::string_view name;  // "index.html", "console.js", ...
  std::string_view bytes;
};

const std::vector<Asset>& assets();

}  // namespace fieldlink::console
