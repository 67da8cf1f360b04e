// What the tools know about the words a device serves, beyond the library:
// the names of the state codes (in the host's numbering) and the scale of
// the supply voltage word (hundredths of a volt: 1202 is 12.02 V).
#pragma once

#include <string>

namespace fieldlink::tools {

inline std::string state_name(unsigned state) {
  switch (state) {
    case 1:
      return "error";
    case 2:
      return "idle";
    case 3:
      return "settled";
    case 4:
      return "measuring";
    default:
      return "code " + std::to_string(state);
  }
}

inline double supply_volts(unsigned word) { return word / 100.0; }

}  // namespace fieldlink::tools
