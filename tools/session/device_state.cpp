#include "device_state.h"

namespace fieldlink::cli {

std::string state_name(unsigned state) {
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

}  // namespace fieldlink::cli
